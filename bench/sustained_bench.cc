// zun-diaghandler under sustained load, as a real process against the TSI
// UDP service peer: back-to-back setup-and-release cycles for a minute from
// one Trace Controller and then from ten, each followed by 15 s without
// load.  Every figure is printed beside the baseline it is read against,
// measured in the same run:
//
//   - cycles per second over the whole minute against a 2 s burst;
//   - the daemon's CPU time per received message against a raw AF_UNIX
//     datagram echo (recv + send) driven so that it sleeps as often per
//     message as the daemon did, and against one that never sleeps;
//   - system calls per received message (perf stat on the daemon, counted
//     at full speed) against the raw echo's, counted the same way;
//   - peak resident memory under load, and resident memory 15 s after the
//     load, against the idle size;
//   - idle resident memory (LTTng-UST linked) with its Pss and private part;
//   - SIGTERM to exit.
//
// Usage: sustained_bench [--seconds N] [--idle N]   (defaults 60 and 15)
// A private ITC world with its broker; controllers are forked processes of
// this bench.  perf (Debian's linux-perf) counts the system calls and the
// messages received; the CPU time per message is read over perf's window
// (for the daemon and the raw echo alike), so without perf those figures
// read n/a.  Prints figures only.
#include <functional>
#include <random>

#include "daemon_harness.h"

namespace {

struct Options {
  int sustainS = 60;
  int idleS = 15;
  int burstMs = 2000;
};

// ---------------------------------------------------------------------------
// Readings of a process.

// Starts VmHWM again from the current resident size.
void resetPeak(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/clear_refs").c_str(), "w");
  if (f == nullptr) return;
  std::fputs("5", f);
  std::fclose(f);
}

struct Sample {
  int64_t cpuNs = 0;
  long sleeps = 0;  // voluntary context switches
};

Sample sample(pid_t pid) { return Sample{cpuNs(pid), statusKb(pid, "voluntary_ctxt_switches")}; }

// System calls and received messages (recvmsg that returned data) of a
// process over a window, counted by perf; -1 each without perf.
struct SyscallCount {
  long long syscalls = -1;
  long long received = -1;
};

// perf stat on pid for windowMs, running beside the caller until finish().
class SyscallCounter {
 public:
  SyscallCounter(pid_t pid, int windowMs)
      : out_("/tmp/sustained_bench." + std::to_string(getpid()) + "." + std::to_string(pid) + ".perf"),
        windowMs_(windowMs) {
    const std::string target = std::to_string(pid);
    const std::string timeout = std::to_string(windowMs);
    const std::string out = out_;
    perf_ = ChildProcess::fork_run([out, target, timeout] {
      const int null = open("/dev/null", O_WRONLY);
      if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
      }
      execlp("perf", "perf", "stat", "-x", ",", "-o", out.c_str(), "-e", "raw_syscalls:sys_enter", "-e",
             "syscalls:sys_exit_recvmsg", "--filter", "ret > 0", "-p", target.c_str(), "--timeout",
             timeout.c_str(), static_cast<char*>(nullptr));
      return 127;
    });
  }

  SyscallCount finish() {
    SyscallCount c;
    if (!perf_.wait_for(std::chrono::milliseconds(windowMs_) + 20s) || perf_.exit_code() != 0) {
      std::fprintf(stderr, "perf stat did not count (exit code %d); is linux-perf installed?\n", perf_.exit_code());
      return c;
    }
    std::FILE* f = std::fopen(out_.c_str(), "r");
    if (f == nullptr) return c;
    // CSV: value, unit (empty), event name, ...
    char line[512];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      const std::string l = line;
      const size_t a = l.find(','), b = a == std::string::npos ? a : l.find(',', a + 1);
      if (b == std::string::npos || l[0] < '0' || l[0] > '9') continue;
      const std::string event = l.substr(b + 1, l.find(',', b + 1) - b - 1);
      const long long v = std::atoll(l.c_str());
      if (event == "raw_syscalls:sys_enter") c.syscalls = v;
      if (event == "syscalls:sys_exit_recvmsg") c.received = v;
    }
    std::fclose(f);
    std::remove(out_.c_str());
    return c;
  }

 private:
  std::string out_;
  int windowMs_;
  ChildProcess perf_;
};

