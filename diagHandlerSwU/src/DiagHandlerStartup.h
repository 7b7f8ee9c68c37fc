// Start-up and tear-down of the daemon process.
//
// The runtime objects live on the stack of serveDiagHandler, built in this
// order and destroyed in reverse: mailbox name, timer service, main loop
// (creates the mailbox "zun-diaghandler"), routine table, NsHandler, the
// application.  SIGABRT, SIGQUIT, SIGINT, SIGTERM and SIGHUP stop the main
// loop (at once: the signal interrupts the loop's wait in receive); a second
// one of the same kind ends the process the default way.  A service manager
// that asked for it (NOTIFY_SOCKET) hears when the process is ready and,
// while the loop runs, feeds its watchdog.
#ifndef ZUN_DIAG_HANDLER_STARTUP_H
#define ZUN_DIAG_HANDLER_STARTUP_H

#include <cstdint>
#include <functional>

#include "DaemonOptions.h"
#include "qel/itc_wrapper.h"
#include "zun/itc_mainloop.h"
#include "zun/ns_handler.h"

namespace zun {

// proc of the utility provider's events.
constexpr const char* kTraceProcName = "zun_diaghandler";

// Arguments of the ITC wrapper (itc_init).
constexpr int32_t kItcMailboxCount = 2;
constexpr int32_t kItcAllocScheme = 0;
constexpr uint32_t kItcFlags = 0;
// The scheme parameters are ITC_SCHEME_PARAMS_SIZE zero bytes; no name space.

// The daemon's first log line: its version and build, at INFO.
void logStart();

// The main loop that a stop signal stops; null unless one is running.
ItcMainloop* stopSignalTarget();

// Everything after the ITC wrapper: builds the process, runs the main loop
// until a stop signal and tears down.  Exceptions of start-up pass through.
void serveDiagHandler(qel::ITCInterface& itc, const NsLibrary& nsLibrary,
                      const DiagHandlerSettings& settings = DiagHandlerSettings());

// The guarded region: 0 when body returns; 1 when a std::runtime_error
// escapes it, which is logged at ERROR as "runtime_error exception: "
// followed by its whole what() text, and told in one line to errorFd
// (standard error; see FatalError.h).
int runGuarded(const std::function<void()>& body, int errorFd = 2);

// serveDiagHandler, guarded.
int runDaemon(qel::ITCInterface& itc, const NsLibrary& nsLibrary, int errorFd = 2);

}  // namespace zun

#endif  // ZUN_DIAG_HANDLER_STARTUP_H
