#include "refusal_report.h"

namespace zun::itc::link {

namespace {

// How the counts line names each kind, in the order of Refusal.
constexpr const char *kWhat[] = {
    "not from an address of the peer",
    "closed for a newer one, every hello slot taken",
    "closed by the other side before the link was up",
    "with a malformed frame",
    "with a frame out of turn",
    "naming other units",
    "of another version of the link",
    "with a proof that does not match the key",
    "without a connection, hello or proof in time",
};
static_assert(sizeof kWhat / sizeof kWhat[0] == static_cast<std::size_t>(Refusal::kCount), "a name for every kind");

}  // namespace

std::string RefusalReport::add(Refusal kind, const std::string &line, int64_t now_ms) {
  if (!started_) {
    started_ = true;
    window_start_ = now_ms;
  }
  const std::size_t k = static_cast<std::size_t>(kind);
  active_[k] = true;
  if (!told_[k]) {
    told_[k] = true;
    return line;
  }
  ++counted_[k];
  ++total_counted_;
  last_ = line;
  return {};
}

std::string RefusalReport::due(int64_t now_ms) {
  if (!started_ || now_ms - window_start_ < interval_ms_) return {};
  const std::string line = counts_line(now_ms);
  for (std::size_t k = 0; k < kKinds; ++k) {
    // A kind quiet for a whole interval is told in full next time.
    if (!active_[k]) told_[k] = false;
    active_[k] = false;
    counted_[k] = 0;
  }
  total_counted_ = 0;
  window_start_ = now_ms;
  return line;
}

std::string RefusalReport::flush(int64_t now_ms) {
  const std::string line = counts_line(now_ms);
  counted_.fill(0);
  total_counted_ = 0;
  return line;
}

std::string RefusalReport::counts_line(int64_t now_ms) const {
  if (total_counted_ == 0) return {};
  std::string line = "refused " + std::to_string(total_counted_) + " more connection" +
                     (total_counted_ == 1 ? "" : "s") + " in " + std::to_string((now_ms - window_start_ + 500) / 1000) +
                     " s (";
  bool first = true;
  for (std::size_t k = 0; k < kKinds; ++k) {
    if (counted_[k] == 0) continue;
    line += (first ? "" : ", ") + std::to_string(counted_[k]) + " " + kWhat[k];
    first = false;
  }
  return line + "); the last: " + last_;
}

}  // namespace zun::itc::link
