#!/usr/bin/env bash
# Builds the daemon and shows it at work against the stand-in platform and
# simulated peers on two units joined by a link, with a real LTTng session
# recording its events.
#   scripts/demo.sh
# BUILD_DIR (default build) chooses the build directory; DEMO_WIDTH (default
# 150) the width at which trace lines are cut.  As root each unit gets a
# network namespace of its own joined by a veth pair; otherwise (or with
# DEMO_NETNS=0) the units are two worlds on this host, linked over loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
width=${DEMO_WIDTH:-150}

tc=zun-tracecontroller
unit=unitB
fru_ldn="ManagedElement=1,Equipment=1,FieldReplaceableUnit=2"

say() { printf '[demo] %s\n' "$*"; }
die() { printf '[demo] FAILED: %s\n' "$*" >&2; exit 1; }

# --- what the cleanup needs to know; empty until started -------------------
tmp=""
sessiond=""
session=""
ns_a_pid=""
ns_b_pid=""
sim_a_pid=""
sim_b_pid=""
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
  if [ "$sim_in_open" -eq 1 ]; then exec 3>&- 4>&-; fi
  stop_pid "$daemon_pid"
  stop_pid "$sim_b_pid"
  stop_pid "$sim_a_pid"
  stop_pid "$ns_b_pid"
  stop_pid "$ns_a_pid"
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
targets=(zun-diaghandler zun-sim zun-cmd zun-itc-broker zun-itc-link zun-diagns)
say "building ${targets[*]} in $build/"
if ! cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" >"$tmp/build.log" 2>&1; then
  tail -n 30 "$tmp/build.log" >&2
  die "the build failed"
fi
sim_bin=$build/tools/zun-sim
cmd_bin=$build/tools/cmd-client/zun-cmd
daemon_bin=$build/diagHandlerSwU/zun-diaghandler
# zun-sim finds the broker, the link end and zun-diagns through PATH.
PATH=$PWD/$build/platform:$PWD/$build/tools:$PATH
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

# --- helpers that follow the simulators' output -----------------------------
declare -A shown=([A]=0 [B]=0)  # lines of each simulator's output shown so far

show_sim() {  # show_sim A|B [LAST]: the lines not shown yet, up to line LAST
  local u=$1 log=$tmp/sim-$1.log total
  total=$(wc -l <"$log")
  if [ -n "${2:-}" ] && [ "$2" -lt "$total" ]; then total=$2; fi
  if [ "$total" -gt "${shown[$u]}" ]; then
    sed -n "$((shown[$u] + 1)),${total}p" "$log" | sed "s/^/[unit $u] /"
    shown[$u]=$total
  fi
}

check_running() {
  local name pid
  for name in sim_a sim_b daemon; do
    pid=${name}_pid
    pid=${!pid}
    if [ -n "$pid" ] && ! running "$pid"; then
      show_sim A
      show_sim B
      [ -s "$tmp/$name.log" ] && sed "s/^/[$name] /" "$tmp/$name.log" | tail -n 20 >&2
      die "$name (pid $pid) ended unexpectedly"
    fi
  done
}

# await A|B COUNT REGEX SECONDS WHAT: shows that simulator's lines until the
# COUNTth line that matches REGEX, waiting for it at most SECONDS.  Each look
# takes a snapshot of the complete lines so far, so no line after the match
# is shown before the caller's own line.
await() {
  local u=$1 count=$2 pattern=$3 secs=$4 what=$5 log=$tmp/sim-$1.log
  local deadline=$(($(date +%s%N) / 1000000 + secs * 1000))
  local total at
  for (( ; ; )); do
    total=$(wc -l <"$log")
    at=$(head -n "$total" "$log" | grep -nE -- "$pattern" | sed -n "${count}p" | cut -d: -f1 || true)
    [ -z "$at" ] || break
    show_sim "$u" "$total"
    check_running
    if [ $(($(date +%s%N) / 1000000)) -ge "$deadline" ]; then
      die "no sign within ${secs} s that $what"
    fi
    sleep 0.1
  done
  show_sim "$u" "$at"
}

# Prefixes that run a command in unit A's or B's network namespace (empty
# without namespaces); nsenter execs the command, so $! stays its pid.
in_a=()
in_b=()
in_unit() {  # in_unit A|B COMMAND...
  if [ "$1" = A ]; then shift; "${in_a[@]}" "$@"; else shift; "${in_b[@]}" "$@"; fi
}

