#!/bin/sh
# install_test.sh BUILD_DIR CONSUMER_DIR SANITIZERS C_COMPILER
# Installs BUILD_DIR into a temporary prefix, checks the installed tree, and
# builds and runs the consumer program against it with pkg-config and with
# the CMake package. Removes the prefix afterwards.
set -eu
build=$1 consumer=$2 sanitize=$3 cc=$4
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vrl-install.XXXXXX")
trap 'rm -rf "$tmp"' EXIT INT TERM
prefix=$tmp/prefix
flags="" ldflags=""
[ -n "$sanitize" ] && flags="-fsanitize=$sanitize"
# clang links the C++ half of its sanitizer runtimes (which the library's
# vptr checks call) into C++ programs alone; this consumer is C.
case "$cc" in
  *clang*) [ -n "$sanitize" ] && ldflags="-fsanitize-link-c++-runtime -lstdc++" ;;
esac
export VRL_LOG_DIR=$tmp/log VRL_SIM_ROOT=$tmp/sim

cmake --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "install test: $*" >&2; exit 1; }
for lib in VRLKESHCtrl vrlcommon PyxNthmi QENCommon vrlsimmisc; do
  [ -f "$prefix/lib/lib$lib.so.1.0.0" ] || fail "lib$lib.so.1.0.0 missing"
  [ -L "$prefix/lib/lib$lib.so.1" ] || fail "SONAME link lib$lib.so.1 missing"
  [ -L "$prefix/lib/lib$lib.so" ] || fail "link lib$lib.so missing"
  [ -f "$prefix/lib/pkgconfig/$lib.pc" ] || fail "$lib.pc missing"
done
for f in include/VRLKESHCtrl.h include/VRLKESHCtrl_codes.def include/VRLKESHCtrl_status.def \
         include/VRLKESHCtrl_station_results.def include/PyxNthmi.h \
         include/vrlcommon.h include/QENCommon.h include/vrlsimmisc.h \
         lib/cmake/VRLKESHCtrl/VRLKESHCtrlConfig.cmake bin/keshctl \
         share/man/man1/keshctl.1 share/bash-completion/completions/keshctl \
         lib/systemd/user/keshsim.service share/man/man1/keshsim.1 \
         bin/pyx_gateway share/man/man1/pyx_gateway.1; do
  [ -e "$prefix/$f" ] || fail "$f missing"
done
# The user unit starts the keshsim of this prefix by its path, and systemd
# takes the unit as it stands.
unit=$prefix/lib/systemd/user/keshsim.service
grep -q "exec $prefix/bin/keshsim " "$unit" || fail "keshsim.service does not start $prefix/bin/keshsim"
if command -v systemd-analyze >/dev/null; then
  out=$(systemd-analyze verify --man=no "$unit" 2>&1) || fail "systemd-analyze verify: $out"
  [ -z "$out" ] || fail "systemd-analyze verify: $out"
fi
# A manual page per export, compressed, and its linked names.
for page in VRLStartKESH VRLAsyncStopKESH QENCatDir libVRLKESHCtrl; do
  [ -e "$prefix/share/man/man3/$page.3.gz" ] || fail "man3/$page.3.gz missing"
done
"$prefix/bin/keshctl" explain 0x2050700d | grep -q VRLERR_KESHCTRL_FILE || fail "installed keshctl"

# The Python package, with its code table and its pytest entry point; the
# installed library is loaded too where the build has no sanitizer (an ASan
# library cannot be loaded into a plain interpreter).
py=$prefix/lib/python3/dist-packages
for f in py.typed _codes.py _status.py _station_results.py; do
  [ -f "$py/vrlkesh/$f" ] || fail "python package missing (vrlkesh/$f)"
done
grep -q "vrlkesh = vrlkesh.pytest_plugin" "$py"/vrlkesh-*.dist-info/entry_points.txt ||
  fail "pytest entry point of vrlkesh missing"
check='import vrlkesh; assert vrlkesh.codes.by_name("VRLERR_KESHCTRL_FILE").value == 0x2050700d'
[ -z "$sanitize" ] && check="$check; assert vrlkesh.default_library().missing == []"
python=/usr/bin/python3; [ -x "$python" ] || python=python3
(cd "$tmp" && PYTHONPATH=$py VRLKESH_LIBRARY=$prefix/lib/libVRLKESHCtrl.so.1 "$python" -c "$check") ||
  fail "installed python package"

# pkg-config, with the prefix only known through PKG_CONFIG_PATH.
PKG_CONFIG_PATH=$prefix/lib/pkgconfig
export PKG_CONFIG_PATH
cflags=$(pkg-config --cflags VRLKESHCtrl vrlsimmisc)
libs=$(pkg-config --libs VRLKESHCtrl vrlsimmisc)
libdir=$(pkg-config --variable=libdir VRLKESHCtrl)
# shellcheck disable=SC2086
"$cc" $flags $cflags -o "$tmp/consumer-pc" "$consumer/consumer.c" $libs -Wl,-rpath,"$libdir" $ldflags
"$tmp/consumer-pc" | grep -q "consumer ok" || fail "pkg-config consumer"

# find_package(VRLKESHCtrl).
cmake -S "$consumer" -B "$tmp/consumer-build" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags $ldflags" >/dev/null
cmake --build "$tmp/consumer-build" >/dev/null
"$tmp/consumer-build/consumer" | grep -q "consumer ok" || fail "CMake consumer"
echo "install test: ok ($prefix)"
