# The Windows build: the five DLLs from the same sources, cross-built with
# mingw-w64 (cmake/toolchain-*-w64-mingw32.cmake) and tested under wine.
#
# What needs Linux stays out by itself: the simulator, the tool, the
# benchmarks, the fuzz targets and the tests that run a real Linux library or
# the substitute bus. Each DLL exports exactly the names of the list its Linux
# build's version script (or header) gives, through a module-definition file
# written here from that list; the names are checked against the header's
# declarations, and on 32-bit Windows the header's parameter lists give the
# @n of the __stdcall symbols (a wrong n fails the link).
#
# Every program and DLL links the compiler's runtime statically, so a DLL
# needs nothing beside it but its siblings and system DLLs.
#
# Each DLL carries a version resource made from the project's version
# (cmake/version.rc.in). `cmake --install` (and `cpack`, one ZIP per
# architecture) lays out what a host-tool developer ships: bin/ the DLLs,
# lib/ the import libraries for mingw (.dll.a) and for Microsoft's linker
# (.lib, made by llvm-dlltool from module-definition files with the plain
# names, which 32-bit callers also reach by their decorated names) and the
# .def files, include/ the headers, and README.txt.

enable_language(RC)
find_program(VRL_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14)
if(NOT VRL_LLVM_DLLTOOL)
  message(WARNING "llvm-dlltool not found: no import libraries for Microsoft's linker")
endif()

set(VRL_BUILD_BENCH OFF CACHE BOOL "" FORCE)
set(VRL_BUILD_FUZZ OFF CACHE BOOL "" FORCE)

if(NOT CMAKE_DLLTOOL)
  find_program(CMAKE_DLLTOOL NAMES ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32-dlltool dlltool REQUIRED)
endif()

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(VRL_WIN_STDCALL ON)
else()
  set(VRL_WIN_STDCALL OFF)
endif()

# The unit tests built for Windows: those over the fakes alone (FakePlatform,
# ScriptedBus, which answers the waits on its handles itself); the ones with
# a station on the substitute bus need this host's bus.
set(VRL_WINDOWS_UNIT_TESTS frame_test mngchannel_test transfer_test qen_common_test
    cp932_rule_test bus_test)

# The C99 printf of mingw-w64 (%zu and friends, as the format checks expect)
# and the runtime's localtime_r.
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601
                        __USE_MINGW_ANSI_STDIO=1 _POSIX_THREAD_SAFE_FUNCTIONS=200112L)
add_link_options(-static -static-libgcc -static-libstdc++)
# Programs and DLLs side by side, so a test program finds its DLLs.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