run_cmd() {  # run_cmd ARG...: runs zun-cmd in unit A, its output in cmd_out; fails unless it exits 0
  say "running in unit A: zun-cmd $*"
  local rc=0
  cmd_out=$(in_unit A env ZUN_ITC_WORLD="$world_a" "$cmd_bin" "$@" 2>&1) || rc=$?
  sed 's/^/[zun-cmd] /' <<<"$cmd_out"
  say "zun-cmd exited with $rc"
  [ "$rc" -eq 0 ] || die "zun-cmd $* failed"
}

# --- two units ----------------------------------------------------------------
world_a="demoA$$"
world_b="demoB$$"
if [ "${DEMO_NETNS:-1}" != 0 ] && [ "$(id -u)" -eq 0 ] && command -v ip >/dev/null && unshare --net true 2>/dev/null
then
  # A namespace lives as long as the process that holds it: nothing is left
  # behind when the demo ends, however it ends.
  setsid unshare --net sleep 100000 & ns_a_pid=$!
  setsid unshare --net sleep 100000 & ns_b_pid=$!
  for _ in $(seq 50); do
    [ "$(readlink /proc/$ns_a_pid/ns/net)" != "$(readlink /proc/$$/ns/net)" ] &&
      [ "$(readlink /proc/$ns_b_pid/ns/net)" != "$(readlink /proc/$$/ns/net)" ] && break
    sleep 0.1
  done
  in_a=(nsenter --net="/proc/$ns_a_pid/ns/net" --)
  in_b=(nsenter --net="/proc/$ns_b_pid/ns/net" --)
  veth_a="zdA$$"
  veth_b="zdB$$"
  ip link add "${veth_a:0:15}" type veth peer name "${veth_b:0:15}"
  ip link set "${veth_a:0:15}" netns "$ns_a_pid"
  ip link set "${veth_b:0:15}" netns "$ns_b_pid"
  in_unit A ip addr add 10.213.0.1/30 dev "${veth_a:0:15}"
  in_unit B ip addr add 10.213.0.2/30 dev "${veth_b:0:15}"
  for u in A B; do in_unit $u ip link set lo up; done
  in_unit A ip link set "${veth_a:0:15}" up
  in_unit B ip link set "${veth_b:0:15}" up
  listen=10.213.0.1:7100
  peer_host=10.213.0.2
  say "unit A and unit B: each a network namespace of its own, joined by a veth pair (10.213.0.1 - 10.213.0.2)"
else
  listen=127.0.0.1:0
  peer_host=127.0.0.1
  say "unit A and unit B: two ITC worlds on this host (no network namespaces without root), linked over loopback"
fi
# The link ends of both units prove to each other that they hold this key.
zun-itc-link --new-key "$tmp/link.key"
say "a fresh link key for both units: $tmp/link.key (mode 0600); unit A takes $unit only from $peer_host"

mkfifo "$tmp/sim-A.in" "$tmp/sim-B.in"
# Each process in a session of its own: a Ctrl-C reaches only this script,
# whose cleanup then stops them in order.
"${in_a[@]}" setsid "$sim_bin" --world "$world_a" --unit unitA --listen "$unit@$listen" \
  --link-key "$tmp/link.key" --peer-host "$unit@$peer_host" --tsi --trace-controller "$tc" --linked-fru "$fru_ldn:$unit" --setup \
  <"$tmp/sim-A.in" >"$tmp/sim-A.log" 2>&1 &
sim_a_pid=$!
exec 3>"$tmp/sim-A.in"
sim_in_open=1
say "unit A: zun-sim (pid $sim_a_pid) runs world \"$world_a\": its broker, the link end to $unit, the TSI UDP"
say "  service, a Trace Controller, and the FruRii server with FRU \"$fru_ldn\", whose unit status"
say "  server reports $unit operational while the link to it is up"
await A 1 '^zun-sim ready' 20 "unit A is ready"
address=$(grep -m1 -oE 'listen=[^ ]+' "$tmp/sim-A.log" | cut -d= -f2)

"${in_b[@]}" setsid "$sim_bin" --world "$world_b" --unit "$unit" --connect "unitA@$address" \
  --link-key "$tmp/link.key" --diagns --trace-controller "$tc" --setup \
  <"$tmp/sim-B.in" >"$tmp/sim-B.log" 2>&1 &
sim_b_pid=$!
exec 4>"$tmp/sim-B.in"
say "unit B: zun-sim (pid $sim_b_pid) runs world \"$world_b\": its broker, the link end to unitA"
say "  (connecting to $address), zun-diagns and a Trace Controller"
await B 1 '^zun-sim ready' 20 "unit B is ready"
await A 1 "^link $unit: link up" 20 "the link came up"
say "-> the link between unit A and $unit is up"

