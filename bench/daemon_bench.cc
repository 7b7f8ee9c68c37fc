// zun-diaghandler as a real process: sessions set up and released per second
// by one Trace Controller and by ten; the command round trip of
// "bbts fru status"; resident memory idle and with 1,000 sessions open; the
// time from exec until "zun-diaghandler" can be located.  In the same run,
// the raw transport round trip (an ITC ping-pong between two processes
// through the stand-in, and a raw AF_UNIX datagram ping-pong), so that the
// figures can be read against it.  A summary table comes last.
//
// A private ITC world with its broker, the TSI UDP service peer, and Trace
// Controllers played by forked processes of this bench with raw ITC.  The
// command protocol is spoken directly too (the bytes of zun-cmd's protocol
// library); zun-cmd itself is run a few times for comparison.
//
// Prints figures only.  ZUN_BROKER_PATH, ZUN_DAEMON_PATH and ZUN_CMD_PATH
// name the programs.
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

#include "cmd_protocol.h"
#include "itc.h"
#include "ns.h"
#include "zun/peers/peers.h"
#include "zun/testing/child_process.h"
#include "zun/wire.h"

#include "daemon_harness.h"

namespace {

// ---------------------------------------------------------------------------
// Small helpers.

struct Spread {
  double median = 0, min = 0, max = 0, p99 = 0;
};

Spread spreadOf(std::vector<double> v) {
  Spread s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.median = median(v);
  s.min = v.front();
  s.max = v.back();
  s.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  return s;
}

// Is an LTTng session daemon running?  Its registration is part of every
// start of a traced program.
bool lttngSessiondRuns() {
  DIR* d = opendir("/proc");
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::FILE* f = std::fopen((std::string("/proc/") + e->d_name + "/comm").c_str(), "r");
    if (f == nullptr) continue;
    char comm[64] = {};
    if (std::fgets(comm, sizeof comm, f) != nullptr && std::strcmp(comm, "lttng-sessiond\n") == 0) found = true;
    std::fclose(f);
    if (found) break;
  }
  closedir(d);
  return found;
}

// The next message of one of the given signal numbers (from anyone), or
// null after timeout.  Other messages stay queued for the receives that want
// them (the peers' control answers).
itc_msg* receiveSignal(uint32_t signal, int32_t timeoutMs, itc_mbox_id_t from = ITC_ANY_SENDER) {
  const uint32_t filter[] = {1, signal};
  return itc_receive(filter, timeoutMs, from);
}

struct Row {
  std::string what;
  std::string figure;
  std::string note;
};
std::vector<Row> g_summary;

void summary(const std::string& what, const std::string& figure, const std::string& note = "") {
  g_summary.push_back(Row{what, figure, note});
}

std::string fmt(const char* format, double v) {
  char b[64];
  std::snprintf(b, sizeof b, format, v);
  return b;
}

// ---------------------------------------------------------------------------
// Start-up: exec until the mailbox can be located and until the name is
// published; and the stop after SIGTERM.

int runCommand(itc_mbox_id_t daemon, const std::vector<std::string>& args, int* prints);

constexpr uint32_t kLocatedSignal = 0x7E5B0001;
constexpr int kStarts = 7;

