# The build tree as a user's environment: `. build/env.sh` (written here)
# puts this build's tools, libraries, Python package and every manual page
# in reach, so that the README's bare `keshctl`, `keshsim` and `man keshctl`
# work before anything is installed:
#   build/bin/         keshctl, keshsim, pyx_gateway (links to the targets)
#   build/man/man1/    their pages (links to the sources); man3 and man7 are
#                      the generated pages with their further names (man/)
set(_vrl_bt ${PROJECT_BINARY_DIR})
set(_vrl_tools "")
foreach(tool keshctl keshsim pyx_gateway)
  if(TARGET ${tool})
    list(APPEND _vrl_tools ${tool})
  endif()
endforeach()
set(_vrl_link_commands "")
foreach(tool IN LISTS _vrl_tools)
  list(APPEND _vrl_link_commands
       COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:${tool}> ${_vrl_bt}/bin/${tool})
endforeach()
add_custom_target(build_tree_bin ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_vrl_bt}/bin
  ${_vrl_link_commands}
  COMMENT "Linking the tools into ${_vrl_bt}/bin"
  VERBATIM)
if(_vrl_tools)
  add_dependencies(build_tree_bin ${_vrl_tools})
endif()

file(MAKE_DIRECTORY ${_vrl_bt}/man/man1)
foreach(page cli/keshctl.1 sim/keshsim.1 pyxnthmi/pyx_gateway.1)
  get_filename_component(name ${page} NAME)
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${page} ${_vrl_bt}/man/man1/${name} SYMBOLIC)
endforeach()

# The folders of the five libraries, in the order of VRL_INSTALL_LIBRARIES.
set(_vrl_lib_dirs "")
foreach(lib VRLKESHCtrl vrlcommon PyxNthmi QENCommon vrlsimmisc)
  list(APPEND _vrl_lib_dirs $<TARGET_FILE_DIR:${lib}>)
endforeach()
list(JOIN _vrl_lib_dirs ":" _vrl_lib_path)
file(GENERATE OUTPUT ${_vrl_bt}/env.sh CONTENT "# Written by the build of ${PROJECT_SOURCE_DIR} into ${_vrl_bt}.
# `. ${_vrl_bt}/env.sh` (sh, bash, zsh) puts this build in reach of the shell:
# keshctl, keshsim and pyx_gateway on PATH, the five libraries on
# LD_LIBRARY_PATH (for programs built against them), the Python package
# vrlkesh on PYTHONPATH (VRLKESH_BUILD_DIR names this build for it), and
# every manual page of the build on MANPATH. Sourcing it again changes nothing.
vrl_build='${_vrl_bt}'
case :\${PATH-}: in *:\"\$vrl_build/bin\":*) ;; *) PATH=\"\$vrl_build/bin\${PATH:+:\$PATH}\" ;; esac
case :\${LD_LIBRARY_PATH-}: in *:'${_vrl_lib_path}':*) ;; *) LD_LIBRARY_PATH='${_vrl_lib_path}'\${LD_LIBRARY_PATH:+:\$LD_LIBRARY_PATH} ;; esac
case :\${PYTHONPATH-}: in *:'${PROJECT_SOURCE_DIR}/python':*) ;; *) PYTHONPATH='${PROJECT_SOURCE_DIR}/python'\${PYTHONPATH:+:\$PYTHONPATH} ;; esac
# An empty entry (the trailing colon) keeps the system's pages as well.
case :\${MANPATH-}: in *:\"\$vrl_build/man\":*) ;; *) MANPATH=\"\$vrl_build/man:\${MANPATH-}\" ;; esac
VRLKESH_BUILD_DIR=\$vrl_build
export PATH LD_LIBRARY_PATH PYTHONPATH MANPATH VRLKESH_BUILD_DIR
unset vrl_build
")
