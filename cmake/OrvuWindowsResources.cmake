# Windows version resources from the product's one definition in the top
# CMakeLists; the app also gets its icon and manifest.
set(ORVU_WINDOWS_PACKAGING ${CMAKE_SOURCE_DIR}/app/packaging/windows)

# The app's icon, drawn at build time (make_icon.py needs only Python).
function(orvu_windows_icon out_var)
  set(ico ${CMAKE_BINARY_DIR}/packaging/orvu.ico)
  if(NOT TARGET orvu_icon)
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    add_custom_command(OUTPUT ${ico}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
      COMMAND Python3::Interpreter ${ORVU_WINDOWS_PACKAGING}/make_icon.py ${ico}
      DEPENDS ${ORVU_WINDOWS_PACKAGING}/make_icon.py
      COMMENT "Drawing the app icon")
    add_custom_target(orvu_icon DEPENDS ${ico})
  endif()
  set(${out_var} ${ico} PARENT_SCOPE)
endfunction()

# orvu_windows_resources(target DESCRIPTION text [ICON] [MANIFEST file])
function(orvu_windows_resources target)
  if(NOT WIN32)
    return()
  endif()
  cmake_parse_arguments(R "ICON" "DESCRIPTION;MANIFEST" "" ${ARGN})
  set(ORVU_RC_FILE_NAME ${target}.exe)
  set(ORVU_RC_DESCRIPTION ${R_DESCRIPTION})
  string(REPLACE "." "," ORVU_RC_VERSION_COMMAS "${PROJECT_VERSION},0")
  set(ORVU_RC_ICON ${R_ICON})
  if(R_ICON)
    orvu_windows_icon(ORVU_RC_ICON_FILE)
    add_dependencies(${target} orvu_icon)
  endif()
  if(R_MANIFEST)
    set(ORVU_RC_MANIFEST ON)
    set(ORVU_RC_MANIFEST_FILE ${R_MANIFEST})
  endif()
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${ORVU_WINDOWS_PACKAGING}/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  if(R_ICON)
    set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS ${ORVU_RC_ICON_FILE})
  endif()
endfunction()
