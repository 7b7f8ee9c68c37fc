// What one Trace Controller can cost zun-diaghandler, the daemon running as
// a real process:
//
// Held sessions: one controller sets up 10,000 sessions and holds them,
// then 50,000; the daemon's resident memory per held session against its
// memory idle with the controller connected.  Read once every timer of the
// setups has come due (the 10 s setup guard), so only what a held session
// keeps is counted.  This daemon runs with --max-sessions-per-controller
// 50000, since the default bound is far below.
//
// A flood: one controller sends setup and release requests without pause,
// as fast as the platform takes them (it keeps its platform queue toward the
// daemon full, reading whatever comes back, but does not spin on a core of
// its own), while another sets up a session, waits for the confirm and
// releases it, again and again.  The other controller's time from setup
// request to confirm, alone and during the flood, in rounds of one run, as
// ratios; the daemon's resident memory before, at its peak and after; every
// session walked back at the TSI UDP service after each flood.  This daemon
// runs with the default bounds.
//
// --held or --flood runs one part only.  Prints figures only.  ZUN_BROKER_PATH and ZUN_DAEMON_PATH name the programs;
// ZUN_BENCH_DAEMON in the environment runs another daemon build instead (an
// older one, to compare the memory per held session against).

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "itc.h"
#include "zun/peers/peers.h"
#include "zun/testing/child_process.h"
#include "zun/wire.h"

#include "daemon_harness.h"