void measureStartup() {
  std::printf("start-up of zun-diaghandler, %d starts (an LTTng session daemon %s):\n", kStarts,
              lttngSessiondRuns() ? "runs, so each start registers with it" : "does not run");
  if (ns_subscribe("zun-diaghandler", "legacy", 1, ITC_OWN_MBOX) != 0) throw std::runtime_error("ns_subscribe failed");
  if (itc_msg* rsp = receiveSignal(NGNS_SUBSCRIBE_RSP, 5000)) {
    itc_free(&rsp);
  } else {
    throw std::runtime_error("no NGNS_SUBSCRIBE_RSP");
  }
  std::vector<double> located, published, stopped;
  for (int i = 0; i < kStarts; ++i) {
    // The previous daemon's mailbox must be gone, or the locate answers at once.
    const auto gone = Clock::now() + 5s;
    while (itc_locate("zun-diaghandler") != ITC_NO_MBOX && Clock::now() < gone) std::this_thread::sleep_for(1ms);
    itc_msg* note = itc_alloc(4, kLocatedSignal);
    itc_locate_async("zun-diaghandler", &note, ITC_OWN_MBOX);
    const int64_t t0 = nowNs();
    ChildProcess daemon = ChildProcess::spawn({ZUN_DAEMON_PATH});
    itc_msg* m = receiveSignal(kLocatedSignal, 10000);
    const int64_t t1 = nowNs();
    if (m == nullptr) throw std::runtime_error("zun-diaghandler did not become locatable");
    const itc_mbox_id_t mbox = itc_sender(m);
    itc_free(&m);
    m = receiveSignal(NGNS_SERVICE_ADDED_IND, 10000);
    const int64_t t2 = nowNs();
    if (m == nullptr) throw std::runtime_error("zun-diaghandler was not published");
    itc_free(&m);
    // Its stop signals are installed once its main loop runs, which the
    // answer to a command shows.
    int prints = 0;
    if (runCommand(mbox, {"bbts", "fru", "status"}, &prints) != 0)
      throw std::runtime_error("zun-diaghandler did not run a command");
    const int64_t t3 = nowNs();
    daemon.stop(SIGTERM, 10s);
    const int64_t t4 = nowNs();
    if (!daemon.exited() || daemon.exit_code() != 0)
      throw std::runtime_error("zun-diaghandler did not exit with 0 after SIGTERM (exit code " +
                               std::to_string(daemon.exit_code()) + ", signal " +
                               std::to_string(daemon.term_signal()) + ")");
    if ((m = receiveSignal(NGNS_SERVICE_REMOVED_IND, 5000)) != nullptr) itc_free(&m);
    located.push_back(static_cast<double>(t1 - t0) / 1e6);
    published.push_back(static_cast<double>(t2 - t0) / 1e6);
    stopped.push_back(static_cast<double>(t4 - t3) / 1e6);
  }
  const Spread l = spreadOf(located), p = spreadOf(published), s = spreadOf(stopped);
  std::printf("  exec to mailbox locatable       median %7.2f ms  (%.2f..%.2f)\n", l.median, l.min, l.max);
  std::printf("  exec to published (name server) median %7.2f ms  (%.2f..%.2f)\n", p.median, p.min, p.max);
  std::printf("  SIGTERM to exit (code 0 each)   median %7.2f ms  (%.2f..%.2f)\n", s.median, s.min, s.max);
  summary("start-up: exec to \"zun-diaghandler\" locatable", fmt("%.2f ms", l.median),
          "median of " + std::to_string(kStarts) + fmt(", %.2f..", l.min) + fmt("%.2f", l.max));
  summary("start-up: exec to published in the name server", fmt("%.2f ms", p.median), "");
  summary("stop: SIGTERM to exit 0", fmt("%.1f ms", s.median),
          fmt("%.1f..", s.min) + fmt("%.1f ms; the signal ends the main loop's wait", s.max));
}

// ---------------------------------------------------------------------------
// Sessions per second.
//
// The daemon's timers shape the measurement.  A released session is walked
// back after a 3 s pause; a registration arms a 2 s wait for its indication
// and every setup a 10 s guard (both cancelled when the session gets on).
// So cycles run 1.8 s only (no timer of their own comes due within them:
// these are burst figures; bench/sustained_bench runs a minute), and each
// run starts when every timer of the sessions before it has come due.

constexpr uint32_t kCyclesMs = 1800;
constexpr int64_t kGuardNs = 10500000000;       // the 10 s guard, and a margin
constexpr int64_t kIndicationNs = 2200000000;  // the 2 s indication wait, and a margin

