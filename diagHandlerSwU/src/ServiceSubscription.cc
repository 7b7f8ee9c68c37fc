#include "ServiceSubscription.h"

#include <cstring>
#include <utility>

#include "zun/expected_sender.h"
#include "zun/log.h"
#include "zun/routine.h"
#include "zun/submessage.h"
#include "zun/wire.h"

namespace zun {

namespace {
constexpr size_t kMaxNameLength = 0xFFFF;  // the length field is 16 bits
constexpr size_t kIdOffset = 12;
constexpr itc_monitor_id_t kNoMonitor = 0xFFFFFFFF;
// Each wait holds two routine ids of the table's 1,200.  A remote service
// that takes subscribe requests and never answers would otherwise gather one
// wait per link cycle for as long as it lives.
constexpr size_t kMaxLateAnswerWaits = 32;
size_t g_lateAnswerWaits = 0;  // one thread
}  // namespace

struct ServiceSubscription::Core {
  void handleCfm(ZunDiagSdiSubscribeCfmS*& msg, unsigned int size);
  void handleRej(ZunDiagSdiSubscribeRejS*& msg, unsigned int size);
  void handleInd(ZunDiagSdiSubscribeIndS*& msg, unsigned int size);
  void sendUnsubscribe();

  std::optional<uint64_t> subscriptionId;  // set by the confirm
  bool requested = false;  // the subscribe request went out
  bool rejected = false;
  bool givenUp = false;
  NsSubscribe::Callback callback;
  std::unique_ptr<Proxy> proxy;
  LateAnswerWait* wait = nullptr;  // keeps this one while it waits, given up
};

// Owns a subscription given up before its confirm until the remote service
// answers or dies, so that a late confirm still finds it and ends it there.
class ServiceSubscription::LateAnswerWait : public Routine {
 public:
  LateAnswerWait(std::shared_ptr<Core> core, itc_mbox_id_t remote) : core_(std::move(core)), remote_(remote) {
    core_->wait = this;
    ++g_lateAnswerWaits;
  }

  ~LateAnswerWait() override {
    --g_lateAnswerWaits;
    if (monitorId_ != kNoMonitor) unmonitor(monitorId_);
    core_->wait = nullptr;
  }

  // Comes back to this routine as sub-message kRemoteLost when the remote
  // service dies: no answer can come then.
  void watchRemote() {
    itc_msg* lost = allocSubMessage(submsg::kHeaderSize);
    submsg::writeHeaderBe(lost, getRoutineId(), 0, kRemoteLost);
    monitorId_ = monitor(remote_, &lost);
  }

  // The answer came.
  void end() {
    if (monitorId_ != kNoMonitor) unmonitor(monitorId_);
    monitorId_ = kNoMonitor;
    if (!ended_) removeSelf();
    ended_ = true;
  }

  void itc_message(itc_msg*& msg, size_t size) override {
    if (msg == nullptr || size < submsg::kHeaderSize) return;
    const uint16_t no = submsg::subMsgNo(msg);
    // Only ITC on the remote's behalf: the monitor message comes with the
    // dead mailbox as sender.
    if (!fromExpected(RoutineTable::s_itcsys->sender(msg), remote_, "Routine %u submsgno %u",
                      static_cast<unsigned>(getRoutineId()), static_cast<unsigned>(no))) {
      return;
    }
    if (no != kRemoteLost || ended_) return;
    ZUN_DEBUG("Given-up subscription ends unanswered: mbox %u is gone", static_cast<unsigned>(remote_));
    monitorId_ = kNoMonitor;  // spent
    ended_ = true;
    removeSelf();
  }

 private:
  static constexpr uint16_t kRemoteLost = 0;

