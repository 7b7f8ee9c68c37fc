// Shared by the client library and the broker: socket addresses of a world,
// the transport header of a mailbox datagram, and the request encoding of the
// broker connection.  Everything on the wire is read and written byte by
// byte; the peers run on one host, so integers travel in host order.
#ifndef ZUN_PLATFORM_ITC_WIRE_H
#define ZUN_PLATFORM_ITC_WIRE_H

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace zun::itc {

constexpr std::size_t kMaxWorldLen = 64;
constexpr std::size_t kMaxNameLen = 255;
constexpr std::size_t kMaxMsgSize = 128u * 1024u;  // ITC_MAX_MSG_SIZE
constexpr std::size_t kMinMsgSize = 4;             // the signal number

// Send buffer asked for on every socket that carries messages: a handful of
// the largest messages must fit, the default does not hold many.
constexpr int kSendBufferBytes = 1 << 20;

constexpr uint32_t kOwnMbox = 0xFFF00000u;
constexpr uint32_t kAnySender = 0xFFF11111u;
constexpr uint32_t kNoMbox = 0xFFFFFFFFu;

// Mailbox ids handed out by the broker: counted up from here, never reused,
// never one of the designators above.
constexpr uint32_t kFirstMboxId = 0x00010001u;
inline bool is_designator(uint32_t id) {
  return id == kOwnMbox || id == kAnySender || id == kNoMbox;
}

// ---------------------------------------------------------------------------
// Worlds and addresses

// World names end up in socket addresses: letters, digits, '.', '_', '-'.
bool valid_world(std::string_view world);

// ZUN_ITC_WORLD, or "default" when unset.  Empty when the variable is set to
// something invalid.
std::string world_from_env();

// An abstract-namespace unix address.
struct SockAddr {
  sockaddr_un sun{};
  socklen_t len = 0;
  const sockaddr *ptr() const { return reinterpret_cast<const sockaddr *>(&sun); }
  // Whether a datagram's source address, as recvmsg gave it, is this one.
  bool is(const sockaddr_un &src, socklen_t src_len) const {
    return src_len == len && std::memcmp(&src, &sun, len) == 0;
  }
};

SockAddr broker_address(std::string_view world);
// Where the broker's stored messages (asynchronous locates, monitors, name
// server signals) come from: they may name any sender.  Bound by the broker,
// so no other process holds it while the broker serves the world.
SockAddr broker_outbox_address(std::string_view world);

// Builds mailbox addresses of one world without re-formatting the prefix.
class MboxAddressBook {
 public:
  explicit MboxAddressBook(std::string_view world);
  SockAddr address(uint32_t id) const;

 private:
  SockAddr base_;
  std::size_t prefix_len_ = 0;  // bytes of sun_path before the id
};

// Socket helpers.  Both return -1 with errno set on failure.
int make_dgram_socket();  // CLOEXEC, large send buffer
void enlarge_send_buffer(int fd);

// ---------------------------------------------------------------------------
// Mailbox datagrams: transport header, then the message bytes.

constexpr uint32_t kDgramMagic = 0x5A4D3101u;  // "ZM1" + version 1
constexpr std::size_t kDgramHeaderSize = 12;   // magic, sender, payload size

inline void put_u32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }
inline uint32_t get_u32(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline void encode_dgram_header(uint8_t *out, uint32_t sender, std::size_t payload) {
  put_u32(out, kDgramMagic);
  put_u32(out + 4, sender);
  put_u32(out + 8, static_cast<uint32_t>(payload));
}

// Checks a received header against the number of payload bytes that came
// with it.  Returns false for anything that is not a well-formed message.
inline bool decode_dgram_header(const uint8_t *hdr, std::size_t payload_received,
                                uint32_t *sender) {
  if (get_u32(hdr) != kDgramMagic) return false;
  uint32_t size = get_u32(hdr + 8);
  if (size != payload_received || size < kMinMsgSize || size > kMaxMsgSize) return false;
  *sender = get_u32(hdr + 4);
  return true;
}

// ---------------------------------------------------------------------------
// Broker requests.  One SOCK_SEQPACKET packet each:
//   u32 type, u32 seq, then the fields of the type.
// Fields: u32; string/bytes = u32 length + the bytes (no terminator).
// Answers carry the request's type with kAnswerBit set and the same seq.

enum class Req : uint32_t {
  kCreate = 1,       // name                        -> status, id
  kActivate = 2,     // id (bound now, make the name visible)
  kDelete = 3,       // id
  kLocate = 4,       // name                        -> id
  kGetName = 5,      // id                          -> found, name
  kLocateAsync = 6,  // name, reply_to, bytes
  kMonitor = 7,      // watched, reply_to, monitor id, bytes
  kUnmonitor = 8,    // monitor id
  // Name server (ns.h).  Mailboxes named here must belong to the requester.
  kNsPublish = 9,       // name, extra, mbox             -> status (NS_*)
  kNsUnpublish = 10,    // name, mbox                    -> status (NS_*)
  kNsSubscribe = 11,    // name, mbox, client ref (u64)
  kNsUnsubscribe = 12,  // subscription id, mbox
  kNsLookup = 13,       // name, max entries             -> flags, count,
                        //                                  count x (huntpath, extra)
  // Links between units (zun-itc-link).  Only the serving connection may
  // send kLinkResolved for names under its prefix.
  kLinkServe = 14,     // prefix                        -> status (0 or errno)
  kLinkResolved = 15,  // name: answer the locates held for it
  // The mailbox loses its name now and for good (locate and get_name find
  // it no more, another may take the name, kActivate is ignored); its id,
  // socket and monitors stay until kDelete, for what it still has to deliver.
  kRetire = 16,  // id                            -> (nothing but the answer)
};
constexpr uint32_t kAnswerBit = 0x80000000u;

// Packets the broker sends on its own to the link end that serves a prefix:
// u32 type | kNoticeBit, u32 0, then the name.
enum class Notice : uint32_t {
  kWant = 1,     // somebody waits (locate_async) for this name
  kResolve = 2,  // a locate of this name is held until kLinkResolved
};
constexpr uint32_t kNoticeBit = 0x40000000u;

// The prefix of a name reached over a link ("unitB" of "unitB/NAME"); empty
// for a name without one.
inline std::string_view link_prefix(std::string_view name) {
  const std::size_t slash = name.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == name.size()) return {};
  return name.substr(0, slash);
}