# --- the daemon ----------------------------------------------------------------
"${in_a[@]}" env ZUN_ITC_WORLD="$world_a" setsid "$daemon_bin" >"$tmp/daemon.log" 2>&1 &
daemon_pid=$!
say "unit A: zun-diaghandler started (pid $daemon_pid)"

await A 1 "^tc $tc: connected by zun-diaghandler" 15 "the daemon connected to unit A's Trace Controller"
say "-> unit A's Trace Controller is connected (found through unit A's name server)"
await B 1 "^diagns: told unitA/zun-diaghandler of \"$tc\"" 15 "unit B's zun-diagns told the daemon of its controller"
await B 1 "^tc $tc: connected by unitA/zun-diaghandler" 15 "the daemon connected to unit B's Trace Controller"
say "-> $unit's Trace Controller is connected (found through FruRii, USI, the link and $unit's zun-diagns)"
await A 1 ': setup confirmed: ' 15 "unit A's controller got its trace session"
await B 1 ': setup confirmed: ' 15 "$unit's controller got its trace session"
for u in A B; do
  line=$(grep -m1 -E ': setup confirmed: ' "$tmp/sim-$u.log")
  handle=$(sed -E 's/.*handle (0x[0-9a-f]+).*/\1/' <<<"$line")
  pcep=$(sed -E 's/.*PCEP ([0-9]+\/[0-9]+).*/\1/' <<<"$line")
  mac=$(sed -E 's/.*MAC ([0-9a-f:]+).*/\1/' <<<"$line")
  words=$(sed -E 's/.*words ([0-9]+\/[0-9]+).*/\1/' <<<"$line")
  say "-> trace session of unit $u's controller: handle $handle, PCEP $pcep, MAC $mac, $words"
done
grep -qE ': setup confirmed: .*MAC 02:7a:3c:00:01:04, words 770/10, from unitA/zun-diaghandler' "$tmp/sim-B.log" ||
  die "$unit's controller was not given the remote values (770, 10 and the fixed MAC)"

# --- the operator's commands, and the link cut ------------------------------------
run_cmd bbts fru status
grep -qx "$unit" <<<"$(sed -n '/^Active links:/,/^$/p' <<<"$cmd_out")" ||
  die "\"$unit\" is not among the active links"
say "-> the link to \"$unit\" is active"
run_cmd bbts tsi status
[ "$(grep -c ', set up, handle ' <<<"$cmd_out")" -eq 2 ] || die "the daemon does not list both sessions set up"
say "-> the daemon lists both controllers' sessions set up"

say "cutting the link: $unit's link end stops"
echo "link unitA down" >&4
await A 1 "^link $unit: link down" 15 "unit A saw the link drop"
await A 1 'unit reported not operational' 15 "unit A's unit status server reported $unit down"
await A 1 'connection 0x[0-9a-f]+ closed;' 15 "the daemon walked back the session of $unit's controller"
say "-> the daemon walked back the session of $unit's controller (session release, a 3 s pause,"
say "   unregistration, deassociation, connection close)"
run_cmd bbts fru status
grep -qx "$unit" <<<"$(sed -n '/^Inactive links:/,$p' <<<"$cmd_out")" || die "\"$unit\" is not among the inactive links"
say "-> the link to \"$unit\" is inactive"

say "the link comes back"
echo "link unitA up" >&4
await A 2 "^link $unit: link up" 15 "the link came back"
await B 2 ': setup confirmed: ' 20 "$unit's controller got a new trace session"
say "-> $unit's Trace Controller is connected again and has a new trace session"
run_cmd bbts fru status

# --- releases ---------------------------------------------------------------------
say "both controllers release their sessions; the daemon walks every stage back"
echo "release $tc 1" >&3
echo "release $tc 2" >&4
await A 3 'connection 0x[0-9a-f]+ closed;' 15 "both sessions were walked back"
echo "status" >&3
await A 1 '^tsi: [0-9]+ connections, ' 10 "the TSI service reported what it holds"
grep -qE '^tsi: 0 connections, 0 associations, 0 registrations, 0 sessions held' "$tmp/sim-A.log" ||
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

echo "quit" >&3
echo "quit" >&4
exec 3>&- 4>&-
sim_in_open=0
stop_pid "$sim_b_pid"
sim_b_pid=""
stop_pid "$sim_a_pid"
sim_a_pid=""
show_sim A
show_sim B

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
