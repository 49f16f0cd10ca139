# The linter over the app's QML types: what the screens write passes, and a
# misspelled property or state fails with its name.
#   cmake -D QMLLINT=... -D IMPORTS=... -D FIXTURES=... -P check.cmake
cmake_minimum_required(VERSION 3.25)
set(cases
  "Bound.qml|0|"
  "MisspelledProperty.qml|1|Property \"statsDta\" not found"
  "MisspelledState.qml|1|Property \"Conected\" not found")
set(failures 0)
foreach(case ${cases})
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 file)
  list(GET parts 1 should_fail)
  list(LENGTH parts n)
  set(expected "")
  if(n GREATER 2)
    list(GET parts 2 expected)
  endif()
  execute_process(COMMAND ${QMLLINT} -I ${IMPORTS} ${FIXTURES}/${file}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(should_fail AND rc EQUAL 0)
    message(SEND_ERROR "${file}: accepted, but it should fail")
    math(EXPR failures "${failures} + 1")
  elseif(NOT should_fail AND NOT rc EQUAL 0)
    message(SEND_ERROR "${file}: rejected:\n${out}")
    math(EXPR failures "${failures} + 1")
  elseif(expected AND NOT out MATCHES "${expected}")
    message(SEND_ERROR "${file}: no \"${expected}\" in:\n${out}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} case(s) failed")
endif()
