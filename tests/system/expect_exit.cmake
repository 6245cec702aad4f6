# Runs trivane-sim and checks its exit code and what it printed.
#   cmake -DSIM=... -DARGS="a^^b" -DCODE=N [-DOUTPUT=regex] [-DJUNIT=file -DJUNIT_MATCH=regex]
#         -P expect_exit.cmake
# ARGS separates the arguments with ^^ (a semicolon would split them on the way through CTest).
string(REPLACE "^^" ";" args "${ARGS}")
if(DEFINED JUNIT)
  file(REMOVE "${JUNIT}")
endif()
execute_process(COMMAND "${SIM}" ${args}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(shown "command: ${SIM} ${args}\nexit code: ${rc}\n--- stdout\n${out}--- stderr\n${err}---")
if(NOT rc STREQUAL "${CODE}")
  message(FATAL_ERROR "expected exit code ${CODE}\n${shown}")
endif()
if(DEFINED OUTPUT AND NOT "${out}${err}" MATCHES "${OUTPUT}")
  message(FATAL_ERROR "the output does not match: ${OUTPUT}\n${shown}")
endif()
if(DEFINED JUNIT)
  if(NOT EXISTS "${JUNIT}")
    message(FATAL_ERROR "no JUnit file ${JUNIT} was written\n${shown}")
  endif()
  file(READ "${JUNIT}" xml)
  if(NOT xml MATCHES "${JUNIT_MATCH}")
    message(FATAL_ERROR "the JUnit file does not match: ${JUNIT_MATCH}\n${xml}\n${shown}")
  endif()
endif()
message(STATUS "${shown}")
