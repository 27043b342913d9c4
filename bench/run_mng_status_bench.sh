#!/usr/bin/env bash
# Runs the status benchmark twice: with the real log service, and with a log
# service that does nothing (preloaded), so that the library's own cost and
# the log service's show apart.   usage: run_mng_status_bench.sh BUILD_DIR [CALLS]
set -euo pipefail
build=${1:-build}
calls=${2:-20000}
bench="$build/bench/mng_status_bench"
null="$build/bench/libvrlcommon_null.so"
echo "== with libvrlcommon"
"$bench" "$calls"
echo "== with a null log service"
LD_PRELOAD="$null" "$bench" "$calls"
