#!/usr/bin/env bash
# System calls per status request of keshsim and of the bare reference
# server (strace -c -f over the server, the bare clients of keshsim_bench),
# and, when valgrind is there, keshsim's user-space instructions per request
# (callgrind). Each figure is the difference of a run of N and one of 5N
# requests over 4N, so that start and stop drop out.
#   usage: run_keshsim_syscalls.sh BUILD_DIR [N] [CLIENTS]
# Run it inside a network namespace of its own (unshare -n), as the tests.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
n=${2:-1000}
clients=${3:-1}
bench=$build/bench/keshsim_bench
keshsim=${KESHSIM:-$build/sim/keshsim}  # env KESHSIM: another build of keshsim
work=$(mktemp -d /tmp/keshsim-syscalls-XXXXXX)
trap 'rm -rf "$work"' EXIT
export PYX_BUS_DIR=$work/bus VRL_LOG_DIR=$work/log
printf '[[station]]\nproject = "PJT"\nname = "FCS0101"\nip = "127.31.5.1"\n' >"$work/plant.toml"

# run_one KIND TOOL REQUESTS: prints the tool's count for the server
run_one() {
  local kind=$1 tool=$2 requests=$3 ip ready cmd
  if [ "$kind" = keshsim ]; then
    ip=127.31.5.1 ready="keshsim ready"
    cmd=("$keshsim" -f -p "$work/plant.toml" --no-bus --log-level warn)
  else
    ip=127.31.6.1 ready="reference server ready"
    cmd=("$bench" --reference "$ip")
  fi
  : >"$work/out"
  if [ "$tool" = strace ]; then
    strace -f -c -o "$work/count" -- "${cmd[@]}" >"$work/out" 2>&1 &
  else
    valgrind --tool=callgrind --callgrind-out-file="$work/count" -- "${cmd[@]}" >"$work/out" 2>&1 &
  fi
  local tracer=$!
  for _ in $(seq 300); do grep -q "$ready" "$work/out" && break; sleep 0.1; done
  "$bench" --client "$ip" "$requests" "$clients" >/dev/null
  local server
  server=$(pgrep -P "$tracer" || echo "$tracer")
  kill -TERM "$server"
  wait "$tracer" || true
  if [ "$tool" = strace ]; then
    awk '$NF == "total" {print $4}' "$work/count"
  else
    callgrind_annotate "$work/count" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1; exit}'
  fi
}

per_request() {  # KIND TOOL
  local a b
  a=$(run_one "$1" "$2" "$n")
  b=$(run_one "$1" "$2" $((5 * n)))
  awk -v a="$a" -v b="$b" -v n="$n" 'BEGIN { printf "%.2f", (b - a) / (4 * n) }'
}

echo "status requests from $clients bare client(s), $n and $((5 * n)) requests"
for kind in keshsim reference; do
  echo "$kind: $(per_request "$kind" strace) system calls per request"
done
echo "(goal for keshsim: at most 11)"
if command -v valgrind >/dev/null; then
  for kind in keshsim reference; do
    echo "$kind: $(per_request "$kind" callgrind) user-space instructions per request"
  done
fi
