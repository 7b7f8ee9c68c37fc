// Chaos soak: Trace Controllers on this unit and on a remote one set up and
// release sessions without pause while a driver kills (SIGKILL) and starts
// again, at moments drawn from a seed, the peers of kTargets: the TSI UDP
// service, the controllers, the FruRii server, the remote unit's status
// server and its zun-diagns; some controllers end on their own instead, with
// or without a disconnect.  Then, with every peer back:
//   - every setup got exactly one answer, a confirm or a reject, unless its
//     controller was killed;
//   - every controller gets a session confirmed within a bound;
//   - with each controller holding one session, bbts tsi status lists
//     exactly the live controllers and those sessions, and the TSI UDP
//     service holds exactly those sessions' stages;
//   - once the controllers are gone the daemon holds no session, the service
//     no stage, the daemon's routines and sockets are back where a warm-up
//     left them, and its memory near where it was before any load;
//   - the daemon's counters since start agree with the controllers' own
//     counts, up to what killed controllers had under way.
//
// The seed is printed; ZUN_CHAOS_SEED=<seed> plays the same schedule again
// (the moments are the schedule's; what the processes are doing at each is
// up to the machine).  ZUN_CHAOS_SECONDS sets how long the chaos lasts.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e_support.h"
#include "load_controller.h"
#include "zun/peers/peers.h"
#include "zun/testing/scoped_world.h"