void waitUntil(int64_t ns) {
  const int64_t left = ns - nowNs();
  if (left > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(left));
}

struct CycleFigures {
  double rate = 0;   // sessions set up and released per second, all controllers
  double p50Us = 0;  // setup request to confirm, median of the controllers' medians
  double p99Us = 0;  // highest of the controllers' p99
  double cpuUs = 0;  // the daemon's CPU time per session while the cycles ran
  double drainS = 0;
  uint32_t cycles = 0;
  int64_t endNs = 0;
};

// Every controller runs cycles at the same time, each with references of
// its own.
CycleFigures measureCycles(std::vector<std::unique_ptr<Controller>>& tcs, zun::peers::TsiServiceHandle& tsi,
                           pid_t daemon, uint32_t firstRef) {
  const int64_t cpu0 = cpuNs(daemon);
  for (size_t i = 0; i < tcs.size(); ++i) {
    Command c;
    c.op = Op::Cycles;
    c.firstRef = firstRef + static_cast<uint32_t>(i) * 0x01000000u;
    c.durationMs = kCyclesMs;
    tcs[i]->send(c);
  }
  CycleFigures f;
  int64_t start = INT64_MAX, end = 0;
  std::vector<double> p50;
  for (auto& tc : tcs) {
    const Result r = tc->result();
    f.cycles += r.confirmed + r.rejected;
    start = std::min(start, r.startNs);
    end = std::max(end, r.endNs);
    p50.push_back(static_cast<double>(r.p50Ns) / 1000);
    f.p99Us = std::max(f.p99Us, static_cast<double>(r.p99Ns) / 1000);
    if (r.rejected != 0) std::printf("  note: %u setups rejected\n", r.rejected);
  }
  const int64_t cpu1 = cpuNs(daemon);
  f.rate = end > start ? f.cycles / (static_cast<double>(end - start) / 1e9) : 0;
  f.p50Us = median(p50);
  if (cpu0 >= 0 && cpu1 >= cpu0 && f.cycles > 0) f.cpuUs = static_cast<double>(cpu1 - cpu0) / 1000 / f.cycles;
  f.endNs = end;
  f.drainS = drain(tsi, 0, 30s);
  if (f.drainS < 0) throw std::runtime_error("the sessions were not walked back within 30 s");
  return f;
}

void printCycles(const std::string& label, const CycleFigures& f) {
  std::printf("  %-15s %7.0f sessions/s; setup p50 %6.1f us, p99 %7.1f us; daemon CPU %6.2f us per session\n",
              label.c_str(), f.rate, f.p50Us, f.p99Us, f.cpuUs);
  std::printf("  %-15s (%u in %.1f s, all walked back %.2f s after the last release)\n", "", f.cycles,
              kCyclesMs / 1000.0, f.drainS);
}

// ---------------------------------------------------------------------------
// The command round trip.

constexpr ZunObsRoutineId kCmdRoutine = 1;

// Runs one command with raw ITC; returns its return value, or -1.
int runCommand(itc_mbox_id_t daemon, const std::vector<std::string>& args, int* prints) {
  const zun::cmdclient::Bytes request = zun::cmdclient::encodeRequest(args, kCmdRoutine);
  itc_msg* m = itc_alloc(request.size(), kSubMessageSignal);
  std::memcpy(zun::wire::bytes(m), request.data(), request.size());
  itc_send(&m, daemon, ITC_OWN_MBOX);
  for (;;) {
    itc_msg* a = receiveSignal(kSubMessageSignal, 5000, daemon);
    if (a == nullptr) return -1;
    const zun::cmdclient::Answer answer = zun::cmdclient::decodeAnswer(zun::wire::bytes(a), itc_size(a));
    itc_free(&a);
    switch (answer.kind) {
      case zun::cmdclient::Answer::Kind::kPrint: {
        ++*prints;
        const zun::cmdclient::Bytes cfm = zun::cmdclient::encodePrintCfm(answer.srcRoutine, kCmdRoutine);
        itc_msg* c = itc_alloc(cfm.size(), kSubMessageSignal);
        std::memcpy(zun::wire::bytes(c), cfm.data(), cfm.size());
        itc_send(&c, daemon, ITC_OWN_MBOX);
        break;
      }
      case zun::cmdclient::Answer::Kind::kEnd:
        return answer.returnValue;
      case zun::cmdclient::Answer::Kind::kReject:
      case zun::cmdclient::Answer::Kind::kMalformed:
        return -1;
      default:
        break;
    }
  }
}

