// The simulated unit's wiring: the daemon's application object as
// serveDiagHandler builds it, its counterparts, the models that watch them,
// the fault schedule and the quiet points, on one simulated world.
#include "sim_unit.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>

#include "DiagHandlerApp.h"
#include "ns.h"
#include "sim_clock_check.h"
#include "sim_context.h"
#include "sim_controller_model.h"
#include "sim_daemon_tally.h"
#include "sim_fru_links.h"
#include "sim_remote_locates.h"
#include "sim_diag_ns.h"
#include "sim_diag_ns_model.h"
#include "sim_faults.h"
#include "sim_fru_model.h"
#include "sim_itc.h"
#include "sim_ns_reach.h"
#include "sim_peers.h"
#include "sim_quiet.h"
#include "sim_punctual_timers.h"
#include "sim_remote_links.h"
#include "sim_send_check.h"
#include "sim_shell_model.h"
#include "sim_status_check.h"
#include "sim_tsi_model.h"
#include "sim_unit_peers.h"
#include "sim_watchdog.h"
#include "zun/itc_mainloop.h"
#include "zun/log_capture.h"
#include "zun/ns_handler.h"
#include "zun/peers/frurii_server.h"
#include "zun/peers/trace_controller.h"
#include "zun/peers/tsi_service.h"
#include "zun/peers/usi_server.h"
#include "zun/routine_table.h"
#include "zun/timer_service.h"

namespace zun {
namespace dsim {

namespace {

class Unit {
 public:
  explicit Unit(const UnitConfig& c)
      : ctx_(c), itc_(ctx_.world), timers_(std::make_unique<TimerService>([this] {
          // An hour in, so that no clock reading is the zero point.
          return TimerService::Clock::time_point(std::chrono::microseconds(ctx_.world.now() + kHour));
        })) {}

  RunReport run();

 private:
  bool idle();
  void buildPeers();
  void startAll();
  void every(SimTime lo, SimTime hi, std::function<void()> action);