namespace zun {
namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using zun::testing::ChildProcess;
using namespace zun::peers;

constexpr const char* kLdn = "ManagedElement=1,Equipment=1,FieldReplaceableUnit=RU-A";
constexpr const char* kUnit = "unitA";
const ServiceEntry kRemoteController{"zun-tracecontroller", "zun-tracecontroller", ""};

constexpr uint32_t kLocalControllers = 3;  // and one on the remote unit
constexpr uint32_t kWindow = 8;
// Longer than a released session takes to go (a 3 s pause), so that the
// daemon's tables reach the size they keep under this load.
constexpr std::chrono::seconds kWarmUp{5};
constexpr size_t kMaxGenerations = 512;
constexpr std::chrono::seconds kDefaultChaos{35};
// Bounds that only a broken daemon reaches: a setup waits for the service
// 10 s at most, a walk back takes a 3 s pause and a few answers.  A drain
// is given kDrainBound from the last time what was left of it fell: on a
// busy machine tens of thousands of walk backs take their time.
constexpr std::chrono::seconds kSettleBound{40};
constexpr std::chrono::seconds kDrainBound{30};

// The daemon gives its heap back once it has been quiet for a moment:
// resident memory within this of where it was before any load.
constexpr long kIdleToleranceKb = 2 * 1024;
// Where the heap keeps what it grew to, however much of it is in use (the
// sanitizer's, whose leak check at exit finds what was lost; an emulator's,
// which also keeps the code it translated): resident memory within this of
// where the warm-up left it.
constexpr long kKeptToleranceKb = 16 * 1024;
#ifdef ZUN_E2E_ASAN
constexpr bool kHeapKept = true;
#else
constexpr bool kHeapKept = false;
#endif

// Why a setup may be rejected while peers come and go.
const std::set<std::string> kChaosRejects = {"TSI UDP service lost", "TSI UDP service did not answer"};

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

uint64_t chaosSeed() {
  const char* s = std::getenv("ZUN_CHAOS_SEED");
  if (s != nullptr && *s != '\0') return std::strtoull(s, nullptr, 0);
  std::random_device device;
  return (static_cast<uint64_t>(device()) << 32) | device();
}

milliseconds chaosLength() {
  const char* s = std::getenv("ZUN_CHAOS_SECONDS");
  if (s == nullptr || *s == '\0') return kDefaultChaos;
  return milliseconds(static_cast<long>(std::strtod(s, nullptr) * 1000));
}

enum class Target {
  Tsi,
  FruRii,
  Usi,
  DiagNs,
  Controller,
  Operator,  // not killed: reads bbts tsi status in the midst of it all
};

// Who the driver kills, and how often against the others.
const std::vector<std::pair<Target, int>> kTargets = {
    {Target::Tsi, 3},    {Target::FruRii, 1}, {Target::Usi, 1},
    {Target::DiagNs, 1}, {Target::Controller, 4}, {Target::Operator, 1}};

const char* targetName(Target t) {
  switch (t) {
    case Target::Tsi: return "TSI UDP service";
    case Target::FruRii: return "FruRii server";
    case Target::Usi: return "unit status server";
    case Target::DiagNs: return "zun-diagns";
    case Target::Controller: return "controller";
    case Target::Operator: return "operator";
  }
  return "?";
}

struct Action {
  milliseconds at{0};  // from the start of the chaos
  Target target = Target::Tsi;
  uint32_t seat = 0;    // which controller
  bool leave = false;   // the controller ends on its own instead of being killed
  milliseconds down{0};  // until it is started again
};

// The whole schedule from the seed alone: who goes when, and for how long.
std::vector<Action> plan(uint64_t seed, milliseconds length, uint32_t seats) {
  std::mt19937_64 rng(seed);
  auto uniform = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  std::map<std::pair<Target, uint32_t>, milliseconds> backAt;
  std::vector<Action> actions;
  int weights = 0;
  for (const auto& w : kTargets) weights += w.second;
  for (milliseconds t = milliseconds(uniform(150, 700)); t < length; t += milliseconds(uniform(150, 700))) {
    Action a;
    a.at = t;
    int pick = uniform(0, weights - 1);
    for (const auto& w : kTargets) {
      a.target = w.first;
      if ((pick -= w.second) < 0) break;
    }
    a.seat = static_cast<uint32_t>(uniform(0, static_cast<int>(seats) - 1));
    a.leave = uniform(0, 3) == 0;
    // Now and then the service stays away longer than a setup waits for it.
    const bool longOutage = uniform(0, 7) == 0 && a.target == Target::Tsi;
    a.down = milliseconds(longOutage ? uniform(10500, 12000) : uniform(0, 1500));
    if (a.target != Target::Controller) a.seat = 0;
    if (a.target == Target::Operator) a.down = milliseconds(0);
    milliseconds& back = backAt[{a.target, a.seat}];
    if (back > t) continue;  // still away
    back = t + a.down;
    actions.push_back(a);
  }
  return actions;
}

bool waitGone(const std::string& mailboxName) {
  const bool gone = waitUntil([&] { return itc_locate(mailboxName.c_str()) == ITC_NO_MBOX; }, kAnswerBound);
  if (!gone) ADD_FAILURE() << mailboxName << " still exists after its process ended";
  return gone;
}

// The platform's peers: one of each, started again under the same names.
class PlatformPeers {
 public:
  explicit PlatformPeers(PeerControl& control) : control_(control) {}

  void start(Target t) {
    switch (t) {
      case Target::Tsi:
        tsi_ = control_.startTsiService();
        break;
      case Target::FruRii:
        frurii_ = control_.startFruRiiServer(fruRiiWith({kLdn}));
        break;
      case Target::Usi:
        usi_ = control_.startUsiServer(usiReporting(kLdn, kUnit));
        break;
      case Target::DiagNs:
        diagNs_ = control_.startDiagNs(diagNsWithController(kUnit));
        break;
      default:
        return;
    }
    up_[t] = true;
  }

  void kill(Target t) {
    PeerHandle& peer = handle(t);
    const std::string name = peer.name();
    peer.kill(SIGKILL);
    up_[t] = false;
    waitGone(name);  // a new instance takes the name
  }

  bool up(Target t) const {
    auto it = up_.find(t);
    return it != up_.end() && it->second;
  }

  // The remote unit's name service tells of a controller that came back (a
  // new instance of the name service tells of it anyway).
  void reportRemoteController() {
    if (up(Target::DiagNs)) diagNs_.addService(kRemoteController);
  }

  TsiServiceHandle& tsi() { return tsi_; }

 private:
  PeerHandle& handle(Target t) {
    switch (t) {
      case Target::FruRii: return frurii_;
      case Target::Usi: return usi_;
      case Target::DiagNs: return diagNs_;
      default: return tsi_;
    }
  }

