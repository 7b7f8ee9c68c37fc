#include "ServiceSubscription.h"

#include <cstring>
#include <utility>

#include "zun/log.h"
#include "zun/submessage.h"
#include "zun/wire.h"

namespace zun {

namespace {
constexpr size_t kMaxNameLength = 0xFFFF;  // the length field is 16 bits
constexpr size_t kIdOffset = 12;
}  // namespace

ServiceSubscription::ServiceSubscription(RoutineTable& table, const std::string& service,
                                         NsSubscribe::Callback callback, itc_mbox_id_t remoteMbox)
    : table_(table), callback_(std::move(callback)) {
  proxy_ = std::make_unique<Proxy>(
      [this](ZunDiagSdiSubscribeCfmS*& m, unsigned int s) { handleCfm(m, s); },
      [this](ZunDiagSdiSubscribeRejS*& m, unsigned int s) { handleRej(m, s); },
      [this](ZunDiagSdiSubscribeIndS*& m, unsigned int s) { handleInd(m, s); }, table_, zuntrace::kNoFixedRoutineId,
      remoteMbox, ZunObsRoutineId{0});

  if (service.size() > kMaxNameLength) {
    ZUN_ERROR("Service name of %u characters does not fit a subscribe request", static_cast<unsigned>(service.size()));
    return;
  }
  ZunDiagSdiSubscribeReqS* req = proxy_->alloc<ZunDiagSdiSubscribeReqS>(service.size());
  uint8_t* p = reinterpret_cast<uint8_t*>(req);
  wire::storeHost64(p + offsetof(ZunDiagSdiSubscribeReqS, reserved), 0);
  wire::storeHost16(p + offsetof(ZunDiagSdiSubscribeReqS, nameLength), static_cast<uint16_t>(service.size()));
  std::memcpy(p + ZunDiagSdiSubscribeReqS::kNameOffset, service.data(), service.size());
  proxy_->send(req);
}

ServiceSubscription::~ServiceSubscription() = default;

void ServiceSubscription::unsubscribe() {
  if (subscriptionId_ == kUnconfirmed) return;
  ZunDiagSdiUnsubscribeReqS* req = proxy_->alloc<ZunDiagSdiUnsubscribeReqS>();
  wire::storeHost64(reinterpret_cast<uint8_t*>(req) + offsetof(ZunDiagSdiUnsubscribeReqS, subscriptionId),
                    subscriptionId_);
  proxy_->send(req);
}

void ServiceSubscription::handleCfm(ZunDiagSdiSubscribeCfmS*& msg, unsigned int /*size*/) {
  subscriptionId_ = wire::loadHost64(reinterpret_cast<const uint8_t*>(msg) + kIdOffset);
  // Everything later goes to the routine that serves the subscription.
  proxy_->setDestRoutine(submsg::srcRoutine(reinterpret_cast<const itc_msg*>(msg)));
}

void ServiceSubscription::handleRej(ZunDiagSdiSubscribeRejS*& msg, unsigned int /*size*/) {
  const int16_t cause =
      static_cast<int16_t>(wire::loadHost16(reinterpret_cast<const uint8_t*>(msg) + offsetof(ZunDiagSdiSubscribeRejS,
                                                                                            rejectCause)));
  ZUN_ERROR("Received subscribe reject with cause %d", static_cast<int>(cause));
}

void ServiceSubscription::handleInd(ZunDiagSdiSubscribeIndS*& msg, unsigned int size) {
  // Texts end at their NUL or at the end of the message, whichever comes first.
  const uint8_t* p = reinterpret_cast<const uint8_t*>(msg);
  const size_t start = ZunDiagSdiSubscribeIndS::kTextOffset;
  const size_t huntpathLength = wire::boundedStrlen(p + start, size - start);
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
  const NsSubscribe::Callback callback = callback_;
  if (callback) callback(std::move(entry));
}

}  // namespace zun
