#!/usr/bin/env bash
# The status benchmark in its forms: against keshsim with the real log
# service, with a log service that does nothing (preloaded, so that the
# library's own cost and the log service's show apart), against the bare
# reference server, and the user-space instructions per call of the library
# and of the bare client under callgrind (when valgrind is there).
#   usage: run_mng_status_bench.sh BUILD_DIR [PAIRS]
# Run it inside a network namespace of its own (unshare -n), as the tests.
set -euo pipefail
build=${1:-build}
pairs=${2:-30}
bench="$build/bench/mng_status_bench"
null="$build/bench/libvrlcommon_null.so"
echo "== with libvrlcommon"
"$bench" --pairs "$pairs"
echo "== with a null log service"
LD_PRELOAD="$null" "$bench" --pairs "$pairs"
echo "== against the bare reference server"
"$bench" --pairs "$pairs" --reference-server
if command -v valgrind >/dev/null; then
  echo "== user-space instructions per call (callgrind, 2000 calls after a warm-up)"
  out=$(mktemp -d)
  for side in library reference; do
    valgrind --tool=callgrind --callgrind-out-file="$out/$side.cg" --collect-atstart=no \
      "--toggle-collect=*CountedCalls*" "$bench" --count "$side" 2000 >/dev/null 2>&1
    total=$(callgrind_annotate "$out/$side.cg" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1; exit}')
    echo "$side: $((total / 2000)) instructions per call"
  done
  rm -rf "$out"
  echo "(goal for the library: at most 5000)"
fi
