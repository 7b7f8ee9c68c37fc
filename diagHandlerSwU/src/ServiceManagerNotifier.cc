/*
 * Tells a systemd service manager, through sd_notify, that start-up is done, then keeps a watchdog
 * fed from the main loop's timers, and sends STOPPING=1 on destruction only if READY=1 was
 * accepted. feed() re-arms its own timer each time, so feeding stops as soon as the loop stops
 * running timers.
 */
#include "ServiceManagerNotifier.h"

#include <algorithm>
#include <cstdint>

#ifdef ZUN_SYSTEMD_NOTIFY
#include <systemd/sd-daemon.h>
#endif

#include "zun/log.h"

namespace zun {

namespace {

// True when the manager was told; false without one (or without libsystemd).
bool notify(const char* state) {
#ifdef ZUN_SYSTEMD_NOTIFY
  const int r = sd_notify(0, state);
  if (r < 0) ZUN_INFO("sd_notify(%s) failed: %d", state, r);
  // sd_notify returns 0 when NOTIFY_SOCKET is unset, so only a positive result counts as told.
  return r > 0;
#else
  (void)state;
  return false;
#endif
}

// The watchdog time the manager asked for, or 0.
std::chrono::microseconds watchdogTime() {
#ifdef ZUN_SYSTEMD_NOTIFY
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0) return std::chrono::microseconds(usec);
#endif
  return std::chrono::microseconds(0);
}

}  // namespace

ServiceManagerNotifier::ServiceManagerNotifier(TimerServiceInterface& timers) : timers_(timers) {}

ServiceManagerNotifier::~ServiceManagerNotifier() {
  if (readySent_) notify("STOPPING=1");
}

void ServiceManagerNotifier::ready() {
  readySent_ = notify("READY=1");
  if (!readySent_) return;
  const std::chrono::microseconds watchdog = watchdogTime();
  if (watchdog.count() == 0) return;
  // For example, a watchdog of 30 s halves to 15 s and is capped to 1 s, while one of 1.5 ms
  // halves to 750 µs and is raised to 1 ms.
  interval_ = std::max(std::chrono::microseconds(1000), std::min(watchdog / 2, kMaxFeedInterval));
  ZUN_INFO("Feeding the service manager's watchdog every %lld ms",
           static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(interval_).count()));
  feedTimer_ = timers_.addTimer(interval_, [this] { feed(); });
}

void ServiceManagerNotifier::feed() {
  notify("WATCHDOG=1");
  feedTimer_ = timers_.addTimer(interval_, [this] { feed(); });
}

}  // namespace zun
