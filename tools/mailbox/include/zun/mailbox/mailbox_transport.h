// What the owner of one mailbox asks of the world it lives in: send from its
// mailbox, a mailbox's name, a monitor.  A protocol peer's and zun-diagns's
// seams add what each needs on top; an owner of its own process answers
// with the ITC library, a host that runs it inside one process (the
// deterministic simulator) with its own.
#ifndef ZUN_MAILBOX_MAILBOX_TRANSPORT_H
#define ZUN_MAILBOX_MAILBOX_TRANSPORT_H

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "itc.h"

namespace zun {
namespace mailbox {

class MailboxTransport {
 public:
  virtual ~MailboxTransport() = default;
  // Sends b (signal number first) from the owner's mailbox to to.
  virtual void send(const std::vector<uint8_t>& b, itc_mbox_id_t to) = 0;
  virtual bool getName(itc_mbox_id_t mbox, std::string* name) = 0;
  // msg (a signal number, 4 bytes) comes back from who once who is gone.
  virtual void monitor(itc_mbox_id_t who, uint32_t msg) = 0;
};

// The three over the ITC library, from the calling thread's own mailbox.
void itcSend(const std::vector<uint8_t>& b, itc_mbox_id_t to);
bool itcGetName(itc_mbox_id_t mbox, std::string* name);
void itcMonitor(itc_mbox_id_t who, uint32_t msg);

// Seam (a MailboxTransport with more of its own) with the three answered by
// the ITC library; the ITC transport of a seam adds only what is its own.
template <class Seam>
class ItcMailboxTransport : public Seam {
  static_assert(std::is_base_of<MailboxTransport, Seam>::value, "a mailbox owner's seam");

 public:
  void send(const std::vector<uint8_t>& b, itc_mbox_id_t to) override { itcSend(b, to); }
  bool getName(itc_mbox_id_t mbox, std::string* name) override { return itcGetName(mbox, name); }
  void monitor(itc_mbox_id_t who, uint32_t msg) override { itcMonitor(who, msg); }
};

}  // namespace mailbox
}  // namespace zun

#endif  // ZUN_MAILBOX_MAILBOX_TRANSPORT_H
