// A Trace Controller that only makes load (or floods, see LoadConfig): it owns a mailbox of its own
// (published as "zun-tracecontroller", or, playing the controller of a
// remote unit, found through that unit's zun-diagns), answers every connect
// request of the daemon and keeps `window` TSI setups outstanding, releasing
// every confirmed session at once.  It plays the raw ITC side itself (no
// control round trip per request), so thousands of sessions take seconds.
//
// Every request goes out from a source routine of its own (the answer
// comes back to it), so a confirm or a reject, neither of which names the
// sessionRef, is matched to its request; an answer to a routine with no
// request outstanding (a second answer, or a stray one) counts as
// unexpected.  A confirm must carry the PCEP asked for and the MAC and words
// of a local or a remote controller.
//
// With a quota it ends once that many setups are answered.  Without one it
// runs until the parent orders it to end, and follows the parent's orders on
// the way (LoadCounters::order).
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

// Orders from the parent to a controller without a quota.
enum LoadOrder : uint32_t {
  kLoadRun = 0,   // keep the window full
  kLoadHold = 1,  // send no more than it takes to hold one confirmed session, and hold it
  kLoadEnd = 2,   // release what it holds, wait for every answer, then go
};

// One text the daemon rejected setups with, and how often.
struct RejectTally {
  static constexpr size_t kTextMax = 63;
  char text[kTextMax + 1] = {};   // written once, before count first becomes 1
  std::atomic<uint32_t> count{0};
};

struct LoadCounters {
  static constexpr size_t kRejectKinds = 8;

  // Parent to controller.
  std::atomic<uint32_t> order{kLoadRun};
  // Non-zero: confirms of setups sent from now on count in confirmedSinceMark.
  std::atomic<uint32_t> mark{0};

  // Controller to parent.
  std::atomic<uint32_t> mailbox{0xFFFFFFFF};  // its mailbox id, once it exists
  std::atomic<uint32_t> connected{0};   // connect requests answered
  std::atomic<uint32_t> sent{0};        // setup requests
  std::atomic<uint32_t> confirmed{0};   // well-formed confirms that matched their request
  std::atomic<uint32_t> confirmedSinceMark{0};
  std::atomic<uint32_t> rejected{0};    // rejects
  std::atomic<uint32_t> unexpected{0};  // anything else from the daemon
  std::atomic<uint32_t> outstanding{0}; // setups sent and not answered
  std::atomic<uint32_t> slowestAnswerMs{0};
  std::atomic<uint32_t> holding{0};     // 1: holds heldSessionRef and waits for nothing (kLoadHold)
  std::atomic<uint32_t> heldSessionRef{0};
  std::atomic<uint32_t> finished{0};    // 1 once it ended as planned, every setup answered
  RejectTally rejects[kRejectKinds];
  std::atomic<uint32_t> rejectsUntallied{0};  // rejects with a text beyond the kinds above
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
  // Not published: the controller of a remote unit, whose unit's zun-diagns
  // reports it.  Its confirms carry the remote MAC and words.
  bool remote = false;
  uint32_t quota = 100;  // 0: until ordered to end
  uint32_t window = 8;   // at most 64
  // At the end: send the disconnect sub-message, or just go (the daemon's
  // monitor then reports the mailbox gone).
  bool disconnectAtEnd = false;
  // A flood (without a quota): while ordered to run, a setup and at once its
  // release, again and again, without waiting for any answer; the answers
  // are counted as they come (confirmed, rejected by text), and ending does
  // not wait for them.
  bool flood = false;
};

// The routines requests are sent from: kFirstRoutine and on, in turn.
constexpr uint16_t kFirstRoutine = 100;
constexpr uint16_t kRequestRoutines = 30000;

// Exit statuses of runLoadController besides 0.
enum LoadExit : int {
  kLoadItcInit = 10,
  kLoadMailbox = 11,
  kLoadPublish = 12,
  kLoadNoConnect = 13,
  kLoadDeadline = 14,
  kLoadUnanswered = 15,  // ordered to end, and setups stayed unanswered
};

// The body of the child process.
int runLoadController(const LoadConfig& config, LoadCounters& counters);

}  // namespace e2e
}  // namespace zun

#endif  // ZUN_E2E_LOAD_CONTROLLER_H
