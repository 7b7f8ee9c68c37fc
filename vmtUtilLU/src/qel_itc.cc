/*
 * Wraps the C message-passing library in an ITC object whose constructor runs itc_init and whose
 * destructor runs itc_exit. Failure returns from init, alloc, setsize, locate and create_mailbox
 * become ITCException. Every mailbox made through create_mailbox is kept in mailboxes_ until
 * delete_mailbox drops it, and the destructor deletes whatever is still listed before leaving the
 * library. The remaining calls pass their arguments and results straight through.
 */
#include <algorithm>
#include <string>

#include "qel/itc_wrapper.h"

namespace qel {

ITC::ITC(int32_t mailboxCount, int32_t allocScheme, const void* schemeParams, const char* nameSpace,
         uint32_t flags) {
  const int ret = itc_init(mailboxCount, allocScheme, schemeParams, nameSpace, flags);
  if (ret != 0) {
    throw ITCException("error when calling itc_init. ret code = " + std::to_string(ret), ret);
  }
}

ITC::~ITC() {
  // Copy: delete_mailbox edits the list.
  const std::vector<itc_mbox_id_t> remaining = mailboxes_;
  // Mailboxes still open are deleted in creation order, each through delete_mailbox, and only
  // after that does itc_exit run.
  for (itc_mbox_id_t mbox : remaining) delete_mailbox(mbox);
  itc_exit();
}

void ITC::free(itc_msg** msg) { itc_free(msg); }

itc_msg* ITC::alloc(size_t size, uint32_t msgno) {
  itc_msg* msg = itc_alloc(size, msgno);
  if (msg == nullptr) throw ITCException("itc_alloc() failed.");
  return msg;
}

itc_mbox_id_t ITC::sender(itc_msg* msg) { return itc_sender(msg); }
itc_mbox_id_t ITC::receiver(itc_msg* msg) { return itc_receiver(msg); }
size_t ITC::size(itc_msg* msg) { return itc_size(msg); }

bool ITC::setsize(itc_msg* msg, size_t newSize) {
  // A zero from itc_setsize is the failure case, so a normal return is always true.
  if (itc_setsize(msg, newSize) == 0) throw ITCException("itc_setsize() failed.");
  return true;
}

void ITC::locate_async(const char* name, itc_msg** msg, itc_mbox_id_t from) {
  itc_locate_async(name, msg, from);
}

itc_mbox_id_t ITC::locate(const char* name) {
  const itc_mbox_id_t mbox = itc_locate(name);
  if (mbox == ITC_NO_MBOX) throw ITCException(std::string("itc_locate(") + name + ") failed.");
  return mbox;
}

bool ITC::get_name(itc_mbox_id_t mbox, char* name, uint32_t nameLen) {
  // Any nonzero library result maps to true.
  return itc_get_name(mbox, name, nameLen) != 0;
}

itc_msg* ITC::receive(const uint32_t* filter, int32_t tmoMs, itc_mbox_id_t from) {
  return itc_receive(filter, tmoMs, from);
}

void ITC::send(itc_msg** msg, itc_mbox_id_t to, itc_mbox_id_t from) { itc_send(msg, to, from); }

itc_mbox_id_t ITC::create_mailbox(const char* name, uint32_t flags) {
  const itc_mbox_id_t mbox = itc_create_mailbox(name, flags);
  if (mbox == ITC_NO_MBOX) {
    throw ITCException(std::string("itc_create_mailbox(") + name + ") failed.");
  }
  mailboxes_.push_back(mbox);
  return mbox;
}

void ITC::delete_mailbox(itc_mbox_id_t mbox) {
  auto it = std::find(mailboxes_.begin(), mailboxes_.end(), mbox);
  // An id this object never created is not in the list, but it still reaches itc_delete_mailbox.
  if (it != mailboxes_.end()) mailboxes_.erase(it);
  itc_delete_mailbox(mbox);
}

itc_monitor_id_t ITC::monitor(itc_mbox_id_t who, itc_msg** msg) { return itc_monitor(who, msg); }

void ITC::unmonitor(itc_monitor_id_t monitorId) { itc_unmonitor(monitorId); }

}  // namespace qel
