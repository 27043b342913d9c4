#!/usr/bin/env bash
# VRLGetKESHMngStatus against the Linux keshsim: the Linux library and the
# Windows DLL under wine in one run, each beside a bare client of its host
# doing the same exchange (BSD sockets on Linux; Winsock under wine, so the
# DLL's figure is a ratio against wine's own cost of the exchange).
#   bench/run_wine_status_bench.sh [LINUX_BUILD] [WINDOWS_BUILD] [CALLS]
# Run it inside a private network namespace; it uses one wineserver of its
# own prefix (under the Windows build) and stops it by pid.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
lin=$(cd "${1:-$here/build}" && pwd) win=$(cd "${2:-$here/build-win}" && pwd) n=${3:-2000}
work=$(mktemp -d "${TMPDIR:-/tmp}/vrl-bench.XXXXXX")
sim_pid="" server=""
cleanup() {
  [ -n "$sim_pid" ] && { kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; }
  if [ -n "$server" ]; then
    wineserver -k 2>/dev/null || true  # the prefix's own processes with it
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
export WINEPREFIX=${WINEPREFIX:-$win/wineprefix} WINEDEBUG=-all VRL_LOG_DIR=$work/log
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX" "$VRL_LOG_DIR"
wineserver -f -p </dev/null >/dev/null 2>&1 &
server=$!
wineboot -i >/dev/null 2>&1 || true

"$lin/sim/keshsim" --print-plant | sed 's/"127\.0\.0\.\([0-9]*\)"/"127.62.0.\1"/' >"$work/plant.toml"
"$lin/sim/keshsim" -f -p "$work/plant.toml" -d "$work/data" >"$work/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do grep -q '^keshsim ready' "$work/sim.out" && break; sleep 0.05; done

echo "VRLGetKESHMngStatus x $n against keshsim over loopback, each beside a bare client"
echo "Linux .so:"
"$lin/tests/win32/status_loop" 127.62.0.11 "$n" | tee "$work/linux.txt" | sed 's/^/  /'
echo "Windows DLL under wine:"
wine "$win/bin/status_loop.exe" 127.62.0.11 "$n" | tr -d '\r' | tee "$work/wine.txt" | sed 's/^/  /'
rate() { sed -n "s/^$1 *\\([0-9]*\\) calls.*/\\1/p" "$2"; }
awk -v l="$(rate library "$work/linux.txt")" -v w="$(rate library "$work/wine.txt")" \
    -v bw="$(rate bare "$work/wine.txt")" 'BEGIN {
  printf "DLL under wine / bare Winsock under wine: %.2fx (goal >= 0.80)\n", w / bw
  printf "DLL under wine / Linux .so: %.2fx of the rate (%.1fx the time)\n", w / l, l / w }'
