// One-shot timers run by the main loop between receives.
//
// addTimer returns the only strong reference to the timer's callback.
// Dropping the handle cancels the timer: its entry leaves the queue and its
// memory is freed at once (O(log n)), so an owner that dies takes its timers
// with it and a guard that is cancelled on success costs nothing afterwards.
//
// Time is read from a monotonic clock: a wall-clock step (NTP at boot, an
// operator setting the date) must neither fire timers early nor hold them
// back for hours.
#ifndef ZUN_TIMER_SERVICE_H
#define ZUN_TIMER_SERVICE_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace zun {

using TimerHandle = std::shared_ptr<std::function<void()>>;

class TimerServiceInterface {
 public:
  virtual ~TimerServiceInterface() = default;
  virtual TimerHandle addTimer(std::chrono::microseconds delay, std::function<void()> callback) = 0;
  virtual void runExpired() = 0;
  virtual std::chrono::microseconds timeUntilNext(std::chrono::microseconds extra) = 0;
};

class TimerService : public TimerServiceInterface {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFunction = std::function<Clock::time_point()>;

  // now: where time comes from; tests pass a clock they drive.
  explicit TimerService(NowFunction now = &Clock::now);
  ~TimerService() override;
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  TimerHandle addTimer(std::chrono::microseconds delay, std::function<void()> callback) override;
  // A callback that throws a std::exception is logged and skipped, as the
  // main loop does with its handlers; the other due timers still run.
  void runExpired() override;
  // 1000 s with no timer, 0 when the first is due, else the time left plus extra.
  std::chrono::microseconds timeUntilNext(std::chrono::microseconds extra) override;

  // Armed timers (cancelled ones are gone at once).
  size_t queued() const { return heap_.size(); }
  // Whether the queue is as every add, cancel and run must leave it: each
  // timer due no earlier than the one above it, and knowing its place.  A
  // queue out of order fires a timer late only once the timer it hides is
  // due; tests and the simulator hold the queue to this after every step.
  bool inOrder() const;

 private:
  struct Timer;
  static constexpr size_t kNotQueued = SIZE_MAX;

  // A binary min-heap by (deadline, order of adding) in which every timer
  // knows its position, so that one can leave from the middle.
  bool earlier(const Timer* a, const Timer* b) const;
  void place(Timer* t, size_t pos);
  void siftUp(size_t pos);
  void siftDown(size_t pos);
  void remove(Timer* t);
  Timer* popTop();

  NowFunction now_;
  std::vector<Timer*> heap_;
  uint64_t added_ = 0;
};

}  // namespace zun

#endif  // ZUN_TIMER_SERVICE_H
