// The process's one loop: receive a message, hand it to the handler of its
// signal number (or the fallback), run due timers, repeat.  It never sleeps
// longer than a second, so stop() from a POSIX signal handler is seen within
// a second at the latest (at once where the signal interrupts the receive,
// as the host stand-in's does).  Once no message has come for a while after
// a busy spell, the heap's free pages go back to the system.
#ifndef ZUN_ITC_MAINLOOP_H
#define ZUN_ITC_MAINLOOP_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "itc.h"
#include "qel/itc_wrapper.h"
#include "zun/timer_service.h"

namespace zun {

// A handler that keeps, forwards or frees the message sets msg to null;
// whatever is left is freed by the loop.
using MainloopHandler = std::function<void(itc_mbox_id_t sender, itc_msg*& msg, size_t size)>;

class ItcMainloop {
 public:
  static constexpr int32_t kMaxWaitMs = 1000;
  // Quiet time after the last message before freed heap is given back.
  static constexpr std::chrono::milliseconds kQuietBeforeTrim{1000};

  // Creates the process's mailbox; throws qel::ITCException when it cannot.
  ItcMainloop(qel::ITCInterface& itc, const std::string& mailboxName, TimerServiceInterface& timers);
  ItcMainloop(const ItcMainloop&) = delete;
  ItcMainloop& operator=(const ItcMainloop&) = delete;
  ~ItcMainloop();

  // The first handler registered for a number stays; later ones are dropped.
  void registerHandler(uint32_t signalNumber, MainloopHandler handler);
  void setFallbackHandler(MainloopHandler handler);

  // Async-signal-safe: only stores a flag.
  void stop() { stop_.store(true, std::memory_order_relaxed); }
  void run();

  itc_mbox_id_t mailbox() const { return mailbox_; }

 private:
  using Clock = std::chrono::steady_clock;

  void dispatch(itc_msg*& msg);

  qel::ITCInterface& itc_;
  TimerServiceInterface& timers_;
  std::map<uint32_t, MainloopHandler> handlers_;
  MainloopHandler fallback_;
  std::atomic<bool> stop_{false};
  static_assert(std::atomic<bool>::is_always_lock_free, "stop flag must be lock-free");
  itc_mbox_id_t mailbox_;
  Clock::time_point lastMessage_{};
  bool heapToTrim_ = false;  // messages handled since the heap was last trimmed
};

}  // namespace zun

#endif  // ZUN_ITC_MAINLOOP_H
