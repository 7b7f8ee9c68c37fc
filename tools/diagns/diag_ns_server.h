// zun-diagns: a unit's remote diagnostics name service.  Clients (usually
// on other units, reached through a link) connect and subscribe to service
// names; each subscription is a subscription at this unit's name server, and
// every instance it reports is passed on as an indication carrying the
// instance's huntpath as it is known on this unit.  Instances added and
// removed later are indicated as they happen.
#ifndef ZUN_DIAGNS_DIAG_NS_SERVER_H
#define ZUN_DIAGNS_DIAG_NS_SERVER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "diag_ns_transport.h"
#include "itc.h"

namespace zun {
namespace diagns {

struct Limits {
  size_t subscriptionsPerClient = 256;
  size_t subscriptions = 4096;
};

class DiagNsServer {
 public:
  using Log = std::function<void(const std::string&)>;
  explicit DiagNsServer(Log log, Limits limits = Limits(), DiagNsTransport& transport = itcDiagNsTransport());
  ~DiagNsServer();
  DiagNsServer(const DiagNsServer&) = delete;
  DiagNsServer& operator=(const DiagNsServer&) = delete;

  // One received message: a request of a client, a signal of the name
  // server, or the news that a client's mailbox is gone.
  void handle(itc_mbox_id_t from, const uint8_t* msg, size_t size);

  // Where the subscription ids count on from (1 at start): a service that
  // has run long hands out large ids, and one past the largest wraps to 0.
  void setNextId(uint64_t id) { nextId_ = id; }

  // The subscriptions held, as (client, service name), in routine order.
  std::vector<std::pair<itc_mbox_id_t, std::string>> held() const;

 private:
  struct Client {
    std::string name;
    size_t subscriptions = 0;
  };
  struct Subscription {
    uint64_t id = 0;
    std::string service;
    itc_mbox_id_t client = ITC_NO_MBOX;
    uint16_t clientRoutine = 0;
    uint16_t routine = 0;
    uint32_t nsId = 0;  // 0 until the name server answered
  };

  void subMessage(itc_mbox_id_t from, const uint8_t* msg, size_t size);
  void connect(itc_mbox_id_t from, const uint8_t* msg, size_t size);
  void subscribe(itc_mbox_id_t from, const uint8_t* msg, size_t size);
  void unsubscribe(itc_mbox_id_t from, const uint8_t* msg, size_t size);
  void nsAnswer(const uint8_t* msg, size_t size);
  void nsInstance(const uint8_t* msg, size_t size);
  void clientGone(itc_mbox_id_t client);
  // Ends a subscription for its client, and with the name server once that
  // has answered it (an answer that comes later ends it then).
  void end(uint16_t routine);
  void reject(itc_mbox_id_t to, uint16_t routine, int16_t cause);
  bool freeRoutine(uint16_t* routine) const;
  void dropped(itc_mbox_id_t from, size_t size, const std::string& why);
  std::string who(itc_mbox_id_t mbox) const;

  Log log_;
  Limits limits_;
  DiagNsTransport* transport_;
  std::map<itc_mbox_id_t, Client> clients_;
  std::map<uint16_t, Subscription> subscriptions_;  // by routine
  std::map<uint64_t, uint16_t> byId_;               // subscription id (the name server's client reference)
  std::map<uint32_t, uint16_t> byNsId_;
  uint64_t nextId_ = 1;
};

}  // namespace diagns
}  // namespace zun

#endif  // ZUN_DIAGNS_DIAG_NS_SERVER_H
