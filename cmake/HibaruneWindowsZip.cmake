# SPDX-License-Identifier: GPL-3.0-or-later
# The Windows zip, build-windows/hibarune-win64.zip: the program, the three codec DLLs that
# scripts/windows built, the licence and a short read-me, in one folder as a user unpacks it.
if(NOT TARGET hibarune_win)
  return()
endif()
set_target_properties(hibarune_win PROPERTIES OUTPUT_NAME Hibarune)
set(zip_dir ${CMAKE_BINARY_DIR}/zip/Hibarune)
set(zip_file ${CMAKE_BINARY_DIR}/hibarune-win64.zip)
set(zip_dlls)
foreach(file ${HIBARUNE_CODEC_DLLS})
  get_filename_component(name ${file} NAME)
  list(APPEND zip_dlls ${zip_dir}/${name})
endforeach()
add_custom_command(OUTPUT ${zip_file}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${CMAKE_BINARY_DIR}/zip
  COMMAND ${CMAKE_COMMAND} -E make_directory ${zip_dir}
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:hibarune_win> ${HIBARUNE_CODEC_DLLS} ${zip_dir}
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/COPYING ${zip_dir}/COPYING
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/cmake/WindowsReadme.txt ${zip_dir}/README.txt
  COMMAND ${CMAKE_COMMAND} -E rm -f ${zip_file}
  COMMAND ${CMAKE_COMMAND} -E chdir ${CMAKE_BINARY_DIR}/zip
          ${CMAKE_COMMAND} -E tar cf ${zip_file} --format=zip Hibarune
  DEPENDS hibarune_win ${HIBARUNE_CODEC_DLLS} ${PROJECT_SOURCE_DIR}/COPYING ${PROJECT_SOURCE_DIR}/cmake/WindowsReadme.txt
  COMMENT "Writing hibarune-win64.zip"
  VERBATIM)
add_custom_target(hibarune_zip ALL DEPENDS ${zip_file})