# GoogleTest from Debian's sources (libgtest-dev ships them), built with the
# cross compiler.
macro(vrl_windows_gtest)
  set(VRL_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(${VRL_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  if(NOT TARGET GTest::gtest)  # newer GoogleTest makes the aliases itself
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
endmacro()

# One ctest per test program, run under the toolchain's emulator (wine).
function(vrl_windows_add_gtest name labels)
  target_compile_options(${name} PRIVATE -include ${PROJECT_SOURCE_DIR}/testing/win32_test_compat.h)
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES LABELS "windows;${labels}" TIMEOUT 300)
endfunction()

# Exported names of a list: a version script ("global: a; b; local: *;") or
# a header's "..._API type VRL_CALL name(" declarations.
function(vrl_windows_list_names list_file out)
  file(READ ${list_file} text)
  if(list_file MATCHES "\\.h$")
    string(REGEX MATCHALL "_API[^;(]*VRL_CALL [A-Za-z0-9_]+\\(" decls "${text}")
    set(names "")
    foreach(d IN LISTS decls)
      string(REGEX REPLACE ".*VRL_CALL ([A-Za-z0-9_]+)\\($" "\\1" n "${d}")
      list(APPEND names ${n})
    endforeach()
  else()
    string(REGEX MATCH "global:([^}]*)local:" m "${text}")
    string(REGEX REPLACE "[ \t\r\n;]+" ";" names "${CMAKE_MATCH_1}")
    list(FILTER names EXCLUDE REGEX "^$")
  endif()
  list(SORT names)
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# Bytes of arguments a __stdcall function pops: 4 per parameter, 8 for the
# 64-bit ones.
function(vrl_windows_arg_bytes header name out)
  file(READ ${header} text)
  string(REGEX REPLACE "[\r\n]+" " " text "${text}")
  string(REGEX MATCH "VRL_CALL ${name}\\(([^)]*)\\)" m "${text}")
  if(NOT m)
    message(FATAL_ERROR "${header} declares no ${name}")
  endif()
  string(REGEX REPLACE "/\\*[^*]*\\*/" "" params "${CMAKE_MATCH_1}")
  string(STRIP "${params}" params)
  set(bytes 0)
  if(NOT params STREQUAL "void" AND NOT params STREQUAL "")
    string(REPLACE "," ";" plist "${params}")
    foreach(p IN LISTS plist)
      if(p MATCHES "\\*")
        math(EXPR bytes "${bytes} + 4")
      elseif(p MATCHES "(u?int64_t|double|long long)")
        math(EXPR bytes "${bytes} + 8")
      else()
        math(EXPR bytes "${bytes} + 4")
      endif()
    endforeach()
  endif()
  set(${out} ${bytes} PARENT_SCOPE)
endfunction()

# What each DLL's version resource calls it.
set(VRL_WINDOWS_DESCRIPTIONS
    "LibVRLKESHCtrl.dll|Remote control of the KESH station program"
    "libvrlcommon.dll|Log and error service of the KESH control library"
    "PyxNthmi.dll|Substitute bus driver: a relay to the bus gateway"
    "LibQENCommon.dll|Path joining for the KESH control library"
    "libvrlsimmisc.dll|Station simulator folders for the KESH control library")

# The version resource of `dll`, built into `target`.
function(vrl_windows_version_resource target dll)
  set(VRL_RC_DESCRIPTION "")
  foreach(entry IN LISTS VRL_WINDOWS_DESCRIPTIONS)
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 name)
    if(name STREQUAL dll)
      list(GET entry 1 VRL_RC_DESCRIPTION)
    endif()
  endforeach()
  if(NOT VRL_RC_DESCRIPTION)
    message(FATAL_ERROR "no description of ${dll} in VRL_WINDOWS_DESCRIPTIONS")
  endif()
  string(REGEX REPLACE "\\.dll$" "" VRL_RC_NAME "${dll}")
  set(VRL_RC_FILE ${dll})
  set(VRL_RC_VERSION_COMMAS
      "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
  set(VRL_RC_COMMENTS "${VRL_RC_NAME} ${PROJECT_VERSION}, built with mingw-w64 (${CMAKE_SYSTEM_PROCESSOR})")
  set(rc ${CMAKE_BINARY_DIR}/rc/${VRL_RC_NAME}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()

# Writes <binary dir>/<dll>.def from `list_file`, checked against `header`,
# and makes `target` export through it; gives it its version resource and
# the files of the ship layout (the plain .def, the import library for
# Microsoft's linker).
function(vrl_windows_exports target dll list_file header)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${list_file} ${header})
  vrl_windows_list_names(${list_file} names)
  vrl_windows_list_names(${header} declared)
  if(NOT names STREQUAL declared)
    message(FATAL_ERROR "${list_file} and ${header} name different functions:\n"
                        "${names}\n${declared}")
  endif()
  set(def "LIBRARY ${dll}\nEXPORTS\n")
  set(plain_def "LIBRARY ${dll}\nEXPORTS\n")
  set(msvc_def "LIBRARY ${dll}\nEXPORTS\n")
  foreach(n IN LISTS names)
    string(APPEND plain_def "  ${n}\n")
    if(VRL_WIN_STDCALL)
      vrl_windows_arg_bytes(${header} ${n} bytes)
      string(APPEND def "  ${n}@${bytes}\n")
      string(APPEND msvc_def "  ${n}@${bytes}\n  ${n}\n")
    else()
      string(APPEND def "  ${n}\n")
      string(APPEND msvc_def "  ${n}\n")
    endif()
  endforeach()
  set(def_file ${CMAKE_BINARY_DIR}/def/${dll}.def)
  file(CONFIGURE OUTPUT ${def_file} CONTENT "${def}")
  string(REGEX REPLACE "\\.dll$" "" base "${dll}")
  vrl_windows_version_resource(${target} ${dll})
  # Shipped: the names as the DLL exports them. The Microsoft import library
  # is made from them and, on 32-bit, from the decorated name of each too
  # (`VRLStartKESH@20`), both importing the plain name (-k), so that callers
  # compiled against the header and callers naming the plain symbol link.
  set(ship ${CMAKE_BINARY_DIR}/ship)
  file(CONFIGURE OUTPUT ${ship}/${base}.def CONTENT "${plain_def}")
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/def/msvc/${base}.def CONTENT "${msvc_def}")
  set_property(GLOBAL APPEND PROPERTY VRL_WINDOWS_SHIP_FILES ${ship}/${base}.def)
  if(VRL_LLVM_DLLTOOL)
    if(VRL_WIN_STDCALL)
      set(dlltool_args -m i386 -k)
    else()
      set(dlltool_args -m i386:x86-64)
    endif()
    add_custom_command(OUTPUT ${ship}/${base}.lib
      COMMAND ${VRL_LLVM_DLLTOOL} ${dlltool_args} -d ${CMAKE_BINARY_DIR}/def/msvc/${base}.def
              -D ${dll} -l ${ship}/${base}.lib
      DEPENDS ${CMAKE_BINARY_DIR}/def/msvc/${base}.def
      COMMENT "Import library for Microsoft's linker: ${base}.lib" VERBATIM)
    add_custom_target(${target}_msvc_lib ALL DEPENDS ${ship}/${base}.lib)
    set_property(GLOBAL APPEND PROPERTY VRL_WINDOWS_SHIP_FILES ${ship}/${base}.lib)
  endif()
  string(REGEX MATCH "^lib" has_lib "${base}")
  if(has_lib)
    string(SUBSTRING "${base}" 3 -1 out_name)
    set_target_properties(${target} PROPERTIES PREFIX "lib" OUTPUT_NAME ${out_name})
  else()
    set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${base})
  endif()
  # The Linux link options (version script, --no-as-needed, ...) do not apply.
  set_property(TARGET ${target} PROPERTY LINK_OPTIONS -static -static-libgcc -static-libstdc++)
  set_property(TARGET ${target} PROPERTY LINK_DEPENDS ${def_file})
  target_sources(${target} PRIVATE ${def_file})
  target_link_options(${target} PRIVATE -Wl,--no-undefined)
  if(VRL_WIN_STDCALL)
    # The DLL exports the plain names; its import library keeps the decorated
    # symbols that callers compiled against the header refer to, and imports
    # them by the plain names (dlltool -k).
    target_link_options(${target} PRIVATE -Wl,--kill-at)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_DLLTOOL} -k -d ${def_file} -D ${dll} -l $<TARGET_LINKER_FILE:${target}>
      VERBATIM)
  endif()
  set_property(GLOBAL APPEND PROPERTY VRL_WINDOWS_DLLS "${target}|${def_file}")
