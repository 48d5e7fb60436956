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
#   windows   cross-built for Windows and run under Wine (scripts/windows --test)
# Module labels (app, system, fuzz) only group tests for -L.
find_package(GTest REQUIRED)

if(WIN32)
  # Tests that stay on Linux, by their nature. Each is left out of the Windows build whole.
  set(HIBARUNE_LINUX_ONLY_TESTS
    # Their cases drive processes and files the POSIX way (fork and waitpid, other users, descriptors,
    # tests/support/TestFiles.h); the Windows forms of what they cover are platform_win32_test's.
    platform_test take_test encoder_test
    # Its fixture libraries report their loading through a function of the test program, which a
    # Windows DLL cannot call without linking against the program; the Windows loader's own cases
    # are in platform_win32_test.
    codec_test
    # One case checks Linux's rule for raising a thread's priority (geteuid).
    capture_object_test
  )
  # One Wine prefix for the run, made once before the first test (wineboot -i takes seconds) and
  # its server ended after the last. WINEDEBUG=-all keeps Wine's own notes out of the test output.
  set(HIBARUNE_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
  find_program(HIBARUNE_WINEBOOT wineboot REQUIRED)
  find_program(HIBARUNE_WINESERVER NAMES wineserver wineserver64 PATHS /usr/lib/wine REQUIRED)
  add_test(NAME windows_wine_prefix
    COMMAND sh -c "rm -rf '${HIBARUNE_WINE_PREFIX}' && '${HIBARUNE_WINEBOOT}' -i")
  add_test(NAME windows_wine_end COMMAND sh -c "'${HIBARUNE_WINESERVER}' -k || true")
  set(HIBARUNE_WINE_ENVIRONMENT WINEPREFIX=${HIBARUNE_WINE_PREFIX} WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=)
  set_tests_properties(windows_wine_prefix PROPERTIES FIXTURES_SETUP wine_prefix LABELS windows
                       ENVIRONMENT "${HIBARUNE_WINE_ENVIRONMENT}" TIMEOUT 120)
  set_tests_properties(windows_wine_end PROPERTIES FIXTURES_CLEANUP wine_prefix LABELS windows
                       ENVIRONMENT "${HIBARUNE_WINE_ENVIRONMENT}")
endif()

# The sanitizers' suppressions for tests that run Qt on an X server or the whole program: on X11 Qt
# reaches the session bus through libdbus, which keeps its connection data to the end; and Qt's own
# threads (its D-Bus thread, the painting threads of a scaled window) run inside uninstrumented
# libraries that ThreadSanitizer cannot see into.
set(HIBARUNE_SANITIZER_ENVIRONMENT
    "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/e2e/lsan.supp;TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/e2e/tsan.supp")

function(hibarune_add_test name)
  cmake_parse_arguments(T "SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(WIN32)
    if(name IN_LIST HIBARUNE_LINUX_ONLY_TESTS)
      return()
    endif()
    list(APPEND T_LABELS windows)
  endif()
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
  if(WIN32)
    # Run through CMAKE_CROSSCOMPILING_EMULATOR (Wine), from the folder the program and the DLLs are in.
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine_prefix
                         ENVIRONMENT "${HIBARUNE_WINE_ENVIRONMENT}" WORKING_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
  endif()
  # Tests with their own audio or X server, or that measure pace, share two cores badly.
  if(T_SERIAL OR "pulse" IN_LIST T_LABELS OR "pipewire" IN_LIST T_LABELS OR "x11" IN_LIST T_LABELS)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()
