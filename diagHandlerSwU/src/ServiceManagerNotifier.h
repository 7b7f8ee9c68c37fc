// Readiness and liveness for a service manager, through systemd's notify
// protocol: READY=1 once start-up is done, WATCHDOG=1 from the main loop's
// timers while the loop runs, STOPPING=1 when it has ended.  A loop that
// hangs stops feeding the watchdog, and the manager restarts the process.
//
// Without NOTIFY_SOCKET in the environment, or in a build without
// libsystemd (ZUN_SYSTEMD_NOTIFY off), it sends nothing and arms no timer.
#ifndef ZUN_SERVICE_MANAGER_NOTIFIER_H
#define ZUN_SERVICE_MANAGER_NOTIFIER_H

#include <chrono>

#include "zun/timer_service.h"

namespace zun {

class ServiceManagerNotifier {
 public:
  // The feed never waits longer than this, whatever watchdog time the
  // manager gives.
  static constexpr std::chrono::microseconds kMaxFeedInterval = std::chrono::seconds(1);

  explicit ServiceManagerNotifier(TimerServiceInterface& timers);
  // STOPPING=1 once READY=1 went out.
  ~ServiceManagerNotifier();
  ServiceManagerNotifier(const ServiceManagerNotifier&) = delete;
  ServiceManagerNotifier& operator=(const ServiceManagerNotifier&) = delete;

  // Start-up is done: tells the manager, and when it asked for a watchdog
  // (WATCHDOG_USEC) feeds it at half its time, at most kMaxFeedInterval.
  void ready();

 private:
  void feed();

  TimerServiceInterface& timers_;
  std::chrono::microseconds interval_{0};
  TimerHandle feedTimer_;
  bool readySent_ = false;
};

}  // namespace zun

#endif  // ZUN_SERVICE_MANAGER_NOTIFIER_H
