#include "zun/timer_service.h"

#include <utility>

namespace zun {

TimerService::TimerService(NowFunction now) : now_(std::move(now)) {}

TimerService::~TimerService() = default;

TimerHandle TimerService::addTimer(std::chrono::microseconds delay, std::function<void()> callback) {
  auto handle = std::make_shared<std::function<void()>>(std::move(callback));
  queue_.push(Entry{now_() + delay, handle});
  return handle;
}

void TimerService::runExpired() {
  const Clock::time_point now = now_();
  while (!queue_.empty() && queue_.top().deadline <= now) {
    // Take the entry out first: the callback may add timers.
    std::shared_ptr<std::function<void()>> callback = queue_.top().callback.lock();
    queue_.pop();
    if (callback) (*callback)();
  }
}

std::chrono::microseconds TimerService::timeUntilNext(std::chrono::microseconds extra) {
  // Cancelled timers on top would only wake the loop for nothing.
  while (!queue_.empty() && queue_.top().callback.expired()) queue_.pop();
  if (queue_.empty()) return std::chrono::seconds(1000);
  const Clock::time_point now = now_();
  const Clock::time_point deadline = queue_.top().deadline;
  if (deadline <= now) return std::chrono::microseconds(0);
  return std::chrono::duration_cast<std::chrono::microseconds>(deadline - now) + extra;
}

}  // namespace zun
