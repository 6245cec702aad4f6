# Warnings are errors on every build, host and target.
set(TRIVANE_WARNINGS -Wall -Wextra -Wshadow -Wundef -Wcast-align -Werror)
function(trivane_warnings target)
  target_compile_options(${target} PRIVATE ${TRIVANE_WARNINGS})
endfunction()
