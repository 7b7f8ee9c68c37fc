#include "DiagHandlerApp.h"

#include "ns.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "DiagHandlerCmdParser.h"
#include "DiagHandlerConnectionRoutine.h"
#include "FruCommand.h"
#include "RemoteServiceLocator.h"
#include "TsiCommand.h"
#include "TsiProxy.h"
#include "UsiClient.h"
#include "zun/async_locate_routine.h"
#include "zun/cmd_session_factory.h"
#include "zun/expected_sender.h"
#include "zun/log.h"
#include "zun/service_locator.h"

namespace zun {

namespace {

// Called for every Trace Controller a locator reports: a new connection
// routine, unless the controller still has one on this road (a remote name
// service that restarts reports every controller of its unit again, and a
// controller must not be connected to twice meanwhile).
LocateCallback traceControllerFound(RoutineTable& table, TsiProxy& tsiProxy, bool remote,
                                    const std::shared_ptr<LiveControllers>& live) {
  TsiProxy* proxy = &tsiProxy;
  return [&table, proxy, remote, live](const std::string& /*service*/, uint32_t mbox, const std::string& huntpath,
                                       const std::string& /*extra*/) {
    const LiveControllers::value_type key{mbox, remote};
    if (live->count(key) != 0) {
      ZUN_DEBUG("Trace Controller with mailbox %u (%s) is connected already", static_cast<unsigned>(mbox),
                remote ? "remote" : "local");
      return;
    }
    auto routine = std::make_unique<DiagHandlerConnectionRoutine>(
        mbox,
        [proxy, mbox, remote, huntpath](uint32_t controllerRef, const std::string& /*name*/) {
          proxy->recordController(mbox, controllerRef, remote, huntpath);
        },
        [proxy, mbox] { proxy->forgetController(mbox); },
        // However the routine ends: a later report connects again.
        [live, key] { live->erase(key); });
    live->insert(key);
    DiagHandlerConnectionRoutine* connection = routine.get();
    const ZunObsRoutineId id = table.addRoutine(std::move(routine));
    try {
      connection->connect();
    } catch (...) {
      // Without its request or monitor nothing would ever end the routine.
      table.removeRoutine(id);
      throw;
    }
  };
}

}  // namespace

DiagHandlerApp::DiagHandlerApp(RoutineTable& table, qel::ITCInterface& itc, ItcMainloop& mainloop,
                               NsHandler& ns, TimerServiceInterface& timers, const ControllerLimits& limits,
                               const char* version) {
  // A failed start-up takes back what it did outside this object: every
  // routine it added (the slots empty before) and its publication.
  std::vector<bool> taken(RoutineTable::kMaxRoutines);
  for (size_t id = 0; id < taken.size(); ++id) taken[id] = table.routine(static_cast<ZunObsRoutineId>(id)) != nullptr;
  bool published = false;
  try {
    build(table, itc, ns, timers, limits, version, published);
    // GCOVR_EXCL_START: a start-up that fails, which ends the process; the unit tests run it
  } catch (...) {
    view_.reset();
    fruFinder_.reset();
    tsiUdpHandler_.reset();
    serviceLocator_.reset();
    for (size_t id = taken.size(); id-- > 0;) {
      const auto routineId = static_cast<ZunObsRoutineId>(id);
      if (!taken[id] && table.routine(routineId) != nullptr) table.removeRoutine(routineId);
    }
    if (published) ns.unpublish(kDiagHandlerName);
    throw;
  }
  // GCOVR_EXCL_STOP
  // Installed last: nothing can fail after them, and the loop has no way to
  // take a handler back.
  TsiUdpHandler* tsi = tsiUdpHandler_.get();
  mainloop.setFallbackHandler(
      [tsi](itc_mbox_id_t sender, itc_msg*& msg, size_t size) { tsi->handleSignal(msg, sender, size); });
  mainloop.registerHandler(kSubMessageSignal, [&table](itc_mbox_id_t sender, itc_msg*& msg, size_t size) {
    table.dispatch(sender, msg, size);
  });
  FruFinder* finder = fruFinder_.get();
  for (uint32_t no : FruFinder::getSignals()) {
    mainloop.registerHandler(
        no, [finder](itc_mbox_id_t sender, itc_msg*& msg, size_t size) { finder->handle(sender, msg, size); });
  }
}

void DiagHandlerApp::build(RoutineTable& table, qel::ITCInterface& itc, NsHandler& ns, TimerServiceInterface& timers,
                           const ControllerLimits& limits, const char* version, bool& published) {
  tsiUdpHandler_ = std::make_unique<TsiUdpHandler>(timers, counters_);
  tsiUdpHandler_->init(itc, ns);

  // The timer service bounds how long a print waits for Kesh's answer.
  auto factory = std::make_unique<CmdSessionFactory>(&timers, &counters_.commands);
  auto bbts = std::make_shared<DiagHandlerCmdParser>("bbts", "Base band trace session.");
  factory->addCommand(bbts);
  table.addRoutine(std::move(factory), CmdSessionFactory::kRoutineId);

  ns.publish(kDiagHandlerName);
  published = true;

  auto proxy = std::make_unique<TsiProxy>(*tsiUdpHandler_, counters_, limits);
  TsiProxy& tsiProxy = *proxy;
  table.addRoutine(std::move(proxy), TsiProxy::kRoutineId);

  auto remote = std::make_shared<RemoteServiceLocator>(table, itc);
  bbts->addSubcommand(std::make_shared<FruCommand>("fru", "Manage known FRUs of tracecontroller", remote));
  bbts->addSubcommand(std::make_shared<TsiCommand>("tsi", "Show the TSI sessions of tracecontrollers",
                                                   TsiView{*tsiUdpHandler_, tsiProxy, table, counters_, version}));

  auto asyncLocate = std::make_unique<AsyncLocateRoutine>(itc, kOwnMailboxDesignator);
  AsyncLocateRoutine& asyncLocator = *asyncLocate;
  table.addRoutine(std::move(asyncLocate));

  const auto live = liveControllers_ = std::make_shared<LiveControllers>();
  const LocateCallback localController = traceControllerFound(table, tsiProxy, false, live);
  const LocateCallback remoteController = traceControllerFound(table, tsiProxy, true, live);

  serviceLocator_ = std::make_unique<NsServiceLocator>(ns, asyncLocator);
  serviceLocator_->locate(kTraceControllerService, localController);
  remote->locate(kTraceControllerService, remoteController);

  auto usi = std::make_unique<UsiClient>(itc, *serviceLocator_);
  // The finder only borrows the locator's link face; the fru command keeps
  // the locator alive until the routine table goes, after this object.
  fruFinder_ = std::make_unique<FruFinder>(itc, *serviceLocator_, *remote, std::move(usi));

  view_.reset(new DiagHandlerView{*tsiUdpHandler_, tsiProxy, table, counters_, ns, *remote, *live, version});
}

DiagHandlerApp::~DiagHandlerApp() {
  view_.reset();
  fruFinder_.reset();
  tsiUdpHandler_.reset();
  serviceLocator_.reset();
}

void DiagHandlerApp::hookNsHandler(ItcMainloop& mainloop, NsHandler& ns) {
  for (uint32_t no : ns.getSignals()) {
    mainloop.registerHandler(no, [&ns](itc_mbox_id_t sender, itc_msg*& msg, size_t size) {
      // Only the name server speaks these signals; any other process could
      // otherwise cancel our subscriptions or invent service instances.
      if (fromExpected(sender, NS_SIGNAL_SENDER, "Dropped name-server signal")) ns.handleSignal(msg, size);
    });
  }
}

}  // namespace zun
