#!/usr/bin/env bash
# package_test.sh DEB_DIR SOURCE_DIR
# Installs the Debian packages built into DEB_DIR, uses them as a user would
# (keshsim with keshctl status against it, the Python package, pkg-config,
# a find_package consumer, the manual pages, the user unit), purges them and
# checks that nothing of them is left: the file lists of /usr, /etc and
# /var/lib before and after, the dpkg database and the linker cache.
#
# dpkg may be shared with other people's work: only these packages are
# installed, they stay installed for seconds, and they are purged on every
# path (also when a step fails). Runs as root or through sudo.
set -euo pipefail
debs=$(cd "$1" && pwd) src=$(cd "$2" && pwd)
sudo=(); [ "$(id -u)" -eq 0 ] || sudo=(sudo)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vrl-package.XXXXXX")
mapfile -t files < <(ls "$debs"/*.deb)
mapfile -t pkgs < <(for f in "${files[@]}"; do dpkg-deb -f "$f" Package; done)
fail() { echo "package test: $*" >&2; exit 1; }
say() { echo "package test: $*"; }

# dpkg waits for nobody: when another install holds its lock, try again a
# few seconds later (bounded: five minutes).
dpkg_locked() {  # dpkg arguments...; output in $tmp/dpkg.log
  local i
  for i in $(seq 60); do
    "${sudo[@]}" dpkg "$@" >"$tmp/dpkg.log" 2>&1 && return 0
    grep -q "lock" "$tmp/dpkg.log" || return 1
    sleep 5
  done
  return 1
}

sim_pid=""
installed=0
cleanup() {
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  [ "$installed" -eq 1 ] && dpkg_locked --purge "${pkgs[@]}"
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

for p in "${pkgs[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "installed"; then
    fail "$p is installed already; not touching it"
  fi
done
snapshot() { find /usr /etc /var/lib -xdev 2>/dev/null | LC_ALL=C sort; }
snapshot >"$tmp/before"

say "installing ${pkgs[*]}"
installed=1
dpkg_locked -i "${files[@]}" || { cat "$tmp/dpkg.log"; fail "dpkg -i"; }

# The libraries in the multiarch folder, known to the linker cache (trigger).
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
# Read whole, not piped into grep -q: grep leaves at the first match, and under
# pipefail the cache printer's SIGPIPE would fail the check once its output
# outgrows a pipe's buffer (a machine with many libraries).
linker_cache() { ldconfig -p; }
cache=$(linker_cache)
for lib in VRLKESHCtrl vrlcommon PyxNthmi QENCommon vrlsimmisc; do
  [ -f "/usr/lib/$triplet/lib$lib.so.1.0.0" ] || fail "lib$lib.so.1.0.0 not in /usr/lib/$triplet"
  grep -qF "lib$lib.so.1 " <<<"$cache" || fail "lib$lib.so.1 not in the linker cache"
done
for b in /usr/bin/keshctl /usr/bin/keshsim /usr/bin/pyx_gateway \
         "/usr/lib/$triplet/libVRLKESHCtrl.so.1.0.0"; do
  readelf -S "$b" | grep -q '\.debug_info' && fail "$b is not stripped"
  readelf -d "$b" | grep -q 'R.*PATH' && fail "$b carries an RPATH/RUNPATH"
done

# Everything the tools write goes below $tmp.
export VRL_LOG_DIR=$tmp/log PYX_BUS_DIR=$tmp/bus VRL_SIM_ROOT=$tmp/sim KESHSIM_DATA_DIR=$tmp/data
mkdir -p -m 700 "$VRL_LOG_DIR" "$PYX_BUS_DIR" "$VRL_SIM_ROOT" "$KESHSIM_DATA_DIR"
export LC_ALL=C.UTF-8
cd "$tmp"

# keshsim on addresses of its own, keshctl status against it.
keshsim --print-plant | sed -E 's/"127\.0\.0\.([0-9]+)"/"127.71.9.\1"/' >plant.toml
export KESHCTL_PLANT=$tmp/plant.toml
keshsim -f -p plant.toml >keshsim.out 2>keshsim.err &
sim_pid=$!
for _ in $(seq 100); do
  grep -q '^keshsim ready' keshsim.out 2>/dev/null && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q '^keshsim ready' keshsim.out || { cat keshsim.err >&2; fail "installed keshsim did not start"; }
keshctl --deadline 30 status get -s FCS0101 >status.out || fail "keshctl status get against keshsim"
say "keshctl status get: $(tr '\n' ' ' <status.out)"
kill -TERM "$sim_pid"; wait "$sim_pid" 2>/dev/null || true; sim_pid=""
keshctl explain 0x2050700d | grep -q VRLERR_KESHCTRL_FILE || fail "keshctl explain"

# The Python package with the library found by its SONAME.
/usr/bin/python3 -c 'import vrlkesh
assert vrlkesh.codes.by_name("VRLERR_KESHCTRL_FILE").value == 0x2050700d
assert vrlkesh.MngStatus.OFFLINE_LOAD.words == "offline load"
assert vrlkesh.codes.station_result("VRLStopKESH", 2).value == 2
assert vrlkesh.default_library().missing == []' || fail "python3 -c 'import vrlkesh'"

# pkg-config and find_package, with the system's default paths only.
cc_flags=$(pkg-config --cflags --libs VRLKESHCtrl vrlsimmisc) || fail "pkg-config VRLKESHCtrl"
# shellcheck disable=SC2086
cc -o consumer-pc "$src/tests/install/consumer/consumer.c" $cc_flags || fail "pkg-config consumer build"
./consumer-pc | grep -q "consumer ok" || fail "pkg-config consumer"
cmake -S "$src/tests/install/consumer" -B consumer-build >/dev/null || fail "find_package(VRLKESHCtrl)"
cmake --build consumer-build >/dev/null || fail "CMake consumer build"
consumer-build/consumer | grep -q "consumer ok" || fail "CMake consumer"

# Manual pages: an export's page, a linked name, the code table.
for page in VRLStartKESH VRLAsyncStopKESH MakeDirectory libVRLKESHCtrl PyxRead; do
  man -w 3 "$page" >/dev/null 2>&1 || fail "man 3 $page"
done
man -w 7 vrlkesh-codes >/dev/null 2>&1 || fail "man 7 vrlkesh-codes"
man -w 7 vrlkesh-mng >/dev/null 2>&1 || fail "man 7 vrlkesh-mng"

# The Wireshark dissector, where Wireshark loads Lua plugins for every user.
dissector=/usr/lib/$triplet/wireshark/plugins/kesh_mng.lua
[ -f "$dissector" ] || fail "$dissector"
if command -v tshark >/dev/null; then
  tshark -G protocols 2>/dev/null | grep -q "	kesh$" || fail "tshark does not load the dissector"
fi
for page in keshctl keshsim pyx_gateway; do
  man -w 1 "$page" >/dev/null 2>&1 || fail "man 1 $page"
done
pyx_gateway --version | grep -q '^pyx_gateway ' || fail "pyx_gateway --version"
[ -f /usr/share/doc/libvrlkeshctrl-doc/html/index.html ] || fail "HTML reference"

# The user unit, by the absolute path of the installed keshsim.
unit=/usr/lib/systemd/user/keshsim.service
grep -q "exec /usr/bin/keshsim " "$unit" || fail "$unit does not start /usr/bin/keshsim"
systemd-analyze verify --man=no "$unit" 2>&1 | tee unit.log | grep -v '^$' && fail "systemd-analyze verify $unit"
[ -f /usr/share/bash-completion/completions/keshctl ] || fail "bash completion"

say "purging"
dpkg_locked --purge "${pkgs[@]}" || { cat "$tmp/dpkg.log"; fail "dpkg --purge"; }
installed=0
for p in "${pkgs[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  case "$status" in ""|*not-installed) ;; *) fail "$p is left as: $status" ;; esac
done
cache=$(linker_cache)
grep -qF "libVRLKESHCtrl.so.1 " <<<"$cache" && fail "libVRLKESHCtrl.so.1 still in the linker cache"

# Nothing of the packages left: a path that is new or gone and belongs to
# them fails the test. Other changes are other people's work on a shared
# machine (dpkg's own database files change anyway) and are only counted.
snapshot >"$tmp/after"
ours='vrlkesh|keshctl|keshsim|kesh_mng|VRLKESHCtrl|vrlcommon|PyxNthmi|Pyx[A-Z]|QENCommon|QENCatDir|vrlsimmisc|VRLTestGet|libvrl|libpyx|libqen|VRL[A-Z][A-Za-z]*\.3|EntryCopy|MakeDirectory|CheckCustomProg'
diff "$tmp/before" "$tmp/after" | grep '^[<>]' >"$tmp/diff" || true
if grep -E "$ours" "$tmp/diff"; then
  fail "left behind or removed after the purge (above)"
fi
say "ok: installed, used and purged ${#pkgs[@]} packages; $(wc -l <"$tmp/diff") other paths changed meanwhile"
