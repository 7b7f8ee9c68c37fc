// A Trace Controller that only makes load: it publishes
// "zun-tracecontroller" from a mailbox of its own, answers the daemon's
// connect request and then keeps `window` TSI setups outstanding, releasing
// every confirmed session at once, until `quota` setups have been answered.
// It plays the raw ITC side itself (no control round trip per request), so
// thousands of sessions take seconds.
//
// Each outstanding setup uses a source routine of its own (kFirstRoutine +
// slot), so a confirm, which does not name the sessionRef, is matched to its
// request by the routine it comes back to; its PCEP must be the one asked for.
//
// It runs in a forked child and reports through counters in memory shared
// with the parent, so a controller killed midway still tells how far it got.
#ifndef ZUN_E2E_LOAD_CONTROLLER_H
#define ZUN_E2E_LOAD_CONTROLLER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zun {
namespace e2e {

struct LoadCounters {
  std::atomic<uint32_t> connected{0};   // 1 once the connect confirm went out
  std::atomic<uint32_t> sent{0};        // setup requests
  std::atomic<uint32_t> confirmed{0};   // well-formed confirms that matched their request
  std::atomic<uint32_t> rejected{0};    // rejects
  std::atomic<uint32_t> unexpected{0};  // anything else from the daemon
  std::atomic<uint32_t> finished{0};    // 1 once the quota was answered
};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "counters are shared between processes");

// Counters in an anonymous shared mapping, inherited by forked children.
class SharedCounters {
 public:
  explicit SharedCounters(size_t count);
  ~SharedCounters();
  SharedCounters(const SharedCounters&) = delete;
  SharedCounters& operator=(const SharedCounters&) = delete;

  LoadCounters& operator[](size_t i) { return slots_[i]; }
  size_t size() const { return count_; }

 private:
  LoadCounters* slots_ = nullptr;
  size_t count_ = 0;
};

struct LoadConfig {
  std::string mailboxName;
  uint32_t quota = 100;
  uint32_t window = 8;  // at most 64
  // At the end: send the disconnect sub-message, or just go (the daemon's
  // monitor then reports the mailbox gone).
  bool disconnectAtEnd = false;
};

constexpr uint16_t kFirstRoutine = 100;

// Exit statuses of runLoadController besides 0.
enum LoadExit : int {
  kLoadItcInit = 10,
  kLoadMailbox = 11,
  kLoadPublish = 12,
  kLoadNoConnect = 13,
  kLoadDeadline = 14,
};

// The body of the child process.
int runLoadController(const LoadConfig& config, LoadCounters& counters);

}  // namespace e2e
}  // namespace zun

#endif  // ZUN_E2E_LOAD_CONTROLLER_H
