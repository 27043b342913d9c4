# What the two mingw-w64 toolchain files share; each sets VRL_MINGW_CPU
# (x86_64 or i686) and includes this file.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${VRL_MINGW_CPU})
set(CMAKE_C_COMPILER ${VRL_MINGW_CPU}-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER ${VRL_MINGW_CPU}-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER ${VRL_MINGW_CPU}-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${VRL_MINGW_CPU}-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Test programs run under wine on a Linux build machine.
find_program(VRL_WINE NAMES wine)
if(VRL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VRL_WINE})
endif()
