// TSI setup-plus-release cycles through zun-diaghandler running as a real
// process, and the cost of the TSI UDP byte-order converters.
//
// Cycles: a private ITC world with its broker, the TSI UDP service peer, the
// daemon, and a Trace Controller played by a forked process of this bench
// (raw ITC, no control round trips).  The controller sends a setup request,
// waits for the confirm and sends the release, over and over; the daemon
// handles each release before the next setup and walks the session back
// after a 3 s pause.  The figures are the cycle rate, the setup latency and
// the daemon's CPU time per cycle, with 1 session open, with 1,000 open at
// once, and with 1 open again; the ones to read are the ratios.
//
// Converters: TsiUdpEndianConverter on prepared buffers, every signal of
// both directions; each conversion works on a fresh copy of the prepared
// signal, so the copy alone is measured too and taken off.
//
// Prints figures only.  ZUN_BROKER_PATH and ZUN_DAEMON_PATH name the programs.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TsiUdpEndianConverter.h"
#include "TsiUdpSignals.h"
#include "itc.h"
#include "ns.h"
#include "zun/peers/peers.h"
#include "zun/testing/child_process.h"
#include "zun/wire.h"

namespace {

using zun::testing::ChildProcess;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Keeps the compiler from dropping or merging work on p.
inline void clobber(const void* p) { asm volatile("" : : "r"(p) : "memory"); }

// ---------------------------------------------------------------------------
// The world: a broker of its own, ZUN_ITC_WORLD set for this process and its
// children.

class World {
 public:
  World() : name_("tsibench" + std::to_string(getpid())) {
    setenv("ZUN_ITC_WORLD", name_.c_str(), 1);
    broker_ = ChildProcess::spawn({ZUN_BROKER_PATH, "--world", name_}, true);
    const auto line = broker_.read_line(10s);
    if (!line || *line != "zun-itc-broker ready world=" + name_)
      throw std::runtime_error("the broker did not become ready");
  }
  ~World() { broker_.stop(SIGTERM, 5s); }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