namespace {

constexpr int64_t kGuardNs = 10500000000;  // the 10 s setup guard, and a margin

void waitUntil(int64_t ns) {
  const int64_t left = ns - nowNs();
  if (left > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(left));
}

ChildProcess startDaemon(const std::vector<std::string>& args) {
  const char* other = std::getenv("ZUN_BENCH_DAEMON");
  std::vector<std::string> command{other != nullptr && *other != '\0' ? other : ZUN_DAEMON_PATH};
  command.insert(command.end(), args.begin(), args.end());
  const auto gone = Clock::now() + 10s;
  while (itc_locate("zun-diaghandler") != ITC_NO_MBOX && Clock::now() < gone) std::this_thread::sleep_for(5ms);
  ChildProcess daemon = ChildProcess::spawn(command);
  if (!waitForMailbox("zun-diaghandler", 10s)) throw std::runtime_error("zun-diaghandler did not start");
  return daemon;
}

// ---------------------------------------------------------------------------
// Memory per held session.

void measureHeld(zun::peers::TsiServiceHandle& tsi) {
  ChildProcess daemon = startDaemon({"--max-sessions-per-controller", "50000"});
  Controller tc(0);
  tc.waitReady();
  const long idleKb = statusKb(daemon.pid(), "VmRSS");
  std::printf("resident memory of zun-diaghandler per held session (VmRSS, one controller):\n");
  std::printf("  idle, the controller connected   %7ld kB\n", idleKb);
  uint32_t held = 0;
  for (uint32_t target : {10000u, 50000u}) {
    Command open;
    open.op = Op::Open;
    open.firstRef = held;
    open.count = target - held;
    open.inFlight = 32;
    const Result r = tc.run(open);
    if (r.confirmed != open.count) throw std::runtime_error("not every setup confirmed");
    held = target;
    const double rate = r.confirmed / (static_cast<double>(r.endNs - r.startNs) / 1e9);
    waitUntil(r.endNs + kGuardNs);
    if (drain(tsi, held, 30s) < 0) throw std::runtime_error("the TSI service does not hold them");
    const long kb = statusKb(daemon.pid(), "VmRSS");
    std::printf("  %6u held                      %7ld kB  %6.1f bytes per held session  (opened at %.0f/s)\n",
                held, kb, (kb - idleKb) * 1024.0 / held, rate);
  }
  Command release;
  release.op = Op::Release;
  release.firstRef = 0;
  release.count = held;
  tc.run(release);
  if (drain(tsi, 0, 60s) < 0) throw std::runtime_error("the held sessions were not walked back within 60 s");
  std::printf("  all released and walked back     %7ld kB\n", statusKb(daemon.pid(), "VmRSS"));
  daemon.stop(SIGTERM, 10s);
}

// ---------------------------------------------------------------------------
// The flood.

struct FloodTally {
  uint64_t sent = 0;  // setups, each followed by its release
  uint64_t confirmed = 0;
  uint64_t rejected = 0;
};

// The flooder: a controller in a child process that, from start until stop,
// sends a setup and its release, and again, and reads its answers between
// sends without waiting for them.
class Flooder {
 public:
  Flooder() {
    int cmd[2], res[2];
    if (pipe(cmd) != 0 || pipe(res) != 0) throw std::runtime_error("pipe failed");
    child_ = ChildProcess::fork_run([cmd, res] {
      close(cmd[1]);
      close(res[0]);
      ControllerLoop loop("bench-flooder");
      const int rc = loop.connect();
      const uint32_t ready = static_cast<uint32_t>(rc);
      if (!writeAll(res[1], &ready, sizeof ready) || rc != 0) return rc == 0 ? 14 : rc;
      const itc_mbox_id_t daemon = itc_locate("zun-diaghandler");
      char go = 0;
      uint32_t ref = 0;
      if (readAll(cmd[0], &go, 1)) {
        FloodTally t;
        zun::peers::Image setup = setupImage(4);
        zun::peers::Image release = zun::peers::subMessage(kProxyRoutine, kTsiRoutine, kReleaseReq, 16);
        pollfd stop{cmd[0], POLLIN, 0};
        for (;; ++ref) {
          if ((ref & 63) == 0 && poll(&stop, 1, 0) == 1) break;
          setup.be32(12, ref);
          sendImage(setup, daemon);
          release.be32(12, ref);
          sendImage(release, daemon);
          ++t.sent;
          // Between bursts it waits a moment for answers rather than spin:
          // what it has sent stays queued for the daemon (the platform drops
          // what is beyond its bound), and every slot that frees in the
          // daemon's queue is filled from there, but the flooder takes no
          // core of its own from the daemon and the other controller.
          int32_t wait = (ref & 15) == 15 ? 1 : 0;
          while (itc_msg* m = itc_receive(nullptr, wait, ITC_ANY_SENDER)) {
            wait = 0;
            if (m->msgno == kSubMessageSignal && itc_size(m) >= 12) {
              const uint16_t no = zun::wire::loadBe16(zun::wire::bytes(m) + 8);
              t.confirmed += no == kSetupCfm;
              t.rejected += no == kSetupRej;
            }
            itc_free(&m);
          }
        }
        char ended = 0;
        readAll(cmd[0], &ended, 1);
        writeAll(res[1], &t, sizeof t);
      }
      itc_exit();
      return 0;
    });
    close(cmd[0]);
    close(res[1]);
    cmdFd_ = cmd[1];
    resFd_ = res[0];
    uint32_t status = 1;
    pollfd pfd{resFd_, POLLIN, 0};
    if (poll(&pfd, 1, 15000) != 1 || !readAll(resFd_, &status, sizeof status) || status != 0)
      throw std::runtime_error("the flooder did not start");
  }
  ~Flooder() {
    if (cmdFd_ >= 0) close(cmdFd_);
    close(resFd_);
    child_.stop(SIGKILL, 5s);
  }
  Flooder(const Flooder&) = delete;
  Flooder& operator=(const Flooder&) = delete;

  void start() { writeAll(cmdFd_, "g", 1); }
  // Ends the flood and the flooder, whose sessions the daemon then releases.
  FloodTally stop() {
    writeAll(cmdFd_, "s", 1);
    FloodTally t;
    pollfd pfd{resFd_, POLLIN, 0};
    if (poll(&pfd, 1, 30000) != 1 || !readAll(resFd_, &t, sizeof t)) throw std::runtime_error("the flooder hung");
    close(cmdFd_);
    cmdFd_ = -1;
    child_.wait_for(10s);
    return t;
  }

