// One subscription to one service name at a remote "zun-diagns".
//
// Sends the subscribe request when created, learns the subscription id and
// the serving routine from the confirm, and passes every indication of an
// added instance on as a name-server entry (one of a removed instance, kind
// 2 at 28, is only logged).  The owner calls unsubscribe() and then destroys
// it.
//
// One given up before its confirm is not forgotten at once: the remote
// service would keep it, and keep sending indications, for good.  It waits
// in the routine table, reporting nothing, until the confirm comes (then its
// unsubscribe request goes out), a reject comes or the remote service dies.
// At most 32 wait at once; past that one given up unconfirmed is forgotten,
// with an error line, as a remote service that answers nothing would have it.
#ifndef ZUN_SERVICE_SUBSCRIPTION_H
#define ZUN_SERVICE_SUBSCRIPTION_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "itc.h"
#include "zun/ns_interfaces.h"
#include "zun/routine_table.h"
#include "zun/template_proxy.h"
#include "zuntrace/ZunDiagSdi.h"

namespace zun {

class ServiceSubscription {
 public:
  ServiceSubscription(RoutineTable& table, const std::string& service, NsSubscribe::Callback callback,
                      itc_mbox_id_t remoteMbox);
  ServiceSubscription(const ServiceSubscription&) = delete;
  ServiceSubscription& operator=(const ServiceSubscription&) = delete;
  // The routine leaves the table; nothing is sent.
  ~ServiceSubscription();

  // Sends the unsubscribe request if the subscription was confirmed; one
  // still waiting for its confirm sends it when the confirm comes.  Either
  // way no indication reaches the callback any more.
  void unsubscribe();

  // The id the remote service gave it in its confirm; none before.  Any
  // 64-bit value is an id, 0 and 65535 among them.
  std::optional<uint64_t> subscriptionId() const;
  ZunObsRoutineId routineId() const;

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

  // The proxy and what its answers change; shared with the routine that
  // keeps a given-up subscription until its answer.
  struct Core;
  class LateAnswerWait;

  RoutineTable& table_;
  itc_mbox_id_t remoteMbox_;
  std::shared_ptr<Core> core_;
};

}  // namespace zun

#endif  // ZUN_SERVICE_SUBSCRIPTION_H
