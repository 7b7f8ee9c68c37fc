# Writes the systemd unit of the daemon from zun-diaghandler.service.in, at
# install time.  In: ZUN_UNIT_TEMPLATE, ZUN_UNIT_OUTPUT, ZUN_PREFIX (where
# the daemon is installed), ZUN_SYSTEMD_NOTIFY.
set(ZUN_SBINDIR "${ZUN_PREFIX}/sbin")
set(ZUN_DOCDIR "${ZUN_PREFIX}/share/doc/zun-diaghandler")
if(ZUN_SYSTEMD_NOTIFY)
  # It feeds the watchdog at least once a second.  A loop that hangs does not
  # see the SIGABRT the watchdog sends first, hence the short abort time.
  set(ZUN_SERVICE_TYPE notify)
  set(ZUN_SERVICE_WATCHDOG "WatchdogSec=10s\nTimeoutAbortSec=5s")
else()
  set(ZUN_SERVICE_TYPE exec)
  set(ZUN_SERVICE_WATCHDOG "# Built without libsystemd: no readiness, no watchdog.")
endif()
configure_file("${ZUN_UNIT_TEMPLATE}" "${ZUN_UNIT_OUTPUT}" @ONLY)