constexpr int kCommands = 500;
double g_cmdUs = 0;
constexpr int kCmdProcesses = 10;

void measureCommand(itc_mbox_id_t daemon) {
  int prints = 0;
  if (runCommand(daemon, {"bbts", "fru", "add", "unitA"}, &prints) != 0)
    throw std::runtime_error("bbts fru add unitA failed");
  std::vector<double> us;
  for (int i = 0; i < kCommands + 20; ++i) {
    prints = 0;
    const int64_t t0 = nowNs();
    const int rc = runCommand(daemon, {"bbts", "fru", "status"}, &prints);
    const int64_t t1 = nowNs();
    if (rc != 0) throw std::runtime_error("bbts fru status failed");
    if (i >= 20) us.push_back(static_cast<double>(t1 - t0) / 1000);  // the first ones warm up
  }
  const Spread s = spreadOf(us);
  g_cmdUs = s.median;
  std::printf("\n\"bbts fru status\" with one link, raw ITC, %d runs: median %.1f us, p99 %.1f us (%.1f..%.1f);\n"
              "  each run: request, start indication, %d print requests with their confirms, end indication\n",
              kCommands, s.median, s.p99, s.min, s.max, prints);

  std::vector<double> ms;
  for (int i = 0; i < kCmdProcesses; ++i) {
    const int64_t t0 = nowNs();
    ChildProcess cmd = ChildProcess::fork_run([] {
      const int null = open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, STDOUT_FILENO);
      execl(ZUN_CMD_PATH, ZUN_CMD_PATH, "bbts", "fru", "status", static_cast<char*>(nullptr));
      return 127;
    });
    if (!cmd.wait_for(10s) || cmd.exit_code() != 0) throw std::runtime_error("zun-cmd bbts fru status failed");
    ms.push_back(static_cast<double>(nowNs() - t0) / 1e6);
  }
  const Spread z = spreadOf(ms);
  std::printf("  zun-cmd bbts fru status as a process, %d runs: median %.2f ms (%.2f..%.2f)\n", kCmdProcesses,
              z.median, z.min, z.max);
  summary("\"bbts fru status\" round trip, raw ITC", fmt("%.1f us", s.median),
          fmt("p99 %.1f us; ", s.p99) + std::to_string(prints) + " print requests");
  summary("zun-cmd bbts fru status, whole process", fmt("%.2f ms", z.median), "fork, exec, join the world, run");
}

// ---------------------------------------------------------------------------
// The raw transport: ITC ping-pong and AF_UNIX ping-pong between two
// processes, as bench/itc_roundtrip_bench does.

constexpr uint32_t kPing = 0x7E5B0010;
constexpr uint32_t kPingStop = 0x7E5B0011;
constexpr uint32_t kPingReady = 0x7E5B0012;
constexpr int kRoundTrips = 5000;
constexpr int kRoundTripReps = 5;

