#include "sim_shrink.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>

namespace zun {
namespace dsim {

namespace {

// c cut into n bunches of nearly equal size, in order.
std::vector<std::vector<uint64_t>> bunches(const std::vector<uint64_t>& c, size_t n) {
  std::vector<std::vector<uint64_t>> out;
  size_t from = 0;
  for (size_t i = 0; i < n; ++i) {
    const size_t to = from + (c.size() - from) / (n - i);
    out.emplace_back(c.begin() + static_cast<std::ptrdiff_t>(from), c.begin() + static_cast<std::ptrdiff_t>(to));
    from = to;
  }
  return out;
}

std::vector<uint64_t> without(const std::vector<uint64_t>& c, const std::vector<uint64_t>& gone) {
  std::vector<uint64_t> out;
  std::set_difference(c.begin(), c.end(), gone.begin(), gone.end(), std::back_inserter(out));
  return out;
}

// The shortest decimal text of v that reads back as v exactly.
std::string exactText(double v) {
  char b[40];
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(b, sizeof b, "%.*g", precision, v);
    if (std::strtod(b, nullptr) == v) break;
  }
  return b;
}

}  // namespace

std::vector<uint64_t> minimiseFaults(std::vector<uint64_t> c, const FailsWith& fails,
                                     const std::function<bool()>& canTry, bool* minimal) {
  *minimal = false;
  std::sort(c.begin(), c.end());
  if (c.empty()) {
    *minimal = true;
    return c;
  }
  if (!canTry()) return c;
  if (fails({})) {
    *minimal = true;
    return {};
  }
  size_t n = 2;
  while (c.size() >= 2) {
    const std::vector<std::vector<uint64_t>> parts = bunches(c, n);
    bool reduced = false;
    for (const auto& part : parts) {
      if (!canTry()) return c;
      if (fails(part)) {
        c = part;
        n = 2;
        reduced = true;
        break;
      }
    }
    // With two bunches each complement is the other bunch, tried already.
    for (size_t i = 0; !reduced && n > 2 && i < parts.size(); ++i) {
      if (!canTry()) return c;
      std::vector<uint64_t> rest = without(c, parts[i]);
      if (fails(rest)) {
        c = std::move(rest);
        n = std::max<size_t>(n - 1, 2);
        reduced = true;
      }
    }
    if (reduced) continue;
    if (n >= c.size()) break;  // one by one, and none can go
    n = std::min(2 * n, c.size());
  }
  *minimal = true;
  return c;
}

ShrinkResult shrinkFailure(const UnitConfig& config, const RunReport& failed, const ShrinkBudget& budget) {
  ShrinkResult result;
  result.config = config;
  result.config.verbose = false;
  result.config.trace = false;
  result.config.logFrom = -1;
  result.config.logTo = -1;
  // A fault left out may move the failure a little later, to the next quiet
  // point at most; faults after the failure never happened.
  // Tenths of an hour, so that the hours of the replay line read short.
  const SimTime longest = (failed.failedAt + config.quietEvery) / (6 * kMinute) * (6 * kMinute) + 6 * kMinute;
  result.config.duration = std::min(config.duration, longest);
  result.report = failed;

  std::vector<uint64_t> all;
  for (const FaultEvent& f : failed.faultEvents) all.push_back(f.index);
  result.faults = all;
  result.config.onlyFaults = std::set<uint64_t>(all.begin(), all.end());

  const auto start = std::chrono::steady_clock::now();
  std::map<std::vector<uint64_t>, bool> tried;
  auto canTry = [&] {
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result.runs < budget.runs && wall < budget.wallSeconds;
  };
  auto fails = [&](const std::vector<uint64_t>& faults) {
    auto known = tried.find(faults);
    if (known != tried.end()) return known->second;
    UnitConfig c = result.config;
    c.onlyFaults = std::set<uint64_t>(faults.begin(), faults.end());
    ++result.runs;
    RunReport r = runUnit(c);
    const bool same = !r.ok && r.invariant == failed.invariant;
    tried[faults] = same;
    if (same && faults.size() < result.faults.size()) {
      result.faults = faults;
      result.config = c;
      result.report = std::move(r);
    }
    return same;
  };
  // Quiet points bring everything back, so a failure mostly needs only the
  // faults of its last quiet periods: try the last one, two, four ... first.
  std::vector<uint64_t> first = all;
  for (SimTime back = config.quietEvery; back < failed.failedAt && canTry(); back *= 2) {
    std::vector<uint64_t> recent;
    for (const FaultEvent& f : failed.faultEvents)
      if (f.at >= failed.failedAt - back) recent.push_back(f.index);
    if (recent.size() == first.size()) break;
    if (fails(recent)) {
      first = std::move(recent);
      break;
    }
  }
  bool minimal = false;
  minimiseFaults(first, fails, canTry, &minimal);
  result.minimal = minimal;
  return result;
}

std::string replayOptions(const UnitConfig& config) {
  std::string o = "--seed " + std::to_string(config.seed) + " --hours " +
                  exactText(static_cast<double>(config.duration) / static_cast<double>(kHour));
  if (!config.faults) o += " --no-faults";
  if (config.onlyFaults) {
    std::string list;
    for (uint64_t i : *config.onlyFaults) list += (list.empty() ? "" : ",") + std::to_string(i);
    o += " --only-faults " + (list.empty() ? std::string("none") : list);
  }
  if (config.injectFault >= 0) o += " --inject-fault " + std::to_string(config.injectFault);
  if (config.fixedUnit) o += " --fixed-unit";
  return o;
}

}  // namespace dsim
}  // namespace zun