  PeerControl& control_;
  TsiServiceHandle tsi_;
  FruRiiServerHandle frurii_;
  UsiServerHandle usi_;
  DiagNsHandle diagNs_;
  std::map<Target, bool> up_;
};

// The controllers: a seat per controller name, each run by one generation
// of load controller after another.
class Controllers {
 public:
  explicit Controllers(std::function<void()> remoteBack) : remoteBack_(std::move(remoteBack)) {}

  void addSeat(const std::string& name, bool remote) {
    Seat s;
    s.name = name;
    s.remote = remote;
    seats_.push_back(s);
  }
  uint32_t seats() const { return static_cast<uint32_t>(seats_.size()); }
  const std::string& name(uint32_t seat) const { return seats_[seat].name; }

  void startAll() {
    for (uint32_t seat = 0; seat < seats(); ++seat) start(seat);
  }

  void kill(uint32_t seat, Clock::time_point back) {
    Seat& s = seats_[seat];
    if (s.gen >= 0 && live(gens_[s.gen])) {
      Generation& g = gens_[s.gen];
      g.process.kill(SIGKILL);
      g.process.wait_for(kAnswerBound);
      g.state = State::Killed;
    }
    s.away = true;
    s.backAt = back;
  }

  void leave(uint32_t seat, Clock::time_point back) {
    Seat& s = seats_[seat];
    if (s.gen >= 0 && gens_[s.gen].state == State::Running) {
      counters_[s.gen].order = kLoadEnd;
      gens_[s.gen].state = State::Leaving;
    }
    s.away = true;
    s.backAt = back;
  }

  // Judges the generations that ended and starts the seats whose time has come.
  void poll() {
    for (size_t i = 0; i < gens_.size(); ++i) {
      Generation& g = gens_[i];
      if (!live(g) || g.process.running()) continue;
      const LoadCounters& c = counters_[i];
      if (g.state == State::Running) {
        ADD_FAILURE() << describe(i) << " ended unasked: " << howEnded(g.process);
      } else {
        EXPECT_TRUE(g.process.exited() && g.process.exit_code() == 0 && c.finished == 1)
            << describe(i) << ": " << howEnded(g.process) << ", " << c.outstanding << " setups unanswered";
      }
      g.state = State::Ended;
    }
    for (uint32_t seat = 0; seat < seats(); ++seat) {
      Seat& s = seats_[seat];
      if (!s.away || Clock::now() < s.backAt || (s.gen >= 0 && live(gens_[s.gen]))) continue;
      if (itc_locate(s.name.c_str()) == ITC_NO_MBOX) start(seat);
    }
  }

  // Every seat that is away comes back as soon as it can.
  void comeBack() {
    for (Seat& s : seats_) s.backAt = Clock::now();
  }

  bool allRunning() {
    poll();
    for (const Seat& s : seats_)
      if (s.away || gens_[s.gen].state != State::Running) return false;
    return true;
  }
  bool allEnded() {
    poll();
    for (const Generation& g : gens_)
      if (live(g)) return false;
    return true;
  }

  void order(LoadOrder order) {
    for (const Seat& s : seats_) {
      counters_[s.gen].order = order;
      if (order == kLoadEnd) gens_[s.gen].state = State::Leaving;
    }
  }
  void mark() {
    for (const Seat& s : seats_) counters_[s.gen].mark = 1;
  }
  // Seats whose running generation does not (yet) meet pred.
  std::vector<std::string> lacking(const std::function<bool(const LoadCounters&)>& pred) {
    std::vector<std::string> names;
    for (const Seat& s : seats_) {
      const LoadCounters& c = counters_[s.gen];
      if (pred(c)) continue;
      names.push_back(s.name + " (" + std::to_string(c.connected) + " connections, " + std::to_string(c.sent) +
                      " setups, " + std::to_string(c.confirmed) + " confirmed, " + std::to_string(c.rejected) +
                      " rejected, " + std::to_string(c.outstanding) + " unanswered)");
    }
    return names;
  }
  const LoadCounters& current(uint32_t seat) { return counters_[seats_[seat].gen]; }
  bool remote(uint32_t seat) const { return seats_[seat].remote; }

