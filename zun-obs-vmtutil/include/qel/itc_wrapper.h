// The process's only door to ITC.
//
// Components hold an ITCInterface& and never call the C library directly, so
// tests can put a recording fake in its place.  ITC is the one real
// implementation: it initialises the library for the process, remembers the
// mailboxes it created, and turns the failures of calls that must succeed
// into ITCException.
#ifndef QEL_ITC_WRAPPER_H
#define QEL_ITC_WRAPPER_H

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "itc.h"

namespace qel {

class ITCException : public std::runtime_error {
 public:
  // error: what the library answered where it answers a number (itc_init),
  // else 0.
  explicit ITCException(const std::string& what, int error = 0) : std::runtime_error(what), error_(error) {}
  int error() const { return error_; }

 private:
  int error_;
};

class ITCInterface {
 public:
  virtual void free(itc_msg** msg) = 0;
  virtual itc_msg* alloc(size_t size, uint32_t msgno) = 0;
  virtual itc_mbox_id_t sender(itc_msg* msg) = 0;
  virtual itc_mbox_id_t receiver(itc_msg* msg) = 0;
  virtual size_t size(itc_msg* msg) = 0;
  virtual bool setsize(itc_msg* msg, size_t newSize) = 0;
  virtual void locate_async(const char* name, itc_msg** msg, itc_mbox_id_t from) = 0;
  virtual itc_mbox_id_t locate(const char* name) = 0;
  virtual bool get_name(itc_mbox_id_t mbox, char* name, uint32_t nameLen) = 0;
  virtual itc_msg* receive(const uint32_t* filter, int32_t tmoMs, itc_mbox_id_t from) = 0;
  virtual void send(itc_msg** msg, itc_mbox_id_t to, itc_mbox_id_t from) = 0;
  virtual itc_mbox_id_t create_mailbox(const char* name, uint32_t flags) = 0;
  virtual void delete_mailbox(itc_mbox_id_t mbox) = 0;
  virtual itc_monitor_id_t monitor(itc_mbox_id_t who, itc_msg** msg) = 0;
  virtual void unmonitor(itc_monitor_id_t monitorId) = 0;
  virtual ~ITCInterface() = default;
};

class ITC : public ITCInterface {
 public:
  // Calls itc_init with the arguments unchanged; a non-zero result throws.
  ITC(int32_t mailboxCount, int32_t allocScheme, const void* schemeParams, const char* nameSpace,
      uint32_t flags);
  ITC(const ITC&) = delete;
  ITC& operator=(const ITC&) = delete;

  void free(itc_msg** msg) override;
  itc_msg* alloc(size_t size, uint32_t msgno) override;
  itc_mbox_id_t sender(itc_msg* msg) override;
  itc_mbox_id_t receiver(itc_msg* msg) override;
  size_t size(itc_msg* msg) override;
  bool setsize(itc_msg* msg, size_t newSize) override;
  void locate_async(const char* name, itc_msg** msg, itc_mbox_id_t from) override;
  itc_mbox_id_t locate(const char* name) override;
  bool get_name(itc_mbox_id_t mbox, char* name, uint32_t nameLen) override;
  itc_msg* receive(const uint32_t* filter, int32_t tmoMs, itc_mbox_id_t from) override;
  void send(itc_msg** msg, itc_mbox_id_t to, itc_mbox_id_t from) override;
  itc_mbox_id_t create_mailbox(const char* name, uint32_t flags) override;
  void delete_mailbox(itc_mbox_id_t mbox) override;
  itc_monitor_id_t monitor(itc_mbox_id_t who, itc_msg** msg) override;
  void unmonitor(itc_monitor_id_t monitorId) override;
  // Deletes every mailbox still in the list, then calls itc_exit.
  ~ITC() override;

  const std::vector<itc_mbox_id_t>& createdMailboxes() const { return mailboxes_; }

 private:
  std::vector<itc_mbox_id_t> mailboxes_;  // created and not yet deleted, in creation order
};

}  // namespace qel

#endif  // QEL_ITC_WRAPPER_H
