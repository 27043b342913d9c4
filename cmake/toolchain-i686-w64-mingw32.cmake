# Cross build of the Windows DLLs with mingw-w64 (posix thread model, so the
# C++ standard threads work): cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=<this file>
set(VRL_MINGW_CPU i686)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-w64-common.cmake)
