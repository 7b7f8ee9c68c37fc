// Google Benchmark reporter that also remembers each run's time per
// iteration, so a bench can print ratios against a baseline measured in the
// same run.
#ifndef ZUN_BENCH_RATIO_REPORTER_H
#define ZUN_BENCH_RATIO_REPORTER_H

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace zun {
namespace bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      const std::string name = r.run_type == Run::RT_Aggregate ? r.run_name.function_name : r.benchmark_name();
      nsPerIteration[name] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Prints "label: value / baseline = ratio (target <= max)".
  void printRatio(const std::string& label, const std::string& value, const std::string& baseline,
                  double target) const {
    auto v = nsPerIteration.find(value);
    auto b = nsPerIteration.find(baseline);
    if (v == nsPerIteration.end() || b == nsPerIteration.end() || b->second <= 0) {
      std::printf("%-40s missing figures\n", label.c_str());
      return;
    }
    const double ratio = v->second / b->second;
    std::printf("%-40s %8.3f / %8.3f = %5.2f  (target <= %.2f)%s\n", label.c_str(), v->second,
                b->second, ratio, target, ratio <= target ? "" : "  ABOVE TARGET");
  }

  std::map<std::string, double> nsPerIteration;
};

}  // namespace bench
}  // namespace zun

#endif  // ZUN_BENCH_RATIO_REPORTER_H
