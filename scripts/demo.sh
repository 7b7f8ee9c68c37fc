#!/usr/bin/env bash
# Builds the daemon and shows it at work against the stand-in platform and
# simulated peers, with a real LTTng session recording its events.
#   scripts/demo.sh
# BUILD_DIR (default build) chooses the build directory; DEMO_WIDTH (default
# 150) the width at which trace lines are cut.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
width=${DEMO_WIDTH:-150}

local_tc=zun-tracecontroller
unit=unitB
fru_ldn="ManagedElement=1,Equipment=1,FieldReplaceableUnit=2"
remote_tc="$unit/zun-tracecontroller"

say() { printf '[demo] %s\n' "$*"; }
die() { printf '[demo] FAILED: %s\n' "$*" >&2; exit 1; }

# --- what the cleanup needs to know; empty until started -------------------
tmp=""
sessiond=""
session=""
broker_pid=""
sim_pid=""
daemon_pid=""
sim_in_open=0

# Is PID a background job of this script that still runs?  (A pid alone could
# have been reused by now.)
running() { [ -n "$1" ] && jobs -pr | grep -x "$1" >/dev/null; }

stop_pid() {  # stop_pid PID: SIGTERM, then SIGKILL after 3 s; reaps it
  local pid=$1
  [ -n "$pid" ] || return 0
  if running "$pid"; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 30); do running "$pid" || break; sleep 0.1; done
    if running "$pid"; then kill -KILL "$pid" 2>/dev/null || true; fi
  fi
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  local rc=$?
  trap - EXIT INT TERM HUP
  set +e
  if [ "$sim_in_open" -eq 1 ]; then exec 3>&-; fi
  stop_pid "$daemon_pid"
  stop_pid "$sim_pid"
  stop_pid "$broker_pid"
  if [ -n "$session" ]; then lttng destroy "$session" >/dev/null 2>&1; fi
  if [ -n "$sessiond" ]; then scripts/lttng-sessiond.sh stop "$sessiond"; fi
  if [ -n "$tmp" ]; then rm -rf "$tmp"; fi
  if [ "$rc" -ne 0 ]; then say "stopped (exit status $rc); everything it started is gone"; fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

started=$SECONDS
tmp=$(mktemp -d /tmp/zun-demo.XXXXXX)

# --- packages and build ------------------------------------------------------
say "checking packages (scripts/install-deps.sh)"
scripts/install-deps.sh

if [ ! -f "$build/CMakeCache.txt" ]; then
  say "configuring $build/"
  if ! cmake -S . -B "$build" -G Ninja -DZUN_BUILD_BENCH=OFF >"$tmp/configure.log" 2>&1; then
    tail -n 30 "$tmp/configure.log" >&2
    die "cmake could not configure $build/"
  fi
fi
if grep -q '^ZUN_LOG_BACKEND:STRING=none' "$build/CMakeCache.txt"; then
  die "$build/ is configured with ZUN_LOG_BACKEND=none: the daemon would write no trace events"
fi
targets=(zun-diaghandler zun-sim zun-cmd zun-itc-broker)
say "building ${targets[*]} in $build/"
if ! cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" >"$tmp/build.log" 2>&1; then
  tail -n 30 "$tmp/build.log" >&2
  die "the build failed"
fi
broker_bin=$build/platform/zun-itc-broker
sim_bin=$build/tools/zun-sim
cmd_bin=$build/tools/cmd-client/zun-cmd
daemon_bin=$build/diagHandlerSwU/zun-diaghandler
build_done=$SECONDS

# --- tracing -----------------------------------------------------------------
sessiond=$(scripts/lttng-sessiond.sh start)
if [ -n "$sessiond" ]; then say "started an LTTng session daemon (pid $sessiond)"; fi
session="zun-demo-$$"
lttng create "$session" --output="$tmp/trace" >/dev/null
lttng enable-event -u -s "$session" 'com_talvoren_zun_vmtutil:*' >/dev/null
lttng enable-event -u -s "$session" 'com_talvoren_zun_diaghandler:*' >/dev/null
lttng start "$session" >/dev/null
say "LTTng session \"$session\" records com_talvoren_zun_vmtutil:* and com_talvoren_zun_diaghandler:*"

# --- helpers that follow the simulator's output ------------------------------
sim_log=$tmp/sim.log
shown=0  # lines of the simulator's output shown so far