 private:
  std::string name_;
  ChildProcess broker_;
};

// Polls until a mailbox of that name exists; false after timeout.
bool waitForMailbox(const char* name, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (itc_locate(name) == ITC_NO_MBOX) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// ---------------------------------------------------------------------------
// A Trace Controller in a forked process of its own, driven through pipes.

constexpr uint32_t kSubMessageSignal = 0x0170802D;
constexpr uint16_t kConnectRoutine = 8;  // the controller's, where the daemon connects
constexpr uint16_t kTsiRoutine = 9;      // the controller's, where setup answers come
constexpr uint16_t kProxyRoutine = 0;    // the daemon's TSI proxy
constexpr uint16_t kConnectReq = 0, kConnectCfm = 1;
constexpr uint16_t kSetupReq = 0, kSetupCfm = 1, kSetupRej = 2, kReleaseReq = 3;
constexpr int32_t kAnswerTimeoutMs = 5000;

enum class Op : uint32_t { Cycles = 1, Open = 2, Release = 3, Quit = 4 };

struct Command {
  Op op = Op::Quit;
  uint32_t firstRef = 0;    // session references count up from here
  uint32_t count = 0;       // Open, Release: sessions
  uint32_t inFlight = 0;    // Open: setups waiting for their answer at once
  uint32_t durationMs = 0;  // Cycles: how long
};

struct Result {
  uint32_t status = 0;  // 0, or what went wrong (below)
  uint32_t confirmed = 0;
  uint32_t rejected = 0;
  int64_t startNs = 0;
  int64_t endNs = 0;
  int64_t p50Ns = 0;  // Cycles: setup request to its answer
  int64_t p99Ns = 0;
};
constexpr uint32_t kStatusNoAnswer = 1;
constexpr uint32_t kStatusBadCommand = 2;
constexpr uint32_t kStatusNoBarrier = 3;

bool readAll(int fd, void* p, size_t n) {
  auto* b = static_cast<uint8_t*>(p);
  while (n > 0) {
    const ssize_t r = read(fd, b, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool writeAll(int fd, const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  while (n > 0) {
    const ssize_t r = write(fd, b, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void sendImage(const zun::peers::Image& m, itc_mbox_id_t to) {
  itc_msg* msg = itc_alloc(m.size(), kSubMessageSignal);
  std::memcpy(zun::wire::bytes(msg), m.bytes().data(), m.size());
  itc_send(&msg, to, ITC_OWN_MBOX);
}

int64_t percentile(std::vector<int64_t>& v, size_t pct) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * pct / 100)];
}

zun::peers::Image setupImage(uint16_t ipVersion) {
  zun::peers::TsiSetupRequest r;
  r.ipVersion = ipVersion;
  const std::vector<uint8_t> payload = r.payload();
  zun::peers::Image m =
      zun::peers::subMessage(kProxyRoutine, kTsiRoutine, kSetupReq, zun::peers::kSubHeaderSize + payload.size());
  m.raw(zun::peers::kSubHeaderSize, payload.data(), payload.size());
  return m;
}

// The controller's side, in the child process.
class ControllerLoop {
 public:
  explicit ControllerLoop(std::string name) : name_(std::move(name)), setup_(setupImage(4)), barrier_(setupImage(5)) {}

  // Joins the world, publishes "zun-tracecontroller" and answers the
  // daemon's connect request; returns 0 or an exit status.
  int connect() {
    const unsigned char params[ITC_SCHEME_PARAMS_SIZE] = {};
    if (itc_init(1, 0, params, nullptr, 0) != 0) return 10;
    if (itc_create_mailbox(name_.c_str(), 0) == ITC_NO_MBOX) return 11;
    if (ns_publish("zun-tracecontroller", "", ITC_OWN_MBOX, "") != NS_OK) return 12;
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      itc_msg* m = itc_receive(nullptr, 100, ITC_ANY_SENDER);
      if (m == nullptr) continue;
      const uint8_t* p = zun::wire::bytes(m);
      const bool isConnect = itc_size(m) >= 16 && m->msgno == kSubMessageSignal &&
                             zun::wire::loadBe16(p + 4) == kConnectRoutine &&
                             zun::wire::loadBe16(p + 8) == kConnectReq;
      if (isConnect) {
        daemon_ = itc_sender(m);
        zun::peers::Image cfm =
            zun::peers::subMessage(zun::wire::loadBe16(p + 6), kConnectRoutine, kConnectCfm, 18 + name_.size());
        cfm.be32(12, 0x7C000001).be16(16, static_cast<uint16_t>(name_.size())).text(18, name_);
        sendImage(cfm, daemon_);
      }
      itc_free(&m);
      if (isConnect) return 0;
    }
    return 13;
  }

  Result run(const Command& c) {
    Result r;
    switch (c.op) {
      case Op::Cycles:
        r = cycles(c);
        break;
      case Op::Open:
        r = open(c);
        break;
      case Op::Release:
        r.startNs = nowNs();
        for (uint32_t i = 0; i < c.count; ++i) release(c.firstRef + i);
        r.endNs = nowNs();
        break;
      case Op::Quit:
        r.status = kStatusBadCommand;
        return r;
    }
    // Sends to a busy daemon may wait in this process's ITC outbox, which
    // only ITC calls flush: the answer to this setup, which the daemon rejects
    // at once, comes after everything sent before it has arrived.
    if (r.status == 0 && barrier() != 2) r.status = kStatusNoBarrier;
    return r;
  }

 private:
  void setup(uint32_t ref) {
    setup_.be32(12, ref);
    sendImage(setup_, daemon_);
  }

  void release(uint32_t ref) {
    zun::peers::Image m = zun::peers::subMessage(kProxyRoutine, kTsiRoutine, kReleaseReq, 16);
    m.be32(12, ref);
    sendImage(m, daemon_);
  }

  int barrier() {
    sendImage(barrier_, daemon_);
    return answer();
  }

  // The next setup answer: 1 confirm, 2 reject, 0 none in time.
  int answer() {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kAnswerTimeoutMs);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return 0;
      itc_msg* m = itc_receive(nullptr, static_cast<int32_t>(left), daemon_);
      if (m == nullptr) return 0;
      int kind = -1;
      if (m->msgno == kSubMessageSignal && itc_size(m) >= 12 &&
          zun::wire::loadBe16(zun::wire::bytes(m) + 4) == kTsiRoutine) {
        const uint16_t no = zun::wire::loadBe16(zun::wire::bytes(m) + 8);
        if (no == kSetupCfm) kind = 1;
        if (no == kSetupRej) kind = 2;
      }
      itc_free(&m);
      if (kind > 0) return kind;
    }
  }

  // One setup, its answer and (when confirmed) its release, again and again.
  Result cycles(const Command& c) {
    Result r;
    std::vector<int64_t> latencies;
    latencies.reserve(1 << 16);
    r.startNs = nowNs();
    const int64_t end = r.startNs + int64_t{c.durationMs} * 1000000;
    for (uint32_t ref = c.firstRef; nowNs() < end; ++ref) {
      const int64_t t0 = nowNs();
      setup(ref);
      const int a = answer();
      if (a == 0) {
        r.status = kStatusNoAnswer;
        break;
      }
      latencies.push_back(nowNs() - t0);
      if (a == 1) {
        release(ref);
        ++r.confirmed;
      } else {
        ++r.rejected;
      }
    }
    r.endNs = nowNs();
    r.p50Ns = percentile(latencies, 50);
    r.p99Ns = percentile(latencies, 99);
    return r;
  }

  // count setups, at most inFlight of them waiting for their answer at once.
  Result open(const Command& c) {
    Result r;
    r.startNs = nowNs();
    uint32_t sent = 0, answered = 0;
    const uint32_t inFlight = std::max<uint32_t>(c.inFlight, 1);
    while (answered < c.count) {
      while (sent < c.count && sent - answered < inFlight) setup(c.firstRef + sent++);
      const int a = answer();
      if (a == 0) {
        r.status = kStatusNoAnswer;
        break;
      }
      ++answered;
      if (a == 1) ++r.confirmed; else ++r.rejected;
    }
    r.endNs = nowNs();
    return r;
  }

  std::string name_;
  itc_mbox_id_t daemon_ = ITC_NO_MBOX;
  zun::peers::Image setup_;
  zun::peers::Image barrier_;
};

// The bench's handle of one controller process.
class Controller {
 public:
  explicit Controller(int index) {
    int cmd[2], res[2];
    if (pipe(cmd) != 0 || pipe(res) != 0) throw std::runtime_error("pipe failed");
    const std::string name = "bench-tc-" + std::to_string(index);
    child_ = ChildProcess::fork_run([cmd, res, name]() {
      close(cmd[1]);
      close(res[0]);
      ControllerLoop loop(name);
      const int rc = loop.connect();
      const uint32_t ready = static_cast<uint32_t>(rc);
      if (!writeAll(res[1], &ready, sizeof ready) || rc != 0) return rc == 0 ? 14 : rc;
      Command c;
      while (readAll(cmd[0], &c, sizeof c) && c.op != Op::Quit) {
        const Result r = loop.run(c);
        if (!writeAll(res[1], &r, sizeof r)) return 15;
      }
      itc_exit();
      return 0;
    });
    close(cmd[0]);
    close(res[1]);
    cmdFd_ = cmd[1];
    resFd_ = res[0];
  }
  ~Controller() {
    if (cmdFd_ >= 0) {
      Command quit;
      writeAll(cmdFd_, &quit, sizeof quit);
      child_.wait_for(5s);
      close(cmdFd_);
      close(resFd_);
    }
  }
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Once the daemon has connected to it.
  void waitReady() {
    uint32_t status = 0;
    if (!readWithin(&status, sizeof status, 15s)) throw std::runtime_error("a controller did not start");
    if (status != 0) throw std::runtime_error("a controller failed to start: " + std::to_string(status));
  }

  void send(const Command& c) {
    if (!writeAll(cmdFd_, &c, sizeof c)) throw std::runtime_error("a controller is gone");
  }

  Result result(std::chrono::milliseconds timeout = 60s) {
    Result r;
    if (!readWithin(&r, sizeof r, timeout)) throw std::runtime_error("a controller did not report");
    if (r.status != 0) throw std::runtime_error("a controller failed: status " + std::to_string(r.status));
    return r;
  }

  Result run(const Command& c) {
    send(c);
    return result();
  }

 private:
  bool readWithin(void* p, size_t n, std::chrono::milliseconds timeout) {
    pollfd pfd{resFd_, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(timeout.count())) != 1) return false;
    return readAll(resFd_, p, n);
  }

  ChildProcess child_;
  int cmdFd_ = -1;
  int resFd_ = -1;
};

// CPU time the process's main thread has run, from the scheduler's
// nanosecond account; -1 when it cannot be read.
int64_t cpuNs(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/schedstat").c_str(), "r");
  if (f == nullptr) return -1;
  long long ns = -1;
  if (std::fscanf(f, "%lld", &ns) != 1) ns = -1;
  std::fclose(f);
  return ns;
}

// Waits until the TSI service holds exactly open sessions with their three
// other stages; returns the time it took, or a negative value on timeout.
double drain(zun::peers::TsiServiceHandle& tsi, uint32_t open, std::chrono::seconds timeout) {
  const auto start = Clock::now();
  for (;;) {
    const zun::peers::TsiServiceStatus s = tsi.status();
    if (s.connections == open && s.associations == open && s.registrations == open && s.sessions == open)
      return std::chrono::duration<double>(Clock::now() - start).count();
    if (Clock::now() - start > timeout) return -1;
    std::this_thread::sleep_for(20ms);
  }
}

// ---------------------------------------------------------------------------
// Cycle rates.
//
// The daemon's timers shape the measurement.  A released session is walked
// back after a 3 s pause; a registration arms a 2 s wait for its indication
// and every setup a 10 s guard.  The last two are cancelled when the session
// gets on, but their entries stay in the timer queue until they come due, and
// the main loop, which waits in whole milliseconds, wakes for each of them
// (busy for the last millisecond).  So cycles run 1.8 s only (no timer of
// their own comes due within them), and each run starts when every timer of
// the sessions before it has come due.

constexpr uint32_t kCyclesMs = 1800;
constexpr int64_t kGuardNs = 10500000000;       // the 10 s guard, and a margin
constexpr int64_t kIndicationNs = 2200000000;  // the 2 s indication wait, and a margin

void waitUntil(int64_t ns) {
  const int64_t left = ns - nowNs();
  if (left > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(left));
}

struct CycleFigures {
  double rate = 0;  // setup-plus-release cycles per second
  double p50Us = 0;
  double p99Us = 0;
  uint32_t cycles = 0;
  double cpuUs = 0;   // the daemon's CPU time per cycle while they ran
  double drainS = 0;  // from the end of the cycles until all were walked back
  int64_t endNs = 0;
};

CycleFigures measureCycles(Controller& tc, zun::peers::TsiServiceHandle& tsi, pid_t daemon, uint32_t firstRef,
                           uint32_t open) {
  Command c;
  c.op = Op::Cycles;
  c.firstRef = firstRef;
  c.durationMs = kCyclesMs;
  const int64_t cpu0 = cpuNs(daemon);
  const Result r = tc.run(c);
  const int64_t cpu1 = cpuNs(daemon);
  CycleFigures f;
  f.cycles = r.confirmed + r.rejected;
  f.rate = f.cycles / (static_cast<double>(r.endNs - r.startNs) / 1e9);
  f.p50Us = static_cast<double>(r.p50Ns) / 1000;
  f.p99Us = static_cast<double>(r.p99Ns) / 1000;
  if (cpu0 >= 0 && cpu1 >= cpu0 && f.cycles > 0) f.cpuUs = static_cast<double>(cpu1 - cpu0) / 1000 / f.cycles;
  f.endNs = r.endNs;
  if (r.rejected != 0) std::printf("  note: %u setups rejected\n", r.rejected);
  f.drainS = drain(tsi, open, 30s);
  if (f.drainS < 0) throw std::runtime_error("the sessions were not walked back within 30 s");
  return f;
}

void printCycles(const char* label, const CycleFigures& f) {
  std::printf("%-22s %7.0f cycles/s, setup p50 %6.1f us, p99 %7.1f us; daemon CPU %6.2f us per cycle\n", label,
              f.rate, f.p50Us, f.p99Us, f.cpuUs);
  std::printf("%-22s (%u cycles in %.1f s; those sessions were in their release pause at the end and\n"
              "%-22s were all walked back %.2f s later)\n",
              "", f.cycles, kCyclesMs / 1000.0, "", f.drainS);
}

int runCycles() {
  World world;
  zun::peers::PeerControl peers("tsi-bench");
  zun::peers::TsiServiceHandle tsi = peers.startTsiService();
  ChildProcess daemon = ChildProcess::spawn({ZUN_DAEMON_PATH});
  if (!waitForMailbox("zun-diaghandler", 10s)) throw std::runtime_error("zun-diaghandler did not start");
  Controller tc(0);
  tc.waitReady();

  std::printf("\nsetup-plus-release cycles through zun-diaghandler: one controller, one cycle at a time\n"
              "(setup request, confirm, release request; the daemon handles the release before the next\n"
              "setup and walks the session back after its 3 s pause)\n");
  // 1 open, 1,000 open, 1 open again: drift of the machine's load during the
  // run shows as a difference between the two runs with 1 open.
  const CycleFigures one = measureCycles(tc, tsi, daemon.pid(), 1, 0);
  printCycles("1 session open", one);

  waitUntil(one.endNs + kGuardNs);
  constexpr uint32_t kOpen = 1000;
  constexpr uint32_t kOpenFirstRef = 0x40000000;
  Command open;
  open.op = Op::Open;
  open.firstRef = kOpenFirstRef;
  open.count = kOpen;
  open.inFlight = 32;
  const Result opened = tc.run(open);
  const double openS = static_cast<double>(opened.endNs - opened.startNs) / 1e9;
  const zun::peers::TsiServiceStatus held = tsi.status();
  std::printf("%-22s %u set up in %.3f s (%.0f/s, 32 in flight); the service holds %u sessions\n", "opening 1,000",
              opened.confirmed, openS, opened.confirmed / openS, held.sessions);
  if (opened.confirmed != kOpen || held.sessions != kOpen) throw std::runtime_error("not all 1,000 sessions opened");

  waitUntil(opened.endNs + kIndicationNs);
  const CycleFigures many = measureCycles(tc, tsi, daemon.pid(), 0x00100000, kOpen);
  printCycles("1,000 sessions open", many);

  Command release;
  release.op = Op::Release;
  release.firstRef = kOpenFirstRef;
  release.count = kOpen;
  tc.run(release);
  const double releasedS = drain(tsi, 0, 30s);
  if (releasedS < 0) throw std::runtime_error("the 1,000 sessions were not walked back within 30 s");
  std::printf("%-22s all walked back %.2f s after the release requests\n", "releasing 1,000", releasedS);

  waitUntil(many.endNs + kGuardNs);
  const CycleFigures again = measureCycles(tc, tsi, daemon.pid(), 0x00200000, 0);
  printCycles("1 session open again", again);

  daemon.stop(SIGTERM, 10s);
  std::printf("%-22s exit code %d\n", "zun-diaghandler", daemon.exit_code());

  auto mean = [](double a, double b) { return (a + b) / 2; };
  auto spread = [](double a, double b) { return a + b > 0 ? 100 * std::abs(a - b) / ((a + b) / 2) : 0.0; };
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("\nwith 1,000 open / with 1 open (mean of its two runs); 1.00: just as fast\n");
  std::printf("  %-30s %8.0f / %8.0f = %.2f   (the two runs with 1 open differ by %.0f%%)\n", "cycles per second",
              many.rate, mean(one.rate, again.rate), ratio(many.rate, mean(one.rate, again.rate)),
              spread(one.rate, again.rate));
  std::printf("  %-30s %8.2f / %8.2f = %.2f   (%.0f%%)\n", "daemon CPU us per cycle", many.cpuUs,
              mean(one.cpuUs, again.cpuUs), ratio(many.cpuUs, mean(one.cpuUs, again.cpuUs)),
              spread(one.cpuUs, again.cpuUs));
  std::printf("  %-30s %8.1f / %8.1f = %.2f   (%.0f%%)\n", "setup p50 us", many.p50Us, mean(one.p50Us, again.p50Us),
              ratio(many.p50Us, mean(one.p50Us, again.p50Us)), spread(one.p50Us, again.p50Us));
  return 0;
}

// ---------------------------------------------------------------------------
// Converters.

struct Prepared {
  const char* name;
  bool hton;
  std::vector<uint8_t> bytes;
};

std::vector<uint8_t> makeSignal(uint32_t no, size_t size) {
  std::vector<uint8_t> b(size, 0);
  zun::wire::storeHost32(b.data(), no);
  for (size_t i = 4; i < size; ++i) b[i] = static_cast<uint8_t>(i * 7);  // distinct bytes
  return b;
}

// Counts in the order the direction expects them: host order before hton,
// network order before ntoh.
void setCount(std::vector<uint8_t>& b, size_t offset, uint32_t n, bool hostOrder) {
  if (hostOrder)
    zun::wire::storeHost32(b.data() + offset, n);
  else
    zun::wire::storeBe32(b.data() + offset, n);
}

std::vector<Prepared> prepare() {
  using namespace zun::tsi;
  std::vector<Prepared> all;
  auto add = [&](const char* name, bool hton, std::vector<uint8_t> b) { all.push_back({name, hton, std::move(b)}); };
  {
    auto b = makeSignal(CONNECTION_ESTABLISH_REQ, kConnEstReqSize);
    setCount(b, kConnEstReqCountOffset, 1, true);
    add("CONNECTION_ESTABLISH_REQ", true, b);
  }
  add("CONNECTION_CLOSE_FWD", true, makeSignal(CONNECTION_CLOSE_FWD, kConnCloseFwdSize));
  add("IP_ADDRESS_REGISTER_REQ", true, makeSignal(IP_ADDRESS_REGISTER_REQ, kRegReqSize));
  add("IP_ADDRESS_UNREGISTER_REQ", true, makeSignal(IP_ADDRESS_UNREGISTER_REQ, kUnregReqSize));
  add("PCEP_ASSOCIATE_REQ", true, makeSignal(PCEP_ASSOCIATE_REQ, kAssocReqSize));
  add("PCEP_DEASSOCIATE_REQ", true, makeSignal(PCEP_DEASSOCIATE_REQ, kDeassocReqSize));
  {
    auto b = makeSignal(SESSION_SETUP_REQ, kSetupReqSize);
    setCount(b, kSetupReqCountOffset, 1, true);
    add("SESSION_SETUP_REQ", true, b);
  }
  {
    auto b = makeSignal(SESSION_RELEASE_REQ, kReleaseReqSize);
    setCount(b, kReleaseReqCountOffset, 1, true);
    add("SESSION_RELEASE_REQ", true, b);
  }
  add("CONNECTION_ESTABLISH_CFM", false, makeSignal(CONNECTION_ESTABLISH_CFM, kWord12Size));
  add("CONNECTION_ESTABLISH_REJ", false, makeSignal(CONNECTION_ESTABLISH_REJ, kWord12Size));
  add("IP_ADDRESS_REGISTER_CFM", false, makeSignal(IP_ADDRESS_REGISTER_CFM, kWord12Size));
  add("IP_ADDRESS_REGISTER_REJ", false, makeSignal(IP_ADDRESS_REGISTER_REJ, kWord12Size));
  add("IP_ADDRESS_REGISTER_IND", false, makeSignal(IP_ADDRESS_REGISTER_IND, kRegIndSize));
  add("IP_ADDRESS_UNREGISTER_CFM", false, makeSignal(IP_ADDRESS_UNREGISTER_CFM, kHeaderSize));
  add("PCEP_ASSOCIATE_CFM", false, makeSignal(PCEP_ASSOCIATE_CFM, kAssocCfmSize));
  add("PCEP_ASSOCIATE_REJ", false, makeSignal(PCEP_ASSOCIATE_REJ, kWord12Size));
  add("PCEP_DEASSOCIATE_CFM", false, makeSignal(PCEP_DEASSOCIATE_CFM, kHeaderSize));
  {
    // One set-up session and no failed one, as the service answers a setup.
    auto b = makeSignal(SESSION_SETUP_CFM, kSetupCfmSetupOffset + kSetupCfmSetupEntrySize);
    setCount(b, kSetupCfmFailedCountOffset, 0, false);
    setCount(b, kSetupCfmSetupCountOffset, 1, false);
    add("SESSION_SETUP_CFM", false, b);
  }
  add("SESSION_RELEASE_CFM", false, makeSignal(SESSION_RELEASE_CFM, kHeaderSize));
  return all;
}

constexpr int kBatch = 200000;
constexpr int kRepetitions = 7;

// Median ns per iteration of body over kRepetitions batches.
template <class Body>
double timeIt(const Body& body) {
  std::vector<double> runs;
  for (int r = 0; r < kRepetitions; ++r) {
    const int64_t t0 = nowNs();
    for (int i = 0; i < kBatch; ++i) body();
    runs.push_back(static_cast<double>(nowNs() - t0) / kBatch);
  }
  return median(runs);
}

void runConverters() {
  std::printf("TsiUdpEndianConverter on a fresh copy of a prepared signal (median of %d batches of %d, ns):\n",
              kRepetitions, kBatch);
  std::printf("  %-28s %5s %6s %8s %8s %8s\n", "signal", "dir", "bytes", "copy+cv", "copy", "convert");
  alignas(8) static uint8_t work[1024];
  for (const Prepared& p : prepare()) {
    const uint8_t* src = p.bytes.data();
    const size_t size = p.bytes.size();
    std::memcpy(work, src, size);
    const bool ok = p.hton ? zun::TsiUdpEndianConverter::convertSignalStructHton(work, size)
                           : zun::TsiUdpEndianConverter::convertSignalStructNtoh(work, size);
    // Function pointers, so both directions go through the same loop.
    using Convert = bool (*)(uint8_t*, size_t);
    const Convert hton = &zun::TsiUdpEndianConverter::convertSignalStructHton;
    const Convert ntoh = &zun::TsiUdpEndianConverter::convertSignalStructNtoh;
    const Convert convert = p.hton ? hton : ntoh;
    const double both = timeIt([&] {
      std::memcpy(work, src, size);
      clobber(work);
      convert(work, size);
      clobber(work);
    });
    const double copy = timeIt([&] {
      std::memcpy(work, src, size);
      clobber(work);
    });
    std::printf("  %-28s %5s %6zu %8.2f %8.2f %8.2f%s\n", p.name, p.hton ? "hton" : "ntoh", size, both, copy,
                both - copy, ok ? "" : "  REFUSED");
  }
}

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // A broken pipe to a controller that died shows as an error, not a signal.
  signal(SIGPIPE, SIG_IGN);
  try {
    runConverters();
    return runCycles();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tsi_bench: %s\n", e.what());
    return 1;
  }
}
