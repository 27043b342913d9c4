#!/usr/bin/env bash
# VRLGetKESHMngStatus against the Linux keshsim: the Linux library beside the
# Windows DLL under wine, in one run (both log to a scratch folder).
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
  [ -n "$server" ] && { kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT
export WINEPREFIX=${WINEPREFIX:-$win/wineprefix} WINEDEBUG=-all VRL_LOG_DIR=$work/log
mkdir -p "$WINEPREFIX" "$VRL_LOG_DIR"
wineserver -f -p </dev/null >/dev/null 2>&1 &
server=$!

"$lin/sim/keshsim" --print-plant | sed 's/"127\.0\.0\.\([0-9]*\)"/"127.62.0.\1"/' >"$work/plant.toml"
"$lin/sim/keshsim" -f -p "$work/plant.toml" -d "$work/data" >"$work/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do grep -q '^keshsim ready' "$work/sim.out" && break; sleep 0.05; done

echo "VRLGetKESHMngStatus x $n against keshsim over loopback"
printf '  %-26s %s\n' "Linux .so:" "$("$lin/tests/win32/status_loop" 127.62.0.11 "$n")"
printf '  %-26s %s\n' "Windows DLL under wine:" "$(wine "$win/bin/status_loop.exe" 127.62.0.11 "$n" | tr -d '\r')"