// ---------------------------------------------------------------------------
// Load phases.

void sleepFor(std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }

// Cycles of every controller for durationMs; returns cycles per second.
double runCycles(std::vector<std::unique_ptr<Controller>>& tcs, uint32_t firstRef, int durationMs,
                 const std::function<void()>& whileRunning = nullptr, double* p99Ms = nullptr) {
  const int64_t t0 = nowNs();
  for (size_t i = 0; i < tcs.size(); ++i) {
    Command c;
    c.op = Op::Cycles;
    c.firstRef = firstRef + static_cast<uint32_t>(i) * 0x01000000u;
    c.durationMs = static_cast<uint32_t>(durationMs);
    tcs[i]->send(c);
  }
  if (whileRunning) whileRunning();
  uint64_t cycles = 0;
  int64_t start = INT64_MAX, end = 0;
  for (auto& tc : tcs) {
    Result r;
    try {
      r = tc->result(std::chrono::milliseconds(durationMs) + 60s);
    } catch (const std::exception&) {
      std::fprintf(stderr, "at %.1f s of %d ms:\n", (nowNs() - t0) / 1e9, durationMs);

      throw;
    }
    cycles += r.confirmed + r.rejected;
    if (p99Ms != nullptr) *p99Ms = std::max(*p99Ms, static_cast<double>(r.p99Ns) / 1e6);
    start = std::min(start, r.startNs);
    end = std::max(end, r.endNs);
  }
  return end > start ? static_cast<double>(cycles) / (static_cast<double>(end - start) / 1e9) : 0;
}

struct LoadFigures {
  double burstRate = 0, sustainedRate = 0;
  double cpuPerMsgUs = 0, sleepsPerMsg = 0;
  double p99Ms = 0;  // setup request to its answer, the highest of the controllers' p99
  SyscallCount perf;
  double syscallsPerMsg = 0;
  long peakKb = 0, afterKb = 0;
};

// The burst from a drained daemon, then the sustained run, then the idle
// time.
LoadFigures measureLoad(std::vector<std::unique_ptr<Controller>>& tcs, zun::peers::TsiServiceHandle& tsi,
                        pid_t daemon, uint32_t firstRef, const Options& o) {
  LoadFigures f;
  std::printf("  %zu controller(s): burst\n", tcs.size());
  f.burstRate = runCycles(tcs, firstRef, o.burstMs);
  if (drain(tsi, 0, 30s) < 0) throw std::runtime_error("the burst was not walked back within 30 s");

  std::printf("  %zu controller(s): sustained\n", tcs.size());
  resetPeak(daemon);
  // The middle third, once the pauses of the first sessions have come due:
  // perf counts the system calls and the messages received, the scheduler's
  // account the CPU time and the sleeps over the same window.
  const auto third = std::chrono::milliseconds(o.sustainS * 1000 / 3);
  Sample a, b;
  f.sustainedRate = runCycles(tcs, firstRef + 0x00800000u, o.sustainS * 1000, [&] {
    sleepFor(third);
    SyscallCounter perf(daemon, static_cast<int>(third.count()));
    a = sample(daemon);
    f.perf = perf.finish();
    b = sample(daemon);
  }, &f.p99Ms);
  const auto loadEnd = Clock::now();
  f.peakKb = statusKb(daemon, "VmHWM");
  if (f.perf.received > 0) {
    const double msgs = static_cast<double>(f.perf.received);
    f.syscallsPerMsg = static_cast<double>(f.perf.syscalls) / msgs;
    f.cpuPerMsgUs = static_cast<double>(b.cpuNs - a.cpuNs) / 1000 / msgs;
    f.sleepsPerMsg = static_cast<double>(b.sleeps - a.sleeps) / msgs;
  }
  sleepFor(loadEnd + std::chrono::seconds(o.idleS) - Clock::now());
  f.afterKb = statusKb(daemon, "VmRSS");
  if (drain(tsi, 0, 60s) < 0) throw std::runtime_error("sessions were left a minute after the load");
  return f;
}

