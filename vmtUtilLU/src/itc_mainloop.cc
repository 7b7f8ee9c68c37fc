#include "zun/itc_mainloop.h"

#include <algorithm>
#include <exception>
#include <utility>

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

void ItcMainloop::run() {
  stop_.store(false, std::memory_order_relaxed);
  ZUN_DEBUG("Mainloop starting");
  while (!stop_.load(std::memory_order_relaxed)) {
    timers_.runExpired();
    const std::chrono::microseconds untilNext = timers_.timeUntilNext(std::chrono::microseconds(0));
    int32_t timeout = static_cast<int32_t>(std::min<std::chrono::milliseconds::rep>(
        std::chrono::duration_cast<std::chrono::milliseconds>(untilNext).count(), kMaxWaitMs));
    // Less than a millisecond left truncates to 0: the loop would poll
    // receive without waiting until the timer is due.  Wait the millisecond.
    if (timeout == 0 && untilNext.count() > 0) timeout = 1;
    itc_msg* msg = itc_.receive(nullptr, timeout, ITC_ANY_SENDER);
    if (msg == nullptr) continue;
    dispatch(msg);
    if (msg != nullptr) itc_.free(&msg);
  }
}

void ItcMainloop::dispatch(itc_msg*& msg) {
  const size_t size = itc_.size(msg);
  const itc_mbox_id_t sender = itc_.sender(msg);
  const uint32_t signalNumber = wire::loadHost32(wire::bytes(msg));
  try {
    auto it = handlers_.find(signalNumber);
    if (it != handlers_.end()) {
      it->second(sender, msg, size);
    } else if (fallback_) {
      fallback_(sender, msg, size);
    } else {
      ZUN_ERROR("*** No dispatcher for signal %d\n", static_cast<int>(signalNumber));
    }
  } catch (const std::exception& e) {
    ZUN_INFO("Caught exception %s", e.what());
  } catch (...) {
    // Anything else leaves run(); the message must not leak with it.
    if (msg != nullptr) itc_.free(&msg);
    throw;
  }
}

}  // namespace zun
