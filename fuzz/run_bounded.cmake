# A bounded fuzz run: FUZZER on RUNS inputs from seed 1, starting from the corpora CORPORA
# (separated by ^^), writing what it finds into a fresh WORK folder, never into the corpora.
# Fails when the fuzzer finds a crash, a leak or a timeout; the input is left in WORK.
string(REPLACE "^^" ";" corpora "${CORPORA}")
set(existing "")
foreach(dir ${corpora})
  if(IS_DIRECTORY ${dir})
    list(APPEND existing ${dir})
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/new)
execute_process(
  COMMAND ${FUZZER} -runs=${RUNS} -seed=1 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
          -artifact_prefix=${WORK}/ ${WORK}/new ${existing}
  WORKING_DIRECTORY ${WORK} RESULT_VARIABLE code)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "${FUZZER} found a failing input (exit ${code}); it is in ${WORK}/")
endif()