// ---------------------------------------------------------------------------
// The raw AF_UNIX datagram echo: blocking recv, send back.  The driver
// keeps batch messages in flight; with a batch of one it waits for each
// answer, so the echo sleeps once per message; with larger batches it
// sleeps about once per batch.  keepFull refills one message per answer, so
// that the echo finds its next message waiting.

struct RawFigures {
  double cpuPerMsgUs = 0;
  double sleepsPerMsg = 0;
  double syscallsPerMsg = 0;
};

constexpr size_t kRawMessage = 100;

RawFigures rawEcho(int batch, bool keepFull, int durationMs, bool counted = true) {
  RawEcho echo;
  const char out[kRawMessage] = {1};
  uint64_t msgs = 0;
  auto drive = [&](int64_t untilNs) {
    if (keepFull) {
      for (int i = 0; i < batch; ++i) echo.send(out, sizeof out);
      while (nowNs() < untilNs) {
        echo.receive();
        echo.send(out, sizeof out);
        ++msgs;
      }
      for (int i = 0; i < batch; ++i) echo.receive();
    } else {
      while (nowNs() < untilNs) {
        for (int i = 0; i < batch; ++i) echo.send(out, sizeof out);
        for (int i = 0; i < batch; ++i) echo.receive();
        msgs += static_cast<uint64_t>(batch);
      }
    }
  };
  drive(nowNs() + 200000000);  // warm-up
  // Counted as the daemon is: perf over the window, whose cost is in both.
  std::unique_ptr<SyscallCounter> perf;
  if (counted) perf = std::make_unique<SyscallCounter>(echo.pid(), durationMs);
  const Sample a = sample(echo.pid());
  msgs = 0;
  drive(nowNs() + int64_t{durationMs} * 1000000);
  const Sample b = sample(echo.pid());
  const SyscallCount calls = perf ? perf->finish() : SyscallCount{};
  RawFigures r;
  if (msgs > 0) {
    r.cpuPerMsgUs = static_cast<double>(b.cpuNs - a.cpuNs) / 1000 / static_cast<double>(msgs);
    r.sleepsPerMsg = static_cast<double>(b.sleeps - a.sleeps) / static_cast<double>(msgs);
    r.syscallsPerMsg = static_cast<double>(calls.syscalls) / static_cast<double>(msgs);
  }
  return r;
}

// The batch with which the echo sleeps about as often per message as the
// daemon did: a short run of each, the nearest wins.
int batchFor(double sleepsPerMsg) {
  int best = 1;
  double bestDistance = 1e9;
  for (int batch : {1, 2, 3, 4, 6, 8}) {
    const double d = std::fabs(rawEcho(batch, false, 1000, false).sleepsPerMsg - sleepsPerMsg);
    if (d < bestDistance) {
      bestDistance = d;
      best = batch;
    }
  }
  return best;
}

// ---------------------------------------------------------------------------
// Stop: SIGTERM at a random point of the daemon's wait until it has exited.

constexpr int kStops = 5;

double stopMs(ChildProcess& daemon) {
  const int64_t t0 = nowNs();
  daemon.stop(SIGTERM, 10s);
  const int64_t t1 = nowNs();
  if (!daemon.exited() || daemon.exit_code() != 0)
    throw std::runtime_error("zun-diaghandler did not exit with 0 after SIGTERM");
  return static_cast<double>(t1 - t0) / 1e6;
}

ChildProcess startDaemon() {
  ChildProcess daemon = ChildProcess::spawn({ZUN_DAEMON_PATH});
  if (!waitForMailbox("zun-diaghandler", 10s)) throw std::runtime_error("zun-diaghandler did not start");
  return daemon;
}

