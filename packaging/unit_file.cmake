# Writes the systemd unit of the daemon from zun-diaghandler.service.in, at
# install time.  In: ZUN_UNIT_TEMPLATE, ZUN_UNIT_OUTPUT, ZUN_PREFIX (where
# the daemon is installed), ZUN_SYSTEMD_NOTIFY.
set(ZUN_SBINDIR "${ZUN_PREFIX}/sbin")
set(ZUN_DOCDIR "${ZUN_PREFIX}/share/doc/zun-diaghandler")
if(ZUN_SYSTEMD_NOTIFY)
  # It feeds the watchdog at least once a second.  SIGABRT, the watchdog's
  # default, is one of the daemon's stop signals: it would end a slow loop
  # cleanly with 0 and leave a hung one to the SIGKILL after the abort time,
  # without a core dump either way.  SIGTRAP is not caught, and dumps core at
  # once; the abort time only bounds the writing of that dump.
  set(ZUN_SERVICE_TYPE notify)
  set(ZUN_SERVICE_WATCHDOG "WatchdogSec=10s\nWatchdogSignal=SIGTRAP\nTimeoutAbortSec=5s")
else()
  set(ZUN_SERVICE_TYPE exec)
  set(ZUN_SERVICE_WATCHDOG "# Built without libsystemd: no readiness, no watchdog.")
endif()
configure_file("${ZUN_UNIT_TEMPLATE}" "${ZUN_UNIT_OUTPUT}" @ONLY)
