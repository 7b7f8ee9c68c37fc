// What the daemon benchmarks share: a private ITC world with its broker,
// the daemon as a real process, Trace Controllers played by forked
// processes over raw ITC, and the waits around them.  Included by exactly
// one source of each bench program; a program uses what it needs of it.
#ifndef ZUN_BENCH_DAEMON_HARNESS_H
#define ZUN_BENCH_DAEMON_HARNESS_H

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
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

#include "itc.h"
#include "ns.h"
#include "zun/peers/peers.h"
#include "zun/testing/child_process.h"
#include "zun/wire.h"

namespace {


using zun::testing::ChildProcess;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// ---------------------------------------------------------------------------
// The world: a broker of its own, ZUN_ITC_WORLD set for this process and its
// children.

class World {
 public:
  explicit World(const std::string& prefix) : name_(prefix + std::to_string(getpid())) {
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
inline bool waitForMailbox(const char* name, std::chrono::milliseconds timeout) {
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
// Long enough for a daemon that is overloaded on purpose (sustained_bench).
constexpr int32_t kAnswerTimeoutMs = 30000;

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

inline bool readAll(int fd, void* p, size_t n) {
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

inline bool writeAll(int fd, const void* p, size_t n) {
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

inline void sendImage(const zun::peers::Image& m, itc_mbox_id_t to) {
  itc_msg* msg = itc_alloc(m.size(), kSubMessageSignal);
  std::memcpy(zun::wire::bytes(msg), m.bytes().data(), m.size());
  itc_send(&msg, to, ITC_OWN_MBOX);
}

inline int64_t percentile(std::vector<int64_t>& v, size_t pct) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * pct / 100)];
}

inline zun::peers::Image setupImage(uint16_t ipVersion) {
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
inline int64_t cpuNs(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/schedstat").c_str(), "r");
  if (f == nullptr) return -1;
  long long ns = -1;
  if (std::fscanf(f, "%lld", &ns) != 1) ns = -1;
  std::fclose(f);
  return ns;
}

// The raw baseline: an AF_UNIX datagram echo in a forked process (blocking
// recv, send back), driven from this process's socket.  Datagrams of one
// byte end it.
class RawEcho {
 public:
  RawEcho() {
    static int run = 0;
    const std::string base = "zun-bench-echo/" + std::to_string(getpid()) + "/" + std::to_string(++run);
    driver_ = address(base + "/driver", &driverLen_);
    echo_ = address(base + "/echo", &echoLen_);
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int efd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || efd < 0 || bind(fd_, reinterpret_cast<const sockaddr*>(&driver_), driverLen_) != 0 ||
        bind(efd, reinterpret_cast<const sockaddr*>(&echo_), echoLen_) != 0)
      throw std::runtime_error("raw sockets failed");
    const int own = fd_;
    const sockaddr_un back = driver_;
    const socklen_t backLen = driverLen_;
    child_ = ChildProcess::fork_run([own, efd, back, backLen] {
      close(own);
      char buf[2048];
      for (;;) {
        const ssize_t n = recv(efd, buf, sizeof buf, 0);
        if (n <= 1) break;
        sendto(efd, buf, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&back), backLen);
      }
      return 0;
    });
    close(efd);
    // A receive timeout, so that a lost datagram ends the bench instead of hanging it.
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawEcho() {
    const char stop = 0;
    sendto(fd_, &stop, 1, 0, reinterpret_cast<const sockaddr*>(&echo_), echoLen_);
    child_.wait_for(5s);
    close(fd_);
  }
  RawEcho(const RawEcho&) = delete;
  RawEcho& operator=(const RawEcho&) = delete;

  pid_t pid() const { return child_.pid(); }
  void send(const void* p, size_t n) {
    sendto(fd_, p, n, 0, reinterpret_cast<const sockaddr*>(&echo_), echoLen_);
  }
  void receive() {
    char in[2048];
    if (recv(fd_, in, sizeof in, 0) <= 0) throw std::runtime_error("the raw echo did not answer");
  }

 private:
  static sockaddr_un address(const std::string& name, socklen_t* len) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return a;
  }

  int fd_ = -1;
  sockaddr_un driver_, echo_;
  socklen_t driverLen_ = 0, echoLen_ = 0;
  ChildProcess child_;
};

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM"), or a count
// ("voluntary_ctxt_switches"); -1 when missing.
inline long statusKb(pid_t pid, const char* field) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) return -1;
  char line[256];
  long kb = -1;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') kb = std::strtol(line + n + 1, nullptr, 10);
  std::fclose(f);
  return kb;
}

// Resident memory of the whole process from /proc/<pid>/smaps_rollup: shared
// pages counted once in Rss and shared out in Pss; -1 when unreadable.
struct Memory {
  long rssKb = -1, pssKb = -1, privateKb = -1;
};

inline Memory readMemory(pid_t pid) {
  Memory m;
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/smaps_rollup").c_str(), "r");
  if (f == nullptr) return m;
  char line[256];
  long clean = -1, dirty = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    long kb;
    if (std::sscanf(line, "Rss: %ld kB", &kb) == 1) m.rssKb = kb;
    if (std::sscanf(line, "Pss: %ld kB", &kb) == 1) m.pssKb = kb;
    if (std::sscanf(line, "Private_Clean: %ld kB", &kb) == 1) clean = kb;
    if (std::sscanf(line, "Private_Dirty: %ld kB", &kb) == 1) dirty = kb;
  }
  std::fclose(f);
  if (clean >= 0 && dirty >= 0) m.privateKb = clean + dirty;
  return m;
}

// Waits until the TSI service holds exactly open sessions with their three
// other stages; returns the time it took, or a negative value on timeout.
inline double drain(zun::peers::TsiServiceHandle& tsi, uint32_t open, std::chrono::seconds timeout) {
  const auto start = Clock::now();
  for (;;) {
    const zun::peers::TsiServiceStatus s = tsi.status();
    if (s.connections == open && s.associations == open && s.registrations == open && s.sessions == open)
      return std::chrono::duration<double>(Clock::now() - start).count();
    if (Clock::now() - start > timeout) return -1;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace

#endif  // ZUN_BENCH_DAEMON_HARNESS_H