double itcRoundTripUs(size_t size, itc_mbox_id_t self) {
  ChildProcess echo = ChildProcess::fork_run([self] {
    if (itc_init(1, 0, nullptr, nullptr, 0) != 0) return 1;
    if (itc_create_mailbox(("bench-echo-" + std::to_string(getpid())).c_str(), 0) == ITC_NO_MBOX) return 2;
    itc_msg* ready = itc_alloc(4, kPingReady);
    itc_send(&ready, self, ITC_OWN_MBOX);
    for (;;) {
      itc_msg* m = itc_receive(nullptr, ITC_WAIT_FOREVER, ITC_ANY_SENDER);
      if (m == nullptr) continue;
      if (m->msgno == kPingStop) {
        itc_free(&m);
        break;
      }
      itc_send(&m, itc_sender(m), ITC_OWN_MBOX);
    }
    itc_exit();
    return 0;
  });
  itc_msg* ready = receiveSignal(kPingReady, 10000);
  if (ready == nullptr) throw std::runtime_error("the echo process did not start");
  const itc_mbox_id_t peer = itc_sender(ready);
  itc_free(&ready);
  std::vector<double> runs;
  for (int r = 0; r < kRoundTripReps; ++r) {
    const int64_t t0 = nowNs();
    for (int i = 0; i < kRoundTrips; ++i) {
      itc_msg* m = itc_alloc(size, kPing);
      itc_send(&m, peer, ITC_OWN_MBOX);
      itc_msg* back = receiveSignal(kPing, 5000, peer);
      if (back == nullptr) throw std::runtime_error("the echo process did not answer");
      itc_free(&back);
    }
    runs.push_back(static_cast<double>(nowNs() - t0) / 1000 / kRoundTrips);
  }
  itc_msg* stop = itc_alloc(4, kPingStop);
  itc_send(&stop, peer, ITC_OWN_MBOX);
  echo.wait_for(5s);
  return median(runs);
}

double rawRoundTripUs(size_t size) {
  RawEcho echo;
  char out[2048] = {};
  std::vector<double> runs;
  for (int r = 0; r < kRoundTripReps; ++r) {
    const int64_t t0 = nowNs();
    for (int i = 0; i < kRoundTrips; ++i) {
      echo.send(out, size);
      echo.receive();
    }
    runs.push_back(static_cast<double>(nowNs() - t0) / 1000 / kRoundTrips);
  }
  return median(runs);
}

double g_itc64Us = 0;

void measureTransport(itc_mbox_id_t self) {
  std::printf("\nraw transport round trip between two processes (median of %d runs of %d):\n", kRoundTripReps,
              kRoundTrips);
  for (size_t size : {size_t{64}, size_t{562}}) {
    const double itc = itcRoundTripUs(size, self);
    const double raw = rawRoundTripUs(size);
    if (size == 64) g_itc64Us = itc;
    std::printf("  %3zu bytes: ITC stand-in %6.2f us, raw AF_UNIX %6.2f us, stand-in / raw %.2f\n", size, itc, raw,
                raw > 0 ? itc / raw : 0.0);
    summary("ITC round trip, " + std::to_string(size) + " bytes", fmt("%.2f us", itc),
            fmt("raw AF_UNIX %.2f us, ", raw) + fmt("ratio %.2f", raw > 0 ? itc / raw : 0.0));
  }
}

// ---------------------------------------------------------------------------

