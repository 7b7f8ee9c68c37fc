// zun-dsim: a unit's life under deterministic simulation.  The daemon's real
// application object runs on a simulated ITC world, name server and clock
// with its counterparts, faults drawn from the seed and invariants checked
// as it runs; the same seed gives the same run, byte for byte.
//
//   zun-dsim [--seed N] [--seeds K] [--days D | --hours H] [--no-faults] [--verbose] [--trace]
//            [--only-faults I,J,...|none] [--shrink-budget R] [--inject-fault N] [--fixed-unit]
//            [--log-between FROM,TO]
//
// Each seed draws its unit (controllers, remote units, shells, fault kinds
// and rates, answer delays, where the peers' ids start) and prints it;
// --fixed-unit runs every seed on the one fixed unit instead.
// Runs seeds N to N+K-1 (default 1 and 1) for D days each (default 2 hours).
// Prints per seed the digest of every delivered message and the speed; a
// failure prints its seed, time and invariant, then shrinks it: the seed
// again with fewer of its faults (at most R re-runs, default 60, and two
// wall minutes), and prints the smallest set of faults that still fails the
// same invariant, that run's last events and the daemon's last log lines,
// and the options that replay it.  The exit status is then 1.
// --only-faults lets only those slots of the fault schedule happen;
// --inject-fault N is for testing the simulator (see UnitConfig).
// --log-between prints every log line of the daemon between two simulated
// times, each as seconds or as the runs print them ("1d14:15:56.117055"),
// for the lines a failure's report has already let go.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "sim_faults.h"
#include "sim_shrink.h"
#include "sim_unit.h"
#include "sim_watchdog.h"
#include "zun/info_option.h"

namespace {

using namespace zun::dsim;

const char kHelp[] =
    "usage: zun-dsim [--seed N] [--seeds K] [--days D | --hours H] [--no-faults] [--verbose] [--trace]\n"
    "                [--only-faults I,J,...|none] [--shrink-budget R] [--inject-fault N]\n"
    "                [--log-between FROM,TO]\n"
    "       zun-dsim -h | --help | --version\n"
    "\n"
    "Runs the daemon's application object under deterministic simulation, seeds\n"
    "N to N+K-1 (default 1 and 1) for D days each (default 2 hours), with faults\n"
    "drawn from the seed and invariants checked as it runs; a failure is shrunk\n"
    "to the fewest faults that still fail and printed with the line that replays\n"
    "it.  The daemon's log lines are kept in memory, whatever the build's log\n"
    "backend, and the last of them printed with a failure; --log-between prints\n"
    "every one between two simulated times (seconds, or as in \"1d14:15:56.1\").\n"
    "Exit status: 0, 1\n"
    "after a failure, 2 for a wrong argument.  See the README's simulation\n"
    "section.\n";

void usage() {
  std::fprintf(stderr,
               "usage: zun-dsim [--seed N] [--seeds K] [--days D | --hours H] [--no-faults] [--verbose] [--trace]\n"
               "                [--only-faults I,J,...|none] [--shrink-budget R] [--inject-fault N] [--fixed-unit]\n"
               "                [--log-between FROM,TO]\n");
}

bool parseFaultList(const std::string& text, std::set<uint64_t>* out) {
  out->clear();
  if (text == "none") return true;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    char* end = nullptr;
    const uint64_t v = std::strtoull(item.c_str(), &end, 10);
    if (item.empty() || *end != '\0') return false;
    out->insert(v);
  }
  return true;
}

// A simulated time as seconds ("137.5") or as the runs print it
// ("1d14:15:56.117055", the day and the fraction optional).
bool parseSimTime(const std::string& text, SimTime* out) {
  long long d = 0, h = 0, m = 0;
  double sec = 0;
  int used = 0;
  const bool withDay = std::sscanf(text.c_str(), "%lldd%lld:%lld:%lf%n", &d, &h, &m, &sec, &used) == 4;
  if (!withDay) d = 0;
  if (withDay || std::sscanf(text.c_str(), "%lld:%lld:%lf%n", &h, &m, &sec, &used) == 3) {
    if (static_cast<size_t>(used) != text.size() || d < 0 || h < 0 || m < 0 || sec < 0) return false;
    *out = ((d * 24 + h) * 60 + m) * 60 * kSecond + static_cast<SimTime>(std::llround(sec * kSecond));
    return true;
  }
  char* end = nullptr;
  sec = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || sec < 0) return false;
  *out = static_cast<SimTime>(std::llround(sec * kSecond));
  return true;
}

bool parseSpan(const std::string& text, SimTime* from, SimTime* to) {
  const size_t comma = text.find(',');
  return comma != std::string::npos && parseSimTime(text.substr(0, comma), from) &&
         parseSimTime(text.substr(comma + 1), to) && *from <= *to;
}

std::string faultLine(const FaultEvent& f) {
  char b[48];
  const long long s = f.at / kSecond;
  std::snprintf(b, sizeof b, "%lldd%02lld:%02lld:%02lld.%06lld", s / 86400, s / 3600 % 24, s / 60 % 60, s % 60,
                static_cast<long long>(f.at % kSecond));
  return "  fault " + std::to_string(f.index) + " at " + b + ": " + f.what;
}

// The failure's first lines: seed, time and invariant.
std::string headOf(const std::string& failure) {
  const size_t second = failure.find('\n', failure.find('\n') + 1);
  return failure.substr(0, second == std::string::npos ? failure.size() : second + 1);
}

