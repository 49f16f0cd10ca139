# nlohmann/json and GoogleTest, found natively or, when cross-building, from the
# host's header and source packages.
if(CMAKE_CROSSCOMPILING)
  # Only nlohmann's folder may be visible: /usr/include itself would put glibc's
  # headers ahead of mingw's.
  set(ORVU_JSON_SHIM ${CMAKE_BINARY_DIR}/json-include)
  file(MAKE_DIRECTORY ${ORVU_JSON_SHIM})
  file(CREATE_LINK /usr/include/nlohmann ${ORVU_JSON_SHIM}/nlohmann SYMBOLIC)
  add_library(orvu_json INTERFACE)
  target_include_directories(orvu_json SYSTEM INTERFACE ${ORVU_JSON_SHIM})
  if(ORVU_BUILD_TESTS)
    set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/gtest EXCLUDE_FROM_ALL)
  endif()
else()
  find_package(nlohmann_json 3.10 REQUIRED)
  add_library(orvu_json INTERFACE)
  target_link_libraries(orvu_json INTERFACE nlohmann_json::nlohmann_json)
  if(ORVU_BUILD_TESTS)
    find_package(GTest REQUIRED)
  endif()
endif()

# Adds a GoogleTest program and registers its cases with CTest.
function(orvu_add_test name)
  # NO_GTEST_MAIN: the program brings its own main (e.g. one that makes a QCoreApplication).
  cmake_parse_arguments(T "NO_GTEST_MAIN" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock)
  if(NOT T_NO_GTEST_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  if(CMAKE_CROSSCOMPILING)
    # Each Wine start costs seconds: run the whole program as one test there.
    add_test(NAME ${name} COMMAND ${name})
    if(T_LABELS)
      set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
    endif()
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
    if(T_LABELS)
      # Discovery's PROPERTIES would split a list of labels into separate
      # arguments: label the tests once their list (${name}_TESTS) is read.
      set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
      file(WRITE ${script} "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} "
                           "PROPERTIES LABELS \"${T_LABELS}\")\nendif()\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
    endif()
  endif()
endfunction()