int run() {
  World world("daemonbench");
  zun::peers::PeerControl peers("daemon-bench");

  // The transport first, while nothing else of this bench runs.
  measureTransport(peers.mailbox());

  zun::peers::TsiServiceHandle tsi = peers.startTsiService();
  std::printf("\n");
  measureStartup();

  ChildProcess daemon = ChildProcess::spawn({ZUN_DAEMON_PATH});
  if (!waitForMailbox("zun-diaghandler", 10s)) throw std::runtime_error("zun-diaghandler did not start");
  const itc_mbox_id_t daemonMbox = itc_locate("zun-diaghandler");
  std::vector<std::unique_ptr<Controller>> tcs;
  tcs.push_back(std::make_unique<Controller>(0));
  tcs.front()->waitReady();

  // Memory first, before the cycles below grow the daemon's heap.
  const long idleKb = statusKb(daemon.pid(), "VmRSS");
  Command open;
  open.op = Op::Open;
  open.firstRef = 0x40000000;
  open.count = 1000;
  open.inFlight = 32;
  const Result opened = tcs.front()->run(open);
  if (opened.confirmed != 1000 || tsi.status().sessions != 1000) throw std::runtime_error("not all 1,000 opened");
  const long openKb = statusKb(daemon.pid(), "VmRSS");
  Command release = open;
  release.op = Op::Release;
  tcs.front()->run(release);
  if (drain(tsi, 0, 30s) < 0) throw std::runtime_error("the 1,000 sessions were not walked back within 30 s");
  const long afterKb = statusKb(daemon.pid(), "VmRSS");
  std::printf("\nresident memory of zun-diaghandler (VmRSS):\n"
              "  idle (one controller connected) %6ld kB\n  1,000 sessions open             %6ld kB  (+%.2f kB "
              "per session)\n  after releasing them            %6ld kB\n",
              idleKb, openKb, (openKb - idleKb) / 1000.0, afterKb);
  summary("VmRSS idle", std::to_string(idleKb) + " kB", "one controller connected");
  summary("VmRSS with 1,000 sessions open", std::to_string(openKb) + " kB",
          fmt("+%.2f kB per session; ", (openKb - idleKb) / 1000.0) + std::to_string(afterKb) +
              " kB after releasing them");

  std::printf("\nsessions set up and released, one at a time per controller (setup request, confirm,\n"
              "release request; the daemon walks each back after its 3 s pause):\n");
  waitUntil(opened.endNs + kIndicationNs);
  const CycleFigures one = measureCycles(tcs, tsi, daemon.pid(), 1);
  printCycles("1 controller", one);
  for (int i = 1; i < 10; ++i) tcs.push_back(std::make_unique<Controller>(i));
  for (size_t i = 1; i < tcs.size(); ++i) tcs[i]->waitReady();
  waitUntil(std::max(one.endNs, opened.endNs) + kGuardNs);
  const CycleFigures ten = measureCycles(tcs, tsi, daemon.pid(), 0x00100000);
  printCycles("10 controllers", ten);
  auto rows = [](const std::string& label, const CycleFigures& f) {
    summary("sessions set up and released, " + label, fmt("%.0f /s", f.rate),
            fmt("setup p50 %.1f us, ", f.p50Us) + fmt("p99 %.1f us", f.p99Us));
    summary("daemon CPU per session, " + label, fmt("%.1f us", f.cpuUs), "setup and release request");
  };
  rows("1 controller", one);
  rows("10 controllers", ten);

  measureCommand(daemonMbox);
  tcs.clear();

  daemon.stop(SIGTERM, 10s);
  std::printf("\nzun-diaghandler stopped: exit code %d\n", daemon.exit_code());

  std::printf("\nsummary (this machine, this run)\n");
  size_t w0 = 0, w1 = 0;
  for (const Row& r : g_summary) {
    w0 = std::max(w0, r.what.size());
    w1 = std::max(w1, r.figure.size());
  }
  std::printf("  %-*s  %*s  %s\n", static_cast<int>(w0), "what", static_cast<int>(w1), "figure", "note");
  std::printf("  %s  %s  %s\n", std::string(w0, '-').c_str(), std::string(w1, '-').c_str(), "----");
  for (const Row& r : g_summary)
    std::printf("  %-*s  %*s  %s\n", static_cast<int>(w0), r.what.c_str(), static_cast<int>(w1), r.figure.c_str(),
                r.note.c_str());
  if (g_itc64Us > 0)
    std::printf("  (one ITC round trip of 64 bytes takes %.2f us: a \"bbts fru status\" as long as %.1f of them)\n",
                g_itc64Us, g_cmdUs / g_itc64Us);
  return 0;
}

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // A broken pipe to a controller that died shows as an error, not a signal.
  signal(SIGPIPE, SIG_IGN);
  try {
    return run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "daemon_bench: %s\n", e.what());
    return 1;
  }
}
