// Routine-table dispatch of a routed message to a routine that answers
// nothing.  Target: at most 100 ns per message.
#include <benchmark/benchmark.h>

#include <memory>

#include "fake_itc.h"
#include "message_builder.h"
#include "ratio_reporter.h"
#include "zun/routine_table.h"

namespace {

class SilentRoutine : public zun::Routine {
 public:
  void itc_message(itc_msg*&, size_t) override { ++received; }
  uint64_t received = 0;
};

void BM_Dispatch(benchmark::State& state) {
  zun::testing::FakeItc itc;
  zun::RoutineTable table(itc, zun::testing::kSubMessageSignal);
  auto routine = std::make_unique<SilentRoutine>();
  SilentRoutine* r = routine.get();
  const ZunObsRoutineId id = table.addRoutine(std::move(routine));
  itc_msg* msg = itc.makeMessage(zun::testing::subMessage(id, 5, 0, 64), 7);
  for (auto _ : state) {
    // A fresh header each time, as every received message has one.
    zun::submsg::writeHeaderBe(msg, id, 5, 0);
    table.dispatch(7, msg, 64);
  }
  benchmark::DoNotOptimize(r->received);
  itc.free(&msg);
}
BENCHMARK(BM_Dispatch)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  zun::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto it = reporter.nsPerIteration.find("BM_Dispatch");
  if (it != reporter.nsPerIteration.end()) {
    std::printf("\n%-40s %8.2f ns per message (target <= 100 ns)\n", "routine-table dispatch", it->second);
  }
  benchmark::Shutdown();
  return 0;
}
