# trivane-sim's profile and coverage read by the tools they are made for: callgrind_annotate
# prints the profile with its totals and the handler's calls, lcov reads the tracefile.
#   cmake -DSIM=... -DSCRIPT=... -DOUT=dir -P measure_tools.cmake
file(MAKE_DIRECTORY "${OUT}")
execute_process(COMMAND "${SIM}" --script "${SCRIPT}" --profile "${OUT}/run.callgrind"
                        --coverage "${OUT}/run.info" --stats
                WORKING_DIRECTORY "${OUT}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "trivane-sim failed (${rc})\n${out}\n${err}")
endif()
if(NOT out MATCHES "SysTick, tick to thread mode \\(cycles\\) +[0-9]+")
  message(FATAL_ERROR "--stats printed no SysTick figure\n${out}")
endif()
if(NOT err MATCHES "profile of ([0-9]+) cycles")
  message(FATAL_ERROR "no profile reported\n${err}")
endif()
set(cycles ${CMAKE_MATCH_1})
execute_process(COMMAND callgrind_annotate --inclusive=yes --threshold=100 "${OUT}/run.callgrind"
                RESULT_VARIABLE rc OUTPUT_VARIABLE annotated ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "callgrind_annotate failed (${rc})\n${err}")
endif()
if(NOT annotated MATCHES "([0-9,]+) \\(100.0%\\)[^\n]*PROGRAM TOTALS")
  message(FATAL_ERROR "no totals in the annotation\n${annotated}")
endif()
string(REPLACE "," "" totals "${CMAKE_MATCH_1}")
if(NOT totals STREQUAL cycles)
  message(FATAL_ERROR "annotation totals ${totals}, run ${cycles} cycles\n${annotated}")
endif()
foreach(fn main_loop_pass Tempix_SysTickISR InterruptRX CyDelay)
  if(NOT annotated MATCHES ":${fn}")
    message(FATAL_ERROR "${fn} missing from the annotation\n${annotated}")
  endif()
endforeach()
execute_process(COMMAND lcov --summary "${OUT}/run.info"
                RESULT_VARIABLE rc OUTPUT_VARIABLE summary ERROR_VARIABLE summary_err)
if(NOT rc EQUAL 0 OR NOT "${summary}${summary_err}" MATCHES "lines[.]*: [0-9.]+%")
  message(FATAL_ERROR "lcov cannot read the tracefile (${rc})\n${summary}\n${summary_err}")
endif()
