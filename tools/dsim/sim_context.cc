/*
 * Provides the shared helpers for formatting simulated time, mapping random draws into a range and
 * deriving per-stream seeds. SimContext keeps bounded recent trace lines and daemon log lines, and
 * turns them into the run's report on its first failure.
 */
#include "sim_context.h"

#include <cstdio>
#include <sstream>

#include "zun/log_capture.h"

namespace zun {
namespace dsim {

namespace {
constexpr size_t kTraceLines = 200;
constexpr size_t kLogLines = 300;
}  // namespace

std::string spanText(SimTime t) {
  char b[32];
  std::snprintf(b, sizeof b, "%.3f s", static_cast<double>(t) / static_cast<double>(kSecond));
  return b;
}

std::string timeText(SimTime t) {
  char b[48];
  const long long s = t / kSecond;
  // Days are not wrapped, while hours are taken mod 24; the fraction is the remainder of t within
  // a second, printed in six digits.
  std::snprintf(b, sizeof b, "%lldd%02lld:%02lld:%02lld.%06lld", s / 86400, s / 3600 % 24, s / 60 % 60, s % 60,
                static_cast<long long>(t % kSecond));
  return b;
}

SimTime within(uint64_t raw, SimTime lo, SimTime hi) {
  // Requires hi >= lo. For example, lo 0, hi 200 and raw 1000 give 1000 % 201 = 196.
  return lo + static_cast<SimTime>(raw % static_cast<uint64_t>(hi - lo + 1));
}

uint64_t streamSeed(uint64_t seed, uint64_t stream) {
  uint64_t z = seed + 0x9E3779B97F4A7C15ull * (stream + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

void SimContext::note(const std::string& line) {
  // The trace keeps at most the last 200 lines, dropping the oldest.
  if (trace_.size() == kTraceLines) trace_.pop_front();
  trace_.push_back(timeText(world.now()) + " " + line);
  if (config.trace) std::printf("%s\n", trace_.back().c_str());
}

void SimContext::drainLog() {
  const std::vector<log::Record>& records = log::capture::records();
  if (records.empty()) return;
  const SimTime now = world.now();
  // Records are echoed only inside the configured window, and a negative logFrom turns echoing
  // off. Every record is stamped with the time of the drain.
  if (config.logFrom >= 0 && now >= config.logFrom && now <= config.logTo) {
    for (const log::Record& r : records)
      std::printf("log %s %s %s\n", timeText(now).c_str(), log::levelName(r.level), r.msg.c_str());
  }
  // Only the last 300 records are copied, since older ones would be pushed out anyway.
  const size_t from = records.size() > kLogLines ? records.size() - kLogLines : 0;
  for (size_t i = from; i < records.size(); ++i) {
    if (log_.size() == kLogLines) log_.pop_front();
    log_.push_back(timeText(world.now()) + " " + log::levelName(records[i].level) + " " + records[i].msg);
  }
  // Clearing the capture keeps the next drain from repeating these records.
  log::capture::clear();
}

void SimContext::fail(const std::string& invariant) {
  if (failed_) return;
  failed_ = true;
  // Draining first puts the log lines up to the failure into the report.
  drainLog();
  std::ostringstream o;
  o << "FAILED seed " << config.seed << " at " << timeText(world.now()) << " (" << world.now() << " us)\n"
    << "invariant: " << invariant << "\n--- last events ---\n";
  for (const std::string& l : trace_) o << l << "\n";
  o << "--- last log lines of the daemon ---\n";
  for (const std::string& l : log_) o << l << "\n";
  report.ok = false;
  report.failure = o.str();
  // The reported invariant is the text before the first colon, or the whole text if it has none.
  report.invariant = invariant.substr(0, invariant.find(':'));
  report.failedAt = world.now();
}

}  // namespace dsim
}  // namespace zun
