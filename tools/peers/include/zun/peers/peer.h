// The side of a peer that runs in its own process: one mailbox, one loop.
//
// Peer::run() connects to the ITC world, creates the peer's mailbox, publishes
// its service, reports PEER_READY_IND to the control mailbox and then hands
// every received message either to the common control handling (control.h)
// or to the peer's protocol handler.  Every protocol message is recorded, so
// a test can read back byte for byte what the peer was sent.
#ifndef ZUN_PEERS_PEER_H
#define ZUN_PEERS_PEER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "itc.h"
#include "zun/mailbox/mailbox_transport.h"
#include "zun/peers/control.h"
#include "zun/wire.h"

namespace zun {
namespace peers {

constexpr uint32_t kSubMessageSignal = 0x0170802D;
constexpr size_t kSubHeaderSize = 12;

// A message image: the signal number in host order at 0, every other field
// written where its layout says.  Writing past the end grows the image.
class Image {
 public:
  Image(uint32_t signal, size_t size) : b_(size < 4 ? 4 : size, 0) { host32(0, signal); }

  Image& u8(size_t o, uint8_t v) { grow(o + 1); b_[o] = v; return *this; }
  Image& be16(size_t o, uint16_t v) { grow(o + 2); wire::storeBe16(&b_[o], v); return *this; }
  Image& be32(size_t o, uint32_t v) { grow(o + 4); wire::storeBe32(&b_[o], v); return *this; }
  Image& be64(size_t o, uint64_t v) { grow(o + 8); wire::storeBe64(&b_[o], v); return *this; }
  Image& host32(size_t o, uint32_t v) { grow(o + 4); wire::storeHost32(&b_[o], v); return *this; }
  Image& raw(size_t o, const uint8_t* p, size_t n);
  // The characters of s, no terminator.
  Image& text(size_t o, const std::string& s);
  // The characters of s and a NUL.
  Image& cstr(size_t o, const std::string& s) { text(o, s); return u8(o + s.size(), 0); }

  size_t size() const { return b_.size(); }
  const std::vector<uint8_t>& bytes() const { return b_; }

 private:
  void grow(size_t n) {
    if (b_.size() < n) b_.resize(n);
  }
  std::vector<uint8_t> b_;
};

// A sub-message with its header fields big-endian, as they travel.
Image subMessage(uint16_t destRoutine, uint16_t srcRoutine, uint16_t subMsgNo, size_t size);

// "0x" and eight hex digits, for log lines.
std::string hexWord(uint32_t v);
// The 6 bytes at m as "aa:bb:cc:dd:ee:ff".
std::string macText(const uint8_t* m);

// Header fields of a received sub-message (REQUIRES: size >= kSubHeaderSize).
struct SubHeader {
  uint16_t dest;
  uint16_t src;
  uint16_t no;
};
inline SubHeader subHeader(const uint8_t* m) {
  return SubHeader{wire::loadBe16(m + 4), wire::loadBe16(m + 6), wire::loadBe16(m + 8)};
}

// Where a peer's messages go and where it asks about mailboxes.  A peer in
// a process of its own uses the ITC library; a host that runs peers inside
// one process (the deterministic simulator) gives its own.
class PeerTransport : public mailbox::MailboxTransport {
 public:
  // msg comes back from the mailbox named name once it exists.
  virtual void locateAsync(const std::string& name, uint32_t msg) = 0;
};

// The ITC library's transport, for a peer that owns its process.
PeerTransport& itcTransport();

class Peer {
 public:
  virtual ~Peer() = default;

  // The mailbox the peer creates and owns.
  virtual std::string mailboxName() const = 0;
  // The service published for that mailbox with extra ""; empty: none.
  virtual std::string serviceName() const { return std::string(); }

  // After the ready report, before the first receive.
  virtual void onReady() {}
  // One protocol message; msg holds size bytes, the signal number first.
  virtual void onSignal(itc_mbox_id_t from, const uint8_t* msg, size_t size) = 0;
  // A command outside the common block.
  virtual ControlStatus onCommand(uint32_t command, Unpacker& args, Packer& results) = 0;

  // Runs the peer in the calling process until it is told to stop; returns
  // the process's exit status (0 after a stop command; 10 to 12 when ITC,
  // the mailbox or the publication failed).
  int run(itc_mbox_id_t controlMailbox);

  // Hosts the peer without a process of its own: self is its mailbox, every
  // message leaves through transport, and no control mailbox is told
  // anything.  Commands are then called directly (onCommand).
  void host(PeerTransport& transport, itc_mbox_id_t self);
  // One received message, as run() hands it on: recorded (while recording),
  // then to onSignal.
  void take(itc_mbox_id_t from, const uint8_t* msg, size_t size);
  // Off: nothing is kept of received messages (a long-lived hosted peer).
  void setRecording(bool on) { recording_ = on; }

 protected:
  void send(const Image& m, itc_mbox_id_t to);
  // Counts a message that was dropped, and tells the controller why.
  void malformed(const std::string& why);
  // Tells the controller, when it asked for events.
  void event(EventCode code, const std::string& text);
  // Whether event() tells anybody: a text that is costly to make is made
  // only then.
  bool eventsWanted() const { return events_ && control_ != ITC_NO_MBOX; }
  itc_mbox_id_t self() const { return self_; }
  PeerTransport& transport() const { return *transport_; }
  // The mailbox's name for event texts (its id when it has none any more).
  std::string nameOf(itc_mbox_id_t mbox) const;

 private:
  struct Record {
    itc_mbox_id_t sender;
    std::vector<uint8_t> bytes;
  };
  void control(itc_mbox_id_t from, const uint8_t* msg, size_t size);
  ControlStatus common(uint32_t command, Unpacker& args, Packer& results, bool* handled);

  PeerTransport* transport_ = &itcTransport();
  bool recording_ = true;
  itc_mbox_id_t self_ = ITC_NO_MBOX;
  itc_mbox_id_t control_ = ITC_NO_MBOX;
  bool events_ = false;
  bool stop_ = false;
  uint32_t receivedTotal_ = 0;
  uint32_t malformed_ = 0;
  std::vector<Record> received_;
};

}  // namespace peers
}  // namespace zun

#endif  // ZUN_PEERS_PEER_H