endfunction()

# After every folder: what the DLLs link and the checks of the DLLs. (Each
# DLL's folder calls vrl_windows_exports itself: a post-build step can only be
# added where its target is made.)
function(vrl_windows_finish)
  # The C driver of mingw leaves the unwinder to libgcc's DLL even with
  # -static-libgcc; the C++ driver links it in.
  set_target_properties(PyxNthmi PROPERTIES LINKER_LANGUAGE CXX)
  target_link_libraries(VRLKESHCtrl PRIVATE ws2_32 user32)
  target_link_libraries(vrlcore_static PUBLIC ws2_32 user32)

  if(VRL_BUILD_TESTS)
    find_program(VRL_OBJDUMP NAMES ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32-objdump objdump REQUIRED)
    set(check ${PROJECT_SOURCE_DIR}/lib/check_exports_win.sh)
    get_property(dlls GLOBAL PROPERTY VRL_WINDOWS_DLLS)
    foreach(entry IN LISTS dlls)
      string(REPLACE "|" ";" entry "${entry}")
      list(GET entry 0 target)
      list(GET entry 1 def_file)
      if(target STREQUAL "VRLKESHCtrl")
        set(imports --import libvrlcommon.dll --import PyxNthmi.dll --import LibQENCommon.dll
            --import libvrlsimmisc.dll --import WS2_32.dll --import USER32.dll)
      elseif(target STREQUAL "PyxNthmi")
        # The relay to the bus gateway; the gateway file's owner and access list.
        set(imports --import WS2_32.dll --import ADVAPI32.dll)
      else()
        set(imports "")
      endif()
      add_test(NAME exports.win.${target}
               COMMAND ${check} ${VRL_OBJDUMP} $<TARGET_FILE:${target}> ${def_file} ${imports})
      set_tests_properties(exports.win.${target} PROPERTIES LABELS windows)
    endforeach()
  endif()
endfunction()

# The ship layout (see the top of this file) and its archive: `cpack` in the
# build folder makes VRLKESHCtrl-<version>-win64.zip (or -win32). A macro,
# called at the top level, where CPack is to be included.
macro(vrl_windows_package)
  install(TARGETS VRLKESHCtrl vrlcommon PyxNthmi QENCommon vrlsimmisc
          RUNTIME DESTINATION bin ARCHIVE DESTINATION lib)
  get_property(vrl_ship_files GLOBAL PROPERTY VRL_WINDOWS_SHIP_FILES)
  install(FILES ${vrl_ship_files} DESTINATION lib)
  install(FILES ${PROJECT_SOURCE_DIR}/include/VRLKESHCtrl.h
                ${PROJECT_SOURCE_DIR}/include/VRLKESHCtrl_codes.def
                ${PROJECT_SOURCE_DIR}/include/vrlcommon.h
                ${PROJECT_SOURCE_DIR}/include/PyxNthmi.h
                ${PROJECT_SOURCE_DIR}/include/QENCommon.h
                ${PROJECT_SOURCE_DIR}/include/vrlsimmisc.h
          DESTINATION include)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/windows/README.txt DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_NAME VRLKESHCtrl)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  if(VRL_WIN_STDCALL)
    set(CPACK_SYSTEM_NAME win32)
  else()
    set(CPACK_SYSTEM_NAME win64)
  endif()
  include(CPack)
endmacro()

# GCC 12's -Wrestrict misfires inside std::string::assign inlined from this
# file (a known compiler false positive, seen only with mingw's runtime).
set_source_files_properties(${PROJECT_SOURCE_DIR}/transfer/offline_load.cc PROPERTIES
                            COMPILE_OPTIONS -Wno-restrict)
