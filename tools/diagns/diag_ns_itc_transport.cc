#include <cstring>

#include "diag_ns_transport.h"
#include "ns.h"
#include "zun/wire.h"

namespace zun {
namespace diagns {

namespace {

class ItcDiagNsTransport : public DiagNsTransport {
 public:
  void send(const std::vector<uint8_t>& b, itc_mbox_id_t to) override {
    itc_msg* m = itc_alloc(b.size(), wire::loadHost32(b.data()));
    if (m == nullptr) return;
    std::memcpy(wire::bytes(m), b.data(), b.size());
    itc_send(&m, to, ITC_OWN_MBOX);
  }
  bool getName(itc_mbox_id_t mbox, std::string* out) override {
    char name[256] = {};
    if (!itc_get_name(mbox, name, sizeof name)) return false;
    *out = name;
    return true;
  }
  void monitor(itc_mbox_id_t who, uint32_t msg) override {
    itc_msg* m = itc_alloc(4, msg);
    itc_monitor(who, &m);
  }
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
