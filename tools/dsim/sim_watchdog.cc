/*
 * Records a beat from the run's thread in relaxed atomics and checks it from a watcher thread
 * started by the constructor. Once a second the watcher compares the beat count. If the count
 * stays the same for the limit, it prints the last seed and simulated time and ends the process.
 * The destructor sets stop_ under the mutex and wakes the thread before joining it.
 */
#include "sim_watchdog.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "sim_context.h"

namespace zun {
namespace dsim {

namespace {
// The watcher only compares beats for change. The seed and time are read only for the message, so
// they may come from different beats.
std::atomic<uint64_t> beats{0};
std::atomic<uint64_t> beatSeed{0};
std::atomic<int64_t> beatNow{0};
}  // namespace

void watchdogBeat(uint64_t seed, SimTime now) {
  beatSeed.store(seed, std::memory_order_relaxed);
  beatNow.store(now, std::memory_order_relaxed);
  beats.fetch_add(1, std::memory_order_relaxed);
}

Watchdog::Watchdog(std::chrono::seconds limit) : limit_(limit), thread_([this] { watch(); }) {}

Watchdog::~Watchdog() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void Watchdog::watch() {
  uint64_t seen = beats.load(std::memory_order_relaxed);
  auto since = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate returns true once stop_ is set, which ends the loop. Otherwise the thread wakes
  // each second.
  while (!wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; })) {
    const uint64_t now = beats.load(std::memory_order_relaxed);
    if (now != seen) {
      seen = now;
      since = std::chrono::steady_clock::now();
      continue;
    }
    // since moves to each change seen, so a stall is caught from the limit to the limit plus about
    // a second after the last beat.
    if (std::chrono::steady_clock::now() - since < limit_) continue;
    std::printf("FAILED seed %llu at %s\ninvariant: every event of the run ends: none has for %lld wall seconds "
                "(the daemon or the simulator is stuck inside one)\n",
                static_cast<unsigned long long>(beatSeed.load(std::memory_order_relaxed)),
                timeText(beatNow.load(std::memory_order_relaxed)).c_str(), static_cast<long long>(limit_.count()));
    std::fflush(stdout);
    // _Exit ends the process at once, without running destructors or atexit handlers.
    std::_Exit(1);
  }
}

}  // namespace dsim
}  // namespace zun