void reportFailure(const UnitConfig& config, const RunReport& r, int shrinkBudget) {
  UnitConfig replay = config;
  replay.verbose = false;
  replay.trace = false;
  // Up to the next tenth of an hour: the run is the same up to its failure.
  replay.duration = std::min(config.duration, (r.failedAt / (6 * kMinute) + 1) * (6 * kMinute));
  if (shrinkBudget <= 0) {
    std::printf("%sreplay: zun-dsim %s\n", r.failure.c_str(), replayOptions(replay).c_str());
    return;
  }
  std::printf("%sreplay: zun-dsim %s\n", headOf(r.failure).c_str(), replayOptions(replay).c_str());
  std::fflush(stdout);
  ShrinkBudget budget;
  budget.runs = shrinkBudget;
  const auto start = std::chrono::steady_clock::now();
  const ShrinkResult s = shrinkFailure(config, r, budget);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("shrunk: %zu of %zu faults still fail \"%s\" (%d re-runs, %.1f s wall%s)\n", s.faults.size(),
              r.faultEvents.size(), r.invariant.c_str(), s.runs, wall,
              s.minimal ? "; none of them can be left out" : "; the budget ran out before the smallest set");
  for (const FaultEvent& f : s.report.faultEvents) std::printf("%s\n", faultLine(f).c_str());
  std::printf("%sreplay: zun-dsim %s\n", s.report.failure.c_str(), replayOptions(s.config).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (auto code = zun::build::answerInfoOption(argc, argv, "zun-dsim", kHelp, stdout, "capture")) return *code;
  uint64_t seed = 1;
  uint64_t seeds = 1;
  double hours = 2;
  int shrinkBudget = 60;
  UnitConfig config;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--seed" && hasValue) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--seeds" && hasValue) {
      seeds = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--days" && hasValue) {
      hours = 24 * std::strtod(argv[++i], nullptr);
    } else if (a == "--hours" && hasValue) {
      hours = std::strtod(argv[++i], nullptr);
    } else if (a == "--no-faults") {
      config.faults = false;
    } else if (a == "--trace") {
      config.trace = true;
    } else if (a == "--verbose") {
      config.verbose = true;
    } else if (a == "--only-faults" && hasValue) {
      std::set<uint64_t> only;
      if (!parseFaultList(argv[++i], &only)) {
        usage();
        return 2;
      }
      config.onlyFaults = only;
    } else if (a == "--shrink-budget" && hasValue) {
      shrinkBudget = std::atoi(argv[++i]);
    } else if (a == "--log-between" && hasValue) {
      if (!parseSpan(argv[++i], &config.logFrom, &config.logTo)) {
        usage();
        return 2;
      }
    } else if (a == "--fixed-unit") {
      config.fixedUnit = true;
    } else if (a == "--inject-fault" && hasValue) {
      config.injectFault = std::atoll(argv[++i]);
    } else {
      usage();
      return 2;
    }
  }
  if (seeds == 0 || hours <= 0) {
    usage();
    return 2;
  }
  // Rounded, so that the hours a replay line prints give the same end.
  config.duration = static_cast<SimTime>(std::llround(hours * static_cast<double>(kHour)));
  // A run stuck inside one event is a failure too, not a hang.
  const Watchdog watchdog(std::chrono::seconds(60));
  int status = 0;
  double totalWall = 0;
  double totalDays = 0;
  uint64_t totalEvents = 0;
  for (uint64_t s = seed; s < seed + seeds; ++s) {
    config.seed = s;
    config.shape = config.fixedUnit ? fixedShape() : drawShape(s, kFaultKinds);
    std::printf("seed %llu unit: %s\n", static_cast<unsigned long long>(s), config.shape.describe().c_str());
    const auto start = std::chrono::steady_clock::now();
    const RunReport r = runUnit(config);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double days = static_cast<double>(r.simulated) / static_cast<double>(kDay);
    totalWall += wall;
    totalDays += days;
    totalEvents += r.events;
    std::printf(
        "seed %llu: %s, %.3f sim days in %.1f s wall (%.1f sim days per wall minute, %.0f sim s per wall s, %.0f "
        "events/s), digest %016llx, %llu events, %llu messages, %llu setups, %llu commands, %llu faults, %llu quiet "
        "points\n",
        static_cast<unsigned long long>(s), r.ok ? "ok" : "FAILED", days, wall, wall > 0 ? days * 60 / wall : 0.0,
        wall > 0 ? days * 86400 / wall : 0.0, wall > 0 ? static_cast<double>(r.events) / wall : 0.0,
        static_cast<unsigned long long>(r.digest), static_cast<unsigned long long>(r.events),
        static_cast<unsigned long long>(r.delivered), static_cast<unsigned long long>(r.setups),
        static_cast<unsigned long long>(r.commands), static_cast<unsigned long long>(r.faults),
        static_cast<unsigned long long>(r.quietPoints));
    std::fflush(stdout);
    if (!r.ok) {
      reportFailure(config, r, shrinkBudget);
      std::fflush(stdout);
      status = 1;
    }
  }
  if (seeds > 1)
    std::printf("all: %.3f sim days in %.1f s wall (%.1f sim days per wall minute, %.0f sim s per wall s, %.0f events/s)\n",
                totalDays, totalWall, totalWall > 0 ? totalDays * 60 / totalWall : 0.0,
                totalWall > 0 ? totalDays * 86400 / totalWall : 0.0,
                totalWall > 0 ? static_cast<double>(totalEvents) / totalWall : 0.0);
  return status;
}
