/*
 * Implements the three mailbox calls over the ITC library. A send copies the byte vector into a
 * newly allocated ITC message, taking the signal number from the vector's first four bytes, and
 * sends it from the caller's own mailbox.
 */
#include <cstring>

#include "zun/mailbox/mailbox_transport.h"
#include "zun/wire.h"

namespace zun {
namespace mailbox {

void itcSend(const std::vector<uint8_t>& b, itc_mbox_id_t to) {
  itc_msg* m = itc_alloc(b.size(), wire::loadHost32(b.data()));
  if (m == nullptr) return;
  std::memcpy(wire::bytes(m), b.data(), b.size());
  itc_send(&m, to, ITC_OWN_MBOX);
}

bool itcGetName(itc_mbox_id_t mbox, std::string* name) {
  char found[256] = {};
  if (!itc_get_name(mbox, found, sizeof found)) return false;
  *name = found;
  return true;
}

void itcMonitor(itc_mbox_id_t who, uint32_t msg) {
  itc_msg* m = itc_alloc(4, msg);
  itc_monitor(who, &m);
}

}  // namespace mailbox
}  // namespace zun