 private:
  ChildProcess child_;
  int cmdFd_ = -1;
  int resFd_ = -1;
};

constexpr uint32_t kCyclesMs = 1800;

Result cycles(Controller& tc, uint32_t firstRef) {
  Command c;
  c.op = Op::Cycles;
  c.firstRef = firstRef;
  c.durationMs = kCyclesMs;
  return tc.run(c);
}

constexpr int kRounds = 3;

void measureFlood(zun::peers::TsiServiceHandle& tsi) {
  ChildProcess daemon = startDaemon({});
  Controller other(1);
  other.waitReady();

  std::printf("\nthe other controller's setup request to confirm, one setup at a time, %.1f s alone and %.1f s\n"
              "during a flood, %d rounds:\n",
              kCyclesMs / 1000.0, kCyclesMs / 1000.0, kRounds);
  const long idleKb = statusKb(daemon.pid(), "VmRSS");
  std::vector<double> p50Ratios, p99Ratios, aloneP50, floodP50;
  FloodTally total;
  double drained = 0;
  int64_t settled = 0;
  for (int round = 0; round < kRounds; ++round) {
    waitUntil(settled);
    const Result alone = cycles(other, 1 + round * 0x00200000u);
    waitUntil(alone.endNs + kGuardNs);
    if (drain(tsi, 0, 30s) < 0) throw std::runtime_error("the cycles were not walked back");

    Flooder flooder;
    flooder.start();
    std::this_thread::sleep_for(1s);  // the flood in full swing
    const int64_t cpu0 = cpuNs(daemon.pid());
    const Result flooded = cycles(other, 0x00100000 + round * 0x00200000u);
    const int64_t cpu1 = cpuNs(daemon.pid());
    const FloodTally t = flooder.stop();
    const double walkedBack = drain(tsi, 0, 60s);
    if (walkedBack < 0) throw std::runtime_error("the flood was not walked back within 60 s");
    drained = std::max(drained, walkedBack);
    settled = nowNs() + kGuardNs;
    if (alone.rejected != 0 || flooded.rejected != 0) throw std::runtime_error("the other controller was rejected");

    const double a50 = static_cast<double>(alone.p50Ns) / 1000, f50 = static_cast<double>(flooded.p50Ns) / 1000;
    const double a99 = static_cast<double>(alone.p99Ns) / 1000, f99 = static_cast<double>(flooded.p99Ns) / 1000;
    std::printf("  round %d: alone p50 %7.1f us p99 %8.1f us (%u); flood p50 %7.1f us p99 %8.1f us (%u); "
                "ratio p50 %.2f p99 %.2f; daemon busy %.0f%%\n",
                round + 1, a50, a99, alone.confirmed, f50, f99, flooded.confirmed, a50 > 0 ? f50 / a50 : 0.0,
                a99 > 0 ? f99 / a99 : 0.0,
                100.0 * static_cast<double>(cpu1 - cpu0) / static_cast<double>(flooded.endNs - flooded.startNs));
    p50Ratios.push_back(a50 > 0 ? f50 / a50 : 0.0);
    p99Ratios.push_back(a99 > 0 ? f99 / a99 : 0.0);
    aloneP50.push_back(a50);
    floodP50.push_back(f50);
    total.sent += t.sent;
    total.confirmed += t.confirmed;
    total.rejected += t.rejected;
  }
  const long peakKb = statusKb(daemon.pid(), "VmHWM");
  const long afterKb = statusKb(daemon.pid(), "VmRSS");
  std::printf("  median: alone p50 %.1f us, during a flood p50 %.1f us; flood / alone p50 %.2f, p99 %.2f\n",
              median(aloneP50), median(floodP50), median(p50Ratios), median(p99Ratios));
  std::printf("the flooder: %llu setups each with its release; %llu confirmed, %llu rejected, the rest withdrawn "
              "or dropped by the platform\n",
              static_cast<unsigned long long>(total.sent), static_cast<unsigned long long>(total.confirmed),
              static_cast<unsigned long long>(total.rejected));
  std::printf("zun-diaghandler VmRSS: %ld kB before, %ld kB at its peak (VmHWM), %ld kB after; each flood walked "
              "back within %.1f s\n",
              idleKb, peakKb, afterKb, drained);
  daemon.stop(SIGTERM, 10s);
}

int run(bool held, bool flood) {
  World world("floodbench");
  zun::peers::PeerControl peers("flood-bench");
  zun::peers::TsiServiceHandle tsi = peers.startTsiService();
  if (held) measureHeld(tsi);
  if (flood) measureFlood(tsi);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGPIPE, SIG_IGN);
  // --held or --flood runs that part only.
  const std::string only = argc > 1 ? argv[1] : "";
  if (!only.empty() && only != "--held" && only != "--flood") {
    std::fprintf(stderr, "usage: flood_bench [--held | --flood]\n");
    return 2;
  }
  try {
    return run(only != "--flood", only != "--held");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "flood_bench: %s\n", e.what());
    return 1;
  }
}
