/*
 * Turns name-server entries into located mailboxes. locate stores the caller's callback per
 * service and subscribes through the NsSubscribe source. Each entry the source reports starts an
 * asynchronous locate of its huntpath, and each locate result calls the stored callback with
 * service, mailbox, huntpath and extra. callbacks_ is the only record of what is wanted, so both
 * inner steps look it up and drop work for cancelled services. The inner callbacks are wrapped by
 * getKillableCallback, and the tests show they have no effect once the locator is destroyed.
 */
#include "zun/ns_service_locator.h"

#include <utility>

#include "zun/log.h"

namespace zun {

NsServiceLocator::NsServiceLocator(NsSubscribe& source, AsyncLocateRoutine& asyncLocator)
    : source_(source), asyncLocator_(asyncLocator) {}

void NsServiceLocator::locate(const std::string& service, LocateCallback callback) {
  // This overwrites any earlier callback for the name. If the source keeps its first subscription,
  // that subscription then feeds the new callback.
  callbacks_[service] = std::move(callback);
  source_.subscribe(service, getKillableCallback<Ns::NsEntryS>([this, service](Ns::NsEntryS entry) {
                      handleNsService(service, std::move(entry));
                    }));
  ZUN_DEBUG("Locating service=%s", service.c_str());
}

void NsServiceLocator::cancelLocate(const std::string& service) {
  if (callbacks_.count(service) == 0) return;
  source_.unsubscribe(service);
  // Erased after unsubscribe, so a late entry or a pending locate result finds no callback and
  // stops.
  callbacks_.erase(service);
}

void NsServiceLocator::handleNsService(std::string service, Ns::NsEntryS entry) {
  if (callbacks_.count(service) == 0) return;  // cancelled
  asyncLocator_.locateAsync(
      entry.huntpath, getKillableCallback<unsigned int, std::string>(
                          [this, service, extra = entry.extra](unsigned int mbox, std::string huntpath) {
                            handleLocate(service, mbox, std::move(huntpath), extra);
                          }));
  ZUN_DEBUG("Async locate started for service=%s with ns huntpath=%s and extra=%s", service.c_str(),
            entry.huntpath.c_str(), entry.extra.c_str());
}

void NsServiceLocator::handleLocate(std::string service, unsigned int mbox, std::string huntpath,
                                    std::string extra) {
  ZUN_DEBUG("Async locate returned for service=%s with mbox=%u, huntpath=%s and extra=%s", service.c_str(),
            mbox, huntpath.c_str(), extra.c_str());
  auto it = callbacks_.find(service);
  if (it == callbacks_.end()) return;
  // A copy stays alive even if the callback cancels its own locate.
  const LocateCallback callback = it->second;
  if (callback) callback(service, mbox, huntpath, extra);
}

}  // namespace zun
