#!/usr/bin/env bash
# Records a real LTTng session around the log probe and checks every event:
# provider, level, pid, proc, fileAndLine and message.
#   log_lttng_test.sh PROBE
set -euo pipefail
probe=$1

if ! lttng list >/dev/null 2>&1; then
  echo "no LTTng session daemon: start one (scripts/lttng-sessiond.sh start)" >&2
  exit 1
fi

out=$(mktemp -d)
session="zun-log-test-$$"
trap 'lttng destroy "$session" >/dev/null 2>&1 || true; rm -rf "$out"' EXIT
lttng create "$session" --output="$out/trace" >/dev/null
lttng enable-event -u -s "$session" 'com_talvoren_zun_vmtutil:*' >/dev/null
lttng enable-event -u -s "$session" 'com_talvoren_zun_diaghandler:*' >/dev/null
lttng start "$session" >/dev/null
pid=$("$probe")
lttng stop "$session" >/dev/null
babeltrace2 --fields=loglevel "$out/trace" >"$out/text"

failures=0
# expect EVENT LOGLEVEL PAYLOAD-REGEX
expect() {
  local line
  line=$(grep -F "$1:" "$out/text" | grep -F "$2" | grep -E -- "$3" || true)
  if [ -z "$line" ]; then
    echo "MISSING: $1 $2 $3"
    failures=$((failures + 1))
  fi
}
site='fileAndLine = "log_lttng_probe(_app)?\.cc:[0-9]+"'
a255=$(printf 'a%.0s' $(seq 255))
b300=$(printf 'b%.0s' $(seq 300))

expect com_talvoren_zun_vmtutil:DEBUG TRACE_DEBUG_LINE "pid = $pid, proc = \"vmtutil\", $site, msg = \"before proc is set\""
expect com_talvoren_zun_vmtutil:ERROR TRACE_ERR "pid = $pid, proc = \"zun_diaghandler\", $site, msg = \"error 42\""
expect com_talvoren_zun_vmtutil:INFO TRACE_INFO "pid = $pid, proc = \"zun_diaghandler\", $site, msg = \"info text\""
expect com_talvoren_zun_vmtutil:DEBUG TRACE_DEBUG_LINE "msg = \"$a255\" \\}"
expect com_talvoren_zun_vmtutil:CMD_START TRACE_DEBUG_PROGRAM "pid = $pid, proc = \"zun_diaghandler\", cmdId = 7, cmdLine = \"bbts fru status\""
expect com_talvoren_zun_vmtutil:CMD_END TRACE_DEBUG_PROGRAM "pid = $pid, proc = \"zun_diaghandler\", cmdId = 7, retVal = 1"
expect com_talvoren_zun_diaghandler:ERROR TRACE_ERR "pid = $pid, proc = \"\", $site, msg = \"app error\""
expect com_talvoren_zun_diaghandler:INFO TRACE_INFO "pid = $pid, proc = \"\", $site, msg = \"app info 5\""
expect com_talvoren_zun_diaghandler:DEBUG TRACE_DEBUG_LINE "pid = $pid, proc = \"\", $site, msg = \"app debug\""
expect com_talvoren_zun_diaghandler:ERROR TRACE_ERR "msg = \"runtime_error exception: $b300\""

count=$(grep -c "pid = $pid" "$out/text" || true)
if [ "$count" -ne 10 ]; then
  echo "expected 10 events of pid $pid, got $count"
  failures=$((failures + 1))
fi
if [ "$failures" -ne 0 ]; then
  echo "--- recorded:"
  cat "$out/text"
  exit 1
fi
echo "all 10 events recorded as expected"
