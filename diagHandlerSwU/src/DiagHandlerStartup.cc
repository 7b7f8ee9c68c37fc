#include "DiagHandlerStartup.h"

#include <signal.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "DiagHandlerApp.h"
#include "FatalError.h"
#include "ServiceManagerNotifier.h"
#include "zun/build_info.h"
#include "zun/log.h"
#include "zun/routine_table.h"
#include "zun/timer_service.h"

namespace zun {

namespace {

constexpr std::array<int, 5> kStopSignals{SIGABRT, SIGQUIT, SIGINT, SIGTERM, SIGHUP};

// Read by the signal handler, so it must be lock-free.
std::atomic<ItcMainloop*> g_mainloop{nullptr};
static_assert(std::atomic<ItcMainloop*>::is_always_lock_free, "main-loop pointer must be lock-free");

void onStopSignal(int /*signo*/, siginfo_t* /*info*/, void* /*context*/) {
  ItcMainloop* loop = g_mainloop.load(std::memory_order_relaxed);
  if (loop != nullptr) loop->stop();
}

// Points the stop signals at loop while it lives.
class StopSignals {
 public:
  explicit StopSignals(ItcMainloop& loop) {
    g_mainloop.store(&loop, std::memory_order_relaxed);
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = onStopSignal;
    // No stop signal interrupts the handler; a second one of a kind gets the
    // default action, so a hanging tear-down can still be ended.  Without
    // SA_RESTART on purpose: the signal ends the main loop's wait in receive
    // (the receive returns as on a timeout), so the stop is seen at once
    // rather than at the loop's next wake.
    sigemptyset(&action.sa_mask);
    for (int signo : kStopSignals) sigaddset(&action.sa_mask, signo);
    action.sa_flags = static_cast<int>(SA_SIGINFO | SA_RESETHAND);
    for (int signo : kStopSignals) {
      if (sigaction(signo, &action, nullptr) != 0) {
        const int error = errno;
        g_mainloop.store(nullptr, std::memory_order_relaxed);
        throw StartupError("cannot catch the stop signals",
                           "sigaction(" + std::to_string(signo) + ") failed: " + std::strerror(error));
      }
    }
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  ~StopSignals() { g_mainloop.store(nullptr, std::memory_order_relaxed); }
};

}  // namespace

void logStart() {
  ZUN_INFO("%s %s starting: build %s, platform %s, log backend %s", kDiagHandlerName, build::version(),
           build::buildType(), build::platform(), build::logBackend());
}

ItcMainloop* stopSignalTarget() { return g_mainloop.load(std::memory_order_relaxed); }

void serveDiagHandler(qel::ITCInterface& itc, const NsLibrary& nsLibrary, const DiagHandlerSettings& settings) {
  const std::string mailboxName = kDiagHandlerName;
  TimerService timers;
  // Its mailbox: the name is taken while another daemon runs in the world.
  ItcMainloop mainloop = startupStep("cannot create its mailbox \"" + mailboxName + "\"",
                                     "that no other " + mailboxName + " runs in this ITC world",
                                     [&] { return ItcMainloop(itc, mailboxName, timers); });
  RoutineTable table(itc, kSubMessageSignal);
  NsHandler ns(kOwnMailboxDesignator, itc, nsLibrary);
  DiagHandlerApp app(table, itc, mainloop, ns, timers, settings.controllerLimits);
  app.hookNsHandler(mainloop, ns);
  ServiceManagerNotifier serviceManager(timers);
  // Declared last: the pointer is cleared before anything else goes.
  StopSignals stopSignals(mainloop);
  // Published, and a stop signal now ends the loop cleanly.
  serviceManager.ready();
  mainloop.run();
}

int runGuarded(const std::function<void()>& body, int errorFd) {
  try {
    body();
  } catch (const std::runtime_error& e) {
    // Everything built inside body is gone by now.
    ZUN_ERROR_TEXT(std::string("runtime_error exception: ") + e.what());
    writeFatalLine(errorFd, e);
    return 1;
  }
  return 0;
}

int runDaemon(qel::ITCInterface& itc, const NsLibrary& nsLibrary, int errorFd) {
  return runGuarded([&itc, &nsLibrary] { serveDiagHandler(itc, nsLibrary); }, errorFd);
}

}  // namespace zun
