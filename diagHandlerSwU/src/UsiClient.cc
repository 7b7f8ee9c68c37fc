#include "UsiClient.h"

#include <iterator>
#include <utility>

#include "zun/expected_sender.h"
#include "zun/log.h"

namespace zun {

namespace us = zuntrace::usi;

namespace {
constexpr uint32_t kUsiProtocolVersion = 2;
}

UsiClient::UsiClient(qel::ITCInterface& itc, ServiceLocator& locator)
    : locator_(locator),
      proxy_([this](us::ConnCloseCfm* m, size_t s) { handleCloseCfm(m, s); },
             [this](us::ConnEstablishCfm* m, size_t s) { handleConnectCfm(m, s); },
             [this](us::ConnEstablishRej* m, size_t s) { handleConnectRej(m, s); },
             [this](us::UnitInfoUpdateInd* m, size_t s) { handleUnitInfo(m, s); },
             [this](us::UnitInfoUpdateInd2* m, size_t s) { handleUnitInfo(m, s); }, itc, ITC_NO_MBOX) {}

// GCOVR_EXCL_START: the main loop's fallback hands the client its signals; only the unit tests ask
std::vector<uint32_t> UsiClient::getSignals() {
  return std::vector<uint32_t>(std::begin(us::kReceivedSignals), std::end(us::kReceivedSignals));
}
// GCOVR_EXCL_STOP

uint64_t UsiClient::subscribe(const std::string& ldn, Callback callback) {
  const uint64_t handle = nextHandle_++;
  Record& record = records_[handle];
  record.ldn = ldn;
  record.callback = std::move(callback);
  locator_.locate(us::kServicePrefix + ldn,
                  getKillableCallback<const std::string&, uint32_t, const std::string&, const std::string&>(
                      [this, handle, ldn](const std::string&, uint32_t mbox, const std::string&, const std::string&) {
                        handleUsiLocated(handle, ldn, mbox);
                      }));
  return handle;
}

void UsiClient::unsubscribe(uint64_t handle) {
  auto it = records_.find(handle);
  if (it == records_.end()) return;
  if (it->second.state == State::Connected) sendClose(it->second.connectionRef, it->second.mbox);
  // The locate ends with the record in every state: a located service is
  // reported once per subscription, so a later subscribe for this ldn needs
  // a fresh one.
  locator_.cancelLocate(us::kServicePrefix + it->second.ldn);
  records_.erase(handle);
}

void UsiClient::handle(itc_msg* msg, size_t size) { proxy_.receive(msg, size); }

// GCOVR_EXCL_START: read by the unit tests only
bool UsiClient::state(uint64_t handle, State& out) const {
  auto it = records_.find(handle);
  if (it == records_.end()) return false;
  out = it->second.state;
  return true;
}
// GCOVR_EXCL_STOP

void UsiClient::handleUsiLocated(uint64_t handle, const std::string& ldn, itc_mbox_id_t mbox) {
  // Every end of a subscription cancels its locate, and the locator drops
  // a cancelled locate's reply: a guard only.
  auto it = records_.find(handle);
  if (it == records_.end()) {
    // GCOVR_EXCL_START: the locate ends with its subscription
    ZUN_DEBUG("Usi server of ldn %s located at mbox %u without subscription", ldn.c_str(),
              static_cast<unsigned>(mbox));
    return;
    // GCOVR_EXCL_STOP
  }
  const uint32_t procedureRef = procedureRef_++;
  us::ConnEstablishReqDesc desc;
  desc.procedureRef = procedureRef;
  desc.connectionRef = 0;
  desc.serverInstanceName = ldn;
  desc.protocolVersions = {kUsiProtocolVersion};
  proxy_.send(desc, mbox);

  it->second.procedureRef = procedureRef;
  it->second.mbox = mbox;
  it->second.state = State::Connecting;
}

std::map<uint64_t, UsiClient::Record>::iterator UsiClient::findByProcedure(uint32_t procedureRef) {
  for (auto it = records_.begin(); it != records_.end(); ++it) {
    if (it->second.state != State::Locating && it->second.procedureRef == procedureRef) return it;
  }
  return records_.end();
}

void UsiClient::sendClose(uint32_t connectionRef, itc_mbox_id_t to) {
  us::ConnCloseReq* req = proxy_.alloc<us::ConnCloseReq>();
  us::setHead(req, 0, connectionRef);
  proxy_.send(req, to);
}

void UsiClient::handleCloseCfm(us::ConnCloseCfm*, size_t) {}

template <class T>
bool UsiClient::fromItsServer(T* msg, const Record& record) {
  return fromExpected(proxy_.sender(reinterpret_cast<itc_msg*>(msg)), record.mbox,
                      "%s for ldn %s", T::kName, record.ldn.c_str());
}

void UsiClient::handleConnectCfm(us::ConnEstablishCfm* msg, size_t) {
  auto it = findByProcedure(us::procedureRef(msg));
  if (it == records_.end()) {
    // Nobody waits for this connection: close it again.
    sendClose(us::connectionRef(msg), proxy_.sender(reinterpret_cast<itc_msg*>(msg)));
    return;
  }
  if (!fromItsServer(msg, it->second)) return;
  it->second.state = State::Connected;
  it->second.connectionRef = us::connectionRef(msg);
}

void UsiClient::handleConnectRej(us::ConnEstablishRej* msg, size_t) {
  const itc_mbox_id_t from = proxy_.sender(reinterpret_cast<itc_msg*>(msg));
  const uint32_t cause = zuntrace::get32(msg, offsetof(us::ConnEstablishRej, rejectCause));
  auto it = findByProcedure(us::procedureRef(msg));
  if (it == records_.end()) {
    ZUN_INFO("Usi connection rejected for mbox %u with cause %u", static_cast<unsigned>(from), cause);
    return;
  }
  if (!fromItsServer(msg, it->second)) return;
  ZUN_INFO("Usi connection rejected for mbox %u with cause %u and ldn %s", static_cast<unsigned>(from), cause,
           it->second.ldn.c_str());
  // As unsubscribe does: a later subscribe for this ldn needs a locate of its own.
  locator_.cancelLocate(us::kServicePrefix + it->second.ldn);
  records_.erase(it);
}

template <class IndT>
void UsiClient::handleUnitInfo(IndT* msg, size_t size) {
  auto it = findByProcedure(us::procedureRef(msg));
  if (it == records_.end() || !fromItsServer(msg, it->second)) return;
  // Only on the connection the server confirmed.
  if (it->second.state != State::Connected || us::connectionRef(msg) != it->second.connectionRef) {
    ZUN_ERROR("Dropped %s for ldn %s on connectionRef %u: %s", IndT::kName, it->second.ldn.c_str(),
              us::connectionRef(msg), it->second.state == State::Connected ? "not its connection" : "not connected");
    return;
  }
  UnitInfo info;
  info.addressPrefix = us::addressPrefix(msg, size);
  info.ldn = it->second.ldn;
  info.operational = zuntrace::get32(msg, offsetof(IndT, operationalState)) != 0;
  // A copy: the callback may unsubscribe and so erase the record.
  const Callback callback = it->second.callback;
  if (callback) callback(std::move(info));
}

}  // namespace zun
