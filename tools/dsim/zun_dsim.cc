// zun-dsim: a unit's life under deterministic simulation.  The daemon's real
// application object runs on a simulated ITC world, name server and clock
// with its counterparts, faults drawn from the seed and invariants checked
// as it runs; the same seed gives the same run, byte for byte.
//
//   zun-dsim [--seed N] [--seeds K] [--days D | --hours H] [--no-faults] [--verbose] [--trace]
//
// Runs seeds N to N+K-1 (default 1 and 1) for D days each (default 2 hours).
// Prints per seed the digest of every delivered message and the speed; a
// failure prints its seed, time, invariant, the last events and the
// daemon's last log lines, and the exit status is 1.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim_unit.h"

namespace {

void usage() {
  std::fprintf(stderr, "usage: zun-dsim [--seed N] [--seeds K] [--days D | --hours H] [--no-faults] [--verbose] [--trace]\n");
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zun::dsim;
  uint64_t seed = 1;
  uint64_t seeds = 1;
  double hours = 2;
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
    } else {
      usage();
      return 2;
    }
  }
  if (seeds == 0 || hours <= 0) {
    usage();
    return 2;
  }
  config.duration = static_cast<SimTime>(hours * static_cast<double>(kHour));
  int status = 0;
  double totalWall = 0;
  double totalDays = 0;
  for (uint64_t s = seed; s < seed + seeds; ++s) {
    config.seed = s;
    const auto start = std::chrono::steady_clock::now();
    const RunReport r = runUnit(config);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double days = static_cast<double>(r.simulated) / static_cast<double>(kDay);
    totalWall += wall;
    totalDays += days;
    std::printf(
        "seed %llu: %s, %.3f sim days in %.1f s wall (%.1f sim days per wall minute, %.0f events/s), digest %016llx, "
        "%llu events, %llu messages, %llu setups, %llu commands, %llu faults, %llu quiet points\n",
        static_cast<unsigned long long>(s), r.ok ? "ok" : "FAILED", days, wall, wall > 0 ? days * 60 / wall : 0.0,
        wall > 0 ? static_cast<double>(r.events) / wall : 0.0, static_cast<unsigned long long>(r.digest),
        static_cast<unsigned long long>(r.events), static_cast<unsigned long long>(r.delivered),
        static_cast<unsigned long long>(r.setups), static_cast<unsigned long long>(r.commands),
        static_cast<unsigned long long>(r.faults), static_cast<unsigned long long>(r.quietPoints));
    std::fflush(stdout);
    if (!r.ok) {
      std::printf("%s", r.failure.c_str());
      std::printf("replay: zun-dsim --seed %llu --hours %.4f\n", static_cast<unsigned long long>(s),
                  static_cast<double>(r.failedAt) / static_cast<double>(kHour) + 0.001);
      status = 1;
    }
  }
  if (seeds > 1)
    std::printf("all: %.3f sim days in %.1f s wall (%.1f sim days per wall minute)\n", totalDays, totalWall,
                totalWall > 0 ? totalDays * 60 / totalWall : 0.0);
  return status;
}
