# SPDX-License-Identifier: GPL-3.0-or-later
# hibarune_add_test(NAME SOURCES src... [LIBS lib...] [LABELS label...] [TIMEOUT seconds] [SERIAL])
#
# One GoogleTest binary registered as one CTest test. Labels used in this tree:
#   pulse     starts its own PulseAudio server
#   x11       starts its own X server
#   nosan     too slow or meaningless under the sanitizers (the sanitizer runs exclude it)
# and, not in the quick suite (scripts/test --all runs them):
#   pipewire  starts its own PipeWire (pipewire, wireplumber, pipewire-pulse, a session bus)
#   package   builds, checks and installs the Debian package
#   longrun   an hour of sound through the window, at 30 times its pace
# and in neither:
#   day       a day of recording: only when asked for by name (ctest -L day)
# Module labels (app, system, fuzz) only group tests for -L.
find_package(GTest REQUIRED)

# The sanitizers' suppressions for tests that run Qt on an X server or the whole program: on X11 Qt
# reaches the session bus through libdbus, which keeps its connection data to the end; and Qt's own
# threads (its D-Bus thread, the painting threads of a scaled window) run inside uninstrumented
# libraries that ThreadSanitizer cannot see into.
set(HIBARUNE_SANITIZER_ENVIRONMENT
    "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/e2e/lsan.supp;TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/e2e/tsan.supp")

function(hibarune_add_test name)
  cmake_parse_arguments(T "SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
  # Tests with their own audio or X server, or that measure pace, share two cores badly.
  if(T_SERIAL OR "pulse" IN_LIST T_LABELS OR "pipewire" IN_LIST T_LABELS OR "x11" IN_LIST T_LABELS)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()
