# The project's own code builds warning-free; third-party headers come in as SYSTEM.
# VRL_WERROR=OFF keeps the warnings but lets a newer compiler's new ones pass.
function(vrl_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(VRL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
