/*
 * Simulates the message-passing interface for tests: each message is a malloc'd block with a
 * 16-byte header directly in front of the pointer handed out, which holds the size, allocated
 * size, sender and receiver. alloc, makeMessage, free and send keep live_ up to date, so leaks and
 * double frees show up. Calls that pass a message away record it in the public vectors.
 * locate_async and monitor keep the caller's message until a test takes it back with
 * takeLocateReply or takeMonitorNotification. The destructor frees whatever is still queued or
 * held.
 */
#include "fake_itc.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "zun/wire.h"

namespace zun {
namespace testing {

namespace {

// Hidden in front of every message; 16 bytes keep the message 8-aligned.
struct Hidden {
  uint32_t size;
  uint32_t allocated;
  itc_mbox_id_t sender;
  itc_mbox_id_t receiver;
};
static_assert(sizeof(Hidden) == 16, "hidden header keeps messages 8-byte aligned");

// Valid only for pointers returned by alloc, which places the message exactly sizeof(Hidden) bytes
// past the malloc'd block start.
Hidden* hidden(itc_msg* msg) {
  return reinterpret_cast<Hidden*>(reinterpret_cast<uint8_t*>(msg) - sizeof(Hidden));
}

}  // namespace

uint32_t SentMessage::msgno() const { return host32(0); }
// Each reader returns 0 instead of reading past the copy, e.g. with 10 bytes be32(8) needs bytes
// 8..11, so it yields 0.
uint16_t SentMessage::be16(size_t o) const { return o + 2 <= bytes.size() ? wire::loadBe16(&bytes[o]) : 0; }
uint32_t SentMessage::be32(size_t o) const { return o + 4 <= bytes.size() ? wire::loadBe32(&bytes[o]) : 0; }
uint64_t SentMessage::be64(size_t o) const { return o + 8 <= bytes.size() ? wire::loadBe64(&bytes[o]) : 0; }
uint16_t SentMessage::host16(size_t o) const { return o + 2 <= bytes.size() ? wire::loadHost16(&bytes[o]) : 0; }
uint32_t SentMessage::host32(size_t o) const { return o + 4 <= bytes.size() ? wire::loadHost32(&bytes[o]) : 0; }
uint64_t SentMessage::host64(size_t o) const { return o + 8 <= bytes.size() ? wire::loadHost64(&bytes[o]) : 0; }

std::string SentMessage::text(size_t o, size_t n) const {
  // Written as a subtraction so o + n cannot wrap: with 10 bytes, text(4, 7) fails because 7 > 6.
  if (o > bytes.size() || n > bytes.size() - o) return "<out of range>";
  return std::string(reinterpret_cast<const char*>(&bytes[o]), n);
}

FakeItc::FakeItc() = default;

SentMessage FakeItc::snapshot(itc_msg* msg) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(msg);
  // Copies only the current size, which setsize may have shrunk below the allocated size; the
  // receiver is reported as ITC_NO_MBOX.
  return SentMessage{std::vector<uint8_t>(p, p + size(msg)), ITC_NO_MBOX, sender(msg)};
}

FakeItc::~FakeItc() {
  for (itc_msg* m : inbox_) free(&m);
  for (PreparedMessage& p : locates) if (p.msg) free(&p.msg);
  for (PreparedMessage& p : monitors) if (p.msg) free(&p.msg);
}

itc_msg* FakeItc::alloc(size_t size, uint32_t msgno) {
  // Under 4 bytes there is no room for the signal number written below.
  if (failAlloc || size < 4) throw qel::ITCException("itc_alloc() failed.");
  auto* block = static_cast<uint8_t*>(std::malloc(sizeof(Hidden) + size));
  if (block == nullptr) throw std::bad_alloc();
  // Like the library's, a fresh message holds whatever the heap held: a
  // byte that the code under test does not write must not read as zero.
  std::memset(block + sizeof(Hidden), kFreshByte, size);
  auto* msg = reinterpret_cast<itc_msg*>(block + sizeof(Hidden));
  *hidden(msg) = Hidden{static_cast<uint32_t>(size), static_cast<uint32_t>(size), ITC_NO_MBOX, ITC_NO_MBOX};
  // Written after the fill, so only the bytes past the signal number keep kFreshByte.
  wire::storeHost32(block + sizeof(Hidden), msgno);
  live_.insert(msg);
  return msg;
}

void FakeItc::free(itc_msg** msg) {
  // Counted before the null check, so freeing a null pointer still counts as a call.
  ++freeCalls;
  if (*msg == nullptr) return;
  // Checked before std::free, so a second free of the same pointer throws instead of corrupting
  // the heap.
  if (live_.erase(*msg) == 0) throw std::logic_error("FakeItc: free of an unknown or freed message");
  std::free(hidden(*msg));
  *msg = nullptr;
}

itc_mbox_id_t FakeItc::sender(itc_msg* msg) { return hidden(msg)->sender; }
itc_mbox_id_t FakeItc::receiver(itc_msg* msg) { return hidden(msg)->receiver; }
size_t FakeItc::size(itc_msg* msg) { return hidden(msg)->size; }

bool FakeItc::setsize(itc_msg* msg, size_t newSize) {
  // Only sizes within the original allocation are accepted: after alloc(12), setsize(8) and then
  // setsize(12) succeed, but setsize(13) throws.
  if (newSize < 4 || newSize > hidden(msg)->allocated) throw qel::ITCException("itc_setsize() failed.");
  hidden(msg)->size = static_cast<uint32_t>(newSize);
  return true;
}

void FakeItc::locate_async(const char* name, itc_msg** msg, itc_mbox_id_t from) {
  PreparedMessage p;
  p.name = name;
  p.from = from;
  p.msg = *msg;
  *msg = nullptr;
  locates.push_back(p);
}

itc_mbox_id_t FakeItc::locate(const char* name) {
  auto it = names.find(name);
  if (it == names.end()) throw qel::ITCException(std::string("itc_locate(") + name + ") failed.");
  return it->second;
}

bool FakeItc::get_name(itc_mbox_id_t mbox, char* name, uint32_t nameLen) {
  for (const auto& entry : names) {
    // Returns the first name in key order that maps to mbox; a zero nameLen always yields false,
    // and longer names are cut to nameLen - 1 characters.
    if (entry.second == mbox && nameLen > 0) {
      std::strncpy(name, entry.first.c_str(), nameLen - 1);
      name[nameLen - 1] = '\0';
      return true;
    }
  }
  return false;
}

itc_msg* FakeItc::receive(const uint32_t*, int32_t tmoMs, itc_mbox_id_t) {
  receiveTimeouts.push_back(tmoMs);
  // Runs before the inbox is checked, so the hook can push the message this call returns; filter
  // and from are ignored.
  if (onReceive) onReceive();
  // An empty inbox yields nullptr, as a receive that timed out would.
  if (inbox_.empty()) return nullptr;
  itc_msg* msg = inbox_.front();
  inbox_.pop_front();
  return msg;
}

void FakeItc::send(itc_msg** msg, itc_mbox_id_t to, itc_mbox_id_t from) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(*msg);
  sent.push_back(SentMessage{std::vector<uint8_t>(p, p + size(*msg)), to, from});
  // Frees through this fake, so the caller's pointer becomes null and liveMessages drops.
  free(msg);
}

