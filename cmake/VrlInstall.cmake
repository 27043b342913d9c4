# What `cmake --install` puts in place: the five libraries with their SONAME
# links, the public headers, a pkg-config file per library, the CMake package
# (find_package(VRLKESHCtrl) with imported targets), keshctl, keshsim and the
# bus gateway pyx_gateway with their man pages, bash completion and the systemd user unit of keshsim, and
# a manual page per exported function. debian/ packs the same tree.
include(CMakePackageConfigHelpers)

set(VRL_INSTALL_LIBRARIES VRLKESHCtrl vrlcommon PyxNthmi QENCommon vrlsimmisc)
set(VRL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/VRLKESHCtrl)

# Installed anywhere, the control library finds its siblings beside itself;
# RUNPATH (not RPATH) so that LD_LIBRARY_PATH can still put another build of
# a sibling in front.
foreach(lib IN LISTS VRL_INSTALL_LIBRARIES)
  set_target_properties(${lib} PROPERTIES INSTALL_RPATH "$ORIGIN")
endforeach()
target_link_options(VRLKESHCtrl PRIVATE -Wl,--enable-new-dtags)

install(TARGETS ${VRL_INSTALL_LIBRARIES} vrl_headers
        EXPORT VRLKESHCtrlTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES
          ${PROJECT_SOURCE_DIR}/include/VRLKESHCtrl.h
          ${PROJECT_SOURCE_DIR}/include/VRLKESHCtrl_codes.def
          ${PROJECT_SOURCE_DIR}/include/VRLKESHCtrl_status.def
          ${PROJECT_SOURCE_DIR}/include/VRLKESHCtrl_station_results.def
          ${PROJECT_SOURCE_DIR}/include/vrlcommon.h
          ${PROJECT_SOURCE_DIR}/include/PyxNthmi.h
          ${PROJECT_SOURCE_DIR}/include/QENCommon.h
          ${PROJECT_SOURCE_DIR}/include/vrlsimmisc.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT VRLKESHCtrlTargets NAMESPACE VRLKESHCtrl:: DESTINATION ${VRL_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/VRLKESHCtrlConfig.cmake.in
  ${PROJECT_BINARY_DIR}/VRLKESHCtrlConfig.cmake INSTALL_DESTINATION ${VRL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VRLKESHCtrlConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/VRLKESHCtrlConfig.cmake
              ${PROJECT_BINARY_DIR}/VRLKESHCtrlConfigVersion.cmake
        DESTINATION ${VRL_CMAKE_DIR})

# pkg-config: paths relative to the .pc file, so the installed tree can move.
string(REPLACE "/" ";" _vrl_pc_parts "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
set(VRL_PC_PREFIX "\${pcfiledir}")
foreach(_part IN LISTS _vrl_pc_parts)
  string(APPEND VRL_PC_PREFIX "/..")
endforeach()
set(VRL_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
set(VRL_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
set(_vrl_pc_descriptions
  "VRLKESHCtrl|control library of the KESH station program"
  "vrlcommon|log and error service of the KESH control library"
  "PyxNthmi|substitute control-bus driver"
  "QENCommon|path joining of the KESH tools"
  "vrlsimmisc|station simulator folders")
foreach(entry IN LISTS _vrl_pc_descriptions)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 VRL_PC_NAME)
  list(GET parts 1 VRL_PC_DESCRIPTION)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/vrl_library.pc.in
                 ${PROJECT_BINARY_DIR}/pkgconfig/${VRL_PC_NAME}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${VRL_PC_NAME}.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

# The tools: found their libraries relative to themselves.
foreach(tool keshctl keshsim pyx_gateway)
  if(TARGET ${tool})
    set_target_properties(${tool} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
    target_link_options(${tool} PRIVATE -Wl,--enable-new-dtags)
  endif()
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/sim/keshsim.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The user unit and the completion go where systemd and bash-completion look
# for the prefix in use: their pkg-config variables with this prefix put in
# (/usr/lib/systemd/user and /usr/share/bash-completion/completions for /usr,
# the same below /usr/local, which both search too). Under another prefix
# they land below it and the README says what to link. Absolute values, for
# a package that puts them elsewhere, are taken as they stand.
function(vrl_pkg_dir out module variable fallback)
  set(value "")
  if(PKG_CONFIG_EXECUTABLE)
    execute_process(
      COMMAND ${PKG_CONFIG_EXECUTABLE} --define-variable=prefix=${CMAKE_INSTALL_PREFIX}
              --define-variable=datadir=${CMAKE_INSTALL_FULL_DATADIR} --variable=${variable} ${module}
      OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      set(value "")
    endif()
  endif()
  string(FIND "${value}/" "${CMAKE_INSTALL_PREFIX}/" at)
  if(value STREQUAL "" OR NOT at EQUAL 0)
    set(value ${fallback})  # no .pc file, or one that ignores the prefix
  else()
    file(RELATIVE_PATH value ${CMAKE_INSTALL_PREFIX} ${value})
  endif()
  set(${out} ${value} PARENT_SCOPE)
endfunction()
vrl_pkg_dir(_vrl_unit_dir systemd systemduserunitdir lib/systemd/user)
vrl_pkg_dir(_vrl_completion_dir bash-completion completionsdir
            ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
set(VRL_SYSTEMD_USER_UNIT_DIR ${_vrl_unit_dir} CACHE STRING
    "Where keshsim.service goes (relative to the install prefix, or absolute)")
set(VRL_BASH_COMPLETION_DIR ${_vrl_completion_dir} CACHE STRING
    "Where the bash completion of keshctl goes (relative to the install prefix, or absolute)")

# The unit starts the installed keshsim by its absolute path, not via PATH
# (a user manager's PATH seldom holds /opt/...); the path is put in at
# install time, so `cmake --install --prefix DIR` gets DIR/bin/keshsim.
install(CODE "
  if(IS_ABSOLUTE \"${CMAKE_INSTALL_BINDIR}\")
    set(VRL_KESHSIM_PATH \"${CMAKE_INSTALL_BINDIR}/keshsim\")
  else()
    set(VRL_KESHSIM_PATH \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/keshsim\")
  endif()
  configure_file(\"${PROJECT_SOURCE_DIR}/sim/keshsim.service.in\" \"${PROJECT_BINARY_DIR}/keshsim.service\" @ONLY)
")
install(FILES ${PROJECT_BINARY_DIR}/keshsim.service DESTINATION ${VRL_SYSTEMD_USER_UNIT_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/cli/keshctl.bash-completion DESTINATION ${VRL_BASH_COMPLETION_DIR}
        RENAME keshctl)

# The section-3/7 manual pages and the HTML reference (man/).
add_subdirectory(${PROJECT_SOURCE_DIR}/man ${PROJECT_BINARY_DIR}/man)

# Debian packages: debian/ (dpkg-buildpackage; ./run test's package stage).

if(VRL_ALL_TESTS)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/install ${PROJECT_BINARY_DIR}/tests/install)
endif()
