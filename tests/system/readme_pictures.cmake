# The README's pictures, made from the example scenarios: runs them in OUT, where their
# `screenshot` commands write the pictures into build/ (as in the checkout), then compares each
# with the committed one in COMMITTED pixel for pixel, or with -DUPDATE=ON copies there the ones
# whose pixels differ and says "up to date" of the others.
#   cmake -DSIM=... -DDIFF=... -DEXAMPLES=dir -DCOMMITTED=dir -DOUT=dir [-DUPDATE=ON]
#         -P readme_pictures.cmake
set(pictures start_up running_line)
file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}/build")
foreach(script start_up lines)
  execute_process(COMMAND "${SIM}" --script "${EXAMPLES}/${script}.scn" WORKING_DIRECTORY "${OUT}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "examples/${script}.scn failed (exit ${rc}):\n${out}${err}")
  endif()
endforeach()
foreach(picture ${pictures})
  if(NOT EXISTS "${OUT}/build/${picture}.png")
    message(FATAL_ERROR "the examples wrote no ${picture}.png")
  endif()
  set(rc 1)
  if(EXISTS "${COMMITTED}/${picture}.png")
    execute_process(COMMAND "${DIFF}" "${COMMITTED}/${picture}.png" "${OUT}/build/${picture}.png"
                    RESULT_VARIABLE rc ERROR_VARIABLE err)
  endif()
  if(UPDATE)
    # Only a picture whose pixels changed is written, so an unchanged one keeps its file.
    if(rc EQUAL 0)
      message(STATUS "${COMMITTED}/${picture}.png: up to date")
    else()
      file(COPY_FILE "${OUT}/build/${picture}.png" "${COMMITTED}/${picture}.png")
      message(STATUS "updated ${COMMITTED}/${picture}.png")
    endif()
    continue()
  endif()
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${err}The README's picture ${picture}.png is not what the build makes "
                        "now; look at ${OUT}/build/${picture}.png and, when it is right, run "
                        "`make pictures` to commit it.")
  endif()
  message(STATUS "${picture}.png: as committed")
endforeach()
