/*
 * Supplies the process-wide transport: messages go through ItcMailboxTransport, and name-server
 * subscribe and unsubscribe go through the ns library with ITC_OWN_MBOX, so the name server's
 * signals reach this process's own mailbox.
 */
#include "diag_ns_transport.h"
#include "ns.h"

namespace zun {
namespace diagns {

namespace {

class ItcDiagNsTransport : public mailbox::ItcMailboxTransport<DiagNsTransport> {
 public:
  void nsSubscribe(const std::string& service, uint64_t clientRef) override {
    ns_subscribe(service.c_str(), "legacy", clientRef, ITC_OWN_MBOX);
  }
  void nsUnsubscribe(uint32_t subscriptionId) override { ns_unsubscribe(subscriptionId, ITC_OWN_MBOX); }
};

}  // namespace

DiagNsTransport& itcDiagNsTransport() {
  static ItcDiagNsTransport transport;
  return transport;
}

}  // namespace diagns
}  // namespace zun
