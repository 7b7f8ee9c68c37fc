// The private control protocol between a test (or zun-sim) and its peers.
//
// Every peer runs in a process of its own and owns one ITC mailbox; the
// controlling process owns one control mailbox.  Control signals travel on
// the same mailboxes as the protocol the peer plays, told apart by their
// numbers.  All fields are in host byte order (both ends run on one host);
// offsets in bytes:
//
//   PEER_READY_IND    0x7E500000  peer -> control, once, after the peer's
//                                 mailbox exists and its service is published
//                     4  u32 pid of the peer process
//                     8  u32 status: 0, or the failing ns_publish result
//   PEER_CONTROL_REQ  0x7E500001  control -> peer
//                     4  u32 token, echoed in the answer
//                     8  u32 command (below)
//                     12 arguments of the command
//   PEER_CONTROL_CFM  0x7E500002  peer -> sender of the request
//                     4  u32 token of the request
//                     8  u32 status (ControlStatus)
//                     12 results of the command
//   PEER_EVENT_IND    0x7E500003  peer -> control, only while events are on
//                     4  u32 event code (EventCode)
//                     8  text: u32 length, then the characters
//
// Arguments and results are sequences of u32, u64, text (u32 length and the
// bytes) and byte strings (same shape as text), in the order each command
// lists.  Commands below 0x100 are understood by every peer; each peer kind
// has a block of its own, declared beside the peer.
#ifndef ZUN_PEERS_CONTROL_H
#define ZUN_PEERS_CONTROL_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "zun/wire.h"

namespace zun {
namespace peers {

constexpr uint32_t PEER_READY_IND = 0x7E500000;
constexpr uint32_t PEER_CONTROL_REQ = 0x7E500001;
constexpr uint32_t PEER_CONTROL_CFM = 0x7E500002;
constexpr uint32_t PEER_EVENT_IND = 0x7E500003;

inline bool isControlSignal(uint32_t no) { return (no & 0xFFFFFF00u) == 0x7E500000u; }

enum class ControlStatus : uint32_t {
  Ok = 0,
  UnknownCommand = 1,
  BadArguments = 2,
  NotPossible = 3,  // e.g. no client connected to send to
};

// Commands of every peer.
namespace cmd {
constexpr uint32_t kPing = 0x01;           // -> nothing; all earlier requests are done
constexpr uint32_t kStop = 0x02;           // -> nothing; the peer exits 0 after answering
constexpr uint32_t kSetEvents = 0x03;      // u32 on -> nothing
constexpr uint32_t kReceivedCount = 0x04;  // -> u32 messages received, u32 of them kept
constexpr uint32_t kReceivedAt = 0x05;     // u32 index -> u32 sender, bytes of the message
constexpr uint32_t kMalformedCount = 0x06;  // -> u32 messages dropped as malformed or unexpected
}  // namespace cmd

// What a peer reports while events are on; the text says it for people.
enum class EventCode : uint32_t {
  Info = 0,
  Malformed = 1,
  Connected = 2,       // a client connected (or, at a Trace Controller, the daemon)
  Disconnected = 3,
  SetupConfirmed = 4,  // Trace Controller: TSI setup confirm received
  SetupRejected = 5,   // Trace Controller: TSI setup reject received
  Announced = 6,       // FruRii: part type announced
  Represented = 7,     // FruRii: representation confirmed
  Subscribed = 8,      // zun-diagns
  Unsubscribed = 9,
  StageHeld = 10,      // TSI service: a stage was set up
  StageReleased = 11,  // TSI service: a stage was walked back
};

// Appends control fields.
class Packer {
 public:
  Packer& u32(uint32_t v) {
    const size_t at = grow(4);
    wire::storeHost32(&b_[at], v);
    return *this;
  }
  Packer& u64(uint64_t v) {
    const size_t at = grow(8);
    wire::storeHost64(&b_[at], v);
    return *this;
  }
  Packer& bytes(const uint8_t* p, size_t n) {
    u32(static_cast<uint32_t>(n));
    const size_t at = grow(n);
    if (n > 0) std::memcpy(&b_[at], p, n);
    return *this;
  }
  Packer& bytes(const std::vector<uint8_t>& v) { return bytes(v.data(), v.size()); }
  Packer& text(const std::string& s) { return bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

  const std::vector<uint8_t>& data() const { return b_; }

 private:
  size_t grow(size_t n) {
    const size_t at = b_.size();
    b_.resize(at + n);
    return at;
  }
  std::vector<uint8_t> b_;
};

// Reads control fields; a short read fails the reader (sticky).
class Unpacker {
 public:
  Unpacker(const uint8_t* data, size_t size) : r_(data, size) {}
  // Keeps the bytes, so that the results of a call can be read in place.
  explicit Unpacker(std::vector<uint8_t> v) : owned_(std::move(v)), r_(owned_.data(), owned_.size()) {}
  Unpacker(const Unpacker&) = delete;
  Unpacker& operator=(const Unpacker&) = delete;

  uint32_t u32() { return r_.host32(); }
  uint64_t u64() { return r_.host64(); }
  std::vector<uint8_t> bytes() {
    const uint32_t n = r_.host32();
    const uint8_t* p = r_.raw(n);
    return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
  }
  std::string text() {
    const uint32_t n = r_.host32();
    return r_.text(n);
  }
  bool ok() const { return r_.ok(); }

 private:
  std::vector<uint8_t> owned_;
  wire::Reader r_;
};

}  // namespace peers
}  // namespace zun

#endif  // ZUN_PEERS_CONTROL_H
