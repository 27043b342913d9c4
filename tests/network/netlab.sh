#!/usr/bin/env bash
# A small plant network in network namespaces, for the network tests (and by
# hand). Three namespaces, all made here and deleted by "down":
#
#   <id>-h  the host computer      hN 10.201.0.1/24
#   <id>-n  the network            brH = nH + tH   (bridges of veth ends and taps)
#                                  brS = nS + tS
#                                  tH - vde_switch - wirefilter - vde_switch - tS
#   <id>-s  the station computer   sN 10.201.0.2 .. 10.201.0.<1+count>/24
#
# Every frame between host and station crosses wirefilter, which adds delay,
# jitter and loss (its management socket <dir>/wire.mgmt changes them while
# the lab runs). The station addresses are translated in <id>-s to the
# loopback addresses the simulator listens on, 127.201.0.2 .. (station i:
# 10.201.0.<1+i> -> 127.201.0.<1+i>). No namespace has a route anywhere else,
# so nothing leaves the lab.
#
#   netlab.sh probe               exit 0 when a lab can be built here; else exit 3
#                                 with the reason on standard output
#   netlab.sh up DIR ID [COUNT] [OWNER_PID]
#                                 build the lab; DIR (made here) keeps its state
#                                 and the vde sockets; COUNT station addresses
#                                 (default 1, at most 250); OWNER_PID, when
#                                 given, is watched: when it ends before "down"
#                                 ran, the lab is torn down anyway (a lab made
#                                 by hand without it stays until "down")
#   netlab.sh down DIR            stop every process listed in DIR (by pid, after
#                                 checking its name), delete the namespaces
#                                 listed in DIR, remove DIR
#
# Processes started in the lab by a test are listed in DIR/pids ("PID NAME"
# lines), so that "down" stops them even when the test process died.
# Needs root, iproute2, nftables, vde2 and /dev/net/tun.
set -uo pipefail

export PATH=$PATH:/usr/sbin:/sbin

# A failed step of "up" takes down what was built so far.
up_dir=""
fail() {
  echo "netlab: $*" >&2
  [ -z "$up_dir" ] || down "$up_dir"
  exit 1
}
run() { "$@" || fail "failed: $*"; }

# Each kernel feature is tried before it is relied on: a missing module is a
# reason to skip, not an error.
probe() {
  [ "$(id -u)" -eq 0 ] || { echo "not root: network namespaces need root"; exit 3; }
  local tool
  for tool in ip nft vde_switch wirefilter; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed (iproute2, nftables, vde2)"; exit 3; }
  done
  [ -c /dev/net/tun ] || { echo "/dev/net/tun is missing: no tap devices"; exit 3; }
  local ns=vrlprobe$$
  ip netns add "$ns" 2>/dev/null || { echo "cannot make a network namespace (ip netns add)"; exit 3; }
  local why=""
  if ! ip -n "$ns" link add pa type veth peer name pb 2>/dev/null; then
    why="no veth devices in this kernel"
  elif ! ip -n "$ns" link add pbr type bridge 2>/dev/null; then
    why="no bridge devices in this kernel"
  elif ! ip -n "$ns" tuntap add dev ptap mode tap 2>/dev/null; then
    why="no tap devices in this kernel"
  elif ! ip netns exec "$ns" nft -f - 2>/dev/null <<'EOF'
table bridge vrlprobe {
  chain forward { type filter hook forward priority 0; drop; }
}
table ip vrlprobenat {
  chain pre { type nat hook prerouting priority dstnat; dnat to ip daddr map { 10.0.0.2 : 127.0.0.2 }; }
}
table inet vrlprobereject {
  chain input { type filter hook input priority 0; tcp dport 9 reject with tcp reset; }
}
EOF
  then
    why="nftables lacks the bridge filter, the nat or the reject support this lab needs"
  fi
  ip netns del "$ns" 2>/dev/null
  [ -z "$why" ] || { echo "$why"; exit 3; }
  exit 0
}

# The name a pid runs now, or nothing when it is gone (a zombie counts as
# gone: whoever adopted it may be slow to reap it).
comm_of() {
  local state
  state=$(sed -n 's/.*) \(.\).*/\1/p' "/proc/$1/stat" 2>/dev/null)
  [ -n "$state" ] && [ "$state" != Z ] && cat "/proc/$1/comm" 2>/dev/null
}

# Nothing in the lab keeps state worth a clean exit (the tests stop their own
# processes first), so SIGKILL; then a bounded wait until the pid is gone.
stop_pid() {  # pid, expected name; only when the pid still runs that name
  local pid=$1 name=$2 i
  [ -n "$pid" ] && [ "$pid" -gt 1 ] 2>/dev/null || return 0
  [ "$(comm_of "$pid")" = "${name:0:15}" ] || return 0
  kill -KILL "$pid" 2>/dev/null
  for i in $(seq 40); do
    [ "$(comm_of "$pid")" = "${name:0:15}" ] || return 0
    sleep 0.05
  done
}

