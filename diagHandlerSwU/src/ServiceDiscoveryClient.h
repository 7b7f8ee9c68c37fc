// Client of the remote diagnostics name service "zun-diagns" of one unit,
// reached over the link named by its address prefix.
//
// Locates address + "/zun-diagns", connects, and keeps one subscription per
// service name asked for; names asked for before the connection is confirmed
// wait and are subscribed on the confirm.  Offers NsSubscribe, so that a
// service locator can be built on top of it.
//
// The remote name service may die and come back while its unit stays
// operational: when its mailbox goes, whatever waits for it ends, its
// subscriptions wait again, and the client looks for it anew, connects and
// subscribes once more.
#ifndef ZUN_SERVICE_DISCOVERY_CLIENT_H
#define ZUN_SERVICE_DISCOVERY_CLIENT_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ServiceSubscription.h"
#include "itc.h"
#include "zun/async_locate_routine.h"
#include "zun/callback_utils.h"
#include "zun/monitor_routine.h"
#include "zun/ns_interfaces.h"
#include "zun/routine_table.h"
#include "zun/template_proxy.h"
#include "zuntrace/ZunDiagSdi.h"

namespace zun {

class ServiceDiscoveryClient : public NsSubscribe, public CallbackUtils {
 public:
  // Starts locating address + "/" + "zun-diagns".
  ServiceDiscoveryClient(RoutineTable& table, AsyncLocateRoutine& asyncLocate, MonitorRoutine& monitor,
                         const std::string& address);
  // Cancels the locate and stops the monitor; sends nothing (see
  // unsubscribeAll).
  ~ServiceDiscoveryClient() override;

  void subscribe(const std::string& service, Callback callback) override;
  // Ends an active subscription; a pending one stays.
  void unsubscribe(const std::string& service) override;
  // Tells the remote name service that every active subscription ends, and
  // forgets them; the owner calls it before it destroys the client.  A send
  // that fails is logged and the others still go.
  void unsubscribeAll() noexcept;

  bool connected() const { return connected_; }
  itc_mbox_id_t remoteMbox() const { return remoteMbox_; }
  const std::string& address() const { return address_; }
  // The services subscribed to at the remote name service, and those that
  // wait for its connection, each in name order.
  std::vector<std::string> subscribedServices() const;
  std::vector<std::string> waitingServices() const;

 private:
  using ConnectProxy = zuntrace::ProxyCfmRej<ZunDiagSdiConnectReqS, ZunDiagSdiConnectCfmS, ZunDiagSdiConnectRejS,
                                             sdi::kConnEstablishReq, sdi::kConnEstablishCfm, sdi::kConnEstablishRej,
                                             zuntrace::TemplateBaseProxy>;

  struct Active {
    Callback callback;  // as asked for, to subscribe again
    std::unique_ptr<ServiceSubscription> subscription;
  };

  void locateDiagNs();
  void handleDiagNsLocated(itc_mbox_id_t mbox);
  void handleDiagNsLost(itc_mbox_id_t mbox);
  void connect(uint16_t version);
  void handleConnectCfm(ZunDiagSdiConnectCfmS*& msg, unsigned int size);
  void handleConnectRej(ZunDiagSdiConnectRejS*& msg, unsigned int size);
  void createSubscription(const std::string& service, Callback callback);

  RoutineTable& table_;
  AsyncLocateRoutine& asyncLocate_;
  MonitorRoutine& monitor_;
  const std::string address_;
  itc_mbox_id_t remoteMbox_ = ITC_NO_MBOX;
  bool connected_ = false;
  std::unique_ptr<ConnectProxy> connectProxy_;
  std::map<std::string, Callback> pending_;
  std::map<std::string, Active> active_;
  uint64_t locateRequestId_ = 0;
};

}  // namespace zun

#endif  // ZUN_SERVICE_DISCOVERY_CLIENT_H