show_sim() {  # show_sim [LAST]: the lines not shown yet, up to line LAST
  local total
  total=$(wc -l <"$sim_log")
  if [ -n "${1:-}" ] && [ "$1" -lt "$total" ]; then total=$1; fi
  if [ "$total" -gt "$shown" ]; then
    sed -n "$((shown + 1)),${total}p" "$sim_log" | sed 's/^/[sim]  /'
    shown=$total
  fi
}

check_running() {
  local name pid
  for name in broker sim daemon; do
    pid=${name}_pid
    pid=${!pid}
    if [ -n "$pid" ] && ! running "$pid"; then
      show_sim
      [ -s "$tmp/$name.log" ] && sed "s/^/[$name] /" "$tmp/$name.log" | tail -n 20 >&2
      die "the $name (pid $pid) ended unexpectedly"
    fi
  done
}

# await COUNT REGEX SECONDS WHAT: shows the simulator's lines until the
# COUNTth line that matches REGEX, waiting for it at most SECONDS.  Each look
# takes a snapshot of the complete lines so far, so no line after the match
# is shown before the caller's own line.
await() {
  local count=$1 pattern=$2 secs=$3 what=$4
  local deadline=$(($(date +%s%N) / 1000000 + secs * 1000))
  local total at
  for (( ; ; )); do
    total=$(wc -l <"$sim_log")
    at=$(head -n "$total" "$sim_log" | grep -nE -- "$pattern" | sed -n "${count}p" | cut -d: -f1 || true)
    [ -z "$at" ] || break
    show_sim "$total"
    check_running
    if [ $(($(date +%s%N) / 1000000)) -ge "$deadline" ]; then
      die "no sign within ${secs} s that $what"
    fi
    sleep 0.1
  done
  show_sim "$at"
}

# --- the stand-in platform and the simulated unit ----------------------------
world="demo$$"
export ZUN_ITC_WORLD=$world
# Each process in a session of its own: a Ctrl-C reaches only this script,
# whose cleanup then stops them in order.
setsid "$broker_bin" --world "$world" >"$tmp/broker.log" 2>&1 &
broker_pid=$!
for _ in $(seq 100); do
  grep -qx "zun-itc-broker ready world=$world" "$tmp/broker.log" && break
  check_running
  sleep 0.1
done
grep -qx "zun-itc-broker ready world=$world" "$tmp/broker.log" || die "the broker did not become ready"
say "ITC broker (pid $broker_pid) serves the private world \"$world\""

mkfifo "$tmp/sim.in"
setsid "$sim_bin" --tsi --trace-controller "$local_tc" --fru "$fru_ldn:$unit" --remote-unit "$unit" --setup \
  <"$tmp/sim.in" >"$sim_log" 2>&1 &
sim_pid=$!
exec 3>"$tmp/sim.in"
sim_in_open=1
say "zun-sim (pid $sim_pid): TSI UDP service, FruRii server with FRU \"$fru_ldn\""
say "  whose unit is operational at \"$unit\", that unit's zun-diagns with its Trace Controller,"
say "  and a local Trace Controller; each controller asks for a trace session once connected"
await 1 '^zun-sim ready' 15 "zun-sim is ready"

# --- the daemon ----------------------------------------------------------------
setsid "$daemon_bin" >"$tmp/daemon.log" 2>&1 &
daemon_pid=$!
say "zun-diaghandler started (pid $daemon_pid)"

