// zun-sim: runs the daemon's counterparts for a demonstration and prints,
// one line each, what happens between them and the daemon.  It can also run
// a whole unit: its own world, link ends to other units, zun-diagns and a
// daemon.
//
//   zun-sim [--world NAME] [--unit NAME] [--listen UNIT@ADDR:PORT]... [--connect UNIT@ADDR:PORT]...
//           [--link-key FILE] [--peer-host UNIT@HOST]... [--diagns] [--daemon] [--tsi] [--trace-controller NAME]... [--frurii]
//           [--fru LDN:ADDRESS]... [--linked-fru LDN:UNIT]... [--remote-unit ADDRESS]...
//           [--setup] [--release-after SECONDS]
//
//   --world NAME          start a broker for world NAME and live in it (else join
//                         $ZUN_ITC_WORLD)
//   --unit NAME           this unit's name, for its links
//   --listen, --connect   a link end (zun-itc-link) to unit UNIT, listening on or
//                         connecting to ADDR:PORT (port 0 of --listen: a free one)
//   --link-key FILE       the key file of the link ends (both units hold the same)
//   --peer-host UNIT@HOST an address unit UNIT may connect from, for each --listen
//   --diagns              the unit's remote diagnostics name service, zun-diagns
//   --daemon              zun-diaghandler, once every peer is up
//   --linked-fru LDN:UNIT a FRU part "ZunDiagnostics" whose unit status server reports
//                         unit UNIT operational while the link to it is up
//
//   --tsi                 the TSI UDP service
//   --trace-controller    a local Trace Controller whose mailbox and name are NAME
//   --frurii              the FruRii server (implied by --fru)
//   --fru LDN:ADDRESS     a FRU part "ZunDiagnostics" created once the daemon announces
//                         the type, and its unit status server, reporting the unit
//                         operational at ADDRESS
//   --remote-unit ADDRESS the unit's "zun-diagns" (ADDRESS/zun-diagns), reporting its
//                         Trace Controller, which runs as ADDRESS/zun-tracecontroller
//   --setup               every controller sends a TSI setup to each daemon that connects
//   --release-after S     ... and releases it S seconds after the confirm
//
// The programs (zun-itc-broker, zun-itc-link, zun-diagns, zun-diaghandler)
// are looked up next to zun-sim, then in PATH.  "zun-sim ready" is printed
// once every peer is up; the lines of link ends and zun-diagns follow with
// "link UNIT: " and "diagns: " in front.  Commands on standard input, one per
// line:
//   setup TC [SESSIONREF]      the Trace Controller TC sends a TSI setup request
//   release TC SESSIONREF      ... and a release request
//   disconnect TC              ... and a disconnect
//   unit LDN up|down           the unit of FRU LDN reports itself (not) operational
//   fru-delete LDN             the FruRii server deletes the FRU's representation
//   status                     stages the TSI service holds
//   link UNIT down|up          stop the link end to UNIT (SIGKILL), or start it again
//   quit
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "zun/info_option.h"
#include "zun/peers/peers.h"
#include "zun/testing/child_process.h"

