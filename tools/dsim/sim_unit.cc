#include "sim_unit.h"

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <typeinfo>
#include <vector>

#include "DiagHandlerApp.h"
#include "ns.h"
#include "sim_diag_ns.h"
#include "sim_itc.h"
#include "sim_peers.h"
#include "zun/itc_mainloop.h"
#include "zun/log_capture.h"
#include "zun/ns_handler.h"
#include "zun/peers/frurii_server.h"
#include "zun/peers/trace_controller.h"
#include "zun/peers/tsi_service.h"
#include "zun/peers/usi_server.h"
#include "zun/routine_table.h"
#include "zun/timer_service.h"
#include "zun/wire.h"

namespace zun {
namespace dsim {

namespace {

using peers::Packer;

constexpr size_t kTraceLines = 200;
constexpr size_t kLogLines = 300;
// Longest a controller waits for the answer to a setup: every stage of the
// walk has a 10 s guard, a release a 3 s pause.
constexpr SimTime kSetupAnswerBound = 3 * kMinute;
constexpr SimTime kCommandBound = 5 * kMinute;
constexpr SimTime kSettle = 3 * kMinute;
constexpr SimTime kFaultQuietBefore = 5 * kMinute;  // no fault this close before a quiet point
// What the daemon looks for on remote units, and a remote controller's
// mailbox name on its own unit.
const char* const kRemoteService = "zun-tracecontroller";

// The seed of one of a run's streams of draws: splitmix64 of the seed and
// the stream's number.
uint64_t streamSeed(uint64_t seed, uint64_t stream) {
  uint64_t z = seed + 0x9E3779B97F4A7C15ull * (stream + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// A raw draw mapped into [lo, hi].
SimTime within(uint64_t raw, SimTime lo, SimTime hi) {
  return lo + static_cast<SimTime>(raw % static_cast<uint64_t>(hi - lo + 1));
}

// One slot of the fault schedule, drawn whole from the fault stream whether
// it happens or not: what happens to the world never moves the schedule,
// and a slot left out moves no other.
struct FaultPlan {
  uint64_t index = 0;
  uint64_t kind = 0;
  uint64_t pick = 0;    // which peer, controller, unit, shell or message
  uint64_t span = 0;    // how long it lasts, in the kind's own range
  uint64_t detail = 0;  // the kind's own: a stage
  Bytes garbage;
};

std::string spanText(SimTime t) {
  char b[32];
  std::snprintf(b, sizeof b, "%.3f s", static_cast<double>(t) / static_cast<double>(kSecond));
  return b;
}

std::string timeText(SimTime t) {
  char b[48];
  const long long s = t / kSecond;
  std::snprintf(b, sizeof b, "%lldd%02lld:%02lld:%02lld.%06lld", s / 86400, s / 3600 % 24, s / 60 % 60, s % 60,
                static_cast<long long>(t % kSecond));
  return b;
}

struct Controller {
  std::unique_ptr<HostedPeer> peer;
  bool remote = false;
  int unit = -1;            // remote: index of its unit
  int connects = 0;         // connect requests the peer's instance received
  bool outstanding = false;
  SimTime sentAt = 0;
  uint32_t sessionRef = 0;
  bool setUp = false;
  bool keepConnectsOnce = false;  // the injected bug: the next restart forgets nothing
  bool leaving = false;           // disconnected, about to go
  SimTime holdUntil = 0;          // the set-up session is released from then on
  uint32_t tsiInstance = 0;       // of the TSI service the setup request went to
};

struct RemoteUnit {
  std::string address;
  std::string ldn;
  std::unique_ptr<SimDiagNs> diagNs;
  bool linkUp = true;
  itc_mbox_id_t linkMailbox = ITC_NO_MBOX;
};

class Unit {
 public:
  explicit Unit(const UnitConfig& c)
      : config_(c),
        world_(c.seed),
        faultRandom_(streamSeed(c.seed, 1)),
        itc_(world_),
        timers_([this] {
          // An hour in, so that no clock reading is the zero point.
          return TimerService::Clock::time_point(std::chrono::microseconds(world_.now() + kHour));
        }) {}

  RunReport run();

 private:
  void note(const std::string& line) {
    if (trace_.size() == kTraceLines) trace_.pop_front();
    trace_.push_back(timeText(world_.now()) + " " + line);
    if (config_.trace) std::printf("%s\n", trace_.back().c_str());
  }
  void fail(const std::string& invariant);
  void drainLog();
  bool idle();

  void buildPeers();
  void startAll();
  void every(SimTime lo, SimTime hi, std::function<void()> action);

  // Controllers.
  void watchController(Controller& c);
  void controllerTick(Controller& c);
  void restartController(Controller& c);
  void leaveCleanly(Controller& c, const FaultPlan& plan);
  void checkSessionsHeld();

  // Shells.
  void shellTick();
  void runCommand(size_t shell, const std::vector<std::string>& args, Shell::Done done);
  void killInsideCommand(size_t shell);

  // Faults.
  Fate messageFate(itc_mbox_id_t from, itc_mbox_id_t to, const Bytes& bytes);
  bool isService(itc_mbox_id_t mbox) const;
  void scheduleFault();
  void applyFault(const FaultPlan& plan);
  void happened(const FaultPlan& plan, const std::string& what);
  HostedPeer* servicePeer(uint64_t pick);
  bool isRemoteNameService(itc_mbox_id_t mbox) const;
  void linkDown(RemoteUnit& u);
  void linkUp(RemoteUnit& u);
  void setUnitOperational(size_t unit, bool operational);
  // The remote unit's name service confirms late while the daemon's link to
  // it comes and goes.
  void slowConfirmsWhileLinkFlaps(size_t unit, Random& r);

  // Quiet points.
  void quietPoint();
  void checkQuiet();
  void checkTsiStatus(const std::string& out);
  void checkRemoteSubscriptions(const std::string& fruStatus);

  UnitConfig config_;
  SimWorld world_;
  Random faultRandom_;  // the fault schedule's own stream
  // The open message-fault window's own stream, seeded by its plan: a
  // replayed window gives its messages the same fates.
  Random messageRandom_{0};
  uint64_t nextFault_ = 0;
  bool injected_ = false;
  SimItc itc_;
  TimerService timers_;
  ItcMainloop* mainloop_ = nullptr;
  RoutineTable* table_ = nullptr;
  itc_mbox_id_t daemon_ = ITC_NO_MBOX;

  std::unique_ptr<HostedPeer> tsi_;
  std::unique_ptr<HostedPeer> frurii_;
  std::vector<std::unique_ptr<HostedPeer>> usi_;
  std::vector<Controller> controllers_;
  std::vector<RemoteUnit> units_;
  std::vector<std::unique_ptr<Shell>> shells_;
  // A shell to be killed inside its next command: after how long, and when
  // it comes back.
  struct InsideKill {
    bool armed = false;
    SimTime after = 0;
    SimTime back = 0;
  };
  std::vector<InsideKill> insideKills_;
  itc_mbox_id_t stranger_ = ITC_NO_MBOX;
  std::deque<std::pair<itc_mbox_id_t, Bytes>> recentToDaemon_;

  bool faultsOn_ = false;
  bool draining_ = false;  // controllers release and set nothing up
  SimTime messageFaultsUntil_ = 0;
  SimTime nextQuiet_ = 0;
  struct Baseline {
    size_t routines = 0;
    size_t timers = 0;
    size_t monitors = 0;
    size_t subscriptions = 0;
  };
  std::optional<Baseline> baseline_;
  std::string baselineRoutines_;

  bool failed_ = false;
  bool over_ = false;
  RunReport report_;
  std::deque<std::string> trace_;
  std::deque<std::string> log_;
};

// --- diagnostics -----------------------------------------------------------

void Unit::drainLog() {
  const std::vector<log::Record>& records = log::capture::records();
  if (records.empty()) return;
  const size_t from = records.size() > kLogLines ? records.size() - kLogLines : 0;
  for (size_t i = from; i < records.size(); ++i) {
    if (log_.size() == kLogLines) log_.pop_front();
    log_.push_back(timeText(world_.now()) + " " + log::levelName(records[i].level) + " " + records[i].msg);
  }
  log::capture::clear();
}

void Unit::fail(const std::string& invariant) {
  if (failed_) return;
  failed_ = true;
  drainLog();
  std::ostringstream o;
  o << "FAILED seed " << config_.seed << " at " << timeText(world_.now()) << " (" << world_.now() << " us)\n"
    << "invariant: " << invariant << "\n--- last events ---\n";
  for (const std::string& l : trace_) o << l << "\n";
  o << "--- last log lines of the daemon ---\n";
  for (const std::string& l : log_) o << l << "\n";
  report_.ok = false;
  report_.failure = o.str();
  report_.invariant = invariant.substr(0, invariant.find(':'));
  report_.failedAt = world_.now();
}

bool Unit::idle() {
  drainLog();
  if (failed_ || world_.now() >= config_.duration) {
    over_ = true;
    mainloop_->stop();
    return true;
  }
  return false;
}

// --- set-up ------------------------------------------------------------------

void Unit::every(SimTime lo, SimTime hi, std::function<void()> action) {
  world_.after(world_.random().between(lo, hi), [this, lo, hi, action] {
    action();
    every(lo, hi, action);
  });
}

void Unit::buildPeers() {
  tsi_ = std::make_unique<HostedPeer>(world_, "tsi", [] {
    return std::make_unique<peers::TsiService>(peers::TsiServiceConfig());
  });
  for (int u = 0; u < config_.remoteUnits; ++u) {
    RemoteUnit r;
    r.address = "unit" + std::string(1, static_cast<char>('B' + u));
    r.ldn = "ManagedElement=1,Equipment=1,FieldReplaceableUnit=" + r.address;
    const std::string label = "zun-diagns " + r.address;
    r.diagNs = std::make_unique<SimDiagNs>(world_, r.address, [this, label](const std::string& line) {
      note(label + ": " + line);
    });
    units_.push_back(std::move(r));
  }
  std::vector<peers::FruPart> parts;
  for (const RemoteUnit& r : units_) parts.push_back(peers::FruPart{"ZunDiagnostics", r.ldn});
  frurii_ = std::make_unique<HostedPeer>(world_, "frurii", [parts] {
    peers::FruRiiServerConfig c;
    c.autoCreate = parts;
    return std::make_unique<peers::FruRiiServer>(c);
  });
  for (const RemoteUnit& r : units_) {
    const std::string ldn = r.ldn;
    const std::string address = r.address;
    usi_.push_back(std::make_unique<HostedPeer>(world_, "usi " + address, [ldn, address] {
      peers::UsiServerConfig c;
      c.ldn = ldn;
      c.reportOnConnect = true;
      c.report.addressPrefix = address;
      c.followMailbox = "zun-itc-link:" + address;
      return std::make_unique<peers::UsiServer>(c);
    }));
  }
  for (int i = 0; i < config_.localControllers; ++i) {
    Controller c;
    const std::string name = "tc" + std::to_string(i);
    const auto ref = static_cast<uint32_t>(0x7C000001 + i);
    c.peer = std::make_unique<HostedPeer>(world_, name, [name, ref] {
      peers::TraceControllerConfig tc;
      tc.mailboxName = name;
      tc.controllerName = name;
      tc.reference = ref;
      return std::make_unique<peers::TraceController>(tc);
    });
    controllers_.push_back(std::move(c));
  }
  for (int u = 0; u < config_.remoteUnits; ++u) {
    Controller c;
    c.remote = true;
    c.unit = u;
    const std::string address = units_[static_cast<size_t>(u)].address;
    c.peer = std::make_unique<HostedPeer>(world_, address + "/tc", [address] {
      return std::make_unique<peers::TraceController>(peers::TraceControllerConfig::remote(address));
    });
    controllers_.push_back(std::move(c));
  }
  for (int s = 0; s < 2; ++s)
    shells_.push_back(std::make_unique<Shell>(world_, "shell" + std::to_string(s), daemon_));
  insideKills_.resize(shells_.size());
  stranger_ = world_.create("stranger", nullptr);
}

void Unit::startAll() {
  tsi_->start();
  frurii_->start();
  for (auto& u : usi_) u->start();
  for (RemoteUnit& u : units_)
    if (!u.linkUp) linkUp(u);
  for (RemoteUnit& u : units_) {
    if (u.linkMailbox == ITC_NO_MBOX) u.linkMailbox = world_.create("zun-itc-link:" + u.address, nullptr);
    u.diagNs->start();
  }
  for (Controller& c : controllers_) {
    if (!c.peer->up() && (!c.remote || units_[static_cast<size_t>(c.unit)].linkUp)) restartController(c);
  }
  for (auto& s : shells_) s->restart();
}

// --- controllers -----------------------------------------------------------

void Unit::restartController(Controller& c) {
  c.peer->start();
  // A remote controller publishes itself at its own unit's name server, whose
  // zun-diagns tells the daemon.
  if (c.remote) world_.publish(kRemoteService, "", c.peer->mailbox(), units_[static_cast<size_t>(c.unit)].address);
  if (c.keepConnectsOnce)
    c.keepConnectsOnce = false;
  else
    c.connects = 0;
  c.outstanding = false;
  c.setUp = false;
  c.leaving = false;
  watchController(c);
}

void Unit::watchController(Controller& c) {
  Controller* cp = &c;
  c.peer->setWatch([this, cp](itc_mbox_id_t from, const Bytes& b) {
    if (b.size() < 12 || wire::loadHost32(b.data()) != peers::kSubMessageSignal) return;
    const peers::SubHeader h = peers::subHeader(b.data());
    if (h.dest == peers::tc::kConnectRoutine && h.no == peers::tc::kConnectReq) {
      ++cp->connects;
      note(cp->peer->label() + ": connect request from " + std::to_string(from));
      if (cp->connects > 1)
        fail("at most one connection per controller instance: " + cp->peer->label() + " instance " +
             std::to_string(cp->peer->instance()) + " got connect request " + std::to_string(cp->connects));
      return;
    }
    if (h.dest == peers::tc::kConnectRoutine) return;
    if (h.no != peers::tc::kSetupCfm && h.no != peers::tc::kSetupRej) return;
    if (!cp->outstanding) {
      fail("every setup request answered exactly once: " + cp->peer->label() + " got an answer (sub-message " +
           std::to_string(h.no) + ") to no outstanding setup (sessionRef " + std::to_string(cp->sessionRef) + ")");
      return;
    }
    cp->outstanding = false;
    cp->setUp = h.no == peers::tc::kSetupCfm;
    // Some sessions are held past every guard of the setup.
    const bool held = world_.random().chance(0.05);
    cp->holdUntil = world_.now() + (held ? world_.random().between(10 * kSecond, kMinute) : 0);
    note(cp->peer->label() + (cp->setUp ? ": setup confirmed" : ": setup rejected") + " sessionRef " +
         std::to_string(cp->sessionRef));
  });
}

void Unit::controllerTick(Controller& c) {
  if (!c.peer->up() || c.leaving) return;
  if (c.outstanding) {
    if (world_.now() - c.sentAt > kSetupAnswerBound)
      fail("every setup request answered: " + c.peer->label() + " sessionRef " + std::to_string(c.sessionRef) +
           " unanswered since " + timeText(c.sentAt));
    return;
  }
  if (c.connects == 0) return;
  checkSessionsHeld();
  if (c.setUp && world_.now() < c.holdUntil && !draining_) return;
  if (c.setUp) {
    c.peer->command(peers::cmd::kTcSendRelease, Packer().u32(ITC_NO_MBOX).u32(peers::tc::kOwnRoutine).u32(c.sessionRef));
    c.setUp = false;
    note(c.peer->label() + ": release sessionRef " + std::to_string(c.sessionRef));
    return;
  }
  if (draining_) return;
  peers::TsiSetupRequest r;
  r.sessionRef = ++c.sessionRef;
  r.pcepNumber = static_cast<uint32_t>(world_.random().between(1, 8));
  if (c.peer->command(peers::cmd::kTcSendSetup,
                      Packer().u32(ITC_NO_MBOX).u32(peers::tc::kOwnRoutine).u32(peers::tc::kTsiProxyRoutine).bytes(r.payload())) !=
      peers::ControlStatus::Ok)
    return;
  c.outstanding = true;
  c.sentAt = world_.now();
  c.tsiInstance = tsi_->instance();
  ++report_.setups;
  note(c.peer->label() + ": setup sessionRef " + std::to_string(c.sessionRef));
}

// A session confirmed to a controller stays set up at the service until the
// controller releases it, unless the controller or the service instance
// went meanwhile (a unit out of operation keeps its controllers' sessions).
// The service may hold more (releases on their way), never fewer.
void Unit::checkSessionsHeld() {
  if (!tsi_->up()) return;
  uint32_t held = 0;
  for (const Controller& c : controllers_) {
    if (c.setUp && c.peer->up() && !c.leaving && c.tsiInstance == tsi_->instance()) ++held;
  }
  if (held == 0) return;
  std::vector<uint8_t> raw;
  tsi_->command(peers::cmd::kTsiStatus, Packer(), &raw);
  peers::Unpacker st(raw.data(), raw.size());
  st.u32();
  st.u32();
  st.u32();
  const uint32_t sessions = st.u32();
  if (sessions < held)
    fail("a session confirmed to a live controller stays set up at the service until its release: " +
         std::to_string(held) + " confirmed and held, the service holds " + std::to_string(sessions));
}

// A controller that stops cleanly disconnects first and goes a little
// later: meanwhile its mailbox lives, and the daemon must have let go of it.
void Unit::leaveCleanly(Controller& c, const FaultPlan& plan) {
  const SimTime gone = within(plan.detail / 10, 2 * kSecond, 30 * kSecond);
  const SimTime back = within(plan.span, 100 * kMs, 60 * kSecond);
  if (c.peer->command(peers::cmd::kTcSendDisconnect, Packer()) != peers::ControlStatus::Ok) return;
  happened(plan, c.peer->label() + " disconnects, goes after " + spanText(gone) + ", back after " + spanText(back));
  c.leaving = true;
  // Reported again meanwhile (its unit back in operation, its name service
  // restarted), it may be connected again, once.
  c.connects = 0;
  Controller* cp = &c;
  const itc_mbox_id_t mbox = c.peer->mailbox();
  const uint32_t instance = c.peer->instance();
  auto same = [cp, instance] { return cp->peer->up() && cp->peer->instance() == instance; };
  // A controller's messages are never slowed: a second is plenty.
  world_.after(kSecond, [this, cp, mbox, same] {
    if (same() && cp->connects == 0 && world_.monitorsOn(daemon_, mbox) != 0)
      fail("the daemon watches no controller that disconnected: " + cp->peer->label() + " (mailbox " +
           std::to_string(mbox) + ") is watched " + std::to_string(world_.monitorsOn(daemon_, mbox)) + " times");
  });
  world_.after(gone, [this, cp, same, back] {
    if (!same()) return;
    note("kill " + cp->peer->label() + " after its disconnect");
    cp->peer->kill();
    cp->outstanding = false;
    world_.after(back, [this, cp] {
      if (cp->peer->up() || (cp->remote && !units_[static_cast<size_t>(cp->unit)].linkUp)) return;
      note("restart " + cp->peer->label());
      restartController(*cp);
    });
  });
}

// --- shells ------------------------------------------------------------------

void Unit::runCommand(size_t shell, const std::vector<std::string>& args, Shell::Done done) {
  Shell& s = *shells_[shell];
  if (s.busy() || !s.up()) return;
  std::string line;
  for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
  note("shell" + std::to_string(shell) + ": " + line);
  ++report_.commands;
  s.run(args, std::move(done));
  if (insideKills_[shell].armed) killInsideCommand(shell);
}

// A command's exchange lasts a few messages' latency, some hundred
// microseconds: a shell killed at a random moment is almost never inside one.
void Unit::killInsideCommand(size_t shell) {
  InsideKill& k = insideKills_[shell];
  k.armed = false;
  if (!faultsOn_) return;
  const SimTime back = k.back;
  world_.after(k.after, [this, shell, back] {
    if (!shells_[shell]->busy()) return;
    note("kill shell" + std::to_string(shell) + " mid-command");
    shells_[shell]->kill();
    world_.after(back, [this, shell] { shells_[shell]->restart(); });
  });
}

void Unit::shellTick() {
  for (size_t i = 0; i < shells_.size(); ++i) {
    Shell& s = *shells_[i];
    if (s.busy() && world_.now() - s.current().started > kCommandBound)
      fail("the daemon answers every command: shell" + std::to_string(i) + " waits since " +
           timeText(s.current().started));
  }
  // A quiet point's drain runs no random command on any shell.
  if (draining_) return;
  const size_t i = world_.random().below(shells_.size());
  std::vector<std::string> args{"bbts"};
  const uint64_t pick = world_.random().below(4);
  // Add and delete a unit that does not answer: deleting a real unit's
  // address would take its controllers away on purpose.
  if (pick == 0) args.insert(args.end(), {"tsi", "status"});
  if (pick == 1) args.insert(args.end(), {"fru", "status"});
  if (pick == 2) args.insert(args.end(), {"fru", "add", "unitZ"});
  if (pick == 3) args.insert(args.end(), {"fru", "del", "unitZ"});
  runCommand(i, args, [this](const Shell::Result& r) {
    if (r.rejected) fail("the daemon runs every command: \"" + r.args[1] + "\" was rejected");
  });
}

// --- faults ----------------------------------------------------------------

bool Unit::isRemoteNameService(itc_mbox_id_t mbox) const {
  for (const RemoteUnit& u : units_)
    if (u.diagNs->mailbox() == mbox) return true;
  return false;
}

bool Unit::isService(itc_mbox_id_t mbox) const {
  if (mbox == tsi_->mailbox() || mbox == frurii_->mailbox()) return true;
  for (const auto& u : usi_)
    if (u->mailbox() == mbox) return true;
  return isRemoteNameService(mbox);
}

Fate Unit::messageFate(itc_mbox_id_t from, itc_mbox_id_t to, const Bytes& bytes) {
  Fate f;
  if (to == daemon_) {
    if (recentToDaemon_.size() == 64) recentToDaemon_.pop_front();
    recentToDaemon_.emplace_back(from, bytes);
  }
  if (!faultsOn_ || world_.now() >= messageFaultsUntil_) return f;
  // Only between the daemon and its services: a controller's or a shell's
  // messages are the ones the invariants count.
  if (!(to == daemon_ && isService(from)) && !(from == daemon_ && isService(to))) return f;
  Random& r = messageRandom_;
  const uint64_t k = r.below(100);
  // The platform loses nothing between live mailboxes: a lost answer is a
  // service that never sent it.  The TSI service's silence is its switch
  // (a request it leaves unanswered holds nothing); the daemon's own
  // messages always arrive.  A remote zun-diagns answers every request and
  // tells every subscriber of every instance, as the name server it passes
  // on does: nothing of it is lost, or the daemon would wait for good for a
  // confirm, or never hear of a controller that lives.
  // A unit status server takes a connection as made once it confirms it,
  // and reports the unit on it unasked from then on: one that never sent
  // the confirm would report nothing either, so the confirm is never lost
  // alone.
  const bool usiConfirm = bytes.size() >= 4 && wire::loadHost32(bytes.data()) == peers::usi::kConnEstablishCfm;
  const bool answer = to == daemon_ && from != tsi_->mailbox() && !isRemoteNameService(from) && !usiConfirm;
  if (k < 8 && answer) {
    f.drop = true;
  } else if (k < 16 && to == daemon_) {
    f.copies = 2;
  } else if (k < 30) {
    // Slow: past the guards now and then.
    f.extraDelay = r.chance(0.3) ? r.between(10 * kSecond, 40 * kSecond) : r.between(10 * kMs, 3 * kSecond);
  }
  return f;
}

HostedPeer* Unit::servicePeer(uint64_t pick) {
  std::vector<HostedPeer*> all{tsi_.get(), frurii_.get()};
  for (auto& u : usi_) all.push_back(u.get());
  return all[pick % all.size()];
}

void Unit::linkDown(RemoteUnit& u) {
  if (!u.linkUp) return;
  u.linkUp = false;
  note("link to " + u.address + " cut");
  // Every mailbox reached through the link goes; those of the daemon's
  // unit go for the other side.
  u.diagNs->kill();
  for (Controller& c : controllers_)
    if (c.remote && &units_[static_cast<size_t>(c.unit)] == &u) c.peer->kill();
  world_.remove(u.linkMailbox);
  u.linkMailbox = ITC_NO_MBOX;
}

void Unit::linkUp(RemoteUnit& u) {
  if (u.linkUp) return;
  u.linkUp = true;
  note("link to " + u.address + " restored");
  u.linkMailbox = world_.create("zun-itc-link:" + u.address, nullptr);
  u.diagNs->start();
  for (Controller& c : controllers_)
    if (c.remote && &units_[static_cast<size_t>(c.unit)] == &u) restartController(c);
}

void Unit::scheduleFault() {
  // Now and then a burst: faults every few seconds for a while.
  Random& r = faultRandom_;
  const bool burst = r.chance(0.1);
  const SimTime gap = burst ? r.between(1 * kSecond, 10 * kSecond) : r.between(20 * kSecond, 4 * kMinute);
  FaultPlan plan;
  plan.index = nextFault_++;
  plan.kind = r.below(14);
  plan.pick = r.next();
  plan.span = r.next();
  plan.detail = r.next();
  if (plan.kind == 7) {
    plan.garbage.resize(static_cast<size_t>(r.between(4, 80)));
    for (auto& x : plan.garbage) x = static_cast<uint8_t>(r.below(256));
    if (r.chance(0.5)) wire::storeHost32(plan.garbage.data(), peers::kSubMessageSignal);
  }
  world_.after(gap, [this, plan = std::move(plan)] {
    const bool allowed = !config_.onlyFaults || config_.onlyFaults->count(plan.index) != 0;
    if (allowed && faultsOn_ && world_.now() + kFaultQuietBefore < nextQuiet_) applyFault(plan);
    scheduleFault();
  });
}

void Unit::happened(const FaultPlan& plan, const std::string& what) {
  ++report_.faults;
  report_.faultEvents.push_back(FaultEvent{plan.index, world_.now(), what});
  note("fault " + std::to_string(plan.index) + ": " + what);
}

void Unit::applyFault(const FaultPlan& plan) {
  switch (plan.kind) {
    case 0: {  // a service dies and comes back
      HostedPeer* p = servicePeer(plan.pick);
      if (!p->up()) return;
      const SimTime back = within(plan.span, 100 * kMs, 90 * kSecond);
      happened(plan, "kill " + p->label() + ", back after " + spanText(back));
      p->kill();
      world_.after(back, [this, p] {
        if (p->up()) return;
        note("restart " + p->label());
        p->start();
      });
      return;
    }
    case 1:
    case 2: {  // a controller dies and comes back
      Controller& c = controllers_[plan.pick % controllers_.size()];
      if (!c.peer->up() || c.leaving) return;
      if (c.connects > 0 && plan.detail % 10 < 3) {
        leaveCleanly(c, plan);
        return;
      }
      const SimTime back = within(plan.span, 100 * kMs, 60 * kSecond);
      happened(plan, "kill " + c.peer->label() + ", back after " + spanText(back));
      c.peer->kill();
      c.outstanding = false;
      if (config_.injectFault >= 0 && !injected_ && plan.index >= static_cast<uint64_t>(config_.injectFault)) {
        injected_ = true;
        c.keepConnectsOnce = true;
        note("injected bug: " + c.peer->label() + " comes back with its connect count");
      }
      Controller* cp = &c;
      world_.after(back, [this, cp] {
        if (cp->peer->up() || (cp->remote && !units_[static_cast<size_t>(cp->unit)].linkUp)) return;
        note("restart " + cp->peer->label());
        restartController(*cp);
      });
      return;
    }
    case 3: {  // a link flaps
      if (units_.empty()) return;
      RemoteUnit& u = units_[plan.pick % units_.size()];
      if (!u.linkUp) return;
      const SimTime back = within(plan.span, 1 * kSecond, 2 * kMinute);
      happened(plan, "cut the link to " + u.address + " for " + spanText(back));
      linkDown(u);
      RemoteUnit* up = &u;
      world_.after(back, [this, up] { linkUp(*up); });
      return;
    }
    case 4: {  // answers get lost, doubled and slow for a while
      messageFaultsUntil_ = world_.now() + within(plan.span, 1 * kSecond, 60 * kSecond);
      messageRandom_ = Random(plan.detail);
      happened(plan, "message faults until " + timeText(messageFaultsUntil_));
      return;
    }
    case 5: {  // a unit reports itself not operational, and back
      if (usi_.empty()) return;
      const size_t i = plan.pick % usi_.size();
      const SimTime back = within(plan.span, 1 * kSecond, 2 * kMinute);
      happened(plan, "unit of " + usi_[i]->label() + " not operational for " + spanText(back));
      usi_[i]->command(peers::cmd::kUsiSendUnitInfo, Packer().u32(0).u32(0).text(units_[i].address).u32(0));
      world_.after(back, [this, i] {
        note("unit of " + usi_[i]->label() + " operational again");
        usi_[i]->command(peers::cmd::kUsiSendUnitInfo,
                         Packer().u32(units_[i].linkUp ? 1 : 0).u32(0).text(units_[i].address).u32(0));
      });
      return;
    }
    case 6: {  // a shell dies, perhaps mid-command
      const size_t i = 1 + plan.pick % (shells_.size() - 1);
      if (!shells_[i]->up()) return;
      const SimTime back = within(plan.span, 1 * kSecond, 5 * kMinute);
      if (plan.detail % 4 == 0) {
        insideKills_[i] = InsideKill{true, within(plan.detail / 4, 0, 400)  /* us */, back};
        happened(plan, "kill shell" + std::to_string(i) + " inside its next command, back after " + spanText(back));
        return;
      }
      happened(plan, "kill shell" + std::to_string(i) + ", back after " + spanText(back) +
                         (shells_[i]->busy() ? ", mid-command" : ""));
      shells_[i]->kill();
      world_.after(back, [this, i] { shells_[i]->restart(); });
      return;
    }
    case 7: {  // garbage from a stranger
      happened(plan, "garbage of " + std::to_string(plan.garbage.size()) + " bytes to the daemon");
      world_.sendPlain(stranger_, daemon_, plan.garbage);
      return;
    }
    case 8: {  // a stale message comes again, from whoever sent it then
      if (recentToDaemon_.empty()) return;
      const auto& m = recentToDaemon_[plan.pick % recentToDaemon_.size()];
      // A live controller's or shell's request again would be a new request
      // of theirs: only what services and the dead sent comes back.
      if (world_.alive(m.first) && !isService(m.first)) return;
      happened(plan, "stale message " + peers::hexWord(wire::loadHost32(m.second.data())) + " from " +
                         std::to_string(m.first) + " again");
      world_.sendPlain(m.first, daemon_, m.second);
      return;
    }
    case 9: {  // the TSI service leaves requests from some stage on unanswered for a while
      const auto stage = static_cast<uint32_t>(1 + plan.detail % 7);
      if (tsi_->command(peers::cmd::kTsiSetSilentFrom, Packer().u32(stage)) != peers::ControlStatus::Ok) return;
      const SimTime back = within(plan.span, 1 * kSecond, 60 * kSecond);
      happened(plan, "tsi silent from stage " + std::to_string(stage) + " for " + spanText(back));
      world_.after(back, [this] {
        note("tsi answers again");
        tsi_->command(peers::cmd::kTsiSetSilentFrom, Packer().u32(0));
      });
      return;
    }
    case 10: {  // a remote unit's name service restarts while its controller lives
      if (units_.empty()) return;
      RemoteUnit& u = units_[plan.pick % units_.size()];
      if (!u.linkUp || !u.diagNs->up()) return;
      const SimTime back = within(plan.span, 100 * kMs, 90 * kSecond);
      happened(plan, "kill " + u.diagNs->label() + ", back after " + spanText(back));
      u.diagNs->kill();
      RemoteUnit* up = &u;
      world_.after(back, [this, up] {
        if (up->diagNs->up() || !up->linkUp) return;
        note("restart " + up->diagNs->label());
        up->diagNs->start();
      });
      return;
    }
    case 11: {
      if (units_.empty()) return;
      const size_t unit = plan.pick % units_.size();
      happened(plan, units_[unit].address + "'s name service confirms late while its link comes and goes");
      Random r(plan.detail);
      slowConfirmsWhileLinkFlaps(unit, r);
      return;
    }
    case 12: {  // an operator deletes a real unit's link and adds it again
      if (units_.empty()) return;
      const size_t i = 1 + plan.pick % (shells_.size() - 1);
      const std::string address = units_[plan.detail % units_.size()].address;
      const SimTime back = within(plan.span, 1 * kSecond, 3 * kMinute);
      happened(plan, "shell" + std::to_string(i) + " deletes the link to " + address + ", adds it after " +
                         spanText(back));
      runCommand(i, {"bbts", "fru", "del", address}, nullptr);
      world_.after(back,
                   [this, i, address] { runCommand(i, {"bbts", "fru", "add", address}, nullptr); });
      return;
    }
    case 13: {  // a remote controller unpublishes itself for a while, living on
      if (units_.empty()) return;
      Controller& c = controllers_[static_cast<size_t>(config_.localControllers) + plan.pick % units_.size()];
      if (!c.peer->up()) return;
      const itc_mbox_id_t mbox = c.peer->mailbox();
      if (world_.unpublish(kRemoteService, mbox) != NS_OK) return;
      const SimTime back = within(plan.span, 1 * kSecond, 2 * kMinute);
      happened(plan, "unpublish " + c.peer->label() + " for " + spanText(back));
      const std::string scope = units_[static_cast<size_t>(c.unit)].address;
      world_.after(back, [this, mbox, scope] {
        if (world_.publish(kRemoteService, "", mbox, scope) == NS_OK) note("publish " + scope + "'s controller again");
      });
      return;
    }
  }
}

void Unit::setUnitOperational(size_t unit, bool operational) {
  // Operational only while its link is up.
  const bool on = operational && units_[unit].linkUp;
  note("unit of " + usi_[unit]->label() + (on ? " operational" : " not operational"));
  usi_[unit]->command(peers::cmd::kUsiSendUnitInfo, Packer().u32(on ? 1 : 0).u32(0).text(units_[unit].address).u32(0));
}

void Unit::slowConfirmsWhileLinkFlaps(size_t unit, Random& r) {
  RemoteUnit& u = units_[unit];
  const SimTime window = r.between(30 * kSecond, 3 * kMinute);
  u.diagNs->setConfirmDelay(1 * kSecond, r.between(2 * kSecond, 60 * kSecond));
  note(u.diagNs->label() + " confirms late until " + timeText(world_.now() + window));
  RemoteUnit* up = &u;
  world_.after(window, [this, up] {
    note(up->diagNs->label() + " confirms at once again");
    up->diagNs->setConfirmDelay(0, 0);
  });
  // The link comes (a subscription is asked for) and goes before its
  // confirm, by the unit's status or by an operator.
  SimTime t = r.between(100 * kMs, 5 * kSecond);
  for (int cycle = static_cast<int>(r.between(1, 4)); cycle > 0; --cycle) {
    const bool byOperator = r.chance(0.3);
    const size_t shell = 1 + r.below(shells_.size() - 1);
    world_.after(t, [this, unit, byOperator, shell] {
      if (byOperator) {
        runCommand(shell, {"bbts", "fru", "del", units_[unit].address}, nullptr);
      } else {
        setUnitOperational(unit, false);
      }
    });
    t += r.between(200 * kMs, 5 * kSecond);
    world_.after(t, [this, unit] { setUnitOperational(unit, true); });
    t += r.between(100 * kMs, 10 * kSecond);
  }
}

// --- quiet points ------------------------------------------------------------

void Unit::quietPoint() {
  nextQuiet_ = world_.now() + config_.quietEvery;
  world_.at(nextQuiet_, [this] { quietPoint(); });
  report_.quietDigests.push_back(world_.digest());
  note("quiet point: faults stop, everything comes back, sessions are released");
  faultsOn_ = false;
  draining_ = true;
  messageFaultsUntil_ = 0;
  startAll();
  tsi_->command(peers::cmd::kTsiSetSilentFrom, Packer().u32(0));
  for (RemoteUnit& u : units_) u.diagNs->setConfirmDelay(0, 0);
  for (size_t i = 0; i < usi_.size(); ++i)
    usi_[i]->command(peers::cmd::kUsiSendUnitInfo, Packer().u32(1).u32(0).text(units_[i].address).u32(0));
  world_.after(kSettle, [this] {
    // The check's shell is never killed; a command of its own may still run.
    if (shells_[0]->busy()) {
      world_.after(kMinute, [this] { checkQuiet(); });
      return;
    }
    checkQuiet();
  });
}

void Unit::checkQuiet() {
  // The unit the shells add and delete goes first, so that every quiet
  // point starts from the same list.
  runCommand(0, {"bbts", "fru", "del", "unitZ"}, [this](const Shell::Result&) {
    runCommand(0, {"bbts", "tsi", "status"}, [this](const Shell::Result& r) {
      checkTsiStatus(r.output);
      if (failed_) return;
      runCommand(0, {"bbts", "fru", "status"}, [this](const Shell::Result& fru) {
        checkRemoteSubscriptions(fru.output);
        if (failed_) return;
        ++report_.quietPoints;
        draining_ = false;
        faultsOn_ = config_.faults;
      });
    });
  });
}

void Unit::checkRemoteSubscriptions(const std::string& fruStatus) {
  // The daemon's active links, as it lists them.
  std::set<std::string> active;
  std::istringstream in(fruStatus);
  bool inActive = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "Active links:") {
      inActive = true;
    } else if (line.empty() || line == "Inactive links:") {
      inActive = false;
    } else if (inActive) {
      active.insert(line);
    }
  }
  // A remote unit's name service serves the daemon's live link to it with one
  // subscription per service it looks for there, and a unit whose link is
  // gone or inactive with none: one more is a subscription the daemon lost.
  for (const RemoteUnit& u : units_) {
    std::vector<std::pair<itc_mbox_id_t, std::string>> expected;
    if (active.count(u.address) != 0) expected.emplace_back(daemon_, kRemoteService);
    const auto held = u.diagNs->held();
    if (held == expected) continue;
    std::string text;
    for (const auto& h : held) text += " \"" + h.second + "\" of " + std::to_string(h.first);
    fail("once quiet, a remote name service holds exactly the subscriptions of the daemon's live link to it: " +
         u.diagNs->label() + " holds" + (text.empty() ? " none" : text) + ", the daemon's link is " +
         (active.count(u.address) != 0 ? "active" : "not active") + "\n" + fruStatus);
    return;
  }
}

void Unit::checkTsiStatus(const std::string& out) {
  // Sessions the daemon holds, and the controllers it knows.
  size_t sessions = SIZE_MAX;
  size_t known = SIZE_MAX;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Sessions: ", 0) == 0) sessions = std::stoul(line.substr(10));
    if (line.rfind("Trace Controllers: ", 0) == 0) known = std::stoul(line.substr(19));
  }
  if (sessions == SIZE_MAX || known == SIZE_MAX) {
    fail("bbts tsi status prints its sessions and controllers; it printed:\n" + out);
    return;
  }
  std::vector<uint8_t> raw;
  tsi_->command(peers::cmd::kTsiStatus, Packer(), &raw);
  peers::Unpacker st(raw.data(), raw.size());
  const uint32_t connections = st.u32(), associations = st.u32(), registrations = st.u32(), setUp = st.u32();
  const uint32_t held = connections + associations + registrations + setUp;
  if (sessions != 0 || held != 0) {
    fail("once quiet and released, the daemon holds no session and the TSI service no stage: daemon " +
         std::to_string(sessions) + " sessions, service " + std::to_string(connections) + " connections, " +
         std::to_string(associations) + " associations, " + std::to_string(registrations) + " registrations, " +
         std::to_string(setUp) + " sessions\n" + out);
    return;
  }
  size_t up = 0;
  for (const Controller& c : controllers_) up += c.peer->up() ? 1 : 0;
  if (known != up) {
    fail("bbts tsi status knows every live controller once: " + std::to_string(known) + " listed, " +
         std::to_string(up) + " live\n" + out);
    return;
  }
  for (const Controller& c : controllers_) {
    if (c.connects != 1)
      fail("once quiet, every live controller is connected once: " + c.peer->label() + " has " +
           std::to_string(c.connects));
  }
  Baseline now;
  std::string routines;
  size_t commandRoutines = 0;
  for (ZunObsRoutineId id = 0; id < RoutineTable::kMaxRoutines; ++id) {
    AbstractRoutine* r = table_->routine(id);
    if (r == nullptr) continue;
    // A command's print routine stays a while after its last print, so the
    // last commands' may still be there: counted apart, a few at most.
    const std::string type = typeid(*r).name();
    if (type.find("KeshCommandProxy") != std::string::npos) {
      if (++commandRoutines > 4) fail("once quiet, at most a few command routines linger:" + routines);
      continue;
    }
    ++now.routines;
    routines += " " + std::to_string(id) + ":" + typeid(*r).name();
  }
  // A lingering print routine holds the timer that ends it.
  now.timers = timers_.queued() - std::min(timers_.queued(), commandRoutines);
  now.monitors = world_.monitorsOf(daemon_);
  now.subscriptions = world_.subscriptionsOf(daemon_);
  if (itc_.liveMessages() != 0) fail("no message is kept once quiet: " + std::to_string(itc_.liveMessages()) + " live");
  if (!baseline_) {
    baseline_ = now;
    baselineRoutines_ = routines;
    note("baseline: routines " + std::to_string(now.routines) + ", timers " + std::to_string(now.timers) +
         ", monitors " + std::to_string(now.monitors) + ", subscriptions " + std::to_string(now.subscriptions));
    return;
  }
  auto same = [this](const char* what, size_t base, size_t value) {
    if (base != value)
      fail(std::string("once quiet, ") + what + " are back to the baseline: " + std::to_string(value) + ", baseline " +
           std::to_string(base));
  };
  if (baseline_->routines != now.routines) {
    note("routines in use:" + routines);
    note("baseline routines:" + baselineRoutines_);
  }
  same("routines in use", baseline_->routines, now.routines);
  same("queued timers", baseline_->timers, now.timers);
  same("the daemon's monitors", baseline_->monitors, now.monitors);
  same("the daemon's subscriptions", baseline_->subscriptions, now.subscriptions);
  // Waiting locates are not compared.
  if (config_.verbose && !failed_)
    std::printf("seed %llu %s quiet: routines %zu timers %zu monitors %zu, digest %016llx at its start\n",
                static_cast<unsigned long long>(config_.seed), timeText(world_.now()).c_str(), now.routines, now.timers,
                now.monitors, static_cast<unsigned long long>(report_.quietDigests.back()));
}

// --- the run ---------------------------------------------------------------

RunReport Unit::run() {
  log::capture::setEnabled(true);
  log::capture::setRecording(true);
  log::capture::clear();
  // The daemon as serveDiagHandler builds it; signals and the service manager
  // belong to the process, which the simulator is not.
  ItcMainloop mainloop(itc_, kDiagHandlerName, timers_);
  RoutineTable table(itc_, kSubMessageSignal);
  NsHandler ns(kOwnMailboxDesignator, itc_, itc_.nsLibrary());
  // A version of its own: the digest of a run must not change with the
  // revision the simulator was built at, nor with a tree left dirty.
  DiagHandlerApp app(table, itc_, mainloop, ns, timers_, "simulated");
  app.hookNsHandler(mainloop, ns);
  mainloop_ = &mainloop;
  table_ = &table;
  daemon_ = itc_.mailbox();

  buildPeers();
  world_.setFaultHook([this](itc_mbox_id_t from, itc_mbox_id_t to, const Bytes& b) { return messageFate(from, to, b); });
  world_.after(world_.random().between(0, kSecond), [this] { startAll(); });
  for (Controller& c : controllers_) {
    Controller* cp = &c;
    every(2 * kSecond, 8 * kSecond, [this, cp] { controllerTick(*cp); });
  }
  every(10 * kSecond, 90 * kSecond, [this] { shellTick(); });
  faultsOn_ = config_.faults;
  scheduleFault();
  nextQuiet_ = config_.quietEvery;
  world_.at(nextQuiet_, [this] { quietPoint(); });
  itc_.setOnIdle([this] { return idle(); });

  mainloop.run();

  report_.simulated = world_.now();
  report_.digest = world_.digest();
  report_.events = world_.eventsRun();
  report_.delivered = world_.delivered();
  // The daemon's objects still send as they go (an unsubscribe from a remote
  // name service), after the peers the fault hook asks about.
  world_.setFaultHook(nullptr);
  // Peers go before the daemon's mailbox.
  shells_.clear();
  controllers_.clear();
  units_.clear();
  usi_.clear();
  frurii_.reset();
  tsi_.reset();
  log::capture::clear();
  return report_;
}

}  // namespace

RunReport runUnit(const UnitConfig& config) {
  Unit unit(config);
  return unit.run();
}

}  // namespace dsim
}  // namespace zun
