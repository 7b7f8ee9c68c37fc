// Frames of a link between two units: what the two link ends say over their
// TCP connection.  Each frame is a u32 length (of what follows), a u8 type
// and the type's fields; integers are big-endian (the units need not share
// a byte order), names are a u16 length and the bytes.  A message's bytes
// cross as they are, but for its first word, the signal number, which is
// big-endian in the frame too.
#ifndef ZUN_PLATFORM_LINK_FRAME_H
#define ZUN_PLATFORM_LINK_FRAME_H

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "itc_wire.h"
#include "link_auth.h"

namespace zun::itc::link {

constexpr uint32_t kHelloMagic = 0x5A4C4E4Bu;  // "ZLNK"
constexpr uint16_t kVersion = 2;

enum class Frame : uint8_t {
  kHello = 1,    // u32 magic, u16 version, u8 n + own unit, u8 n + peer unit, nonce
  kPing = 2,     // nothing
  kLookup = 3,   // u32 token, name
  kFound = 4,    // u32 token, u32 id (kNoMbox: not found)
  kWatch = 5,    // name
  kExport = 6,   // u32 id, name
  kGone = 7,     // u32 id
  kMessage = 8,  // u32 to, u32 from, the message bytes (signal number big-endian)
  kProof = 9,    // the keyed hash that answers the other end's nonce
};

constexpr std::size_t kLengthSize = 4;
constexpr std::size_t kMessageHeader = kLengthSize + 1 + 4 + 4;  // up to the message bytes
// Largest value of the length field: a message frame of the largest message.
constexpr std::size_t kMaxFrame = kMessageHeader - kLengthSize + kMaxMsgSize;

inline void put_be16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void put_be32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline uint16_t get_be16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t get_be32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Appends whole frames, length first, to a send buffer.
void put_hello(std::vector<uint8_t> *out, std::string_view unit, std::string_view peer, const Nonce &nonce);
void put_proof(std::vector<uint8_t> *out, const Proof &proof);
void put_ping(std::vector<uint8_t> *out);
void put_lookup(std::vector<uint8_t> *out, uint32_t token, std::string_view name);
void put_found(std::vector<uint8_t> *out, uint32_t token, uint32_t id);
void put_watch(std::vector<uint8_t> *out, std::string_view name);
void put_export(std::vector<uint8_t> *out, uint32_t id, std::string_view name);
void put_gone(std::vector<uint8_t> *out, uint32_t id);
// The message frame's header; the len message bytes follow it.
void put_message_header(uint8_t out[kMessageHeader], uint32_t to, uint32_t from, std::size_t len);
// The signal number, a message's first word: in the host's order in the
// message, big-endian in the frame.
inline void signal_to_wire(const uint8_t *msg, uint8_t *wire) { put_be32(wire, get_u32(msg)); }
inline void signal_from_wire(const uint8_t *wire, uint8_t *msg) { put_u32(msg, get_be32(wire)); }

// One received frame; the views point into the received bytes.
struct Parsed {
  Frame type = Frame::kPing;
  uint32_t token = 0;
  uint32_t id = kNoMbox;  // found, export, gone
  uint32_t to = kNoMbox;  // message
  uint32_t from = kNoMbox;
  std::string_view name;  // lookup, watch, export
  std::string_view unit;  // hello: the sender's unit
  std::string_view peer;  // hello: the unit it means to reach
  uint16_t version = 0;   // hello: also of one refused for another version
  const uint8_t *nonce = nullptr;  // hello: kNonceSize bytes
  const uint8_t *proof = nullptr;  // proof: kProofSize bytes
  const uint8_t *msg = nullptr;  // message: its bytes, the signal number in wire order
  std::size_t msg_len = 0;
};

// Checks the value of a length field; false for a frame that cannot be.
inline bool frame_length_ok(uint32_t length) { return length >= 1 && length <= kMaxFrame; }

// Reads the n bytes after the length field.  False, with a reason, for
// anything that is not a well-formed frame: short, long, unknown type, an
// invalid name, unit or id, a hello of another version (f->version says
// which).
bool parse_frame(const uint8_t *p, std::size_t n, Parsed *f, const char **why);

}  // namespace zun::itc::link

#endif
