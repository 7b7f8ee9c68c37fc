// zun-sim: runs the daemon's counterparts for a demonstration and prints,
// one line each, what happens between them and the daemon.
//
//   zun-sim [--tsi] [--trace-controller NAME]... [--frurii] [--fru LDN:ADDRESS]...
//           [--remote-unit ADDRESS]... [--setup] [--release-after SECONDS]
//
//   --tsi                 the TSI UDP service
//   --trace-controller    a local Trace Controller whose mailbox and name are NAME
//   --frurii              the FruRii server (implied by --fru)
//   --fru LDN:ADDRESS     a FRU part "ZunDiagnostics" created once the daemon announces
//                         the type, and its unit status server, reporting the unit
//                         operational at ADDRESS
//   --remote-unit ADDRESS the unit's "zun-diagns" (ADDRESS/zun-diagns), reporting its
//                         Trace Controller, which runs as ADDRESS/zun-tracecontroller
//   --setup               every controller sends a TSI setup once the daemon connects
//   --release-after S     ... and releases it S seconds after the confirm
//
// The ITC world is taken from ZUN_ITC_WORLD, as every process of the world
// does.  "zun-sim ready" is printed once every peer is up.  Commands on
// standard input, one per line:
//   setup TC [SESSIONREF]      the Trace Controller TC sends a TSI setup request
//   release TC SESSIONREF      ... and a release request
//   disconnect TC              ... and a disconnect
//   unit LDN up|down           the unit of FRU LDN reports itself (not) operational
//   fru-delete LDN             the FruRii server deletes the FRU's representation
//   status                     stages the TSI service holds
//   quit
#include <poll.h>
#include <signal.h>
#include <unistd.h>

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

#include "zun/peers/peers.h"

namespace {

using namespace zun::peers;
using Clock = std::chrono::steady_clock;

volatile sig_atomic_t g_stop = 0;
void onStop(int) { g_stop = 1; }

struct Options {
  bool tsi = false;
  bool frurii = false;
  std::vector<std::string> controllers;
  std::vector<std::pair<std::string, std::string>> frus;  // ldn, address
  std::vector<std::string> remoteUnits;
  bool setup = false;
  int releaseAfter = -1;  // seconds; -1: never
};

const char* kUsage =
    "usage: zun-sim [--tsi] [--trace-controller NAME]... [--frurii] [--fru LDN:ADDRESS]...\n"
    "               [--remote-unit ADDRESS]... [--setup] [--release-after SECONDS]\n";

bool parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return !out->empty();
    };
    std::string v;
    if (a == "--tsi") {
      o->tsi = true;
    } else if (a == "--frurii") {
      o->frurii = true;
    } else if (a == "--setup") {
      o->setup = true;
    } else if (a == "--trace-controller" && value(&v)) {
      o->controllers.push_back(v);
    } else if (a == "--remote-unit" && value(&v)) {
      o->remoteUnits.push_back(v);
    } else if (a == "--fru" && value(&v)) {
      const size_t colon = v.find(':');  // the address may hold colons, an LDN does not
      if (colon == std::string::npos || colon == 0 || colon + 1 == v.size()) return false;
      o->frus.emplace_back(v.substr(0, colon), v.substr(colon + 1));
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
  return true;
}

void say(const std::string& line) { std::printf("%s\n", line.c_str()); }

class Sim {
 public:
  explicit Sim(const Options& o) : options_(o) {}

  void start() {
    if (options_.tsi) {
      tsi_ = std::make_unique<TsiServiceHandle>(peers_.startTsiService());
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
      frurii_ = std::make_unique<FruRiiServerHandle>(peers_.startFruRiiServer(c));
      up(*frurii_, "frurii: FruRii server up as \"ORN_IW_FRURII\"");
    }
    for (const auto& f : options_.frus) {
      UsiServerConfig c;
      c.ldn = f.first;
      c.reportOnConnect = true;
      c.report.addressPrefix = f.second;
      auto h = std::make_unique<UsiServerHandle>(peers_.startUsiServer(c));
      up(*h, "usi " + f.first + ": unit status server up, unit operational at \"" + f.second + "\"");
      usi_[f.first] = std::move(h);
    }
    for (const std::string& address : options_.remoteUnits) {
      DiagNsConfig c;
      c.address = address;
      c.services.push_back(ServiceEntry{"zun-tracecontroller", "zun-tracecontroller", ""});
      auto h = std::make_unique<DiagNsHandle>(peers_.startDiagNs(c));
      up(*h, "zun-diagns " + address + ": remote name service up, reports \"zun-tracecontroller\"");
      diagNs_.push_back(std::move(h));
      addController(address + "/zun-tracecontroller", TraceControllerConfig::remote(address), "remote");
    }
    const char* world = std::getenv("ZUN_ITC_WORLD");
    say(std::string("zun-sim ready world=") + (world ? world : "default"));
  }

  void run() {
    while (!g_stop && !quit_) {
      runDue();
      if (auto e = peers_.nextEvent(std::chrono::milliseconds(100))) onEvent(*e);
      readInput();
    }
  }

 private:
  struct Controller {
    std::unique_ptr<TraceControllerHandle> handle;
    uint32_t nextSessionRef = 1;
    std::deque<uint32_t> pending;  // setups sent, answer not yet in
  };

  void up(PeerHandle& h, const std::string& line) {
    h.setEvents(true);
    say(line);
  }

  void addController(const std::string& name, const TraceControllerConfig& c, const std::string& how) {
    Controller ctl;
    ctl.handle = std::make_unique<TraceControllerHandle>(peers_.startTraceController(c));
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
      setup(*c, c->nextSessionRef);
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

  void setup(Controller& c, uint32_t sessionRef) {
    TsiSetupRequest r;
    r.sessionRef = sessionRef;
    if (sessionRef >= c.nextSessionRef) c.nextSessionRef = sessionRef + 1;
    c.pending.push_back(sessionRef);
    c.handle->sendSetup(r);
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
  PeerControl peers_{"zun-sim"};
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
  try {
    Sim sim(options);
    sim.start();
    sim.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zun-sim: %s\n", e.what());
    return 1;
  }
  return 0;
}
