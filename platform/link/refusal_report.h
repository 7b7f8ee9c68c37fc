// Refused and failed connections of a link end, told without flooding its
// log: whoever reaches the port decides how often a connection fails, and
// from how many addresses.  The first refusal of a kind is told at once, in
// full; more of that kind are counted and told as counts once per interval,
// in one line for all kinds, however many addresses they come from.  A kind
// that stays quiet for a whole interval is told in full again the next time.
// No sockets, no clock of its own: the caller passes the time.
#ifndef ZUN_PLATFORM_REFUSAL_REPORT_H
#define ZUN_PLATFORM_REFUSAL_REPORT_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zun::itc::link {

enum class Refusal : std::size_t {
  kNotPeer,       // not from an address of the peer
  kMadeRoom,      // closed for a newer connection: every hello slot taken
  kClosed,        // closed by the other side before the link was up
  kMalformed,     // a malformed frame before the link was up
  kOutOfTurn,     // a frame out of turn
  kWrongUnits,    // a hello naming other units
  kOtherVersion,  // a hello of another version of the link
  kBadProof,      // a proof that does not match the key
  kTimedOut,      // no connection, hello or proof in time
  kCount
};

class RefusalReport {
 public:
  explicit RefusalReport(int64_t interval_ms) : interval_ms_(interval_ms) {}

  // One refusal, told as line.  Returns line when it is to be logged now,
  // else an empty string (it is counted).
  std::string add(Refusal kind, const std::string &line, int64_t now_ms);
  // Once an interval has passed since the last report: the line of what was
  // counted meanwhile, or an empty string when nothing was.
  std::string due(int64_t now_ms);
  // What was counted and not told yet, whatever the time (at the end).
  std::string flush(int64_t now_ms);

 private:
  static constexpr std::size_t kKinds = static_cast<std::size_t>(Refusal::kCount);
  std::string counts_line(int64_t now_ms) const;

  int64_t interval_ms_;
  int64_t window_start_ = 0;  // of the interval counted now
  bool started_ = false;
  std::array<bool, kKinds> told_{};     // told in full, and not quiet since
  std::array<bool, kKinds> active_{};   // refused in this interval
  std::array<uint64_t, kKinds> counted_{};  // in this interval, not told
  uint64_t total_counted_ = 0;
  std::string last_;  // the last line counted
};

}  // namespace zun::itc::link

#endif
