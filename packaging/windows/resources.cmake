# tilt_windows_resources(<target> DESCRIPTION <text>): gives a Windows program its icon (made
# from packaging/icon.svg, the drawing of the Linux icons) and its version resource (the project
# version, the product name, <text> as the file description). Only for Windows builds: the
# caller includes this file inside if(WIN32).
enable_language(RC)

set(TILT_WINDOWS_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
get_filename_component(TILT_ICON_SVG ${CMAKE_CURRENT_LIST_DIR}/../icon.svg ABSOLUTE)

function(tilt_windows_resources target)
  cmake_parse_arguments(R "" "DESCRIPTION" "" ${ARGN})
  if(NOT R_DESCRIPTION)
    message(FATAL_ERROR "tilt_windows_resources(${target}): DESCRIPTION is missing")
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}-resources)
  set(icon ${dir}/${target}.ico)
  add_custom_command(OUTPUT ${icon}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${TILT_WINDOWS_PACKAGING_DIR}/make-ico ${TILT_ICON_SVG} ${icon}
    DEPENDS ${TILT_ICON_SVG} ${TILT_WINDOWS_PACKAGING_DIR}/make-ico
    COMMENT "Making the Windows icon of ${target}"
    VERBATIM)

  set(TILT_RC_ICON ${icon})
  set(TILT_RC_NAME ${target})
  set(TILT_RC_DESCRIPTION ${R_DESCRIPTION})
  set(TILT_RC_VERSION ${PROJECT_VERSION})
  # The numeric version has four parts; the fourth is always 0.
  set(TILT_RC_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
  configure_file(${TILT_WINDOWS_PACKAGING_DIR}/version.rc.in ${dir}/${target}.rc @ONLY)
  set_source_files_properties(${dir}/${target}.rc PROPERTIES OBJECT_DEPENDS ${icon})
  target_sources(${target} PRIVATE ${dir}/${target}.rc ${icon})
  # No link time in the program's header: two builds of one commit then give the same program,
  # and the installer made of them the same file hashes.
  target_link_options(${target} PRIVATE -Wl,--no-insert-timestamp)
endfunction()
