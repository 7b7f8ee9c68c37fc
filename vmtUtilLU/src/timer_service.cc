#include "zun/timer_service.h"

#include <exception>
#include <utility>

#include "zun/guarded_call.h"

namespace zun {

// The handle points at callback inside the timer (one allocation for both).
// The timer leaves the queue in its destructor, which runs as soon as the
// last handle is dropped; the queue itself holds plain pointers only.
struct TimerService::Timer : std::enable_shared_from_this<Timer> {
  Timer(TimerService* owner, Clock::time_point deadline, uint64_t order, std::function<void()> callback)
      : owner(owner), deadline(deadline), order(order), callback(std::move(callback)) {}
  ~Timer() {
    if (owner != nullptr && pos != kNotQueued) owner->remove(this);
  }

  TimerService* owner;  // null once the service is gone
  Clock::time_point deadline;
  uint64_t order;
  size_t pos = kNotQueued;
  std::function<void()> callback;
};

TimerService::TimerService(NowFunction now) : now_(std::move(now)) {}

TimerService::~TimerService() {
  // Handles may outlive the service; their timers must not reach back.
  for (Timer* t : heap_) {
    t->owner = nullptr;
    t->pos = kNotQueued;
  }
}

TimerHandle TimerService::addTimer(std::chrono::microseconds delay, std::function<void()> callback) {
  auto timer = std::make_shared<Timer>(this, now_() + delay, added_++, std::move(callback));
  heap_.push_back(timer.get());
  place(timer.get(), heap_.size() - 1);
  siftUp(heap_.size() - 1);
  return TimerHandle(timer, &timer->callback);
}

void TimerService::runExpired() {
  const Clock::time_point now = now_();
  while (!heap_.empty() && heap_.front()->deadline <= now) {
    // Out of the queue first (the callback may add timers), and held while
    // it runs (the callback may drop its own handle).
    std::shared_ptr<Timer> timer = popTop()->shared_from_this();
    callGuarded(timer->callback);
  }
}

std::chrono::microseconds TimerService::timeUntilNext(std::chrono::microseconds extra) {
  if (heap_.empty()) return std::chrono::seconds(1000);
  const Clock::time_point now = now_();
  const Clock::time_point deadline = heap_.front()->deadline;
  if (deadline <= now) return std::chrono::microseconds(0);
  return std::chrono::duration_cast<std::chrono::microseconds>(deadline - now) + extra;
}

bool TimerService::inOrder() const {
  for (size_t pos = 0; pos < heap_.size(); ++pos) {
    if (heap_[pos]->pos != pos) return false;
    if (pos > 0 && earlier(heap_[pos], heap_[(pos - 1) / 2])) return false;
  }
  return true;
}

bool TimerService::earlier(const Timer* a, const Timer* b) const {
  if (a->deadline != b->deadline) return a->deadline < b->deadline;
  return a->order < b->order;
}

void TimerService::place(Timer* t, size_t pos) {
  heap_[pos] = t;
  t->pos = pos;
}

void TimerService::siftUp(size_t pos) {
  Timer* t = heap_[pos];
  while (pos > 0) {
    const size_t parent = (pos - 1) / 2;
    if (!earlier(t, heap_[parent])) break;
    place(heap_[parent], pos);
    pos = parent;
  }
  place(t, pos);
}

void TimerService::siftDown(size_t pos) {
  Timer* t = heap_[pos];
  const size_t n = heap_.size();
  for (;;) {
    size_t child = 2 * pos + 1;
    if (child >= n) break;
    if (child + 1 < n && earlier(heap_[child + 1], heap_[child])) ++child;
    if (!earlier(heap_[child], t)) break;
    place(heap_[child], pos);
    pos = child;
  }
  place(t, pos);
}

void TimerService::remove(Timer* t) {
  const size_t pos = t->pos;
  t->pos = kNotQueued;
  Timer* last = heap_.back();
  heap_.pop_back();
  if (last == t) return;
  place(last, pos);
  // The moved timer goes up or down from the hole, whichever way it belongs.
  siftUp(pos);
  siftDown(last->pos);
  // Give back what a large burst of timers left behind.
  if (heap_.capacity() > 64 && heap_.size() < heap_.capacity() / 4) heap_.shrink_to_fit();
}

TimerService::Timer* TimerService::popTop() {
  Timer* top = heap_.front();
  remove(top);
  return top;
}

}  // namespace zun
