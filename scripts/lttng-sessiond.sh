#!/usr/bin/env bash
# Starts or stops an LTTng session daemon for the tracing tests.
#   scripts/lttng-sessiond.sh start   starts one unless one already runs;
#                                     prints the pid it started (or nothing)
#   scripts/lttng-sessiond.sh stop PID
set -euo pipefail
case "${1:-}" in
  start)
    if pgrep -u "$(id -u)" -x lttng-sessiond >/dev/null; then exit 0; fi
    before=$(pgrep -u "$(id -u)" -x lttng-sessiond || true)
    lttng-sessiond --daemonize --no-kernel >/dev/null 2>&1
    for _ in $(seq 50); do
      pid=$(pgrep -u "$(id -u)" -x lttng-sessiond | grep -vxF "${before:-none}" | head -n1 || true)
      if [ -n "$pid" ] && lttng list >/dev/null 2>&1; then echo "$pid"; exit 0; fi
      sleep 0.1
    done
    echo "lttng-sessiond did not come up" >&2
    exit 1
    ;;
  stop)
    [ -n "${2:-}" ] || exit 0
    kill "$2" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$2" 2>/dev/null || exit 0; sleep 0.1; done
    kill -9 "$2" 2>/dev/null || true
    ;;
  *)
    echo "usage: $0 start | stop PID" >&2
    exit 2
    ;;
esac
