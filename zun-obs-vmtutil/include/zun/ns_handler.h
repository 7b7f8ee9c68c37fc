// The process's only link to the name server.
//
// Publishes this process's names, subscribes to service names and reports
// every instance the name server announces, answers synchronous lookups, and
// takes the name server's NGNS signals from the main loop.
//
// NGNS signals (host order; they come from another process and are checked
// against the received size before anything is read):
//   NGNS_SUBSCRIBE_RSP      4 subscription id u32, 8 client reference u64
//   NGNS_SERVICE_ADDED_IND  4 subscription id u32, 12 extra position u32,
//                           20 huntpath NUL-terminated,
//                           20 + position extra NUL-terminated
//   NGNS_SERVICE_REMOVED_IND  only the signal number is read
#ifndef ZUN_NS_HANDLER_H
#define ZUN_NS_HANDLER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "itc.h"
#include "ns.h"
#include "qel/itc_wrapper.h"
#include "zun/ns_interfaces.h"

namespace zun {

// The five libns calls, so tests can record them.  platform() lives in its
// own source file: code that never calls it does not need libns to link.
struct NsLibrary {
  std::function<int(const char* name, const char* extra, itc_mbox_id_t mbox, const char* domain)> publish;
  std::function<int(const char* name, const char* extra, itc_mbox_id_t mbox, const char* domain)> unpublish;
  std::function<int(const char* name, const char* mode, uint64_t clientRef, itc_mbox_id_t mbox)> subscribe;
  std::function<int(uint32_t subscriptionId, itc_mbox_id_t mbox)> unsubscribe;
  std::function<ns_lookup_entry*(const char* name, const char* domain, itc_mbox_id_t mbox,
                                 uint32_t maxEntries, int32_t tmoMs)>
      lookup;

  // The real ns_* functions.
  static const NsLibrary& platform();
};

class NsHandler : public NsInterface {
 public:
  static constexpr uint32_t kSubscribeRsp = NGNS_SUBSCRIBE_RSP;
  static constexpr uint32_t kServiceAddedInd = NGNS_SERVICE_ADDED_IND;
  static constexpr uint32_t kServiceRemovedInd = NGNS_SERVICE_REMOVED_IND;
  static constexpr size_t kRspSize = 16;
  static constexpr size_t kIndStringsOffset = 20;

  NsHandler(uint32_t mailboxDesignator, qel::ITCInterface& itc);
  NsHandler(uint32_t mailboxDesignator, qel::ITCInterface& itc, const NsLibrary& lib);
  NsHandler(const NsHandler&) = delete;
  NsHandler& operator=(const NsHandler&) = delete;
  // Unpublishes every published name; subscriptions are left to the name server.
  ~NsHandler() override;

  // The signal numbers to register handleSignal for.
  std::vector<uint32_t> getSignals() const;

  void subscribe(const std::string& service, Callback callback) override;
  void unsubscribe(const std::string& service) override;
  // Main-loop handler: reads msg (size bytes), neither frees nor keeps it.
  virtual void handleSignal(itc_msg*& msg, size_t size);
  std::vector<Ns::NsEntryS> lookup(const std::string& service) override;
  void publish(const std::string& service) override;
  void unpublish(const std::string& service) override;

  const std::vector<std::string>& publishedNames() const { return published_; }
  // The services subscribed to at the name server, confirmed or not, in
  // name order.
  std::vector<std::string> subscribedServices() const;

 private:
  void handleSubscribeRsp(const itc_msg* msg, size_t size);
  void handleServiceAdded(const itc_msg* msg, size_t size);

  uint64_t nextClientRef_ = 0;
  uint32_t mailboxDesignator_;
  std::map<uint64_t, std::string> pending_;  // client reference -> service, not yet confirmed
  std::map<uint32_t, std::string> active_;   // subscription id -> service
  std::map<std::string, Callback> callbacks_;
  qel::ITCInterface& itc_;              // only to free lookup results
  std::vector<std::string> published_;  // in publishing order, once per success
  NsLibrary lib_;
};

}  // namespace zun

#endif  // ZUN_NS_HANDLER_H