down() {
  local dir=$1
  [ -d "$dir" ] || return 0
  # The watcher first (unless it is the one tearing down), then what runs in
  # the lab, then the lab's own daemons, then the namespaces.
  if [ -f "$dir/reaper.pid" ] && [ "$(cat "$dir/reaper.pid")" != "${NETLAB_REAPER:-}" ]; then
    stop_pid "$(cat "$dir/reaper.pid")" bash
  fi
  if [ -f "$dir/pids" ]; then
    while read -r pid name; do stop_pid "$pid" "$name"; done <"$dir/pids"
  fi
  local f
  for f in wire:wirefilter swH:vde_switch swS:vde_switch; do
    [ -f "$dir/${f%%:*}.pid" ] && stop_pid "$(cat "$dir/${f%%:*}.pid")" "${f##*:}"
  done
  if [ -f "$dir/netns" ]; then
    while read -r ns; do
      [ -n "$ns" ] && [ -e "/run/netns/$ns" ] && ip netns del "$ns"
    done <"$dir/netns"
  fi
  rm -rf "$dir"
}

up() {
  local dir=$1 id=$2 count=${3:-1} owner=${4:-}
  [ "$count" -ge 1 ] && [ "$count" -le 250 ] || fail "COUNT must be 1..250"
  [ ${#id} -le 40 ] || fail "ID too long"
  mkdir "$dir" || fail "cannot make $dir"
  up_dir=$dir
  local H=$id-h N=$id-n S=$id-s ns
  # Watch the owner from outside its process tree (the subshell ends at once),
  # so that a test killed by a time-out still leaves nothing behind.
  if [ -n "$owner" ]; then
    ( setsid env NETLAB_OWNER="$owner" bash "$0" reap "$dir" </dev/null >/dev/null 2>&1 & echo $! >"$dir/reaper.pid" )
  fi
  for ns in $H $N $S; do
    run ip netns add "$ns"
    echo "$ns" >>"$dir/netns"
    run ip -n "$ns" link set lo up
    # Nothing but IPv4 on the wire: no neighbour discovery or router
    # solicitations among the test's own frames.
    ip netns exec "$ns" sh -c 'for f in /proc/sys/net/ipv6/conf/*/disable_ipv6; do echo 1 >"$f"; done' 2>/dev/null || true
  done
  run ip -n "$N" link add nH type veth peer name hN netns "$H"
  run ip -n "$N" link add nS type veth peer name sN netns "$S"
  run ip -n "$N" link add brH type bridge
  run ip -n "$N" link add brS type bridge
  run ip -n "$N" tuntap add dev tH mode tap
  run ip -n "$N" tuntap add dev tS mode tap
  run ip -n "$N" link set nH master brH
  run ip -n "$N" link set tH master brH
  run ip -n "$N" link set nS master brS
  run ip -n "$N" link set tS master brS
  local l
  for l in brH brS nH nS tH tS; do run ip -n "$N" link set "$l" up; done
  run ip -n "$H" addr add 10.201.0.1/24 dev hN
  run ip -n "$H" link set hN up
  local i map=""
  for i in $(seq "$count"); do
    run ip -n "$S" addr add "10.201.0.$((1 + i))/24" dev sN
    map+="${map:+, }10.201.0.$((1 + i)) : 127.201.0.$((1 + i))"
  done
  run ip -n "$S" link set sN up
  # Packets for the station addresses go to the simulator's loopback ones.
  run ip netns exec "$S" sh -c 'echo 1 >/proc/sys/net/ipv4/conf/sN/route_localnet'
  ip netns exec "$S" nft -f - <<EOF || fail "cannot add the address translation"
table ip vrlnet_nat {
  chain pre { type nat hook prerouting priority dstnat; dnat to ip daddr map { $map }; }
}
EOF
  run ip netns exec "$N" vde_switch -s "$dir/swH" -t tH -d -p "$dir/swH.pid"
  run ip netns exec "$N" vde_switch -s "$dir/swS" -t tS -d -p "$dir/swS.pid"
  run wirefilter -v "$dir/swH:$dir/swS" -M "$dir/wire.mgmt" --daemon --pidfile "$dir/wire.pid"
  # wirefilter has plugged into both switches once its management socket is there.
  for i in $(seq 100); do
    [ -S "$dir/wire.mgmt" ] && [ -s "$dir/wire.pid" ] && break
    sleep 0.05
  done
  [ -S "$dir/wire.mgmt" ] || fail "wirefilter did not start"
  echo "netlab up: $H (10.201.0.1) -- $N -- $S (10.201.0.2..$((1 + count))), state in $dir"
}

reap() {
  local dir=$1
  while kill -0 "$NETLAB_OWNER" 2>/dev/null && [ -d "$dir" ]; do sleep 0.5; done
  NETLAB_REAPER=$$ down "$dir"
}

case "${1:-}" in
  probe) probe ;;
  up) shift; [ $# -ge 2 ] || fail "usage: netlab.sh up DIR ID [COUNT] [OWNER_PID]"; up "$@" ;;
  down) [ $# -eq 2 ] || fail "usage: netlab.sh down DIR"; down "$2" ;;
  reap) reap "$2" ;;
  *) echo "usage: netlab.sh probe | up DIR ID [COUNT] [OWNER_PID] | down DIR" >&2; exit 2 ;;
esac