namespace {

using namespace zun::peers;
using Clock = std::chrono::steady_clock;

volatile sig_atomic_t g_stop = 0;
void onStop(int) { g_stop = 1; }

struct Link {
  std::string unit;
  bool listen = false;
  std::string address;
  std::vector<std::string> peerHosts;  // of a listening end
};

struct Options {
  std::string world;
  std::string unit;
  std::vector<Link> links;
  std::string linkKey;
  bool diagns = false;
  bool daemon = false;
  std::vector<std::pair<std::string, std::string>> linkedFrus;  // ldn, unit
  bool tsi = false;
  bool frurii = false;
  std::vector<std::string> controllers;
  std::vector<std::pair<std::string, std::string>> frus;  // ldn, address
  std::vector<std::string> remoteUnits;
  bool setup = false;
  int releaseAfter = -1;  // seconds; -1: never
};

const char* kUsage =
    "usage: zun-sim [--world NAME] [--unit NAME] [--listen UNIT@ADDR:PORT]... [--connect UNIT@ADDR:PORT]...\n"
    "               [--link-key FILE] [--peer-host UNIT@HOST]... [--diagns] [--daemon] [--tsi] [--trace-controller NAME]... [--frurii]\n"
    "               [--fru LDN:ADDRESS]... [--linked-fru LDN:UNIT]... [--remote-unit ADDRESS]...\n"
    "               [--setup] [--release-after SECONDS]\n";

const char* kHelp =
    "       zun-sim -h | --help | --version\n"
    "\n"
    "Runs zun-diaghandler's counterparts for a demonstration, or a whole unit\n"
    "(its broker, link ends to other units, zun-diagns and the daemon), and\n"
    "prints one line for each thing that happens between them.  Commands on\n"
    "standard input drive the peers: setup, release and disconnect of a Trace\n"
    "Controller, unit up and down, fru-delete, link down and up, status, quit.\n"
    "\n"
    "The programs it runs are looked up next to zun-sim, then in PATH.  It ends\n"
    "on quit, end of input, SIGTERM or SIGINT, and stops everything it started.\n"
    "\n"
    "Exit status: 0, 1 when something it runs did not start, 2 for a wrong\n"
    "argument.\n"
    "\n"
    "See zun-sim(1) for every option and command.\n";

// "A:B" split at the first colon (an address may hold more of them, an LDN does not).
bool splitPair(const std::string& v, char sep, std::pair<std::string, std::string>* out) {
  const size_t at = v.find(sep);
  if (at == std::string::npos || at == 0 || at + 1 == v.size()) return false;
  *out = {v.substr(0, at), v.substr(at + 1)};
  return true;
}

bool parse(int argc, char** argv, Options* o) {
  std::vector<std::pair<std::string, std::string>> peerHosts;  // unit, host
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return !out->empty();
    };
    std::string v;
    std::pair<std::string, std::string> pair;
    if (a == "--tsi") {
      o->tsi = true;
    } else if (a == "--diagns") {
      o->diagns = true;
    } else if (a == "--daemon") {
      o->daemon = true;
    } else if (a == "--world" && value(&v)) {
      o->world = v;
    } else if (a == "--unit" && value(&v)) {
      o->unit = v;
    } else if ((a == "--listen" || a == "--connect") && value(&v) && splitPair(v, '@', &pair)) {
      o->links.push_back(Link{pair.first, a == "--listen", pair.second, {}});
    } else if (a == "--link-key" && value(&v)) {
      o->linkKey = v;
    } else if (a == "--peer-host" && value(&v) && splitPair(v, '@', &pair)) {
      peerHosts.push_back(pair);
    } else if (a == "--linked-fru" && value(&v) && splitPair(v, ':', &pair)) {
      o->linkedFrus.push_back(pair);
      o->frurii = true;
    } else if (a == "--frurii") {
      o->frurii = true;
    } else if (a == "--setup") {
      o->setup = true;
    } else if (a == "--trace-controller" && value(&v)) {
      o->controllers.push_back(v);
    } else if (a == "--remote-unit" && value(&v)) {
      o->remoteUnits.push_back(v);
    } else if (a == "--fru" && value(&v) && splitPair(v, ':', &pair)) {
      o->frus.push_back(pair);
      o->frurii = true;
    } else if (a == "--release-after" && value(&v)) {
      char* end = nullptr;
      const long s = std::strtol(v.c_str(), &end, 10);
      if (*end != '\0' || s < 0 || s > 86400) return false;
      o->releaseAfter = static_cast<int>(s);
    } else {
      return false;
    }
  }
  for (const auto& h : peerHosts) {
    auto link = std::find_if(o->links.begin(), o->links.end(),
                             [&h](const Link& l) { return l.listen && l.unit == h.first; });
    if (link == o->links.end()) return false;
    link->peerHosts.push_back(h.second);
  }
  for (const Link& l : o->links)
    if (l.listen && l.peerHosts.empty()) return false;
  return o->links.empty() || (!o->unit.empty() && !o->linkKey.empty());
}

void say(const std::string& line) { std::printf("%s\n", line.c_str()); }

// The directory of this program, where the other programs of a build or an
// installation are.
std::string ownDirectory() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string p(path, static_cast<size_t>(n));
  return p.substr(0, p.rfind('/'));
}

