#!/usr/bin/env bash
# The tour grows with the system; for now it shows the library's exports.
set -euo pipefail
build=${1:-build}
echo "==> exported functions of libVRLKESHCtrl.so.1"
nm -D --defined-only "$build/lib/libVRLKESHCtrl.so.1" | awk '$2=="T"{print "   " $3}'
