#!/usr/bin/env bash
# The control library built for Windows, under wine, against the Linux
# keshsim, beside the Linux library making the same calls: the results and
# the log lines (time, process and thread ids aside) must be the same.
# The Windows run reaches the bus through the substitute PyxNthmi.dll and the
# bus gateway, which holds real handles on the Linux bus for it.
#   against_keshsim.sh KESHSIM LINUX_CALLS WINDOWS_CALLS_EXE PYX_GATEWAY PYX_CALLS_EXE
# (PYX_CALLS_EXE: the Windows driver's own checks through the gateway.)
# Runs in a private network namespace (each test its own loopback).
set -euo pipefail
keshsim=$1 linux_calls=$2 windows_calls=$3 gateway=$4 pyx_calls=$5
work=$(mktemp -d "${TMPDIR:-/tmp}/vrl-wine.XXXXXX")
sim_pid="" gw_pid=""
export PYX_BUS_DIR=$work/bus
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  if [ -n "$gw_pid" ]; then kill "$gw_pid" 2>/dev/null || true; wait "$gw_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Station 127.0.0.11 of the built-in plant, moved to an address of its own.
ip=127.61.0.11 refusing=127.61.0.99
"$keshsim" --print-plant | sed "s/\"127\.0\.0\.\([0-9]*\)\"/\"127.61.0.\1\"/" >"$work/plant.toml"

src=$work/src
mkdir -p "$src/proj/Release" "$src/db" "$src/sys/SIM"
head -c 3000 /dev/zero | tr '\0' 'U' >"$src/proj/Release/UCA1.DLL"
printf 'L data' >"$src/db/SFDATA.L"
printf 'A data' >"$src/db/SFDATA.A"
printf 'a' >"$src/sys/SIM/A.TXT"
printf 'b' >"$src/sys/SIM/B.TXT"

start_sim() {  # data folder
  "$keshsim" -f -p "$work/plant.toml" -d "$1" >"$work/sim.out" 2>"$work/sim.err" &
  sim_pid=$!
  for _ in $(seq 100); do
    grep -q '^keshsim ready' "$work/sim.out" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "keshsim did not start:"; cat "$work/sim.err"; exit 1
}
stop_sim() {
  kill "$sim_pid"; wait "$sim_pid" 2>/dev/null || true; sim_pid=""
}

run() {  # kind, program...
  local kind=$1; shift
  mkdir -p "$work/log-$kind" "$work/data-$kind"
  start_sim "$work/data-$kind"
  VRL_LOG_DIR=$work/log-$kind "$@" "$ip" "$src" "$refusing" >"$work/$kind.out"
  stop_sim
}

run linux "$linux_calls"
"$gateway" --address 127.61.0.1 --file "$work/gateway" >"$work/gw.out" 2>"$work/gw.err" &
gw_pid=$!
for _ in $(seq 100); do
  grep -q '^pyx_gateway ready' "$work/gw.out" 2>/dev/null && break
  sleep 0.05
done
grep -q '^pyx_gateway ready' "$work/gw.out" || { echo "pyx_gateway did not start:"; cat "$work/gw.err"; exit 1; }
[ "$(stat -c %a "$work/gateway")" = 600 ] || { echo "FAIL: the gateway file is not 0600"; exit 1; }
PYX_GATEWAY_FILE="Z:$work/gateway" run wine wine "$windows_calls"
driver=$(PYX_GATEWAY_FILE="Z:$work/gateway" wine "$pyx_calls" | tr -d "\r" || true)
echo "--- the Windows driver through the gateway: $driver"
tr -d '\r' <"$work/wine.out" >"$work/wine.txt"

fail=0
if ! diff -u "$work/linux.out" "$work/wine.txt"; then
  echo "FAIL: results differ (- Linux, + Windows under wine)"
  fail=1
fi
# Log lines: "<date> <time> <pid> <tid> text"; the text must match.
norm() { sed -E 's/^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:.]+ [0-9]+ [0-9]+ //' "$1"; }
for f in "$work"/log-linux/*.log; do
  name=$(basename "$f")
  if [ ! -f "$work/log-wine/$name" ]; then
    echo "FAIL: the Windows run wrote no $name"
    fail=1
    continue
  fi
  if ! diff -u <(norm "$f") <(norm "$work/log-wine/$name") >"$work/logdiff"; then
    echo "FAIL: $name differs (- Linux, + Windows under wine):"
    cat "$work/logdiff"
    fail=1
  fi
done
echo "--- the calls (both builds):"
cat "$work/linux.out"
echo "--- $(cat "$work"/log-linux/*.log | wc -l) log lines, the same on both"
[ "$driver" = ok ] || fail=1
exit $fail