std::string findProgram(const std::string& name) {
  std::vector<std::string> dirs{ownDirectory()};
  if (const char* path = std::getenv("PATH")) {
    std::istringstream in(path);
    for (std::string d; std::getline(in, d, ':');)
      if (!d.empty()) dirs.push_back(d);
  }
  for (const std::string& d : dirs) {
    const std::string candidate = d + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  throw std::runtime_error(name + " is neither next to zun-sim nor in PATH");
}

// A program the simulator runs, whose lines it passes on.
struct Program {
  std::string tag;  // in front of its lines
  std::string drop;  // taken off the front of its lines
  std::vector<std::string> argv;
  zun::testing::ChildProcess process;

  void start(bool capture) { process = zun::testing::ChildProcess::spawn(argv, capture); }
  // Its next line within the bound, for start-up.
  std::string await(const std::string& start, std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    while (Clock::now() < deadline) {
      auto line = process.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (!line) break;
      if (line->rfind(start, 0) == 0) return *line;
      relay(*line);
    }
    throw std::runtime_error(argv[0] + " did not start");
  }
  void relayAll() {
    while (auto line = process.read_line(std::chrono::milliseconds(0))) relay(*line);
  }
  void relay(const std::string& line) const {
    say(tag + (line.rfind(drop, 0) == 0 ? line.substr(drop.size()) : line));
  }
};

class Sim {
 public:
  explicit Sim(const Options& o) : options_(o) {}

  void start() {
    if (!options_.world.empty()) {
      setenv("ZUN_ITC_WORLD", options_.world.c_str(), 1);
      broker_.argv = {findProgram("zun-itc-broker"), "--world", options_.world};
      broker_.tag = "broker: ";
      broker_.start(true);
      broker_.await("zun-itc-broker ready", std::chrono::seconds(10));
      say("broker: world \"" + options_.world + "\" is served");
    }
    peers_ = std::make_unique<PeerControl>("zun-sim");
    for (const Link& l : options_.links) {
      Program& p = links_[l.unit];
      p.argv = {findProgram("zun-itc-link"), "--unit", options_.unit, "--peer", l.unit,
                l.listen ? "--listen" : "--connect", l.address, "--retry-ms", "200", "--dead-after-ms", "2000",
                "--key-file", options_.linkKey};
      for (const std::string& host : l.peerHosts) p.argv.insert(p.argv.end(), {"--peer-host", host});
      p.tag = "link " + l.unit + ": ";
      p.drop = "zun-itc-link[" + options_.unit + ">" + l.unit + "]: ";
      p.start(true);
      const std::string ready = p.await("zun-itc-link ready", std::chrono::seconds(10));
      p.relay(ready);
      if (l.listen) p.argv[6] = ready.substr(ready.rfind('=') + 1);  // a restart takes the same port
    }
    if (options_.diagns) {
      diagns_.argv = {findProgram("zun-diagns")};
      diagns_.tag = "diagns: ";
      diagns_.drop = "zun-diagns: ";
      diagns_.start(true);
      diagns_.await("zun-diagns ready", std::chrono::seconds(10));
      say("diagns: zun-diagns serves this unit's name server");
    }
    if (options_.tsi) {
      tsi_ = std::make_unique<TsiServiceHandle>(peers_->startTsiService());
      up(*tsi_, "tsi: TSI UDP service up as \"TSI_UDP_SERVICE_NAME\"");
    }
    for (const std::string& name : options_.controllers) {
      TraceControllerConfig c;
      c.mailboxName = name;
      c.controllerName = name;
      addController(name, c, "published as \"zun-tracecontroller\"");
    }
    if (options_.frurii) {
      FruRiiServerConfig c;
      for (const auto& f : options_.frus) c.autoCreate.push_back(FruPart{"ZunDiagnostics", f.first});
      for (const auto& f : options_.linkedFrus) c.autoCreate.push_back(FruPart{"ZunDiagnostics", f.first});
      frurii_ = std::make_unique<FruRiiServerHandle>(peers_->startFruRiiServer(c));
      up(*frurii_, "frurii: FruRii server up as \"ORN_IW_FRURII\"");
    }
    for (const auto& f : options_.frus) {
      UsiServerConfig c;
      c.ldn = f.first;
      c.reportOnConnect = true;
      c.report.addressPrefix = f.second;
      auto h = std::make_unique<UsiServerHandle>(peers_->startUsiServer(c));
      up(*h, "usi " + f.first + ": unit status server up, unit operational at \"" + f.second + "\"");
      usi_[f.first] = std::move(h);
    }
    for (const auto& f : options_.linkedFrus) {
      UsiServerConfig c;
      c.ldn = f.first;
      c.reportOnConnect = true;
      c.report.addressPrefix = f.second;
      c.followMailbox = "zun-itc-link:" + f.second;
      auto h = std::make_unique<UsiServerHandle>(peers_->startUsiServer(c));
      up(*h, "usi " + f.first + ": unit status server up, unit \"" + f.second + "\" operational while linked");
      usi_[f.first] = std::move(h);
    }
    for (const std::string& address : options_.remoteUnits) {
      DiagNsConfig c;
      c.address = address;
      c.services.push_back(ServiceEntry{"zun-tracecontroller", "zun-tracecontroller", ""});
      auto h = std::make_unique<DiagNsHandle>(peers_->startDiagNs(c));
      up(*h, "zun-diagns " + address + ": remote name service up, reports \"zun-tracecontroller\"");
      diagNs_.push_back(std::move(h));
      addController(address + "/zun-tracecontroller", TraceControllerConfig::remote(address), "remote");
    }
    if (options_.daemon) {
      daemon_.argv = {findProgram("zun-diaghandler")};
      daemon_.start(false);
      say("daemon: zun-diaghandler started (pid " + std::to_string(daemon_.process.pid()) + ")");
    }
    const char* world = std::getenv("ZUN_ITC_WORLD");
    say(std::string("zun-sim ready world=") + (world ? world : "default") +
        (options_.unit.empty() ? "" : " unit=" + options_.unit));
  }

  // The daemon first, then the peers (with the control channel), the links
  // and the broker last.
  void stop() {
    if (daemon_.process.running()) {
      daemon_.process.stop(SIGTERM, std::chrono::seconds(10));
      say(daemon_.process.exited() ? "daemon: zun-diaghandler exited with " + std::to_string(daemon_.process.exit_code())
                                   : "daemon: zun-diaghandler was killed");
    }
    tsi_.reset();
    frurii_.reset();
    usi_.clear();
    diagNs_.clear();
    controllers_.clear();
    peers_.reset();
    diagns_.process.stop(SIGTERM, std::chrono::seconds(5));
    for (auto& kv : links_) kv.second.process.stop(SIGTERM, std::chrono::seconds(5));
    broker_.process.stop(SIGTERM, std::chrono::seconds(5));
  }

  void run() {
    while (!g_stop && !quit_) {
      runDue();
      if (auto e = peers_->nextEvent(std::chrono::milliseconds(100))) onEvent(*e);
      readInput();
      for (auto& kv : links_) kv.second.relayAll();
      diagns_.relayAll();
      if (daemon_.process.pid() > 0 && !daemonEnded_ && !daemon_.process.running()) {
        daemonEnded_ = true;
        say("daemon: zun-diaghandler ended");
      }
    }
  }

 private:
  struct Controller {
    std::unique_ptr<TraceControllerHandle> handle;
    uint32_t nextSessionRef = 1;
    std::deque<uint32_t> pending;  // setups sent, answer not yet in
    size_t served = 0;             // connections that got their setup
  };

  void up(PeerHandle& h, const std::string& line) {
    h.setEvents(true);
    say(line);
  }

  void addController(const std::string& name, const TraceControllerConfig& c, const std::string& how) {
    Controller ctl;
    ctl.handle = std::make_unique<TraceControllerHandle>(peers_->startTraceController(c));
    up(*ctl.handle, "tc " + name + ": Trace Controller up (" + how + ")");
    controllers_[name] = std::move(ctl);
  }

  Controller* controllerOf(itc_mbox_id_t mbox) {
    for (auto& kv : controllers_)
      if (kv.second.handle->mailbox() == mbox) return &kv.second;
    return nullptr;
  }

  void onEvent(const PeerEvent& e) {
    say(e.text);
    Controller* c = controllerOf(e.peer);
    if (c == nullptr) return;
    if (e.code == EventCode::Connected && options_.setup) {
      // Each daemon that connected (a controller may serve several) gets one.
      const std::vector<TcConnection> all = c->handle->connections();
      for (; c->served < all.size(); ++c->served) setup(*c, c->nextSessionRef, all[c->served].mailbox);
    } else if (e.code == EventCode::SetupConfirmed || e.code == EventCode::SetupRejected) {
      if (c->pending.empty()) return;
      const uint32_t ref = c->pending.front();
      c->pending.pop_front();
      if (e.code == EventCode::SetupConfirmed && options_.releaseAfter >= 0) {
        TraceControllerHandle* h = c->handle.get();
        later(options_.releaseAfter, [this, h, ref] { release(*h, ref); });
      }
    }
  }

  void setup(Controller& c, uint32_t sessionRef, itc_mbox_id_t to = ITC_NO_MBOX) {
    TsiSetupRequest r;
    r.sessionRef = sessionRef;
    if (sessionRef >= c.nextSessionRef) c.nextSessionRef = sessionRef + 1;
    c.pending.push_back(sessionRef);
    c.handle->sendSetup(r, to);
    say(c.handle->name() + ": setup request sent, sessionRef " + std::to_string(sessionRef) + ", PCEP " +
        std::to_string(r.pcepNumber) + "/" + std::to_string(r.pcepSubNumber));
  }

  void release(TraceControllerHandle& h, uint32_t sessionRef) {
    h.sendRelease(sessionRef);
    say(h.name() + ": release request sent, sessionRef " + std::to_string(sessionRef));
  }

  void later(int seconds, std::function<void()> action) {
    due_.emplace(Clock::now() + std::chrono::seconds(seconds), std::move(action));
  }

  void runDue() {
    while (!due_.empty() && due_.begin()->first <= Clock::now()) {
      auto action = std::move(due_.begin()->second);
      due_.erase(due_.begin());
      action();
    }
  }

  void readInput() {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (stdinClosed_ || poll(&p, 1, 0) <= 0) return;
    char buf[512];
    const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      stdinClosed_ = true;  // the demo may run without input
      return;
    }
    input_.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = input_.find('\n')) != std::string::npos;) {
      const std::string line = input_.substr(0, nl);
      input_.erase(0, nl + 1);
      try {
        command(line);
      } catch (const std::exception& ex) {
        say(std::string("zun-sim: ") + ex.what());
      }
    }
  }

  void command(const std::string& line) {
    std::istringstream in(line);
    std::string verb, a, b;
    in >> verb >> a >> b;
    if (verb.empty()) return;
    auto tc = controllers_.find(a);
    if (verb == "quit") {
      quit_ = true;
    } else if (verb == "setup" && tc != controllers_.end()) {
      setup(tc->second, b.empty() ? tc->second.nextSessionRef : static_cast<uint32_t>(std::stoul(b)));
    } else if (verb == "release" && tc != controllers_.end() && !b.empty()) {
      release(*tc->second.handle, static_cast<uint32_t>(std::stoul(b)));
    } else if (verb == "disconnect" && tc != controllers_.end()) {
      tc->second.handle->sendDisconnect();
    } else if (verb == "unit" && usi_.count(a) && (b == "up" || b == "down")) {
      UnitInfo info;
      info.operationalState = b == "up" ? 1 : 0;
      for (const auto& f : options_.frus)
        if (f.first == a) info.addressPrefix = f.second;
      usi_[a]->sendUnitInfo(info);
    } else if (verb == "link" && links_.count(a) && (b == "up" || b == "down")) {
      Program& p = links_[a];
      if (b == "down") {
        p.process.stop(SIGKILL, std::chrono::seconds(5));
        say("link " + a + ": link end stopped");
      } else if (!p.process.running()) {
        p.start(true);
        p.relay(p.await("zun-itc-link ready", std::chrono::seconds(10)));
      }
    } else if (verb == "fru-delete" && frurii_) {
      frurii_->deleteRepresentation(a);
    } else if (verb == "status" && tsi_) {
      const TsiServiceStatus s = tsi_->status();
      say("tsi: " + std::to_string(s.connections) + " connections, " + std::to_string(s.associations) +
          " associations, " + std::to_string(s.registrations) + " registrations, " + std::to_string(s.sessions) +
          " sessions held");
    } else {
      say("zun-sim: cannot do \"" + line + "\"");
    }
  }

  Options options_;
  Program broker_;
  std::map<std::string, Program> links_;
  Program diagns_;
  Program daemon_;
  bool daemonEnded_ = false;
  std::unique_ptr<PeerControl> peers_;
  std::unique_ptr<TsiServiceHandle> tsi_;
  std::unique_ptr<FruRiiServerHandle> frurii_;
  std::map<std::string, std::unique_ptr<UsiServerHandle>> usi_;
  std::vector<std::unique_ptr<DiagNsHandle>> diagNs_;
  std::map<std::string, Controller> controllers_;
  std::multimap<Clock::time_point, std::function<void()>> due_;
  std::string input_;
  bool stdinClosed_ = false;
  bool quit_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (auto code = zun::build::answerInfoOption(argc, argv, "zun-sim", std::string(kUsage) + kHelp)) return *code;
  Options options;
  if (!parse(argc, argv, &options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  struct sigaction sa = {};
  sa.sa_handler = onStop;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  Sim sim(options);
  int rc = 0;
  try {
    sim.start();
    sim.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zun-sim: %s\n", e.what());
    rc = 1;
  }
  sim.stop();
  return rc;
}
