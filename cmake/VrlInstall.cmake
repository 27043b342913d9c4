# What `cmake --install` puts in place: the five libraries with their SONAME
# links, the public headers, a pkg-config file per library, the CMake package
# (find_package(VRLKESHCtrl) with imported targets), keshctl and keshsim with
# their man pages, bash completion and the systemd user unit of keshsim.
# `cpack -G DEB` packs the same tree.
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
foreach(tool keshctl keshsim)
  if(TARGET ${tool})
    set_target_properties(${tool} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
    target_link_options(${tool} PRIVATE -Wl,--enable-new-dtags)
  endif()
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/sim/keshsim.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/sim/keshsim.service DESTINATION lib/systemd/user)

# Debian package of the installed tree.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vrlkeshctl)
set(CPACK_PACKAGE_VENDOR "KESH tools")
set(CPACK_PACKAGE_CONTACT "KESH tools maintainers <kesh-tools@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "control library of the KESH station program, keshctl and the station simulator keshsim")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)

if(VRL_BUILD_TESTS)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/install ${PROJECT_BINARY_DIR}/tests/install)
endif()
