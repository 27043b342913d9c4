#!/usr/bin/env bash
# The gateway's file cannot be planted: a second user of this machine writes
# a gateway file where a careless gateway would look for it (the old fixed
# name in /tmp) and listens at the address it names, and offers folders of
# its own. The victim's gateway (a third user) starts all the same, writes
# its file only into a folder of its own with mode 0700, and refuses a
# folder that is not; the Windows driver (under wine, as the user running
# the test) refuses a file that is not its user's own, or that others may
# read, says so in the event log, and sends nothing to the planted address.
#   gateway_rendezvous.sh PYX_GATEWAY SESSION_CLIENT_EXE
# Needs root (setpriv takes on the two users: numeric uids no account has);
# exits 77 (skipped) otherwise. Runs in a private network namespace, with
# the wine of the calling environment (WINEPREFIX, a wineserver running).
set -euo pipefail
gateway=$1 client=$2
if [ "$(id -u)" -ne 0 ] || ! command -v setpriv >/dev/null; then
  echo "skipped: needs root and setpriv to act as two other users"
  exit 77
fi
# Two uids no account has, apart per run so that runs side by side do not meet.
base=$((52000 + ($$ % 3000) * 2))
planter=$base victim=$((base + 1))
for u in $planter $victim; do
  getent passwd "$u" >/dev/null && { echo "uid $u has an account; pick others"; exit 1; }
done
# Prefixes that run a command as the planter or the victim (in place, so a
# command in the background has the pid of its own process).
as_planter=(setpriv --reuid="$planter" --regid="$planter" --clear-groups)
as_victim=(setpriv --reuid="$victim" --regid="$victim" --clear-groups)

work=$(mktemp -d "${TMPDIR:-/tmp}/vrl-rendezvous.XXXXXX")
chmod 711 "$work"  # the two users may pass through, not look in
planted=/tmp/pyx-gateway-$victim
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work" "$planted"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
wait_for() {  # file, pattern: up to 20 s
  for _ in $(seq 400); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

echo "--- the planter listens on loopback and plants its file and folders"
mkdir -p "$work/planter"
chown "$planter:$planter" "$work/planter"
"${as_planter[@]}" /usr/bin/python3 -u -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.64.0.99", 0))
print("port", s.getsockname()[1], flush=True)
while True:
    data, peer = s.recvfrom(65536)
    print("datagram", len(data), flush=True)
' >"$work/planter/listener.out" &
pids+=($!)
wait_for "$work/planter/listener.out" '^port ' || fail "the planter's listener did not start"
port=$(sed -n 's/^port //p' "$work/planter/listener.out")
token=$(printf 'ab%.0s' $(seq 32))
"${as_planter[@]}" sh -c "umask 022; echo '127.64.0.99 $port $token' >'$planted'"
mkdir -p "$work/run-open" "$work/shared"
chown "$planter:$planter" "$work/run-open" "$work/shared"
chmod 0777 "$work/run-open"
chmod 1777 "$work/shared"

echo "--- the victim's gateway, with no runtime folder"
home=$work/home
mkdir -p "$home"
chown "$victim:$victim" "$home"
chmod 0700 "$home"
start_victim() {  # extra env...
  rm -f "$work/gw.out" "$work/gw.err"
  "${as_victim[@]}" env -u XDG_RUNTIME_DIR -u XDG_STATE_HOME HOME="$home" PYX_BUS_DIR="$home/bus" "$@" \
    "$gateway" --address 127.64.0.1 >"$work/gw.out" 2>"$work/gw.err" &
  gw=$!
  pids+=($gw)
  wait_for "$work/gw.out" '^pyx_gateway ready' || { cat "$work/gw.err"; fail "the victim's gateway did not start ($*)"; }
  file=$(sed -n 's/^pyx_gateway ready [0-9]* //p' "$work/gw.out")
  kill "$gw"
  wait "$gw" 2>/dev/null || true
}
for env in "" "XDG_RUNTIME_DIR=$work/run-open"; do
  # shellcheck disable=SC2086
  start_victim $env
  [ "$file" = "$home/.local/state/pyx/pyx-gateway" ] || fail "gateway file at $file ($env)"
  [ "$(stat -c '%u %a' "$home/.local/state/pyx")" = "$victim 700" ] ||
    fail "its folder: $(stat -c '%u %a' "$home/.local/state/pyx")"
done
[ "$(stat -c '%u %a' "$planted")" = "$planter 644" ] || fail "the planted file was touched"
grep -q "127.64.0.99 $port" "$planted" || fail "the planted file was rewritten"

echo "--- the victim's gateway told to write into the planter's folder"
if "${as_victim[@]}" env HOME="$home" PYX_BUS_DIR="$home/bus" "$gateway" --address 127.64.0.1 \
     --file "$work/shared/pyx-gateway" >"$work/gw.out" 2>"$work/gw.err"; then
  fail "the gateway wrote into a folder that is not its user's own"
fi
grep -q "its folder is not this user's own with mode 0700 (.*owner uid $planter" "$work/gw.err" || {
  cat "$work/gw.err"; fail "no clear refusal"; }
[ ! -e "$work/shared/pyx-gateway" ] || fail "a file was left in the planter's folder"

echo "--- the Windows driver pointed at files it must not trust"
export VRL_LOG_DIR=$work/log
run_client() {  # file, mode: prints the client's output
  PYX_GATEWAY_FILE="Z:$1" wine "$client" "$2" | tr -d '\r' || true
}
got=$(run_client "$planted" open)
[ "$got" = "errno 13" ] || fail "a planted file (another user's): $got"
run_client "$planted" check >/dev/null
grep -q "PyxNthmi.dll: the bus gateway file Z:$planted is refused: it is not this user's own" \
  "$work"/log/*event*.log || { cat "$work"/log/*; fail "no clear refusal in the event log"; }
cp "$planted" "$work/readable"
chmod 0644 "$work/readable"
got=$(run_client "$work/readable" open)
[ "$got" = "errno 13" ] || fail "a file others may read: $got"
run_client "$work/readable" check >/dev/null
grep -q "is refused: others may read it" "$work"/log/*event*.log || fail "no refusal of a readable file"
sleep 0.2  # anything sent to the planter would be there by now
if grep -q '^datagram' "$work/planter/listener.out"; then
  fail "traffic reached the planted address"
fi

echo "--- and a file of its own that only it can read, from a real gateway"
mkdir -m 0700 "$work/mine"
PYX_BUS_DIR=$work/bus "$gateway" --address 127.64.0.1 --file "$work/mine/pyx-gateway" \
  >"$work/gw.out" 2>"$work/gw.err" &
pids+=($!)
wait_for "$work/gw.out" '^pyx_gateway ready' || { cat "$work/gw.err"; fail "the gateway did not start"; }
got=$(run_client "$work/mine/pyx-gateway" open)
[ "$got" = ok ] || fail "the gateway's own file: $got"
echo ok
