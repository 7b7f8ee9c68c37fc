// Cost of a log call whose event nobody traces, against a bare LTTng-UST
// tracepoint measured in the same run, and proof that such a call formats
// nothing.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "ratio_reporter.h"
#include "zun/log.h"

namespace {

int formatCalls = 0;
const char* costlyToFormat() {
  ++formatCalls;
  return "costly";
}

void BM_BareTracepointDisabled(benchmark::State& state) {
  for (auto _ : state) {
    tracepoint(com_talvoren_zun_vmtutil, DEBUG, 0, "", "bench.cc:1", "msg");
  }
}
BENCHMARK(BM_BareTracepointDisabled)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_LogCallDisabled(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    ZUN_DEBUG("value %d and %s", ++i, costlyToFormat());
  }
  state.counters["formatted"] = formatCalls;
}
BENCHMARK(BM_LogCallDisabled)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  zun::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  reporter.printRatio("disabled log call / bare tracepoint", "BM_LogCallDisabled",
                      "BM_BareTracepointDisabled", 1.5);
  std::printf("%-40s %d (expected 0: disabled calls evaluate no arguments)\n",
              "costly arguments formatted", formatCalls);
  benchmark::Shutdown();
  return formatCalls == 0 ? 0 : 1;
}
