// One subscription to one service name at a remote "zun-diagns".
//
// Sends the subscribe request when created, learns the subscription id and
// the serving routine from the confirm, and passes every indication of an
// added instance on as a name-server entry (one of a removed instance, kind
// 2 at 28, is only logged).  The owner calls unsubscribe() and then destroys
// it.
#ifndef ZUN_SERVICE_SUBSCRIPTION_H
#define ZUN_SERVICE_SUBSCRIPTION_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "itc.h"
#include "zun/ns_interfaces.h"
#include "zun/routine_table.h"
#include "zun/template_proxy.h"
#include "zuntrace/ZunDiagSdi.h"

namespace zun {

class ServiceSubscription {
 public:
  // Not confirmed (yet).
  static constexpr uint64_t kUnconfirmed = 65535;

  ServiceSubscription(RoutineTable& table, const std::string& service, NsSubscribe::Callback callback,
                      itc_mbox_id_t remoteMbox);
  ServiceSubscription(const ServiceSubscription&) = delete;
  ServiceSubscription& operator=(const ServiceSubscription&) = delete;
  // The routine leaves the table; nothing is sent.
  ~ServiceSubscription();

  // Sends the unsubscribe request if the subscription was confirmed.
  void unsubscribe();

  uint64_t subscriptionId() const { return subscriptionId_; }
  ZunObsRoutineId routineId() const { return proxy_->routineId(); }

 private:
  using Proxy = zuntrace::ProxyReceiverSubMsg<
      sdi::kSubscribeCfm, ZunDiagSdiSubscribeCfmS,
      zuntrace::ProxyReceiverSubMsg<
          sdi::kSubscribeRej, ZunDiagSdiSubscribeRejS,
          zuntrace::ProxyReceiverSubMsg<
              sdi::kSubscribeInd, ZunDiagSdiSubscribeIndS,
              zuntrace::ProxySenderSubMsg<
                  sdi::kSubscribeReq, ZunDiagSdiSubscribeReqS,
                  zuntrace::ProxySenderSubMsg<sdi::kUnsubscribeUreq, ZunDiagSdiUnsubscribeReqS,
                                              zuntrace::ProxySenderBase<zuntrace::ProxyReceiverBase>>>>>>;

  void handleCfm(ZunDiagSdiSubscribeCfmS*& msg, unsigned int size);
  void handleRej(ZunDiagSdiSubscribeRejS*& msg, unsigned int size);
  void handleInd(ZunDiagSdiSubscribeIndS*& msg, unsigned int size);

  RoutineTable& table_;
  uint64_t subscriptionId_ = kUnconfirmed;
  NsSubscribe::Callback callback_;
  std::unique_ptr<Proxy> proxy_;
};

}  // namespace zun

#endif  // ZUN_SERVICE_SUBSCRIPTION_H