  const std::shared_ptr<Core> core_;
  const itc_mbox_id_t remote_;
  itc_monitor_id_t monitorId_ = kNoMonitor;
  bool ended_ = false;
};

ServiceSubscription::ServiceSubscription(RoutineTable& table, const std::string& service,
                                         NsSubscribe::Callback callback, itc_mbox_id_t remoteMbox)
    : table_(table), remoteMbox_(remoteMbox), core_(std::make_shared<Core>()) {
  Core* core = core_.get();
  core->callback = std::move(callback);
  core->proxy = std::make_unique<Proxy>(
      [core](ZunDiagSdiSubscribeCfmS*& m, unsigned int s) { core->handleCfm(m, s); },
      [core](ZunDiagSdiSubscribeRejS*& m, unsigned int s) { core->handleRej(m, s); },
      [core](ZunDiagSdiSubscribeIndS*& m, unsigned int s) { core->handleInd(m, s); }, table_,
      zuntrace::kNoFixedRoutineId, remoteMbox, ZunObsRoutineId{0});

  if (service.size() > kMaxNameLength) {
    // GCOVR_EXCL_START: the one service subscribed on remote units is "zun-tracecontroller"
    ZUN_ERROR("Service name of %u characters does not fit a subscribe request", static_cast<unsigned>(service.size()));
    return;
    // GCOVR_EXCL_STOP
  }
  ZunDiagSdiSubscribeReqS* req = core->proxy->alloc<ZunDiagSdiSubscribeReqS>(service.size());
  uint8_t* p = reinterpret_cast<uint8_t*>(req);
  wire::storeHost64(p + offsetof(ZunDiagSdiSubscribeReqS, reserved), 0);
  wire::storeHost16(p + offsetof(ZunDiagSdiSubscribeReqS, nameLength), static_cast<uint16_t>(service.size()));
  std::memcpy(p + ZunDiagSdiSubscribeReqS::kNameOffset, service.data(), service.size());
  core->proxy->send(req);
  core->requested = true;
}

// A wait that still holds the core keeps it, and with it the proxy routine.
ServiceSubscription::~ServiceSubscription() = default;

// GCOVR_EXCL_START: read by the unit tests only
std::optional<uint64_t> ServiceSubscription::subscriptionId() const { return core_->subscriptionId; }
// GCOVR_EXCL_STOP

// GCOVR_EXCL_START: read by the unit tests only
ZunObsRoutineId ServiceSubscription::routineId() const { return core_->proxy->routineId(); }
// GCOVR_EXCL_STOP

void ServiceSubscription::unsubscribe() {
  Core& core = *core_;
  core.givenUp = true;
  core.callback = nullptr;
  if (core.subscriptionId) {
    core.sendUnsubscribe();
    return;
  }
  // Nothing can answer a request never sent, a rejected one, or one whose
  // remote is unknown.
  if (!core.requested || core.rejected || remoteMbox_ == ITC_NO_MBOX || core.wait != nullptr) return;
  if (g_lateAnswerWaits >= kMaxLateAnswerWaits) {
    ZUN_ERROR("Subscription given up before its confirm is forgotten: %u already wait for theirs",
              static_cast<unsigned>(g_lateAnswerWaits));
    return;
  }
  auto wait = std::make_unique<LateAnswerWait>(core_, remoteMbox_);
  LateAnswerWait* waiting = wait.get();
  const ZunObsRoutineId id = table_.addRoutine(std::move(wait));
  try {
    waiting->watchRemote();
  } catch (...) {
    // Without its monitor it might wait for good.
    table_.removeRoutine(id);
    throw;
  }
}

void ServiceSubscription::Core::sendUnsubscribe() {
  ZunDiagSdiUnsubscribeReqS* req = proxy->alloc<ZunDiagSdiUnsubscribeReqS>();
  wire::storeHost64(reinterpret_cast<uint8_t*>(req) + offsetof(ZunDiagSdiUnsubscribeReqS, subscriptionId),
                    *subscriptionId);
  proxy->send(req);
}

void ServiceSubscription::Core::handleCfm(ZunDiagSdiSubscribeCfmS*& msg, unsigned int /*size*/) {
  // One given up and ended already stays ended.
  if (givenUp && subscriptionId) return;
  subscriptionId = wire::loadHost64(reinterpret_cast<const uint8_t*>(msg) + kIdOffset);
  // Everything later goes to the routine that serves the subscription.
  proxy->setDestRoutine(submsg::srcRoutine(reinterpret_cast<const itc_msg*>(msg)));
  if (!givenUp) return;
  ZUN_DEBUG("Subscription %llu was given up before its confirm: unsubscribing",
            static_cast<unsigned long long>(*subscriptionId));
  // Ended first: a send that throws must not leave the wait behind.
  if (wait != nullptr) wait->end();
  sendUnsubscribe();
}

void ServiceSubscription::Core::handleRej(ZunDiagSdiSubscribeRejS*& msg, unsigned int /*size*/) {
  const int16_t cause =
      static_cast<int16_t>(wire::loadHost16(reinterpret_cast<const uint8_t*>(msg) + offsetof(ZunDiagSdiSubscribeRejS,
                                                                                            rejectCause)));
  ZUN_ERROR("Received subscribe reject with cause %d", static_cast<int>(cause));
  rejected = true;
  if (wait != nullptr) wait->end();
}

void ServiceSubscription::Core::handleInd(ZunDiagSdiSubscribeIndS*& msg, unsigned int size) {
  if (givenUp) {
    ZUN_DEBUG("Dropped an indication of a given-up subscription");
    return;
  }
  // Texts end at their NUL or at the end of the message, whichever comes first.
  const uint8_t* p = reinterpret_cast<const uint8_t*>(msg);
  const size_t start = ZunDiagSdiSubscribeIndS::kTextOffset;
  const size_t huntpathLength = wire::boundedStrlen(p + start, size - start);
  // An entry without a hunt path names no mailbox: its locate would wait for
  // good.  Only a broken message carries one.
  if (huntpathLength == 0) {
    ZUN_ERROR("Dropped %s of %u bytes: no hunt path", ZunDiagSdiSubscribeIndS::kName, size);
    return;
  }
  Ns::NsEntryS entry;
  entry.huntpath.assign(reinterpret_cast<const char*>(p + start), huntpathLength);
  // An instance that went is not looked for: an unpublished one would be
  // connected to again, a dead one would leave its locate waiting.  Its
  // connection ends with its mailbox, as a local one's does.
  if (wire::loadHost32(p + offsetof(ZunDiagSdiSubscribeIndS, kind)) == sdi::kIndRemoved) {
    ZUN_DEBUG("Remote service instance removed: %s", entry.huntpath.c_str());
    return;
  }
  const size_t extraStart = start + huntpathLength + 1;
  if (extraStart < size) {
    entry.extra.assign(reinterpret_cast<const char*>(p + extraStart),
                       wire::boundedStrlen(p + extraStart, size - extraStart));
  }
  // A copy: the callback may end this subscription.
  const NsSubscribe::Callback copy = callback;
  if (copy) copy(std::move(entry));
}

}  // namespace zun