await 1 "^tc $local_tc: connected by" 15 "the daemon connected to the local Trace Controller"
say "-> the local Trace Controller is connected (found through the name server)"
await 1 "^tc $remote_tc: connected by" 15 "the daemon connected to the remote Trace Controller"
say "-> the remote Trace Controller is connected (found through FruRii, USI and $unit/zun-diagns)"
await 2 ': setup confirmed: ' 15 "both trace sessions were set up"
while IFS= read -r line; do
  tc=${line#tc }
  tc=${tc%%: setup confirmed*}
  handle=$(sed -E 's/.*handle (0x[0-9a-f]+).*/\1/' <<<"$line")
  pcep=$(sed -E 's/.*PCEP ([0-9]+\/[0-9]+).*/\1/' <<<"$line")
  mac=$(sed -E 's/.*MAC ([0-9a-f:]+).*/\1/' <<<"$line")
  say "-> trace session of $tc set up: handle $handle, PCEP $pcep, MAC $mac"
done < <(grep -E ': setup confirmed: ' "$sim_log")

# --- the operator's commands -----------------------------------------------------
run_cmd() {  # run_cmd ARG...: runs zun-cmd, shows its output in cmd_out, fails unless it exits 0
  say "running: zun-cmd $*"
  local rc=0
  cmd_out=$("$cmd_bin" "$@" 2>&1) || rc=$?
  sed 's/^/[zun-cmd] /' <<<"$cmd_out"
  say "zun-cmd exited with $rc"
  [ "$rc" -eq 0 ] || die "zun-cmd $* failed"
}

run_cmd bbts fru status
grep -qx "$unit" <<<"$(sed -n '/^Active links:/,/^$/p' <<<"$cmd_out")" ||
  die "\"$unit\" is not among the active links"
say "-> the link to \"$unit\" is active"
run_cmd bbts tsi status
[ "$(grep -c ', set up, handle ' <<<"$cmd_out")" -eq 2 ] || die "the daemon does not list both sessions set up"
say "-> the daemon lists both controllers' sessions set up"

# --- releases ---------------------------------------------------------------------
say "both controllers release their sessions; the daemon walks every stage back"
say "  (session release, a 3 s pause, unregistration, deassociation, connection close)"
echo "release $local_tc 1" >&3
echo "release $remote_tc 1" >&3
await 2 'connection 0x[0-9a-f]+ closed;' 15 "both sessions were walked back"
echo "status" >&3
await 1 '^tsi: [0-9]+ connections, ' 10 "the TSI service reported what it holds"
grep -qE '^tsi: 0 connections, 0 associations, 0 registrations, 0 sessions held' "$sim_log" ||
  die "the TSI UDP service still holds stages"
say "-> the TSI UDP service holds 0 stages"

# --- stop -------------------------------------------------------------------------
say "stopping zun-diaghandler with SIGTERM"
kill -TERM "$daemon_pid"
for _ in $(seq 100); do running "$daemon_pid" || break; sleep 0.1; done
if running "$daemon_pid"; then die "zun-diaghandler did not end within 10 s of SIGTERM"; fi
daemon_rc=0
wait "$daemon_pid" || daemon_rc=$?
stopped_pid=$daemon_pid
daemon_pid=""
say "zun-diaghandler exited with code $daemon_rc"
[ "$daemon_rc" -eq 0 ] || die "zun-diaghandler's exit code is not 0"
sleep 0.3
show_sim

echo "quit" >&3
exec 3>&-
sim_in_open=0
stop_pid "$sim_pid"
sim_pid=""
stop_pid "$broker_pid"
broker_pid=""

# --- the daemon's trace events ------------------------------------------------------
lttng stop "$session" >/dev/null
if ! babeltrace2 "$tmp/trace" >"$tmp/trace.txt" 2>"$tmp/babeltrace.err"; then
  sed 's/^/[babeltrace2] /' "$tmp/babeltrace.err" | tail -n 10 >&2
  die "babeltrace2 could not read the trace"
fi
grep -F "{ pid = $stopped_pid, " "$tmp/trace.txt" >"$tmp/daemon-events.txt" || true
total=$(wc -l <"$tmp/daemon-events.txt")
[ "$total" -gt 0 ] || die "the trace holds no event of zun-diaghandler (pid $stopped_pid)"
say "the daemon's trace events, read back with babeltrace2: $total in all; the first 40:"
# [time] provider:EVENT file:line message  (date, host, cpu and pid left out)
sed -E \
  -e 's/^\[([0-9:]+\.[0-9]{3})[0-9]*\] \([^)]*\) [^ ]+ /\1 /' \
  -e 's/: \{ cpu_id = [0-9]+ \}, \{ pid = [0-9]+, proc = "[^"]*", / /' \
  -e 's/ fileAndLine = "([^"]*)", msg = "(.*)" \}$/ \1  \2/' \
  -e 's/\\n$//' \
  "$tmp/daemon-events.txt" |
  awk -v w="$width" 'NR <= 40 { if (length($0) > w) $0 = substr($0, 1, w - 3) "..."; print "[trace] " $0 }'
say "events per name:"
sed -E 's/^\[[^]]*\] \([^)]*\) [^ ]+ ([A-Za-z0-9_]+:[A-Za-z0-9_]+):.*/\1/' "$tmp/daemon-events.txt" |
  sort | uniq -c | sort -rn | sed 's/^/[trace] /'

say "done: $((build_done - started)) s for packages and build, $((SECONDS - build_done)) s for the demo"
