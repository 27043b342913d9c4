#!/usr/bin/env bash
# The tour: keshsim with the default plant in the background (its own data,
# log, bus and simulator folders and its own loopback addresses), then keshctl
# through every family. Each step says what it does and how it went; the tour
# exits 0 only when every step worked, stops keshsim by its pid and leaves
# nothing running or behind.
#
#   scripts/demo.sh [BUILD_DIR]      (./run demo calls it with the build folder)
#
# keshsim runs with its web view (--http); the tour prints the address to
# open. DEMO_WAIT=SECONDS keeps keshsim up that long after the last step, to
# look around in the browser.
set -uo pipefail

build=$(cd "${1:-build}" && pwd) || { echo "demo: no build folder ${1:-build}" >&2; exit 2; }
here=$(cd "$(dirname "$0")/.." && pwd)
keshctl=$build/cli/keshctl
keshsim_bin=$build/sim/keshsim
for tool in "$keshctl" "$keshsim_bin"; do
  [ -x "$tool" ] || { echo "demo: $tool is not built" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/keshdemo.XXXXXX")
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill -TERM "$sim_pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$sim_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$sim_pid" 2>/dev/null
    wait "$sim_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Everything the tools write goes below $work.
export VRL_LOG_DIR=$work/log PYX_BUS_DIR=$work/bus VRL_SIM_ROOT=$work/sim KESHSIM_DATA_DIR=$work/data
mkdir -p -m 700 "$VRL_LOG_DIR" "$PYX_BUS_DIR" "$VRL_SIM_ROOT" "$KESHSIM_DATA_DIR"
export LC_ALL=${LC_ALL:-C.UTF-8}

# The default plant, moved to addresses of the demo's own (127.70.<n>.x;
# another tour on this machine may hold one block, then the next is taken).
cd "$work" || exit 1
plant=plant.toml
export KESHCTL_PLANT=$work/$plant

failed=0 steps=0 missing=0 last_ok=0
if [ -t 1 ]; then bold=$'\033[1m' plain=$'\033[0m'; else bold="" plain=""; fi
say() { printf '\n%s==> %s%s\n' "$bold" "$*" "$plain"; }
step() {  # step "what it shows" keshctl-arguments...
  local what=$1; shift
  steps=$((steps + 1))
  say "$what"
  printf '$ keshctl %s\n' "$*"
  local rc=0
  "$keshctl" --deadline 30 "$@" 2>"$work/step.err" || rc=$?
  cat "$work/step.err" >&2
  last_ok=0
  if [ "$rc" -eq 0 ]; then
    echo "    ok"
    last_ok=1
  elif grep -q "has no export" "$work/step.err"; then
    echo "    NOT BUILT (the library lacks this export)"
    missing=$((missing + 1))
  else
    echo "    FAILED (exit $rc)"
    failed=$((failed + 1))
  fi
}
expect_failure() {  # expect_failure "what" CODE_NAME keshctl-arguments...: a call that must fail
  local what=$1 name=$2; shift 2
  steps=$((steps + 1))
  say "$what"
  printf '$ keshctl %s\n' "$*"
  local rc=0
  "$keshctl" --deadline 30 "$@" 2>"$work/step.err" || rc=$?
  cat "$work/step.err"
  if [ "$rc" -eq 1 ] && grep -q "$name" "$work/step.err"; then
    echo "    ok (exit 1 and $name, as it should)"
  else
    echo "    FAILED (exit $rc, expected 1 with $name)"
    failed=$((failed + 1))
  fi
}
# keshsim as the tour shows it (the store listing reads the same data folder).
keshsim() { "$keshsim_bin" "$@"; }
show() {  # show "what" command...: a look at the result of the step before
  [ "$last_ok" -eq 1 ] || return 0
  say "$1"; shift
  printf '$ %s\n' "$*"
  "$@" || { echo "    FAILED"; failed=$((failed + 1)); }
}

sim_args=(-f -p "$plant")
keshsim --help | grep -q -- --data-dir && sim_args+=(-d data)
http=0
keshsim --help | grep -q -- --http-token-file && http=1
started=0
for block in 240 241 242 243 244 245 246 247; do
  keshsim --print-plant | sed -E "s/\"127\.0\.0\.([0-9]+)\"/\"127.70.$block.\1\"/" >"$plant"
  say "starting keshsim with the default plant (addresses 127.70.$block.x)"
  http_args=()
  [ "$http" -eq 1 ] && http_args=(--http "127.70.$block.250:0" --http-token-file "$work/http.token")
  "$keshsim_bin" "${sim_args[@]}" "${http_args[@]}" >"$work/keshsim.out" 2>"$work/keshsim.err" &
  sim_pid=$!
  for _ in $(seq 100); do
    grep -q '^keshsim ready' "$work/keshsim.out" 2>/dev/null && break
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.1
  done
  if grep -q '^keshsim ready' "$work/keshsim.out" 2>/dev/null; then
    started=1
    break
  fi
  kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; sim_pid=""
  grep -q "Address already in use" "$work/keshsim.err" || break
  echo "    (taken by another run; trying the next block)"
done
if [ "$started" -ne 1 ]; then
  echo "demo: keshsim did not start" >&2
  cat "$work/keshsim.err" >&2
  exit 1
fi
sed 's/^/    /' "$work/keshsim.out"
web_url=$(sed -n 's/^keshsim ready .* web \(http:[^ ]*\).*/\1/p' "$work/keshsim.out")
if [ -n "$web_url" ]; then
  say "watch the tour in a browser: $web_url"
  echo "    (tiles follow each station's state; the trace pane shows every frame)"
fi

# The plant as the control API tells it (JSON; Debian's python3 reads it).
api_plant() {
  python3 - "$web_url" "$work/http.token" <<'PY'
import json, sys, urllib.parse, urllib.request
url = urllib.parse.urlsplit(sys.argv[1])
token = open(sys.argv[2]).read().strip()
req = urllib.request.Request("http://%s/api/plant" % url.netloc,
                             headers={"Authorization": "Bearer " + token})
with urllib.request.urlopen(req, timeout=10) as r:
    plant = json.load(r)
for s in plant["stations"]:
    print("%-12s %5s  %-15s %-8s %-16s faults: %s" % (
        s["id"], "%d/%d" % (s["domain"], s["number"]), s["ip"],
        "running" if s["running"] else "stopped",
        "%d %s" % (s["mng_status"], s["mng_status_name"]), ", ".join(s["faults"]) or "-"))
PY
}

# Project files for the loads: a UCA DLL, the database files, system files.
# The tour works in $work so that the paths it shows stay short.
project=project
mkdir -p "$project/DEMOUCA/Release" "$project/SIM"
cp "$here/custom/testdata/dll/basic64.dll" "$project/DEMOUCA/Release/DEMOUCA.DLL"
head -c 3000000 /dev/urandom >"$project/SFDATA.L"
head -c 20000 /dev/urandom >"$project/SFDATA.A"
printf 'system file one\n' >"$project/SIM/SYSTEM1.DAT"
printf 'system file two\n' >"$project/SIM/SYSTEM2.DAT"
mkdir -p "$project/custom/MYPROG/Release" "$project/installed"
cp "$here/custom/testdata/dll/basic64.dll" "$project/custom/MYPROG/Release/MYPROG.dll"
printf '/* custom program source */\n' >"$project/custom/MYPROG/myprog.c"
# The simulator's UCA folder of SIM0101, where a simulator load copies the DLL.
mkdir -p sim/PJT/SIM0101/WexSim/Uca

step "management status and key code of FCS0101" status get -k -s FCS0101
step "simplified state of FCS0101" status state -s FCS0101
step "stop the station program over the bus and wait for the answer" stop -s FCS0101
step "start it again over the bus" start -s FCS0101
step "stop it through the management service (TCP)" stop --tcp -s FCS0101
step "start it through the management service" start --tcp -s FCS0101
step "offline load: send the UCA DLL" offline send-uca DEMOUCA "$project/DEMOUCA" -s FCS0101
step "offline load: send the database files (3 MB)" offline send-db "$project" -s FCS0101
step "offline load: send the system files of the SIM folder" offline send-system "$project" -s FCS0101
stores() {  # the stores (and loaded UCAs) of one station as keshsim keeps them
  keshsim --help | grep -q -- --list-stores || return 0
  show "$1" keshsim -p "$plant" -d data --list-stores --station "$2"
}
stores "the stores of FCS0101 as keshsim sees them" FCS0101
step "the management status after the offline loads (sleep)" status get -s FCS0101
step "online load of the UCA into the running station" online load DEMOUCA "$project/DEMOUCA" -s FCS0101
stores "the UCAs loaded in FCS0101" FCS0101
step "online unload from the station" online unload DEMOUCA -s FCS0101
step "online load into the station simulator" online load DEMOUCA "$project/DEMOUCA" --sim -s SIM0101
show "the simulator's UCA folder after the load" ls sim/PJT/SIM0101/WexSim/Uca
stores "the UCAs loaded in the simulator station SIM0101" SIM0101
step "online unload from the simulator" online unload DEMOUCA --sim -s SIM0101
step "kinds of station information" info kinds
step "access-count table of FCS0101" info access-count -s FCS0101
# The first custom block program of FCS0101 in the plant.
program=$(awk '/^\[\[station\.memory\.program\]\]/ { p = 1; next }
               p && /^name *=/ { gsub(/^name *= *"|".*$/, ""); print; exit }' "$plant")
step "error log of the custom block program ${program:-?}, with detail texts" \
  errorlog show "${program:-DEMOUCA}" -s FCS0101
step "one detail text" errorlog detail 0xe5f7
step "version texts of a custom program" custom info "$project/custom/MYPROG" MYPROG
step "install the custom program into the project" custom install "$project/custom/MYPROG" MYPROG "$project/installed"
show "the installed tree" find "$project/installed" -type f
step "delete the system files again" offline delete-system "$project" -s FCS0101
step "clean every store of FCS0101" offline clean -s FCS0101
step "the same status for a script" --json status get -k -s FCS0101
expect_failure "a call that fails: no management service at this address" VRLERR_KESHCTRL_CONNECT \
  status get --ip 127.70.$block.99
step "what a result code means" explain 0x20507005
if [ -n "$web_url" ]; then
  steps=$((steps + 1))
  say "the plant through keshsim's control API (GET /api/plant)"
  if api_plant; then echo "    ok"; else echo "    FAILED"; failed=$((failed + 1)); fi
  if [ "${DEMO_WAIT:-0}" -gt 0 ] 2>/dev/null; then
    say "keshsim stays up ${DEMO_WAIT} s for a look: $web_url"
    sleep "$DEMO_WAIT"
  fi
fi

say "stopping keshsim (pid $sim_pid)"
kill -TERM "$sim_pid" && wait "$sim_pid"
sim_pid=""
if [ "$failed" -eq 0 ] && [ "$missing" -eq 0 ]; then
  say "demo: all $steps steps worked"
  exit 0
fi
say "demo: $failed of $steps steps FAILED, $missing not built"
# 77: only missing exports (a partial build); the ctest counts it as skipped.
[ "$failed" -eq 0 ] && exit 77
exit 1
