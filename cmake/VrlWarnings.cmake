# The project's own code builds warning-free; third-party headers come in as SYSTEM.
function(vrl_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()
