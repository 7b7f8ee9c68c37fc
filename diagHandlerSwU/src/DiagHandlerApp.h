// The diagnostics handler as a whole: creates every application component,
// gives each its owner, routine id, place in the command tree and signal
// numbers, publishes "zun-diaghandler" and starts looking for Trace
// Controllers, the FruRii server and the TSI UDP service.
//
// Routines: 0 TsiProxy, 1 CmdSessionFactory; the remote service locator's
// two routines and the local async-locate routine take the next free ids.
// Main-loop handlers: the sub-message signal goes to the routine table, the
// FruRii and USI numbers to the FRU finder, the name server's numbers (see
// hookNsHandler) to the NsHandler, everything else to the TSI UDP handler.
#ifndef ZUN_DIAG_HANDLER_APP_H
#define ZUN_DIAG_HANDLER_APP_H

#include <cstdint>
#include <memory>

#include "ControllerLimits.h"
#include "DiagHandlerCounters.h"
#include "DiagHandlerView.h"
#include "FruFinder.h"
#include "TsiUdpHandler.h"
#include "itc.h"
#include "qel/itc_wrapper.h"
#include "zun/itc_mainloop.h"
#include "zun/ns_handler.h"
#include "zun/ns_service_locator.h"
#include "zun/build_info.h"
#include "zun/routine_table.h"
#include "zun/timer_service.h"

namespace zun {

// Shared with start-up.
constexpr const char* kDiagHandlerName = "zun-diaghandler";  // mailbox and published service
constexpr uint32_t kSubMessageSignal = 0x0170802D;           // the routine table's base number
constexpr itc_mbox_id_t kOwnMailboxDesignator = 0xFFF00000;  // sender value of our own mailbox
static_assert(kOwnMailboxDesignator == ITC_OWN_MBOX, "own-mailbox designator");

class DiagHandlerApp {
 public:
  static constexpr const char* kTraceControllerService = "zun-tracecontroller";

  // Hands the references to the components it creates; the main-loop
  // handlers it installs hold the routine table, the TSI UDP handler and the
  // FRU finder, and the loop cannot take them back: everything given must
  // outlive this object, and the loop must not run again once it is gone.
  // Exceptions of the components pass through, after everything built so
  // far has been destroyed and the routines it added and its publication
  // have been taken back.  limits bound what each Trace Controller may have
  // of the TSI proxy; version is what bbts tsi status names, a text that
  // outlives this object.
  DiagHandlerApp(RoutineTable& table, qel::ITCInterface& itc, ItcMainloop& mainloop, NsHandler& ns,
                 TimerServiceInterface& timers, const ControllerLimits& limits = ControllerLimits(),
                 const char* version = build::version());
  DiagHandlerApp(const DiagHandlerApp&) = delete;
  DiagHandlerApp& operator=(const DiagHandlerApp&) = delete;
  // FRU finder, then TSI UDP handler, then service locator.
  ~DiagHandlerApp();

  // Routes the name server's signals to ns.
  void hookNsHandler(ItcMainloop& mainloop, NsHandler& ns);

  // What the daemon holds, read-only; valid as long as this object.
  const DiagHandlerView& view() const { return *view_; }

 private:
  // Everything but the main-loop handlers; published tells whether the
  // handler's own name went out.
  void build(RoutineTable& table, qel::ITCInterface& itc, NsHandler& ns, TimerServiceInterface& timers,
             const ControllerLimits& limits, const char* version, bool& published);

  // The routines that count (TSI proxy, command sessions) only do so while
  // the main loop runs, which ends before this object goes.
  DiagHandlerCounters counters_;
  std::unique_ptr<NsServiceLocator> serviceLocator_;
  std::unique_ptr<TsiUdpHandler> tsiUdpHandler_;
  std::unique_ptr<FruFinder> fruFinder_;
  std::shared_ptr<LiveControllers> liveControllers_;  // shared with the locators' callbacks
  std::unique_ptr<DiagHandlerView> view_;
};

}  // namespace zun

#endif  // ZUN_DIAG_HANDLER_APP_H