// Large enough for the biggest request: a name plus a whole message.
constexpr std::size_t kMaxPacket = 16 + 4 + kMaxNameLen + 4 + 4 + 4 + kMaxMsgSize;

// Name server: service names as mailbox names; extra is free text.  Neither
// may hold a NUL, both travel NUL-terminated in the NGNS signals.
constexpr std::size_t kMaxNsExtraLen = 1024;

// A lookup answer lists only what fits one lookup chain, and the chain is one
// ITC allocation (at most kMaxMsgSize).  Each entry of the chain: 24 bytes,
// huntpath and extra with their terminators, padded to 8 bytes.  The answer
// packet spends 8 bytes per entry on lengths, fewer than the chain does, so
// it is never larger than the chain plus its own header.
constexpr std::size_t kNsEntryHeader = 24;  // NS_LOOKUP_STRINGS_OFFSET
inline std::size_t ns_entry_size(std::size_t huntpath_len, std::size_t extra_len) {
  return kNsEntryHeader + huntpath_len + 1 + extra_len + 1;
}
inline std::size_t align8(std::size_t n) { return (n + 7) & ~static_cast<std::size_t>(7); }
constexpr uint32_t kNsLookupTruncated = 1;  // answer flag: more instances than fit

// Largest answer packet: type, seq, flags, count and a full chain's worth.
constexpr std::size_t kMaxAnswer = 16 + kMaxMsgSize;

// Appends fields to a buffer.
class Writer {
 public:
  Writer(Req type, uint32_t seq, bool answer = false) {
    u32(static_cast<uint32_t>(type) | (answer ? kAnswerBit : 0));
    u32(seq);
  }
  explicit Writer(Notice what) {
    u32(static_cast<uint32_t>(what) | kNoticeBit);
    u32(0);
  }
  Writer &u32(uint32_t v) {
    uint8_t b[4];
    put_u32(b, v);
    buf_.append(reinterpret_cast<const char *>(b), 4);
    return *this;
  }
  Writer &u64(uint64_t v) {
    uint8_t b[8];
    std::memcpy(b, &v, 8);
    buf_.append(reinterpret_cast<const char *>(b), 8);
    return *this;
  }
  Writer &bytes(const void *p, std::size_t n) {
    u32(static_cast<uint32_t>(n));
    buf_.append(static_cast<const char *>(p), n);
    return *this;
  }
  Writer &str(std::string_view s) { return bytes(s.data(), s.size()); }
  const char *data() const { return buf_.data(); }
  std::size_t size() const { return buf_.size(); }
  // Overwrites a u32 written before (a count known only at the end).
  void patch_u32(std::size_t offset, uint32_t v) {
    uint8_t b[4];
    put_u32(b, v);
    buf_.replace(offset, 4, reinterpret_cast<const char *>(b), 4);
  }

 private:
  std::string buf_;
};

// Reads fields of a received packet; every read checks the bounds, and
// done() tells whether the packet was consumed exactly.
class Reader {
 public:
  Reader(const uint8_t *p, std::size_t n) : p_(p), n_(n) {}
  bool u32(uint32_t *v) {
    if (n_ - pos_ < 4) return fail();
    *v = get_u32(p_ + pos_);
    pos_ += 4;
    return true;
  }
  bool u64(uint64_t *v) {
    if (n_ - pos_ < 8) return fail();
    std::memcpy(v, p_ + pos_, 8);
    pos_ += 8;
    return true;
  }
  // Points into the packet; valid as long as it is.
  bool bytes(const uint8_t **data, std::size_t *len, std::size_t max) {
    uint32_t n;
    if (!u32(&n)) return false;
    if (n > max || n > n_ - pos_) return fail();
    *data = p_ + pos_;
    *len = n;
    pos_ += n;
    return true;
  }
  bool str(std::string_view *s, std::size_t max) {
    const uint8_t *d;
    std::size_t len;
    if (!bytes(&d, &len, max)) return false;
    *s = std::string_view(reinterpret_cast<const char *>(d), len);
    return true;
  }
  bool done() const { return ok_ && pos_ == n_; }

 private:
  bool fail() {
    ok_ = false;
    pos_ = n_;
    return false;
  }
  const uint8_t *p_;
  std::size_t n_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// Mailbox names travel with their length; a NUL inside would make them
// differ between the C API and the broker.
inline bool valid_name(std::string_view name) {
  return !name.empty() && name.size() <= kMaxNameLen &&
         name.find('\0') == std::string_view::npos;
}

inline bool valid_ns_extra(std::string_view extra) {
  return extra.size() <= kMaxNsExtraLen && extra.find('\0') == std::string_view::npos;
}

}  // namespace zun::itc

#endif
