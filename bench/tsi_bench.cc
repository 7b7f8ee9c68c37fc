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

#include "daemon_harness.h"

namespace {

// Keeps the compiler from dropping or merging work on p.
inline void clobber(const void* p) { asm volatile("" : : "r"(p) : "memory"); }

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
  World world("tsibench");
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