  SimContext ctx_;
  SimItc itc_;
  // Goes at the end of a run before the application does (see run).
  std::unique_ptr<TimerService> timers_;
  ClockCheck clock_{ctx_, *timers_};
  // What the application arms goes through here, checked as it fires.
  PunctualTimers appTimers_{ctx_, *timers_};
  ItcMainloop* mainloop_ = nullptr;
  UnitPeers peers_;
  TsiModel tsi_{ctx_, peers_};
  ControllerModel controllers_{ctx_, peers_, tsi_};
  DiagNsModel diagNs_{ctx_, peers_};
  FruModel fru_{ctx_};
  RemoteLinks links_{ctx_, peers_, controllers_};
  DaemonTally tally_{ctx_, peers_};
  RemoteLocates remoteLocates_{ctx_, peers_};
  StatusChecks status_{ctx_, peers_, tally_};
  NameServerReach nsReach_{ctx_};
  // Made once the peers are: they need the shells.
  std::unique_ptr<ShellModel> shells_;
  std::unique_ptr<FaultSchedule> faults_;
  std::unique_ptr<QuietPoints> quiet_;
  std::unique_ptr<SendCheck> sends_;
  std::unique_ptr<FruLinks> fruLinks_;
};

bool Unit::idle() {
  ctx_.drainLog();
  watchdogBeat(ctx_.config.seed, ctx_.world.now());
  clock_.beforeStep();
  if (ctx_.failed() || ctx_.world.now() >= ctx_.config.duration) {
    mainloop_->stop();
    return true;
  }
  return false;
}

void Unit::every(SimTime lo, SimTime hi, std::function<void()> action) {
  ctx_.world.after(ctx_.world.random().between(lo, hi), [this, lo, hi, action] {
    action();
    every(lo, hi, action);
  });
}

void Unit::buildPeers() {
  const UnitShape& shape = ctx_.config.shape;
  // Each counter starts apart from the others, so that no two kinds of
  // reference are equal by chance.
  peers_.tsi = std::make_unique<HostedPeer>(ctx_.world, "tsi", [first = shape.tsiFirstRef] {
    peers::TsiServiceConfig c;
    c.firstConnRef = first;
    c.firstIpAddressRef = first + 0x100;
    c.firstTnSessionId = first + 0x200;
    c.firstSessionHandle = first + 0x300;
    return std::make_unique<peers::TsiService>(c);
  });
  for (int u = 0; u < shape.remoteUnits; ++u) {
    RemoteUnit r;
    r.address = "unit" + std::string(1, static_cast<char>('B' + u));
    r.ldn = "ManagedElement=1,Equipment=1,FieldReplaceableUnit=" + r.address;
    const std::string label = "zun-diagns " + r.address;
    r.diagNs = std::make_unique<SimDiagNs>(ctx_.world, r.address, [this, label](const std::string& line) {
      ctx_.note(label + ": " + line);
    });
    r.diagNs->setFirstId(shape.diagNsFirstId);
    peers_.units.push_back(std::move(r));
  }
  std::vector<peers::FruPart> parts;
  for (const RemoteUnit& r : peers_.units) parts.push_back(peers::FruPart{"ZunDiagnostics", r.ldn});
  peers_.frurii = std::make_unique<HostedPeer>(ctx_.world, "frurii", [parts, first = shape.fruFirstRef] {
    peers::FruRiiServerConfig c;
    c.autoCreate = parts;
    c.firstConnectionRef = first;
    c.firstProcedureRef = first + 0x100;
    return std::make_unique<peers::FruRiiServer>(c);
  });
  for (const RemoteUnit& r : peers_.units) {
    const std::string ldn = r.ldn;
    const std::string address = r.address;
    peers_.usi.push_back(std::make_unique<HostedPeer>(ctx_.world, "usi " + address, [ldn, address, first = shape.usiFirstRef] {
      peers::UsiServerConfig c;
      c.firstConnectionRef = first;
      c.ldn = ldn;
      c.reportOnConnect = true;
      c.report.addressPrefix = address;
      c.followMailbox = "zun-itc-link:" + address;
      return std::make_unique<peers::UsiServer>(c);
    }));
  }
  for (int i = 0; i < shape.localControllers; ++i) {
    Controller c;
    const std::string name = "tc" + std::to_string(i);
    const auto ref = static_cast<uint32_t>(0x7C000001 + i);
    c.peer = std::make_unique<HostedPeer>(ctx_.world, name, [name, ref] {
      peers::TraceControllerConfig tc;
      tc.mailboxName = name;
      tc.controllerName = name;
      tc.reference = ref;
      return std::make_unique<peers::TraceController>(tc);
    });
    c.index = peers_.controllers.size();
    peers_.controllers.push_back(std::move(c));
  }
  for (int u = 0; u < shape.remoteUnits; ++u) {
    Controller c;
    c.remote = true;
    c.unit = u;
    const std::string address = peers_.units[static_cast<size_t>(u)].address;
    c.peer = std::make_unique<HostedPeer>(ctx_.world, address + "/tc", [address] {
      return std::make_unique<peers::TraceController>(peers::TraceControllerConfig::remote(address));
    });
    c.index = peers_.controllers.size();
    peers_.controllers.push_back(std::move(c));
  }
  for (int s = 0; s < shape.shells; ++s)
    peers_.shells.push_back(std::make_unique<Shell>(ctx_.world, "shell" + std::to_string(s), ctx_.daemon));
  peers_.stranger = ctx_.world.create("stranger", nullptr);
}

void Unit::startAll() {
  peers_.tsi->start();
  peers_.frurii->start();
  for (auto& u : peers_.usi) u->start();
  for (RemoteUnit& u : peers_.units)
    if (!u.linkUp) links_.linkUp(u);
  for (RemoteUnit& u : peers_.units) {
    if (u.linkMailbox == ITC_NO_MBOX) u.linkMailbox = ctx_.world.create("zun-itc-link:" + u.address, nullptr);
    u.diagNs->start();
  }
  for (Controller& c : peers_.controllers) {
    if (!c.peer->up() && (!c.remote || peers_.units[static_cast<size_t>(c.unit)].linkUp)) controllers_.restart(c);
  }
  for (auto& s : peers_.shells) s->restart();
}

RunReport Unit::run() {
  log::capture::setEnabled(true);
  log::capture::setRecording(true);
  log::capture::clear();
  // The daemon as serveDiagHandler builds it; signals and the service manager
  // belong to the process, which the simulator is not.
  ItcMainloop mainloop(itc_, kDiagHandlerName, *timers_);
  RoutineTable table(itc_, kSubMessageSignal);
  NsHandler ns(kOwnMailboxDesignator, itc_, nsReach_.wrap(itc_.nsLibrary()));
  // A version of its own: the digest of a run must not change with the
  // revision the simulator was built at, nor with a tree left dirty.
  DiagHandlerApp app(table, itc_, mainloop, ns, appTimers_, ctx_.config.shape.limits, "simulated");
  app.hookNsHandler(mainloop, ns);
  mainloop_ = &mainloop;
  ctx_.daemon = itc_.mailbox();

  buildPeers();
  shells_ = std::make_unique<ShellModel>(ctx_, peers_, [&table] {
    // The routine table's print routines, by their type's name.
    size_t n = 0;
    for (ZunObsRoutineId id = 0; id < RoutineTable::kMaxRoutines; ++id) {
      AbstractRoutine* r = table.routine(id);
      if (r != nullptr && std::string(typeid(*r).name()).find("KeshCommandProxyPrintRoutine") != std::string::npos) ++n;
    }
    return n;
  });
  faults_ = std::make_unique<FaultSchedule>(ctx_, peers_, controllers_, *shells_, links_);
  quiet_ = std::make_unique<QuietPoints>(ctx_, peers_, QuietPoints::Parts{*shells_, tsi_, diagNs_, *faults_, links_, status_},
                                         DaemonParts{table, *timers_, itc_}, [this] { startAll(); });
  sends_ = std::make_unique<SendCheck>(ctx_, peers_, SendCheck::Models{controllers_, tsi_, *shells_, fru_, diagNs_, faults_->unconnected()});
  fruLinks_ = std::make_unique<FruLinks>(ctx_, peers_, *shells_);
  status_.setView(&app.view());
  status_.setFruLinks(fruLinks_.get());
  tally_.setView(&app.view());
  ctx_.world.setFaultHook(
      [this](itc_mbox_id_t from, itc_mbox_id_t to, const Bytes& b) { return faults_->messageFate(from, to, b); });
  // A FruRii message of the daemon's last life, stale, before the daemon has
  // found FruRii: nothing reads it.
  const Bytes stale =
      peers::Image(peers::frurii::kDeleteRfwd, 16).be32(4, 1).be32(8, ctx_.config.shape.fruFirstRef).bytes();
  ctx_.world.sendPlain(peers_.stranger, ctx_.daemon, stale);
  ctx_.world.after(ctx_.world.random().between(0, kSecond), [this] { startAll(); });
  for (Controller& c : peers_.controllers) {
    Controller* cp = &c;
    every(2 * kSecond, 8 * kSecond, [this, cp] { controllers_.tick(*cp); });
  }
  every(10 * kSecond, 90 * kSecond, [this] { shells_->tick(); });
  ctx_.faultsOn = ctx_.config.faults;
  faults_->start();
  nsReach_.start();
  quiet_->start();
  itc_.setOnIdle([this] { return idle(); });
  appTimers_.watchQueue([this] { return timers_->inOrder(); });
  itc_.setReceiveWatch([this](int32_t tmoMs) {
    clock_.beforeReceive(tmoMs);
    appTimers_.beforeWait();
  });
  itc_.setTakeWatch([this](itc_mbox_id_t from, const Bytes& b) {
    clock_.taken();
    sends_->daemonTook(from, b);
    tally_.received(from, b);
    fruLinks_->received(from, b);
    remoteLocates_.daemonTook(from, b);
  });
  itc_.setLocateWatch([this](const std::string& name) { remoteLocates_.daemonLocates(name); });
  itc_.setPrepareWatch([this](bool monitor, const Bytes& b) { faults_->wire().daemonPrepared(monitor, b); });
  // A status command's end is checked before the tally counts it, as the
  // daemon counted it after writing the status.
  itc_.setSendWatch([this](itc_mbox_id_t to, const Bytes& b) {
    sends_->daemonSent(to, b);
    status_.sent(to, b);
    tally_.sent(to, b);
    fruLinks_->sent(to, b);
    remoteLocates_.daemonSent(to, b);
  });

  mainloop.run();

  RunReport& report = ctx_.report;
  report.simulated = ctx_.world.now();
  report.digest = ctx_.world.digest();
  report.events = ctx_.world.eventsRun();
  report.delivered = ctx_.world.delivered();
  // The daemon's objects still send as they go (an unsubscribe from a remote
  // name service), after the peers the fault hook asks about.
  ctx_.world.setFaultHook(nullptr);
  itc_.setSendWatch(nullptr);
  itc_.setTakeWatch(nullptr);
  itc_.setPrepareWatch(nullptr);
  status_.setView(nullptr);
  // Peers go before the daemon's mailbox.
  peers_.shells.clear();
  peers_.controllers.clear();
  peers_.units.clear();
  peers_.usi.clear();
  peers_.frurii.reset();
  peers_.tsi.reset();
  // The timer service goes before the application, which still holds its
  // guards, retries and print routines' timers: a handle may outlive its
  // service, and as the application drops them none may reach back into
  // the service or run (under ASan a reach back fails the run).
  itc_.setReceiveWatch(nullptr);
  appTimers_.watchQueue(nullptr);
  ctx_.note(std::to_string(timers_->queued()) + " timers queued as the timer service goes");
  timers_.reset();
  log::capture::clear();
  return report;
}

}  // namespace

RunReport runUnit(const UnitConfig& config) {
  Unit unit(config);
  return unit.run();
}

}  // namespace dsim
}  // namespace zun