// ---------------------------------------------------------------------------
// Output.

struct Row {
  std::string what, value, baseline, ratio, target;
};
std::vector<Row> g_rows;

std::string fmt(const char* format, double v) {
  char b[64];
  std::snprintf(b, sizeof b, format, v);
  return b;
}

void row(const std::string& what, const std::string& value, const std::string& baseline, double ratio,
         const std::string& target) {
  g_rows.push_back(Row{what, value, baseline, ratio > 0 ? fmt("%.2f", ratio) : "", target});
}

void printRows() {
  size_t w[4] = {6, 5, 8, 5};
  for (const Row& r : g_rows) {
    w[0] = std::max(w[0], r.what.size());
    w[1] = std::max(w[1], r.value.size());
    w[2] = std::max(w[2], r.baseline.size());
    w[3] = std::max(w[3], r.ratio.size());
  }
  auto line = [&](const Row& r) {
    std::printf("  %-*s  %*s  %*s  %*s  %s\n", static_cast<int>(w[0]), r.what.c_str(), static_cast<int>(w[1]),
                r.value.c_str(), static_cast<int>(w[2]), r.baseline.c_str(), static_cast<int>(w[3]),
                r.ratio.c_str(), r.target.c_str());
  };
  line(Row{"figure", "value", "baseline", "ratio", "target"});
  for (const Row& r : g_rows) line(r);
}

std::string kb(long v) { return v < 0 ? "n/a" : fmt("%.2f MiB", static_cast<double>(v) / 1024); }

double loadAverage() {
  double l = -1;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &l) != 1) l = -1;
    std::fclose(f);
  }
  return l;
}

void reportLoad(const std::string& who, const LoadFigures& f, const Memory& idle, int batch, const RawFigures& same,
                const RawFigures& never, int idleS) {
  std::printf("  %s: burst %.0f/s, sustained %.0f/s, setup p99 %.1f ms; daemon %.2f us CPU and %.2f sleeps per "
              "message;\n    perf: %lld system calls, %lld messages received; VmHWM %ld kB, VmRSS %ld kB after the "
              "idle time\n    raw echo, batches of %d: %.2f us, %.2f sleeps, %.2f system calls per message; never "
              "sleeping: %.2f us, %.3f sleeps, %.2f calls\n",
              who.c_str(), f.burstRate, f.sustainedRate, f.p99Ms, f.cpuPerMsgUs, f.sleepsPerMsg, f.perf.syscalls,
              f.perf.received, f.peakKb, f.afterKb, batch, same.cpuPerMsgUs, same.sleepsPerMsg,
              same.syscallsPerMsg, never.cpuPerMsgUs, never.sleepsPerMsg, never.syscallsPerMsg);
  row("cycles/s sustained, " + who, fmt("%.0f", f.sustainedRate), fmt("%.0f burst", f.burstRate),
      f.burstRate > 0 ? f.sustainedRate / f.burstRate : 0, ">= 0.9");
  row("CPU per message, " + who, fmt("%.2f us", f.cpuPerMsgUs), fmt("%.2f us raw", same.cpuPerMsgUs),
      same.cpuPerMsgUs > 0 ? f.cpuPerMsgUs / same.cpuPerMsgUs : 0, "<= 1.2 (same sleeps)");
  row("CPU per message, " + who, fmt("%.2f us", f.cpuPerMsgUs), fmt("%.2f us raw", never.cpuPerMsgUs),
      never.cpuPerMsgUs > 0 ? f.cpuPerMsgUs / never.cpuPerMsgUs : 0, "(raw never sleeping)");
  row("system calls per message, " + who, f.perf.received > 0 ? fmt("%.2f", f.syscallsPerMsg) : "n/a",
      fmt("%.2f raw", same.syscallsPerMsg), same.syscallsPerMsg > 0 ? f.syscallsPerMsg / same.syscallsPerMsg : 0,
      "<= 2.2 calls");
  row("peak RSS under load, " + who, kb(f.peakKb), kb(idle.rssKb) + " idle", 0, "<= 8 MiB");
  row("RSS " + std::to_string(idleS) + " s after the load, " + who, kb(f.afterKb), kb(idle.rssKb) + " idle", 0,
      "<= idle + 512 KiB (" + fmt("%+.0f KiB", static_cast<double>(f.afterKb - idle.rssKb)) + ")");
}

