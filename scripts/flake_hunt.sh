#!/usr/bin/env bash
# scripts/flake_hunt.sh [OPTIONS] BUILD_DIR [-- CTEST_ARGS...]
#
# Runs the ctest suite of a build again and again with a CPU load beside it,
# first at the job count given, then at 2 jobs, and prints every test that
# failed at least once: test, runs, failures. The output of each failure is
# kept (OUT/failures/TEST.RUN.txt). A test that fails only here is a fault of
# the test or of the code (a shared address, a sleep standing in for a
# condition, an order assumed between processes, a bound a loaded machine
# cannot keep), to be mended at its cause, never with a retry.
#
#   -n, --runs N     runs per job count (default 10)
#   -j, --jobs J     the first job count (default: the number of cores)
#   -l, --load W     CPU load workers (default: the number of cores; 0: none)
#       --nice       run the load at the lowest priority (a shared machine)
#   -o, --out DIR    results (default: BUILD_DIR/flake-hunt, emptied first)
#   CTEST_ARGS       the selection (default: -LE 'fuzz|network', as the
#                    plain and asan stages run it)
#
# The load is stress-ng's CPU workers where it is installed, else busy shell
# loops; both are stopped by their pids at the end. As root each run gets a
# network namespace of its own (the tests listen on fixed loopback addresses
# and ports), so the hunt does not collide with another suite on the machine.
# In a sanitizer build the options of the asan stage are set unless given.
# Exit status: 0 when no test failed, 1 when one did, 2 on a usage error.
set -euo pipefail

usage() {
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
  exit 2
}

cores=$(nproc 2>/dev/null || echo 2)
runs=10 jobs=$cores load=$cores nice_load=0 out= build=
while [ $# -gt 0 ]; do
  case "$1" in
    -n | --runs) runs=${2:?}; shift 2 ;;
    -j | --jobs) jobs=${2:?}; shift 2 ;;
    -l | --load) load=${2:?}; shift 2 ;;
    --nice) nice_load=1; shift ;;
    -o | --out) out=${2:?}; shift 2 ;;
    -h | --help) usage ;;
    --) shift; break ;;
    -*) echo "flake_hunt: unknown option $1" >&2; usage ;;
    *)
      [ -z "$build" ] || { echo "flake_hunt: one build folder, not '$build' and '$1'" >&2; usage; }
      build=$1; shift ;;
  esac
done
for v in "$runs" "$jobs" "$load"; do
  [[ "$v" =~ ^[0-9]+$ ]] || { echo "flake_hunt: '$v' is not a count" >&2; usage; }
done
[ "$runs" -ge 1 ] && [ "$jobs" -ge 1 ] || { echo "flake_hunt: runs and jobs start at 1" >&2; usage; }
[ -n "$build" ] || usage
[ -f "$build/CTestTestfile.cmake" ] || { echo "flake_hunt: $build is no configured build" >&2; exit 2; }
build=$(cd "$build" && pwd)
selection=("$@")
[ ${#selection[@]} -gt 0 ] || selection=(-LE 'fuzz|network')
out=${out:-$build/flake-hunt}
rm -rf "$out"
mkdir -p "$out/runs" "$out/failures"

# The asan stage's options, so that a finding fails the test here as there.
if grep -q '^VRL_SANITIZE:[A-Z]*=.\+' "$build/CMakeCache.txt" 2>/dev/null; then
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
fi
# As ./run runs the suite: the PE reader's cross-check where pefile is there.
if python3 -c 'import pefile' 2>/dev/null; then export VRL_REQUIRE_PEFILE=1; fi

# Each run in a fresh network namespace where that can be made.
netns=()
if [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null && command -v ip >/dev/null; then
  netns=(unshare -n -- sh -c 'ip link set lo up && exec "$@"' sh)
else
  echo "flake_hunt: no network namespace (needs root): the runs share this machine's loopback" >&2
fi

load_pids=()
stop_load() {
  local p
  for p in "${load_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${load_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  load_pids=()
}
trap 'stop_load' EXIT
trap 'stop_load; exit 130' INT TERM
nice_cmd=()
[ "$nice_load" -eq 0 ] || nice_cmd=(nice -n 19)
if [ "$load" -gt 0 ]; then
  if command -v stress-ng >/dev/null; then
    "${nice_cmd[@]}" stress-ng --cpu "$load" --quiet &
    load_pids+=("$!")
    what="stress-ng --cpu $load"
  else
    for _ in $(seq "$load"); do
      "${nice_cmd[@]}" sh -c 'while :; do :; done' &
      load_pids+=("$!")
    done
    what="$load busy loops"
  fi
  [ "$nice_load" -eq 0 ] || what="$what at nice 19"
else
  what="no load"
fi

job_counts=("$jobs")
[ "$jobs" -eq 2 ] || job_counts+=(2)
echo "==> flake hunt: $build, $runs runs at -j ${job_counts[*]}, $what"
echo "    selection: ${selection[*]}"
start=$SECONDS
for j in "${job_counts[@]}"; do
  for i in $(seq "$runs"); do
    name="j$j-$i"
    t0=$SECONDS
    rc=0
    "${netns[@]}" ctest --test-dir "$build" -j "$j" --timeout 600 --output-on-failure \
      --output-junit "$out/runs/$name.xml" "${selection[@]}" >"$out/runs/$name.log" 2>&1 || rc=$?
    failed=$(grep -c 'status="fail"' "$out/runs/$name.xml" 2>/dev/null || true)
    echo "    run $name: $((SECONDS - t0)) s, exit $rc, $failed failed"
    if [ "$rc" -ne 0 ] && [ ! -s "$out/runs/$name.xml" ]; then
      echo "flake_hunt: ctest gave no results in run $name; its log:" >&2
      tail -20 "$out/runs/$name.log" >&2
      exit 1
    fi
  done
done
stop_load
echo "==> $((SECONDS - start)) s in all"

python3 - "$out" <<'EOF'
import glob, os, re, sys
import xml.etree.ElementTree as ET

out = sys.argv[1]
runs, fails = {}, {}
total_runs = 0
for path in sorted(glob.glob(os.path.join(out, "runs", "*.xml"))):
    total_runs += 1
    run = os.path.basename(path)[:-4]
    for case in ET.parse(path).getroot().iter("testcase"):
        name = case.get("name")
        status = case.get("status")
        if status in ("disabled", "notrun") and case.find("failure") is None:
            continue
        runs[name] = runs.get(name, 0) + 1
        if status == "fail" or case.find("failure") is not None:
            fails[name] = fails.get(name, 0) + 1
            text = case.findtext("system-out") or ""
            safe = re.sub(r"[^A-Za-z0-9_.-]", "_", name)
            with open(os.path.join(out, "failures", "%s.%s.txt" % (safe, run)), "w") as f:
                f.write(text)
print("%d suite runs, %d tests" % (total_runs, len(runs)))
if not fails:
    print("no test failed")
    sys.exit(0)
width = max(len("test"), *(len(n) for n in fails))
print("%-*s  %5s  %8s" % (width, "test", "runs", "failures"))
for name in sorted(fails, key=lambda n: (-fails[n], n)):
    print("%-*s  %5d  %8d" % (width, name, runs[name], fails[name]))
print("their output: %s" % os.path.join(out, "failures"))
sys.exit(1)
EOF
