#!/usr/bin/env bash
# Builds the Debian packages of a build directory, checks them with lintian
# (no errors, no warnings: scripts/package-lint.sh), unpacks them into a
# scratch root and runs what they installed: every program's --version, then
# the broker, the daemon and zun-cmd in a world of their own.  Passes when
# "bbts fru status" answers and SIGTERM ends the daemon with 0.  Also checks
# the packages' control fields and the installed systemd unit.
#   scripts/package-test.sh [BUILD_DIR]     (default build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

say() { printf '[package-test] %s\n' "$*"; }
die() { printf '[package-test] FAILED: %s\n' "$*" >&2; exit 1; }

root="" broker_pid="" daemon_pid=""
cleanup() {
  local rc=$?
  set +e
  for pid in $daemon_pid $broker_pid; do
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  [ -n "$root" ] && rm -rf "$root"
  exit "$rc"
}
trap cleanup EXIT

# until BOUND_S CMD...: runs CMD every 0.1 s until it succeeds; fails after BOUND_S.
until_ok() {
  local bound=$1 end
  shift
  end=$((SECONDS + bound))
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.1
  done
}

rm -rf "$build/packages"
cpack --config "$build/CPackConfig.cmake" -B "$build/packages" >/dev/null
root=$(mktemp -d /tmp/zun-package-test.XXXXXX)
shopt -s nullglob
debs=("$build"/packages/*.deb)
[ ${#debs[@]} -eq 2 ] || die "expected 2 packages, found: ${debs[*]:-none}"
for deb in "${debs[@]}"; do
  name=$(dpkg-deb -f "$deb" Package)
  say "$(basename "$deb"): Depends: $(dpkg-deb -f "$deb" Depends)"
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] || die "$name: wrong architecture"
  dpkg-deb -f "$deb" Depends | grep -q 'libstdc++6' || die "$name declares no C++ runtime"
  dpkg-deb -x "$deb" "$root"
done

scripts/package-lint.sh "${debs[@]}" || die "lintian"

# The link end proves its peer's key with OpenSSL; the daemon has no use for it.
for deb in "${debs[@]}"; do
  case $(dpkg-deb -f "$deb" Package) in
    zun-diaghandler-standin)
      dpkg-deb -f "$deb" Depends | grep -q 'libssl3' || die "the standin package does not declare libssl3" ;;
    zun-diaghandler)
      if dpkg-deb -f "$deb" Depends | grep -q 'libssl'; then die "the daemon's package depends on OpenSSL"; fi ;;
  esac
done

for f in usr/sbin/zun-diaghandler usr/bin/zun-itc-broker usr/bin/zun-cmd usr/bin/zun-sim \
         usr/bin/zun-itc-link usr/bin/zun-diagns \
         usr/lib/systemd/system/zun-diaghandler.service; do
  [ -e "$root/$f" ] || die "/$f is not in the packages"
done
if readelf -d "$root/usr/sbin/zun-diaghandler" | grep -qE 'lib(crypto|ssl)'; then die "the daemon links OpenSSL"; fi
# Each program has its manual page, and names itself and the packages'
# version without an ITC world.
for f in usr/sbin/zun-diaghandler usr/bin/zun-itc-broker usr/bin/zun-cmd usr/bin/zun-sim \
         usr/bin/zun-itc-link usr/bin/zun-diagns; do
  name=${f##*/}
  section=1
  [ "$name" = zun-diaghandler ] && section=8
  [ -s "$root/usr/share/man/man$section/$name.$section.gz" ] || die "no manual page for $name"
  first=$(ZUN_ITC_WORLD=pkgtest-none-$$ "$root/$f" --version | head -n 1) || die "$name --version failed"
  case $first in
    "$name $(dpkg-deb -f "${debs[0]}" Version)"|"$name $(dpkg-deb -f "${debs[0]}" Version) ("*) ;;
    *) die "$name --version says: $first" ;;
  esac
done
say "$(ZUN_ITC_WORLD=pkgtest-none-$$ "$root/usr/sbin/zun-diaghandler" --version | head -n 1); every program names the packages' version, $(dpkg-deb -f "${debs[0]}" Version)"
"$root/usr/bin/zun-itc-link" --new-key "$root/link.key" || die "the installed zun-itc-link cannot make a key"
unit=$root/usr/lib/systemd/system/zun-diaghandler.service
grep -qx 'ExecStart=/usr/sbin/zun-diaghandler' "$unit" || die "the unit does not start /usr/sbin/zun-diaghandler"
# Verified as installed, except that it starts the daemon of the scratch root.
mkdir "$root/verify"
sed "s|^ExecStart=|ExecStart=$root|" "$unit" >"$root/verify/zun-diaghandler.service"
systemd-analyze verify "$root/verify/zun-diaghandler.service" || die "systemd-analyze verify rejects the unit"

export ZUN_ITC_WORLD=pkgtest-$$
"$root/usr/bin/zun-itc-broker" --world "$ZUN_ITC_WORLD" >"$root/broker.out" &
broker_pid=$!
until_ok 10 grep -qx "zun-itc-broker ready world=$ZUN_ITC_WORLD" "$root/broker.out" || die "the broker did not start"

"$root/usr/sbin/zun-diaghandler" &
daemon_pid=$!
status() { "$root/usr/bin/zun-cmd" bbts fru status >"$root/status.out" 2>&1; }
until_ok 30 status || die "zun-cmd bbts fru status did not answer: $(cat "$root/status.out")"
[ "$(cat "$root/status.out")" = "No known links" ] || die "unexpected status: $(cat "$root/status.out")"
say "zun-cmd bbts fru status: $(cat "$root/status.out")"

# The watchdog's signal must reach a hung or slow daemon as itself, with its
# core dump: not one the daemon catches.
watchdog_signal=$(sed -n 's/^WatchdogSignal=SIG//p' "$unit")
if [ -n "$watchdog_signal" ]; then
  signo=$(kill -l "$watchdog_signal")
  caught=$(sed -n 's/^SigCgt:\t*//p' "/proc/$daemon_pid/status")
  (( (16#$caught >> (signo - 1)) & 1 )) && die "the daemon catches SIG$watchdog_signal, the watchdog's signal"
  say "the watchdog's SIG$watchdog_signal is left to its default action"
fi

kill -TERM "$daemon_pid"
rc=0
wait "$daemon_pid" || rc=$?
daemon_pid=""
[ "$rc" -eq 0 ] || die "the daemon exited with $rc after SIGTERM"
say "SIGTERM: the installed daemon exited with 0"
say "passed"
