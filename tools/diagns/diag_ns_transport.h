// Where zun-diagns's server sends its messages and whom it asks about
// mailboxes and instances.  The process program uses the ITC library and
// the unit's name server; a host that runs the server inside one process
// (the deterministic simulator) gives its own.
#ifndef ZUN_DIAGNS_DIAG_NS_TRANSPORT_H
#define ZUN_DIAGNS_DIAG_NS_TRANSPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "itc.h"

namespace zun {
namespace diagns {

class DiagNsTransport {
 public:
  virtual ~DiagNsTransport() = default;
  // Sends b (signal number first) from the server's mailbox to to.
  virtual void send(const std::vector<uint8_t>& b, itc_mbox_id_t to) = 0;
  virtual bool getName(itc_mbox_id_t mbox, std::string* name) = 0;
  // msg (a signal number, 4 bytes) comes back from who once who is gone.
  virtual void monitor(itc_mbox_id_t who, uint32_t msg) = 0;
  // The name server answers with NGNS_SUBSCRIBE_RSP carrying clientRef, then
  // tells of every instance of service, now and later.
  virtual void nsSubscribe(const std::string& service, uint64_t clientRef) = 0;
  virtual void nsUnsubscribe(uint32_t subscriptionId) = 0;
};

// The ITC library and the name server's library, for a server that owns its
// process.
DiagNsTransport& itcDiagNsTransport();

}  // namespace diagns
}  // namespace zun

#endif  // ZUN_DIAGNS_DIAG_NS_TRANSPORT_H