int run(const Options& o) {
  World world("sustainedbench");
  zun::peers::PeerControl peers("sustained-bench");
  zun::peers::TsiServiceHandle tsi = peers.startTsiService();
  std::printf("sustained load on zun-diaghandler: %d s runs, %d s idle after each, %d ms bursts; load average "
              "%.2f at the start on %ld cores\n",
              o.sustainS, o.idleS, o.burstMs, loadAverage(), sysconf(_SC_NPROCESSORS_ONLN));

  ChildProcess daemon = startDaemon();
  std::vector<std::unique_ptr<Controller>> tcs;
  tcs.push_back(std::make_unique<Controller>(0));
  tcs.front()->waitReady();
  sleepFor(2s);
  const Memory idle = readMemory(daemon.pid());
  std::printf("  idle: Rss %ld kB, Pss %ld kB, private %ld kB\n", idle.rssKb, idle.pssKb, idle.privateKb);

  const LoadFigures one = measureLoad(tcs, tsi, daemon.pid(), 1, o);
  for (int i = 1; i < 10; ++i) tcs.push_back(std::make_unique<Controller>(i));
  for (size_t i = 1; i < tcs.size(); ++i) tcs[i]->waitReady();
  const LoadFigures ten = measureLoad(tcs, tsi, daemon.pid(), 0x00100000u, o);
  tcs.clear();

  const RawFigures never = rawEcho(8, true, 5000);
  const int batchOne = batchFor(one.sleepsPerMsg), batchTen = batchFor(ten.sleepsPerMsg);
  const RawFigures sameOne = rawEcho(batchOne, false, 5000);
  const RawFigures sameTen = rawEcho(batchTen, false, 5000);

  std::vector<double> stops;
  std::mt19937 rng(static_cast<unsigned>(nowNs()));
  std::uniform_int_distribution<int> offsetMs(0, 999);
  for (int i = 0; i < kStops; ++i) {
    if (i > 0) daemon = startDaemon();
    sleepFor(std::chrono::milliseconds(1000 + offsetMs(rng)));  // into a wait of the running loop
    stops.push_back(stopMs(daemon));
  }
  std::sort(stops.begin(), stops.end());

  std::printf("\nmeasured (load average now %.2f):\n", loadAverage());
  reportLoad("1 controller", one, idle, batchOne, sameOne, never, o.idleS);
  reportLoad("10 controllers", ten, idle, batchTen, sameTen, never, o.idleS);
  row("idle RSS (LTTng-UST linked)", kb(idle.rssKb), "Pss " + kb(idle.pssKb) + ", private " + kb(idle.privateKb), 0,
      "<= 4 MiB");
  row("SIGTERM to exit, median of " + std::to_string(kStops), fmt("%.1f ms", stops[stops.size() / 2]),
      fmt("max %.1f ms", stops.back()), 0, "<= 50 ms");
  std::printf("\nsummary (this machine, this run; baselines measured in the same run):\n");
  printRows();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGPIPE, SIG_IGN);
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (opt == "--seconds" && v >= 4) {
      o.sustainS = v;
    } else if (opt == "--idle" && v >= 0) {
      o.idleS = v;
    } else {
      std::fprintf(stderr, "usage: sustained_bench [--seconds N>=4] [--idle N]\n");
      return 2;
    }
  }
  try {
    return run(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sustained_bench: %s\n", e.what());
    return 1;
  }
}