itc_mbox_id_t FakeItc::create_mailbox(const char* name, uint32_t) {
  // A failing name is neither recorded nor given an id.
  if (failCreate.count(name)) {
    throw qel::ITCException(std::string("itc_create_mailbox(") + name + ") failed.");
  }
  createdMailboxes.push_back(name);
  const itc_mbox_id_t id = nextMailbox++;
  // Creating the same name again replaces its earlier id.
  names[name] = id;
  return id;
}

// Only recorded; names keeps the mailbox, so locate still finds it.
void FakeItc::delete_mailbox(itc_mbox_id_t mbox) { deletedMailboxes.push_back(mbox); }

itc_monitor_id_t FakeItc::monitor(itc_mbox_id_t who, itc_msg** msg) {
  PreparedMessage p;
  p.watched = who;
  p.monitorId = nextMonitorId++;
  p.msg = *msg;
  *msg = nullptr;
  monitors.push_back(p);
  return p.monitorId;
}

void FakeItc::unmonitor(itc_monitor_id_t monitorId) { unmonitored.push_back(monitorId); }

itc_msg* FakeItc::makeMessage(const std::vector<uint8_t>& bytes, itc_mbox_id_t sender) {
  const uint32_t msgno = bytes.size() >= 4 ? wire::loadHost32(bytes.data()) : 0;
  // Rounded up to 4 so alloc accepts it; the size is then set to the real length, e.g. 2 bytes
  // give a 4-byte block of size 2.
  itc_msg* msg = alloc(bytes.size() < 4 ? 4 : bytes.size(), msgno);
  // Overwrites the signal number that alloc stored with the caller's own first bytes.
  if (!bytes.empty()) std::memcpy(msg, bytes.data(), bytes.size());
  hidden(msg)->size = static_cast<uint32_t>(bytes.size());
  hidden(msg)->sender = sender;
  return msg;
}

itc_msg* FakeItc::takeLocateReply(size_t i, itc_mbox_id_t located) {
  itc_msg* msg = locates.at(i).msg;
  if (msg == nullptr) throw std::logic_error("FakeItc: locate reply already taken");
  // Clearing the slot keeps the destructor from freeing a message the caller now owns, and makes a
  // second take throw; at() throws for a bad index.
  locates.at(i).msg = nullptr;
  hidden(msg)->sender = located;
  return msg;
}

itc_msg* FakeItc::takeMonitorNotification(size_t i) {
  itc_msg* msg = monitors.at(i).msg;
  if (msg == nullptr) throw std::logic_error("FakeItc: monitor notification already taken");
  monitors.at(i).msg = nullptr;
  // The monitored mailbox becomes the sender, as for a notification about its end.
  hidden(msg)->sender = monitors.at(i).watched;
  return msg;
}

}  // namespace testing
}  // namespace zun
