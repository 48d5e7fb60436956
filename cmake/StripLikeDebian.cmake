# SPDX-License-Identifier: GPL-3.0-or-later
# Run by CPack on the staged files before they are packed: strips the program the way Debian's own
# packages are stripped. CPack's plain `strip` keeps the compiler's .comment section, which lintian
# reports as not needed.
file(GLOB_RECURSE programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/*")
if(NOT programs)
  message(FATAL_ERROR "no program staged under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
foreach(program ${programs})
  execute_process(COMMAND strip --remove-section=.comment --remove-section=.note --strip-unneeded ${program}
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
