// Where zun-diagns's server sends its messages and whom it asks about
// mailboxes and instances.  The process program uses the ITC library and
// the unit's name server; a host that runs the server inside one process
// (the deterministic simulator) gives its own.
#ifndef ZUN_DIAGNS_DIAG_NS_TRANSPORT_H
#define ZUN_DIAGNS_DIAG_NS_TRANSPORT_H

#include <cstdint>
#include <string>

#include "zun/mailbox/mailbox_transport.h"

namespace zun {
namespace diagns {

class DiagNsTransport : public mailbox::MailboxTransport {
 public:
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
