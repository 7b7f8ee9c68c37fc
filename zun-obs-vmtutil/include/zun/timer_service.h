// One-shot timers run by the main loop between receives.
//
// addTimer returns the only strong reference to the timer's callback; the
// queue keeps a weak one.  Dropping the handle cancels the timer, so an owner
// that dies takes its timers with it.
//
// Time is read from a monotonic clock: a wall-clock step (NTP at boot, an
// operator setting the date) must neither fire timers early nor hold them
// back for hours.
#ifndef ZUN_TIMER_SERVICE_H
#define ZUN_TIMER_SERVICE_H

#include <chrono>
#include <functional>
#include <memory>
#include <queue>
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

  TimerHandle addTimer(std::chrono::microseconds delay, std::function<void()> callback) override;
  void runExpired() override;
  // 1000 s with no timer, 0 when the first is due, else the time left plus extra.
  std::chrono::microseconds timeUntilNext(std::chrono::microseconds extra) override;

  size_t queued() const { return queue_.size(); }

 private:
  struct Entry {
    Clock::time_point deadline;
    std::weak_ptr<std::function<void()>> callback;
  };
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const { return a.deadline > b.deadline; }
  };

  NowFunction now_;
  std::priority_queue<Entry, std::vector<Entry>, Later> queue_;
};

}  // namespace zun

#endif  // ZUN_TIMER_SERVICE_H
