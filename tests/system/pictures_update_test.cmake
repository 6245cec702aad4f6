# make pictures on pictures that are what the examples show says "up to date" and leaves their
# files alone; a picture that differs is updated.
#   cmake -DSIM=... -DDIFF=... -DEXAMPLES=dir -DCOMMITTED=dir -DOUT=dir -DSCRIPT=readme_pictures.cmake
#         -P pictures_update_test.cmake
set(copy "${OUT}/committed")
file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${copy}")
foreach(picture start_up running_line)
  file(COPY_FILE "${COMMITTED}/${picture}.png" "${copy}/${picture}.png")
endforeach()
# A picture of the other one stands for a changed picture.
file(COPY_FILE "${COMMITTED}/start_up.png" "${copy}/running_line.png")
execute_process(COMMAND "${CMAKE_COMMAND}" -DSIM=${SIM} -DDIFF=${DIFF} -DEXAMPLES=${EXAMPLES}
                        -DCOMMITTED=${copy} -DOUT=${OUT}/made -DUPDATE=ON -P ${SCRIPT}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(shown "exit code ${rc}\n${out}${err}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "make pictures failed\n${shown}")
endif()
if(NOT "${out}" MATCHES "start_up.png: up to date" OR "${out}" MATCHES "updated [^\n]*start_up.png")
  message(FATAL_ERROR "an unchanged picture was not reported up to date\n${shown}")
endif()
if(NOT "${out}" MATCHES "updated [^\n]*running_line.png")
  message(FATAL_ERROR "a changed picture was not updated\n${shown}")
endif()
execute_process(COMMAND "${DIFF}" "${COMMITTED}/running_line.png" "${copy}/running_line.png"
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the updated picture is not what the example shows\n${err}")
endif()
