# trivane_image_shell_test(NAME SCRIPT TIMEOUT): a shell test of the calling folder (SCRIPT
# relative to it) that runs trivane-sim on the real image, called as
# `SCRIPT TRIVANE_SIM FIRMWARE_ELF`; it sources tests/lib/sim_test.sh, whose exit code 77 (a tool
# missing) marks it skipped.
function(trivane_image_shell_test name script timeout)
  add_test(NAME "${name}" COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/${script}
                                  $<TARGET_FILE:trivane-sim> ${TRIVANE_FIRMWARE_ELF})
  set_tests_properties("${name}" PROPERTIES TIMEOUT ${timeout} SKIP_RETURN_CODE 77)
endfunction()
