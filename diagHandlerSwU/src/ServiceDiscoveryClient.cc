#include "ServiceDiscoveryClient.h"

#include <cstring>
#include <exception>
#include <utility>

#include "zun/log.h"
#include "zun/wire.h"

namespace zun {

namespace {
constexpr size_t kMaxAddressLength = 0xFFFF;  // the length field is 16 bits
}  // namespace

ServiceDiscoveryClient::ServiceDiscoveryClient(RoutineTable& table, AsyncLocateRoutine& asyncLocate,
                                               MonitorRoutine& monitor, const std::string& address)
    : table_(table), asyncLocate_(asyncLocate), monitor_(monitor), address_(address) {
  locateDiagNs();
}

ServiceDiscoveryClient::~ServiceDiscoveryClient() {
  asyncLocate_.cancelRequest(locateRequestId_);
  if (remoteMbox_ != ITC_NO_MBOX) monitor_.stopMonitor(remoteMbox_);
}

void ServiceDiscoveryClient::unsubscribeAll() noexcept {
  std::map<std::string, Active> active;
  active.swap(active_);
  for (auto& entry : active) {
    try {
      entry.second.subscription->unsubscribe();
    } catch (const std::exception& e) {
      ZUN_ERROR("Could not unsubscribe %s at %s: %s", entry.first.c_str(), address_.c_str(), e.what());
    }
  }
}

void ServiceDiscoveryClient::locateDiagNs() {
  locateRequestId_ = asyncLocate_.locateAsync(
      address_ + "/" + kZunDiagNsName,
      getKillableCallback<itc_mbox_id_t, std::string>([this](itc_mbox_id_t mbox, std::string) {
        handleDiagNsLocated(mbox);
      }));
}

void ServiceDiscoveryClient::handleDiagNsLocated(itc_mbox_id_t mbox) {
  remoteMbox_ = mbox;
  // Not killable: the destructor stops the monitor instead.
  monitor_.startMonitor(mbox, [this](itc_mbox_id_t lost) { handleDiagNsLost(lost); });
  connect(kZunDiagSdiProtocolVersion);
}

void ServiceDiscoveryClient::handleDiagNsLost(itc_mbox_id_t mbox) {
  ZUN_DEBUG("Remote zunDiagNs lost. Assuming remote unit will restart");
  // Its unit may well stay operational: nobody would ever make a new client
  // then.  Everything that waits for the dead mailbox ends, the
  // subscriptions wait for the next connection (nothing to unsubscribe at a
  // mailbox that is gone), and the name service is looked for again.
  remoteMbox_ = ITC_NO_MBOX;
  connected_ = false;
  connectProxy_.reset();
  for (auto& entry : active_) pending_.emplace(entry.first, std::move(entry.second.callback));
  active_.clear();
  table_.notifyAll(MailboxEvent{mbox});
  ZUN_DEBUG("Locating %s/%s again", address_.c_str(), kZunDiagNsName);
  locateDiagNs();
}

void ServiceDiscoveryClient::connect(uint16_t version) {
  if (address_.size() > kMaxAddressLength) {
    // GCOVR_EXCL_START: the address was located as a mailbox name, which ITC holds to 255 characters
    ZUN_ERROR("Address of %u characters does not fit a connect request", static_cast<unsigned>(address_.size()));
    return;
    // GCOVR_EXCL_STOP
  }
  connectProxy_ = std::make_unique<ConnectProxy>(table_, remoteMbox_, ZunObsRoutineId{0});
  ZunDiagSdiConnectReqS* req = connectProxy_->alloc<ZunDiagSdiConnectReqS>(address_.size());
  uint8_t* p = reinterpret_cast<uint8_t*>(req);
  wire::storeHost16(p + offsetof(ZunDiagSdiConnectReqS, addressLength), static_cast<uint16_t>(address_.size()));
  std::memcpy(p + ZunDiagSdiConnectReqS::kAddressOffset, address_.data(), address_.size());
  wire::storeHost16(p + offsetof(ZunDiagSdiConnectReqS, protocolVersion), version);
  connectProxy_->send(req,
                      getKillableCallback<ZunDiagSdiConnectCfmS*&, unsigned int>(
                          [this](ZunDiagSdiConnectCfmS*& m, unsigned int s) { handleConnectCfm(m, s); }),
                      getKillableCallback<ZunDiagSdiConnectRejS*&, unsigned int>(
                          [this](ZunDiagSdiConnectRejS*& m, unsigned int s) { handleConnectRej(m, s); }));
}

void ServiceDiscoveryClient::handleConnectCfm(ZunDiagSdiConnectCfmS*& /*msg*/, unsigned int /*size*/) {
  connected_ = true;
  std::map<std::string, Callback> pending;
  pending.swap(pending_);
  for (auto& entry : pending) createSubscription(entry.first, std::move(entry.second));
}

void ServiceDiscoveryClient::handleConnectRej(ZunDiagSdiConnectRejS*& msg, unsigned int /*size*/) {
  const int16_t cause = static_cast<int16_t>(
      wire::loadHost16(reinterpret_cast<const uint8_t*>(msg) + offsetof(ZunDiagSdiConnectRejS, rejectCause)));
  ZUN_INFO("Received connect reject with cause %d", static_cast<int>(cause));
}

void ServiceDiscoveryClient::subscribe(const std::string& service, Callback callback) {
  if (connected_) {
    // GCOVR_EXCL_START: each link's locator subscribes its new, unconnected client once, and never unsubscribes alone
    if (active_.count(service) != 0) {
      ZUN_ERROR("Tried to create subscription %s that is already subscribed", service.c_str());
      return;
    }
    createSubscription(service, std::move(callback));
    return;
    // GCOVR_EXCL_STOP
  }
  if (pending_.count(service) != 0) {
    // GCOVR_EXCL_START: each link's locator subscribes its new, unconnected client once, and never unsubscribes alone
    ZUN_ERROR("Tried to create subscription %s that is already pending", service.c_str());
    return;
    // GCOVR_EXCL_STOP
  }
  pending_[service] = std::move(callback);
}

// GCOVR_EXCL_START: each link's locator subscribes its new, unconnected client once, and never unsubscribes alone
void ServiceDiscoveryClient::unsubscribe(const std::string& service) {
  auto it = active_.find(service);
  if (it == active_.end()) return;
  std::unique_ptr<ServiceSubscription> subscription = std::move(it->second.subscription);
  active_.erase(it);
  subscription->unsubscribe();
}
// GCOVR_EXCL_STOP

void ServiceDiscoveryClient::createSubscription(const std::string& service, Callback callback) {
  // Remote services are reported by hunt paths that lead through the link.
  Callback throughLink = [address = address_, callback](Ns::NsEntryS entry) {
    Ns::NsEntryS remote;
    remote.huntpath = address + "/" + entry.huntpath;
    remote.extra = std::move(entry.extra);
    if (callback) callback(std::move(remote));
  };
  auto subscription = std::make_unique<ServiceSubscription>(table_, service, std::move(throughLink), remoteMbox_);
  active_[service] = Active{std::move(callback), std::move(subscription)};
}

std::vector<std::string> ServiceDiscoveryClient::subscribedServices() const {
  std::vector<std::string> out;
  for (const auto& a : active_) out.push_back(a.first);
  return out;
}

std::vector<std::string> ServiceDiscoveryClient::waitingServices() const {
  std::vector<std::string> out;
  for (const auto& p : pending_) out.push_back(p.first);
  return out;
}

}  // namespace zun