  struct Totals {
    uint32_t generations = 0, killed = 0;
    uint32_t sent = 0, confirmed = 0, rejected = 0, unexpected = 0, slowestAnswerMs = 0;
    std::map<std::string, uint32_t> rejects;
    uint32_t rejectsUntallied = 0;
  };
  Totals totals() {
    Totals t;
    t.generations = static_cast<uint32_t>(gens_.size());
    for (size_t i = 0; i < gens_.size(); ++i) {
      const LoadCounters& c = counters_[i];
      t.killed += gens_[i].state == State::Killed;
      t.sent += c.sent;
      t.confirmed += c.confirmed;
      t.rejected += c.rejected;
      t.unexpected += c.unexpected;
      t.slowestAnswerMs = std::max(t.slowestAnswerMs, c.slowestAnswerMs.load());
      for (const RejectTally& r : c.rejects)
        if (r.count > 0) t.rejects[r.text] += r.count;
      t.rejectsUntallied += c.rejectsUntallied;
    }
    return t;
  }

 private:
  enum class State { Running, Leaving, Killed, Ended };
  struct Seat {
    std::string name;
    bool remote = false;
    int gen = -1;  // the latest generation
    bool away = false;
    Clock::time_point backAt;
  };
  struct Generation {
    uint32_t seat = 0;
    State state = State::Running;
    ChildProcess process;
  };

  static bool live(const Generation& g) { return g.state == State::Running || g.state == State::Leaving; }
  static std::string howEnded(ChildProcess& p) {
    return p.exited() ? "exit code " + std::to_string(p.exit_code()) : "signal " + std::to_string(p.term_signal());
  }
  std::string describe(size_t gen) const {
    return "controller " + seats_[gens_[gen].seat].name + " (generation " + std::to_string(gen) + ")";
  }

  void start(uint32_t seat) {
    const size_t index = gens_.size();
    if (index == counters_.size()) {
      ADD_FAILURE() << "more controller generations than planned";
      return;
    }
    Seat& s = seats_[seat];
    if (!waitGone(s.name)) return;  // the last generation's mailbox
    LoadConfig config;
    config.mailboxName = s.name;
    config.remote = s.remote;
    config.quota = 0;
    config.window = kWindow;
    config.disconnectAtEnd = index % 2 == 0;
    LoadCounters& counters = counters_[index];
    Generation g;
    g.seat = seat;
    g.process = ChildProcess::fork_run([config, &counters] { return runLoadController(config, counters); });
    gens_.push_back(std::move(g));
    s.gen = static_cast<int>(index);
    s.away = false;
    // Its mailbox exists before the remote unit tells of it.
    waitUntil([&counters] { return counters.mailbox != ITC_NO_MBOX; }, kAnswerBound, 5ms);
    if (s.remote) remoteBack_();
  }

  std::function<void()> remoteBack_;
  SharedCounters counters_{kMaxGenerations};
  std::vector<Seat> seats_;
  std::vector<Generation> gens_;
};

// bbts tsi status through zun-cmd, as the operator reads it.
struct OperatorView {
  std::string text;
  bool whole = false;  // exit status 0, and as many lines as the counts say
  std::map<uint32_t, std::string> controllers;  // mailbox -> "name, local" or "name, remote"
  std::multiset<std::string> sessions;          // "name sessionRef S, stage"
  int routines = -1;

