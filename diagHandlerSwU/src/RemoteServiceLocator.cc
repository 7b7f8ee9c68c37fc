#include "RemoteServiceLocator.h"

#include <utility>

namespace zun {

RemoteServiceLocator::RemoteServiceLocator(RoutineTable& table, qel::ITCInterface& itc) : table_(table), itc_(itc) {
  auto locate = std::make_unique<AsyncLocateRoutine>(itc_, ITC_OWN_MBOX);
  auto monitor = std::make_unique<MonitorRoutine>(itc_);
  asyncLocate_ = locate.get();
  monitor_ = monitor.get();
  asyncLocateId_ = table_.addRoutine(std::move(locate));
  monitorId_ = table_.addRoutine(std::move(monitor));
}

RemoteServiceLocator::~RemoteServiceLocator() {
  // The clients still use both routines while they go.
  for (auto& entry : links_) endLink(entry.second);
  links_.clear();
  // At once: the locator goes with the command tree (the table's teardown,
  // or a start-up taken back), never inside a dispatch of these two.
  if (table_.routine(monitorId_) == monitor_) table_.removeRoutine(monitorId_);
  if (table_.routine(asyncLocateId_) == asyncLocate_) table_.removeRoutine(asyncLocateId_);
}

void RemoteServiceLocator::locate(const std::string& service, LocateCallback callback) {
  if (requests_.count(service) == 0) requests_[service] = callback;
  for (auto& entry : links_) {
    if (entry.second.locator) entry.second.locator->locate(service, callback);  // GCOVR_EXCL_LINE: see below
  }
}

// GCOVR_EXCL_START: the daemon asks once, for "zun-tracecontroller", before any link exists, and never cancels
void RemoteServiceLocator::cancelLocate(const std::string& service) {
  requests_.erase(service);
  for (auto& entry : links_) {
    if (entry.second.locator) entry.second.locator->cancelLocate(service);
  }
}
// GCOVR_EXCL_STOP

bool RemoteServiceLocator::addLink(const std::string& address) {
  auto it = links_.find(address);
  if (it != links_.end()) {
    if (it->second.active) return false;
    links_.erase(it);
  }
  createLink(address);
  return true;
}

bool RemoteServiceLocator::removeLink(const std::string& address) {
  auto it = links_.find(address);
  if (it == links_.end()) return false;
  endLink(it->second);
  links_.erase(it);
  return true;
}

bool RemoteServiceLocator::deactivateLink(const std::string& address) {
  auto it = links_.find(address);
  if (it == links_.end()) return false;
  endLink(it->second);
  it->second.active = false;
  return true;
}

std::vector<std::string> RemoteServiceLocator::activeLinks() const {
  std::vector<std::string> out;
  for (const auto& entry : links_) {
    if (entry.second.active) out.push_back(entry.first);
  }
  return out;
}

std::vector<std::string> RemoteServiceLocator::inactiveLinks() const {
  std::vector<std::string> out;
  for (const auto& entry : links_) {
    if (!entry.second.active) out.push_back(entry.first);
  }
  return out;
}

ServiceDiscoveryClient* RemoteServiceLocator::client(const std::string& address) const {
  auto it = links_.find(address);
  return it == links_.end() ? nullptr : it->second.client.get();
}

void RemoteServiceLocator::endLink(Link& link) {
  // Sent here, not by the client's destructor, which must not fail.
  if (link.client) link.client->unsubscribeAll();
  link.locator.reset();
  link.client.reset();
}

void RemoteServiceLocator::createLink(const std::string& address) {
  Link link;
  link.address = address;
  link.client = std::make_unique<ServiceDiscoveryClient>(table_, *asyncLocate_, *monitor_, address);
  link.locator = std::make_unique<NsServiceLocator>(*link.client, *asyncLocate_);
  for (const auto& request : requests_) link.locator->locate(request.first, request.second);
  link.active = true;
  links_[address] = std::move(link);
}

}  // namespace zun
