#include "zun/itc_mainloop.h"

#include <malloc.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "zun/guarded_call.h"
#include "zun/log.h"
#include "zun/wire.h"

namespace zun {

ItcMainloop::ItcMainloop(qel::ITCInterface& itc, const std::string& mailboxName,
                         TimerServiceInterface& timers)
    : itc_(itc), timers_(timers), mailbox_(itc.create_mailbox(mailboxName.c_str(), 0)) {}

ItcMainloop::~ItcMainloop() { itc_.delete_mailbox(mailbox_); }

void ItcMainloop::registerHandler(uint32_t signalNumber, MainloopHandler handler) {
  handlers_.emplace(signalNumber, std::move(handler));
}

void ItcMainloop::setFallbackHandler(MainloopHandler handler) { fallback_ = std::move(handler); }

namespace {

// Whole milliseconds, rounded up: a wait must not end before the timer is
// due, or the loop wakes early and waits again for the rest.
int32_t receiveTimeoutMs(std::chrono::microseconds untilNext) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(untilNext).count();
  return static_cast<int32_t>(std::min<std::chrono::milliseconds::rep>(ms, ItcMainloop::kMaxWaitMs));
}

// glibc keeps the heap that a burst grew, even once everything in it is
// freed; give the free pages back to the system.
void releaseFreeHeap() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace

void ItcMainloop::run() {
  stop_.store(false, std::memory_order_relaxed);
  ZUN_DEBUG("Mainloop starting");
  while (!stop_.load(std::memory_order_relaxed)) {
    timers_.runExpired();
    const int32_t timeout = receiveTimeoutMs(timers_.timeUntilNext(std::chrono::microseconds(0)));
    itc_msg* msg = itc_.receive(nullptr, timeout, ITC_ANY_SENDER);
    if (msg == nullptr) {
      // A timeout (or a signal): when no message has come for a while, the
      // burst is over.
      if (heapToTrim_ && Clock::now() - lastMessage_ >= kQuietBeforeTrim) {
        heapToTrim_ = false;
        releaseFreeHeap();
      }
      continue;
    }
    dispatch(msg);
    if (msg != nullptr) itc_.free(&msg);
    lastMessage_ = Clock::now();
    heapToTrim_ = true;
  }
}

void logCaughtException(const std::exception& e) { ZUN_INFO("Caught exception %s", e.what()); }

void ItcMainloop::dispatch(itc_msg*& msg) {
  const size_t size = itc_.size(msg);
  const itc_mbox_id_t sender = itc_.sender(msg);
  const uint32_t signalNumber = wire::loadHost32(wire::bytes(msg));
  try {
    auto it = handlers_.find(signalNumber);
    if (it != handlers_.end()) {
      callGuarded(it->second, sender, msg, size);
    } else if (fallback_) {
      callGuarded(fallback_, sender, msg, size);
    } else {
      // GCOVR_EXCL_START: the fallback takes every number nobody registered
      ZUN_ERROR("*** No dispatcher for signal %d\n", static_cast<int>(signalNumber));
      // GCOVR_EXCL_STOP
    }
  } catch (...) {
    // Anything else leaves run(); the message must not leak with it.
    if (msg != nullptr) itc_.free(&msg);
    throw;
  }
}

}  // namespace zun
