// A recording, in-memory stand-in for qel::ITCInterface, for unit tests.
//
// Messages are real heap blocks with a hidden header, like the library's, so
// size, sender and receiver work and leaks or double frees show up in
// liveMessages().  A fresh message is filled with kFreshByte, never zero.  Sends, locates and monitors are recorded; prepared
// messages handed to locate_async and monitor are kept so a test can deliver
// them back the way the library would.  Failures behave like qel::ITC's.
#ifndef ZUN_TESTING_FAKE_ITC_H
#define ZUN_TESTING_FAKE_ITC_H

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "qel/itc_wrapper.h"

namespace zun {
namespace testing {

struct SentMessage {
  std::vector<uint8_t> bytes;
  itc_mbox_id_t to;
  itc_mbox_id_t from;

  uint32_t msgno() const;
  size_t size() const { return bytes.size(); }
  uint16_t be16(size_t offset) const;
  uint32_t be32(size_t offset) const;
  uint64_t be64(size_t offset) const;
  uint16_t host16(size_t offset) const;
  uint32_t host32(size_t offset) const;
  uint64_t host64(size_t offset) const;
  std::string text(size_t offset, size_t n) const;
  // Sub-message header fields as sent (network order on the wire).
  uint16_t destRoutine() const { return be16(4); }
  uint16_t srcRoutine() const { return be16(6); }
  uint16_t subMsgNo() const { return be16(8); }
};

struct PreparedMessage {
  std::string name;           // locate_async: the name looked for
  itc_mbox_id_t watched = 0;  // monitor: the watched mailbox
  itc_mbox_id_t from = 0;
  itc_monitor_id_t monitorId = 0;
  itc_msg* msg = nullptr;     // owned by the fake until delivered
};

class FakeItc : public qel::ITCInterface {
 public:
  // Every byte of a fresh message after its signal number.
  static constexpr uint8_t kFreshByte = 0xA5;

  FakeItc();
  ~FakeItc() override;

  // qel::ITCInterface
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

  // --- building received messages ---
  // A message as the library would hand it over: bytes as given (the first
  // four are the signal number in host order), sender and size set.
  itc_msg* makeMessage(const std::vector<uint8_t>& bytes, itc_mbox_id_t sender);
  // Queues a message for receive().
  void pushInbox(itc_msg* msg) { inbox_.push_back(msg); }

  // A copy of a message's bytes, for inspection.
  SentMessage snapshot(itc_msg* msg);

  // --- delivering prepared messages back ---
  // The locate_async message at index i, handed back with the located
  // mailbox as sender (the caller owns it afterwards).
  itc_msg* takeLocateReply(size_t i, itc_mbox_id_t located);
  // The monitor message at index i, handed back with the dead mailbox as sender.
  itc_msg* takeMonitorNotification(size_t i);

  // --- what happened ---
  std::vector<SentMessage> sent;
  std::vector<PreparedMessage> locates;
  std::vector<PreparedMessage> monitors;
  std::vector<itc_monitor_id_t> unmonitored;
  std::vector<std::string> createdMailboxes;
  std::vector<itc_mbox_id_t> deletedMailboxes;
  std::vector<int32_t> receiveTimeouts;
  size_t freeCalls = 0;

  // --- knobs ---
  std::map<std::string, itc_mbox_id_t> names;  // for locate / get_name
  std::set<std::string> failCreate;            // create_mailbox of these names fails
  bool failAlloc = false;
  itc_mbox_id_t nextMailbox = 0x10001;
  itc_monitor_id_t nextMonitorId = 1;
  // Called at the start of every receive(), before the inbox is read.
  std::function<void()> onReceive;

  size_t liveMessages() const { return live_.size(); }
  void clearSent() { sent.clear(); }

 private:
  std::deque<itc_msg*> inbox_;
  std::set<itc_msg*> live_;
};

}  // namespace testing
}  // namespace zun

#endif  // ZUN_TESTING_FAKE_ITC_H
