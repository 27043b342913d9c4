# The project's own code builds warning-free; third-party headers come in as SYSTEM.
# VRL_WERROR=OFF keeps the warnings but lets a newer compiler's new ones pass.
set(VRL_WARNING_FLAGS -Wall -Wextra)
if(VRL_WERROR)
  list(APPEND VRL_WARNING_FLAGS -Werror)
endif()
# GCC 12 raises -Wrestrict on std::string's own inlined copies (assign,
# insert, operator+ with a short literal) when it optimises: overlaps of
# "9223372036854775810 or more bytes at offset -3" in code that cannot
# overlap. It is a fault of that compiler's analysis (GCC bugs 105329 and
# 105651, gone in GCC 13), not of ours, and it falls on ordinary string code
# anywhere in the tree; so that one diagnostic is off for GCC 12 alone. The
# clang builds and every other GCC keep it, and ASan checks real overlaps of
# memcpy at run time.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND VRL_WARNING_FLAGS $<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
endif()

function(vrl_warnings target)
  target_compile_options(${target} PRIVATE ${VRL_WARNING_FLAGS})
endfunction()
