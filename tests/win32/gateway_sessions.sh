#!/usr/bin/env bash
# Windows processes that end without closing their bus handles, more of
# them than the gateway has sessions: some exit (VRLOpenKeshInf without
# VRLCloseKeshInf, handles left open), some terminate themselves as a crash
# does (no process detach), some are killed by signal while they wait in
# VRLStartKESH. Each time the gateway's count of live sessions must come
# back to 0, and a new process must still get the bus.
#   gateway_sessions.sh KESHSIM PYX_GATEWAY SESSION_CLIENT_EXE
# Runs in a private network namespace (each test its own loopback), with
# the wine of the calling environment (WINEPREFIX, a wineserver running).
set -euo pipefail
keshsim=$1 gateway=$2 client=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/vrl-sessions.XXXXXX")
sim_pid="" gw_pid="" waiters=()
export PYX_BUS_DIR=$work/bus VRL_LOG_DIR=$work/log
cleanup() {
  local p
  for p in "${waiters[@]}" "$gw_pid" "$sim_pid"; do
    [ -n "$p" ] || continue
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- gateway log:"; cat "$work/gw.out"; exit 1; }

wait_for() {  # file, pattern: up to 20 s
  for _ in $(seq 400); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# The live sessions the gateway last reported (its --log-sessions lines).
live() { sed -n 's/.* \([0-9][0-9]*\) live$/\1/p' "$work/gw.out" | tail -1; }
# Waits until none is live; the liveness time is 2 s, so 20 s is ample.
expect_none_live() {  # what ended
  for _ in $(seq 400); do
    [ "$(live)" = 0 ] && return 0
    sleep 0.05
  done
  fail "$1: $(live) sessions still live"
}

"$keshsim" --print-plant | sed 's/"127\.0\.0\.\([0-9]*\)"/"127.63.0.\1"/' >"$work/plant.toml"
"$keshsim" -f -p "$work/plant.toml" -d "$work/data" >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
wait_for "$work/sim.out" '^keshsim ready' || { cat "$work/sim.err"; fail "keshsim did not start"; }

"$gateway" --address 127.63.0.1 --file "$work/gateway" --sessions 4 --liveness-ms 2000 \
  --log-sessions >"$work/gw.out" 2>"$work/gw.err" &
gw_pid=$!
wait_for "$work/gw.out" '^pyx_gateway ready' || { cat "$work/gw.err"; fail "pyx_gateway did not start"; }
export PYX_GATEWAY_FILE="Z:$work/gateway"

run() {  # what the client is to print, mode...
  local want=$1 got; shift
  got=$(wine "$client" "$@" | tr -d '\r' || true)
  [ "$got" = "$want" ] || fail "session_client $*: $got"
}

echo "--- processes that exit without closing (process detach closes)"
for _ in 1 2 3; do run ok info; expect_none_live "info"; done
for _ in 1 2; do run ok leave 3; expect_none_live "leave 3"; done
closed=$(grep -c ' closed; ' "$work/gw.out" || true)

echo "--- processes that terminate themselves (no process detach)"
for _ in 1 2; do run ok crash; expect_none_live "crash"; done

echo "--- processes killed while they wait in VRLStartKESH"
for round in 1 2; do
  for i in 1 2; do
    wine "$client" wait "$i" >"$work/wait-$round-$i.out" 2>&1 &
    waiters+=($!)
  done
  for i in 1 2; do
    wait_for "$work/wait-$round-$i.out" waiting || fail "session_client wait did not start"
  done
  [ "$(live)" = 4 ] || fail "two waiting processes: $(live) live sessions, not 4"
  for p in "${waiters[@]}"; do kill -KILL "$p"; wait "$p" 2>/dev/null || true; done
  waiters=()
  expect_none_live "killed"
done
gone=$(grep -c 'its process answers no more' "$work/gw.out" || true)

echo "--- after $((3 + 6 + 2 + 8)) sessions left behind, a new process"
run ok check
expect_none_live "check"
echo "sessions closed at process detach: $closed; ended because their process answered no more: $gone"
[ "$closed" -ge 9 ] || fail "$closed sessions closed at detach, not 9"
[ "$gone" -ge 10 ] || fail "$gone sessions ended for a silent process, not 10"
echo ok