  // The text, cut short: thousands of sessions may be under way.
  std::string shown() const {
    size_t at = 0;
    for (int lines = 0; lines < 40 && at != std::string::npos; ++lines) at = text.find('\n', at + 1);
    return at == std::string::npos ? text : text.substr(0, at + 1) + "...\n";
  }
};

OperatorView readView() {
  OperatorView v;
  const CmdOutcome o = runCmd({"bbts", "tsi", "status"});
  v.text = o.out + o.err;
  static const std::regex controller("  (.+), mailbox ([0-9]+), (local|remote), reference [0-9]+");
  auto startsWith = [](const std::string& line, const char* head) { return line.rfind(head, 0) == 0; };
  long controllersSaid = -1;
  long sessionsSaid = -1;
  size_t controllerLines = 0;
  std::istringstream lines(o.out);
  std::smatch m;
  for (std::string line; std::getline(lines, line);) {
    if (startsWith(line, "  procRef ")) {
      const size_t colon = line.find(": ");
      std::string session = colon == std::string::npos ? line : line.substr(colon + 2);
      const size_t handle = session.rfind(", handle ");
      if (handle != std::string::npos) session.erase(handle);
      v.sessions.insert(session);
    } else if (std::regex_match(line, m, controller)) {
      v.controllers[static_cast<uint32_t>(std::stoul(m[2]))] = m[1].str() + ", " + m[3].str();
      ++controllerLines;
    } else if (startsWith(line, "Trace Controllers: ")) {
      controllersSaid = std::atol(line.c_str() + std::strlen("Trace Controllers: "));
    } else if (startsWith(line, "Sessions: ")) {
      sessionsSaid = std::atol(line.c_str() + std::strlen("Sessions: "));
    } else if (startsWith(line, "Routines in use: ")) {
      v.routines = std::atoi(line.c_str() + std::strlen("Routines in use: "));
    }
  }
  v.whole = o.exitCode == 0 && controllersSaid == static_cast<long>(controllerLines) &&
            sessionsSaid == static_cast<long>(v.sessions.size()) && v.routines > 0;
  return v;
}

// Waits until done() holds, as long as left() keeps falling: false once it
// has not fallen for kDrainBound.
bool waitWhileFalling(const std::function<bool()>& done, const std::function<size_t()>& left) {
  size_t least = SIZE_MAX;
  auto fell = Clock::now();
  for (;;) {
    if (done()) return true;
    const size_t now = left();
    if (now < least) {
      least = now;
      fell = Clock::now();
    } else if (Clock::now() - fell >= kDrainBound) {
      return false;
    }
    std::this_thread::sleep_for(200ms);
  }
}

std::string describeService(const TsiServiceStatus& s) {
  return "TSI UDP service holds " + std::to_string(s.connections) + " connections, " +
         std::to_string(s.associations) + " associations, " + std::to_string(s.registrations) +
         " registrations, " + std::to_string(s.sessions) + " sessions";
}

std::string joined(const std::vector<std::string>& names) {
  std::string s;
  for (const std::string& n : names) s += (s.empty() ? "" : ", ") + n;
  return s;
}

TEST(ChaosTest, PeersDieAndComeBackWhileControllersSetUpAndRelease) {
  const uint64_t seed = chaosSeed();
  const milliseconds length = chaosLength();
  std::printf("chaos: seed %llu (ZUN_CHAOS_SEED=%llu repeats this schedule), %.1f s of chaos\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed), length.count() / 1000.0);
  std::fflush(stdout);
  RecordProperty("seed", std::to_string(seed));
  const auto began = Clock::now();

  zun::testing::ScopedWorld world;
  PeerControl control;
  PlatformPeers peers(control);
  for (Target t : {Target::Tsi, Target::FruRii, Target::Usi, Target::DiagNs}) peers.start(t);
  Daemon daemon(daemonEnvForReadings());
  ASSERT_TRUE(daemon.waitReady());
  std::string links;
  ASSERT_TRUE(waitForFruStatus(fruStatusText({kUnit}), &links)) << "no link to the remote unit:\n" << links;
  const ProcReading idle = readProc(daemon.pid());
  std::printf("chaos: %5.1f s daemon linked to %s\n", secondsSince(began), kUnit);

  Controllers controllers([&peers] { peers.reportRemoteController(); });
  for (uint32_t i = 0; i < kLocalControllers; ++i) controllers.addSeat("chaos-tc-" + std::to_string(i), false);
  controllers.addSeat(std::string(kUnit) + "/zun-tracecontroller", true);
  const uint32_t seats = controllers.seats();

  OperatorView view;
  uint32_t held = 0;
  auto drained = [&] {
    view = readView();
    held = peers.tsi().heldStages();
    return view.whole && view.controllers.empty() && view.sessions.empty() && held == 0;
  };
  // The sessions the daemon still walks back and the stages the service
  // still holds.
  auto undrained = [&] { return view.sessions.size() + held; };

  // Warm-up: the controllers run undisturbed for a while and go; what the
  // daemon keeps then is the baseline.
  controllers.startAll();
  auto confirmedOne = [](const LoadCounters& c) { return c.confirmed > 0; };
  ASSERT_TRUE(waitUntil([&] { return controllers.allRunning() && controllers.lacking(confirmedOne).empty(); },
                        kSettleBound, 50ms))
      << "warm-up: no session for " << joined(controllers.lacking(confirmedOne));
  const auto warmUpEnd = Clock::now() + kWarmUp;
  while (Clock::now() < warmUpEnd) {
    controllers.poll();
    std::this_thread::sleep_for(20ms);
  }
  controllers.order(kLoadEnd);
  ASSERT_TRUE(waitUntil([&] { return controllers.allEnded(); }, kDrainBound, 50ms));
  ASSERT_TRUE(waitWhileFalling(drained, undrained)) << view.shown() << describeService(peers.tsi().status());
  const int baseRoutines = view.routines;
  const ProcReading base = readProc(daemon.pid());
  std::printf("chaos: %5.1f s warm-up done: daemon %s, %d routines (before any load: %s)\n", secondsSince(began),
              describe(base).c_str(), baseRoutines, describe(idle).c_str());

  // The chaos.
  const std::vector<Action> actions = plan(seed, length, seats);
  std::map<Target, Clock::time_point> peerBack;
  auto comeBack = [&](bool now) {
    for (auto& kv : peerBack) {
      if (peers.up(kv.first) || (!now && Clock::now() < kv.second)) continue;
      peers.start(kv.first);
    }
    if (now) controllers.comeBack();
    controllers.poll();
  };
  controllers.startAll();
  const auto chaosStart = Clock::now();
  for (const Action& a : actions) {
    while (Clock::now() < chaosStart + a.at) {
      comeBack(false);
      std::this_thread::sleep_for(5ms);
    }
    const auto back = Clock::now() + a.down;
    std::string what;
    if (a.target == Target::Operator) {
      const OperatorView v = readView();
      EXPECT_TRUE(v.whole) << v.shown();
      std::printf("chaos: %5.1f s the operator sees %zu controllers and %zu sessions\n", secondsSince(began),
                  v.controllers.size(), v.sessions.size());
      continue;
    }
    if (a.target == Target::Controller) {
      what = std::string(a.leave ? "ends " : "kill ") + controllers.name(a.seat);
      if (a.leave) {
        controllers.leave(a.seat, back);
      } else {
        controllers.kill(a.seat, back);
      }
    } else {
      what = std::string("kill ") + targetName(a.target);
      if (peers.up(a.target)) peers.kill(a.target);
      peerBack[a.target] = back;
    }
    std::printf("chaos: %5.1f s %s, back after %.1f s\n", secondsSince(began), what.c_str(), a.down.count() / 1000.0);
  }
  while (Clock::now() < chaosStart + length) {
    comeBack(false);
    std::this_thread::sleep_for(5ms);
  }

  // Every peer back: each controller gets a session confirmed.
  comeBack(true);
  ASSERT_TRUE(waitUntil([&] { return controllers.allRunning(); }, kSettleBound, 20ms)) << "controllers not back";
  const auto settling = Clock::now();
  controllers.mark();
  auto settled = [](const LoadCounters& c) { return c.confirmedSinceMark > 0; };
  ASSERT_TRUE(waitUntil([&] { return controllers.lacking(settled).empty(); }, kSettleBound, 50ms))
      << "no session confirmed for " << joined(controllers.lacking(settled)) << "\n"
      << readView().shown();
  std::printf("chaos: %5.1f s every peer back, every controller confirmed after %.1f s\n", secondsSince(began),
              secondsSince(settling));

  // Each controller holds one session: the operator sees exactly the live
  // controllers and those sessions, the service holds exactly their stages.
  controllers.order(kLoadHold);
  auto holding = [](const LoadCounters& c) { return c.holding == 1; };
  ASSERT_TRUE(waitUntil([&] { return controllers.lacking(holding).empty(); }, kSettleBound, 50ms))
      << "holding no session: " << joined(controllers.lacking(holding));
  std::map<uint32_t, std::string> liveControllers;
  std::multiset<std::string> liveSessions;
  for (uint32_t seat = 0; seat < seats; ++seat) {
    const LoadCounters& c = controllers.current(seat);
    const std::string& name = controllers.name(seat);
    liveControllers[c.mailbox] = name + (controllers.remote(seat) ? ", remote" : ", local");
    liveSessions.insert(name + " sessionRef " + std::to_string(c.heldSessionRef) + ", set up");
  }
  TsiServiceStatus service;
  const bool exact = waitUntil(
      [&] {
        view = readView();
        if (!view.whole || view.controllers != liveControllers || view.sessions != liveSessions) return false;
        service = peers.tsi().status();
        return service.connections == seats && service.associations == seats && service.registrations == seats &&
               service.sessions == seats;
      },
      kDrainBound, 200ms);
  EXPECT_TRUE(exact) << "bbts tsi status:\n" << view.shown() << describeService(service);
  EXPECT_EQ(service.unknownRefs, 0u) << "requests for references the live service never handed out";
  EXPECT_EQ(service.droppedByClose, 0u) << "connections closed with stages still held";
  std::printf("chaos: %5.1f s the view and the service hold exactly the %u live sessions\n", secondsSince(began),
              seats);

  // Everybody goes: the daemon is back at its baseline.
  controllers.order(kLoadEnd);
  ASSERT_TRUE(waitUntil([&] { return controllers.allEnded(); }, kDrainBound, 50ms));
  ProcReading end;
  const bool back = waitWhileFalling(
      [&] {
        if (!drained() || view.routines != baseRoutines) return false;
        end = readProc(daemon.pid());
        return end.sockets <= base.sockets;
      },
      undrained);
  EXPECT_TRUE(back) << "baseline " << baseRoutines << " routines, " << describe(base) << "; now " << view.routines
                    << " routines, " << describe(readProc(daemon.pid())) << "\n"
                    << view.shown() << describeService(peers.tsi().status());
  // Anonymous memory: a tracing session started elsewhere maps its shared
  // buffers into every traced process.  Read from /proc only, so that the
  // daemon stays quiet.
  const bool heapKept = kHeapKept || runsUnderEmulator(daemon.pid());
  const ProcReading& memoryBase = heapKept ? base : idle;
  const long tolerance = heapKept ? kKeptToleranceKb : kIdleToleranceKb;
  waitUntil([&] { return (end = readProc(daemon.pid())).rssAnonKb - memoryBase.rssAnonKb <= tolerance; }, kDrainBound,
            200ms);
  EXPECT_LE(end.rssAnonKb - memoryBase.rssAnonKb, tolerance)
      << "before any load " << describe(idle) << ", after the warm-up " << describe(base) << ", now "
      << describe(end);
  service = peers.tsi().status();
  EXPECT_EQ(service.unknownRefs, 0u);
  EXPECT_EQ(service.droppedByClose, 0u);

  // Every setup had exactly one answer.
  const Controllers::Totals t = controllers.totals();
  const auto kills = std::count_if(actions.begin(), actions.end(), [](const Action& a) { return a.target != Target::Operator; });
  std::printf("chaos: %5.1f s %ld kills and ends, %u controller generations (%u killed); %u setups, %u confirmed, "
              "%u rejected, slowest answer %u ms; daemon %s\n",
              secondsSince(began), static_cast<long>(kills), t.generations, t.killed, t.sent, t.confirmed, t.rejected,
              t.slowestAnswerMs, describe(end).c_str());
  for (const auto& r : t.rejects) std::printf("chaos:   rejected %u times: %s\n", r.second, r.first.c_str());
  EXPECT_EQ(t.unexpected, 0u) << "answers to no outstanding setup, or confirms that did not match theirs";
  EXPECT_LE(milliseconds(t.slowestAnswerMs), kAnswerBound) << "a setup waits for the service 10 s at most";
  EXPECT_EQ(t.rejectsUntallied, 0u);
  for (const auto& r : t.rejects) EXPECT_EQ(kChaosRejects.count(r.first), 1u) << "rejected with: " << r.first;

  // The daemon counted what the controllers saw.  What a killed controller
  // had under way (its window, and the one setup it may have counted but not
  // sent) reached the daemon or not, and its answers were never counted.
  const std::string status = runCmd({"bbts", "tsi", "status"}).out;
  auto counter = [&status](const char* label) { return statusCounter(status, label); };
  const long long slack = static_cast<long long>(t.killed) * (kWindow + 1);
  const long long requested = counter("Setups requested");
  std::printf("chaos: the daemon counted %lld setups, %lld confirmed, %lld rejected, %lld TSI UDP services lost\n",
              requested, counter("Setups confirmed"), counter("Setups rejected"), counter("TSI UDP service lost"));
  EXPECT_GE(requested, static_cast<long long>(t.sent) - slack) << status;
  EXPECT_LE(requested, static_cast<long long>(t.sent)) << status;
  EXPECT_GE(counter("Setups confirmed"), t.confirmed) << status;
  EXPECT_LE(counter("Setups confirmed"), t.confirmed + slack) << status;
  EXPECT_GE(counter("Setups rejected"), t.rejected) << status;
  EXPECT_LE(counter("Setups rejected"), t.rejected + slack) << status;
  EXPECT_LE(counter("Setups confirmed") + counter("Setups rejected"), requested) << status;
  const std::pair<const char*, const char*> reasons[] = {{"TSI UDP service lost", "  service lost"},
                                                         {"TSI UDP service did not answer", "  service did not answer"}};
  long long chaosReasons = counter("  controller not connected");  // a killed controller's late setup
  for (const auto& r : reasons) {
    const auto seen = t.rejects.find(r.first);
    const long long controllersSaw = seen == t.rejects.end() ? 0 : seen->second;
    EXPECT_GE(counter(r.second), controllersSaw) << r.first << "\n" << status;
    EXPECT_LE(counter(r.second), controllersSaw + slack) << r.first << "\n" << status;
    chaosReasons += counter(r.second);
  }
  EXPECT_EQ(counter("Setups rejected"), chaosReasons) << "rejected for no reason of the chaos:\n" << status;
  // Every session either went back or was forgotten.
  EXPECT_LE(counter("Sessions walked back"), requested) << status;
  EXPECT_GE(counter("Sessions walked back") + counter("Sessions forgotten, service lost") +
                counter("Sessions forgotten, unanswered"),
            requested)
      << status;
  const long long tsiKills =
      std::count_if(actions.begin(), actions.end(), [](const Action& a) { return a.target == Target::Tsi; });
  EXPECT_LE(counter("TSI UDP service lost"), tsiKills) << status;
  EXPECT_EQ(counter("TSI UDP service found"), counter("TSI UDP service lost") + 1) << status;
  EXPECT_EQ(counter("Local Trace Controllers connected"), counter("Local Trace Controllers lost")) << status;
  EXPECT_EQ(counter("Remote Trace Controllers connected"), counter("Remote Trace Controllers lost")) << status;
  EXPECT_GE(counter("Remote Trace Controllers connected"), 1) << status;
  EXPECT_LE(counter("Local Trace Controllers connected") + counter("Remote Trace Controllers connected"),
            t.generations)
      << status;
  EXPECT_EQ(counter("Commands failed"), 0) << status;
  RecordProperty("setups", static_cast<int>(t.sent));
  RecordProperty("rejects", static_cast<int>(t.rejected));
  RecordProperty("rss_anon_growth_kb", static_cast<int>(end.rssAnonKb - memoryBase.rssAnonKb));
  EXPECT_TRUE(daemon.stopCleanly(30s));
}

}  // namespace
}  // namespace e2e
}  // namespace zun
