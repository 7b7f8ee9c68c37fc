#include "zun/cmd_session.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "zun/expected_sender.h"
#include "zun/log.h"
#include "zun/routine_table.h"
#include "zun/submessage.h"
#include "zun/wire.h"

namespace zun {

namespace {

// Adds a routine; a message meant to go out through it is freed if the
// table has no room, so it cannot leak.
template <class R>
ZunObsRoutineId addOrFree(RoutineTable& table, std::unique_ptr<R> routine, itc_msg*& msg) {
  try {
    return table.addRoutine(std::move(routine));
  } catch (...) {
    if (msg != nullptr) RoutineTable::s_itcsys->free(&msg);
    throw;
  }
}

}  // namespace

// --- life routine ---------------------------------------------------------------

KeshCommandProxyLifeRoutine::KeshCommandProxyLifeRoutine(KeshAbortCallback callback,
                                                         itc_mbox_id_t keshMbox)
    : callback_(std::move(callback)), keshMbox_(keshMbox) {}

KeshCommandProxyLifeRoutine::~KeshCommandProxyLifeRoutine() { stopMonitor(); }

void KeshCommandProxyLifeRoutine::stopMonitor() {
  if (monitorId_ == -1) return;
  unmonitor(static_cast<itc_monitor_id_t>(monitorId_));
  monitorId_ = -1;
}

void KeshCommandProxyLifeRoutine::endWithSession() {
  if (ended_) return;
  ended_ = true;
  stopMonitor();
  // Deferred: the session may end inside this routine's own turn.
  removeSelf();
}

void KeshCommandProxyLifeRoutine::startMonitor(itc_msg*& notification) {
  monitorId_ = static_cast<int32_t>(monitor(keshMbox_, &notification));
}

// GCOVR_EXCL_START: every command of this daemon ends within the dispatch that starts it, and its life routine with it.
void KeshCommandProxyLifeRoutine::itc_message(itc_msg*& msg, size_t size) {
  // Only Kesh may abort its command; the monitor notification also comes
  // with Kesh's mailbox as sender.
  if (!fromExpected(RoutineTable::s_itcsys->sender(msg), keshMbox_, "Life routine %u submsgno=%u",
                    static_cast<unsigned>(getRoutineId()), static_cast<unsigned>(submsg::subMsgNo(msg)))) {
    return;
  }
  if (ended_) return;  // its removal is pending already
  ended_ = true;
  stopMonitor();
  removeSelf();
  callback_(msg, static_cast<unsigned>(size));
}
// GCOVR_EXCL_STOP

// --- print routine ----------------------------------------------------------------

KeshCommandProxyPrintRoutine::KeshCommandProxyPrintRoutine(itc_mbox_id_t keshMbox) : keshMbox_(keshMbox) {}

void KeshCommandProxyPrintRoutine::expect(KeshPrintCallback callback) { waiting_.push_back(std::move(callback)); }

void KeshCommandProxyPrintRoutine::itc_message(itc_msg*& msg, size_t size) {
  if (size < kesh::kPrintCfmSize) {
    ZUN_ERROR("Print routine %u dropped answer of %u bytes, expected %u",
              static_cast<unsigned>(getRoutineId()), static_cast<unsigned>(size),
              static_cast<unsigned>(kesh::kPrintCfmSize));
    return;
  }
  if (!fromExpected(RoutineTable::s_itcsys->sender(msg), keshMbox_, "Print routine %u answer",
                    static_cast<unsigned>(getRoutineId())) ||
      waiting_.empty()) {
    return;
  }
  wire::ntohField16(wire::bytes(msg) + kesh::kPrintCfmFieldOffset);
  const KeshPrintCallback callback = std::move(waiting_.front());
  waiting_.pop_front();
  active_ = true;
  if (waiting_.empty()) {
    closing_ = true;
    timer_.reset();
    removeSelf();
  }
  if (callback) callback(msg, static_cast<unsigned>(size));
}

void KeshCommandProxyPrintRoutine::limitWait(TimerServiceInterface& timers, std::chrono::microseconds timeout) {
  active_ = true;
  if (timer_) return;
  timers_ = &timers;
  timeout_ = timeout;
  arm();
}

// One timer at a time, however many prints: a listing of thousands of lines
// must not queue thousands of timers.
void KeshCommandProxyPrintRoutine::arm() {
  active_ = false;
  timer_ = timers_->addTimer(timeout_, [this] { timedOut(); });
}

void KeshCommandProxyPrintRoutine::timedOut() {
  if (active_) {
    arm();
    return;
  }
  ZUN_ERROR("Print routine %u got no answer from Kesh in time, removed",
            static_cast<unsigned>(getRoutineId()));
  // Timers run between dispatches, so nothing else holds this routine; the
  // timer service keeps this callback alive until it returns.
  getRoutineTable()->removeRoutine(getRoutineId());
}

// --- proxy ------------------------------------------------------------------------

KeshCommandProxy::KeshCommandProxy(RoutineTable& table, itc_mbox_id_t keshMbox,
                                   ZunObsRoutineId keshRoutine, TimerServiceInterface* timers,
                                   CmdCounters* counters)
    : table_(&table), keshMbox_(keshMbox), keshRoutine_(keshRoutine), timers_(timers), counters_(counters) {}

void KeshCommandProxy::startLife(KeshAbortCallback callback) {
  auto routine = std::make_unique<KeshCommandProxyLifeRoutine>(std::move(callback), keshMbox_);
  KeshCommandProxyLifeRoutine* life = routine.get();
  const ZunObsRoutineId id = table_->addRoutine(std::move(routine));
  life_ = life->handle();

  // Addressed to the life routine as a received sub-message would be.
  itc_msg* abortInd = life->allocSubMessage(kesh::kPlainSize);
  submsg::writeHeaderBe(abortInd, id, keshRoutine_, kesh::kAbortInd);
  life->startMonitor(abortInd);

  itc_msg* startInd = life->allocSubMessage(kesh::kPlainSize);
  life->sendSubMessage(startInd, keshMbox_, id, keshRoutine_, kesh::kCmdStartInd);
}

void KeshCommandProxy::endLife() {
  if (std::shared_ptr<KeshCommandProxyLifeRoutine*> life = life_.lock()) (*life)->endWithSession();
}

void KeshCommandProxy::print(itc_msg*& msg, KeshPrintCallback callback) {
  std::shared_ptr<KeshCommandProxyPrintRoutine*> current = printer_.lock();
  KeshCommandProxyPrintRoutine* printer = current && (*current)->open() ? *current : nullptr;
  if (printer == nullptr) {
    auto routine = std::make_unique<KeshCommandProxyPrintRoutine>(keshMbox_);
    printer = routine.get();
    addOrFree(*table_, std::move(routine), msg);
    printer_ = printer->handle();
  }
  printer->expect(std::move(callback));
  if (timers_ != nullptr) printer->limitWait(*timers_, kPrintAnswerTimeout);
  const ZunObsRoutineId id = printer->getRoutineId();

  uint8_t* p = wire::bytes(msg);
  wire::htonField16(p + kesh::kPrintLengthOffset);
  wire::htonField16(p + kesh::kPrintZero1Offset);
  wire::htonField16(p + kesh::kPrintZero2Offset);
  printer->sendSubMessage(msg, keshMbox_, id, keshRoutine_, kesh::kPrintReq);
}

void KeshCommandProxy::end(itc_msg*& msg) {
  sendFromTemporaryRoutine(*table_, msg, keshMbox_, keshRoutine_, kesh::kCmdEndInd);
}

void sendFromTemporaryRoutine(RoutineTable& table, itc_msg*& msg, itc_mbox_id_t to,
                              ZunObsRoutineId destRoutine, uint16_t submsgno) {
  auto routine = std::make_unique<Routine>();
  Routine* temporary = routine.get();
  const ZunObsRoutineId id = addOrFree(table, std::move(routine), msg);
  temporary->sendSubMessage(msg, to, id, destRoutine, submsgno);
  temporary->removeSelf();
}

// --- sessions -----------------------------------------------------------------------

// GCOVR_EXCL_START: every command of this daemon ends within the dispatch that starts it, and its life routine with it.
void CmdSession::itc_message(itc_msg*& /*msg*/, size_t /*size*/) {
  ZUN_ERROR("Unhandled itc_message");
  std::fputs("Unhandled itc_message\n", stderr);
}

void CmdSession::abort() { end(1); }
// GCOVR_EXCL_STOP

void CmdSession::setProxy(std::unique_ptr<KeshCommandProxy> proxy) {
  proxy_ = std::move(proxy);
  proxy_->startLife(getKillableCallback<itc_msg*&, unsigned>(
      [this](itc_msg*& /*msg*/, unsigned /*size*/) { abort(); }));
}

void CmdSession::print(const std::string& text) {
  if (!proxy_) {  // GCOVR_EXCL_START: the factory gives every session its Kesh before it starts.
    ZUN_ERROR("Session %u has no Kesh to print to", static_cast<unsigned>(getRoutineId()));
    return;
  }  // GCOVR_EXCL_STOP
  size_t pos = 0;
  do {
    const size_t n = std::min(kesh::kPrintMaxText, text.size() - pos);
    itc_msg* msg = allocSubMessage(kesh::kPrintOverhead + n);
    uint8_t* p = wire::bytes(msg);
    wire::storeHost16(p + kesh::kPrintZero1Offset, 0);
    wire::storeHost16(p + kesh::kPrintZero2Offset, 0);
    wire::storeHost16(p + kesh::kPrintLengthOffset, static_cast<uint16_t>(n));
    if (n > 0) std::memcpy(p + kesh::kPrintTextOffset, text.data() + pos, n);
    proxy_->print(msg, [](itc_msg*&, unsigned) {});
    pos += n;
  } while (pos < text.size());
}

void CmdSession::end(uint8_t returnValue) {
  if (ended_) {  // GCOVR_EXCL_START: no command of this daemon ends twice.
    ZUN_ERROR("Session %u ended twice, return value %u ignored",
              static_cast<unsigned>(getRoutineId()), static_cast<unsigned>(returnValue));
    return;
  }  // GCOVR_EXCL_STOP
  ended_ = true;
  ZUN_CMD_END(getRoutineId(), returnValue);
  // Deferred: the session lives on until the current dispatch is over, and
  // goes even if the send below fails.
  if (getRoutineTable() != nullptr) removeSelf();
  if (proxy_) {
    if (CmdCounters* counters = proxy_->counters()) {
      ++counters->run;
      if (returnValue != 0) ++counters->failed;
    }
    proxy_->endLife();
    itc_msg* msg = allocSubMessage(kesh::kEndSize);
    wire::bytes(msg)[kesh::kEndReturnValueOffset] = returnValue;
    proxy_->end(msg);
  } else {  // GCOVR_EXCL_START: the factory gives every session its Kesh before it starts.
    ZUN_ERROR("Session %u has no Kesh to end to", static_cast<unsigned>(getRoutineId()));
  }  // GCOVR_EXCL_STOP
}

void OutputCmdSession::start() {
  print(text_);
  end(returnValue_);
}

}  // namespace zun
