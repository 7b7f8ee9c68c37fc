// Byte-level access to messages.
//
// Every field of a message is read and written through these helpers:
// memcpy for host-order fields, byte shifts for big-endian ones.  Nothing is
// ever cast onto a buffer, so fields at any offset work on every CPU.
//
// Two tiers, as in most codecs:
//  - loadBe32(p) and friends take a pointer the caller has already checked;
//  - Reader walks a (pointer, size) span and fails, sticky, on the first read
//    that would go past its end.  Peer data is read through a Reader or after
//    an explicit size check.
#ifndef ZUN_WIRE_H
#define ZUN_WIRE_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "itc.h"

namespace zun {
namespace wire {

inline uint8_t* bytes(itc_msg* msg) { return reinterpret_cast<uint8_t*>(msg); }
inline const uint8_t* bytes(const itc_msg* msg) { return reinterpret_cast<const uint8_t*>(msg); }

// Host byte order.
inline uint16_t loadHost16(const uint8_t* p) { uint16_t v; std::memcpy(&v, p, 2); return v; }
inline uint32_t loadHost32(const uint8_t* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
inline uint64_t loadHost64(const uint8_t* p) { uint64_t v; std::memcpy(&v, p, 8); return v; }
inline void storeHost16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void storeHost32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void storeHost64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// Big-endian (network) byte order.
inline uint16_t loadBe16(const uint8_t* p) {
  return static_cast<uint16_t>((uint16_t{p[0]} << 8) | p[1]);
}
inline uint32_t loadBe32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline uint64_t loadBe64(const uint8_t* p) {
  return (uint64_t{loadBe32(p)} << 32) | loadBe32(p + 4);
}
inline void storeBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void storeBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline void storeBe64(uint8_t* p, uint64_t v) {
  storeBe32(p, static_cast<uint32_t>(v >> 32));
  storeBe32(p + 4, static_cast<uint32_t>(v));
}

// In-place conversion of one field: hton writes the host value found at p
// back in network order, ntoh the other way round.
inline void htonField16(uint8_t* p) { uint16_t v = loadHost16(p); storeBe16(p, v); }
inline void htonField32(uint8_t* p) { uint32_t v = loadHost32(p); storeBe32(p, v); }
inline void htonField64(uint8_t* p) { uint64_t v = loadHost64(p); storeBe64(p, v); }
inline void ntohField16(uint8_t* p) { uint16_t v = loadBe16(p); storeHost16(p, v); }
inline void ntohField32(uint8_t* p) { uint32_t v = loadBe32(p); storeHost32(p, v); }
inline void ntohField64(uint8_t* p) { uint64_t v = loadBe64(p); storeHost64(p, v); }

// Length of the text at p, stopping at the first NUL or after max bytes.
inline size_t boundedStrlen(const uint8_t* p, size_t max) {
  const void* nul = std::memchr(p, 0, max);
  return nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - p) : max;
}

// Bounds-checked sequential reader over a received message.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  Reader(const itc_msg* msg, size_t size) : Reader(bytes(msg), size) {}

  bool ok() const { return ok_; }
  size_t pos() const { return pos_; }
  size_t remaining() const { return ok_ ? size_ - pos_ : 0; }

  // Moves to an absolute offset; fails when it lies past the end.
  Reader& seek(size_t offset) {
    if (!ok_ || offset > size_) ok_ = false; else pos_ = offset;
    return *this;
  }
  Reader& skip(size_t n) {
    if (!ok_ || n > size_ - pos_) ok_ = false; else pos_ += n;
    return *this;
  }

  uint8_t u8() { const uint8_t* p = take(1); return p ? p[0] : 0; }
  uint16_t be16() { const uint8_t* p = take(2); return p ? loadBe16(p) : 0; }
  uint32_t be32() { const uint8_t* p = take(4); return p ? loadBe32(p) : 0; }
  uint64_t be64() { const uint8_t* p = take(8); return p ? loadBe64(p) : 0; }
  uint16_t host16() { const uint8_t* p = take(2); return p ? loadHost16(p) : 0; }
  uint32_t host32() { const uint8_t* p = take(4); return p ? loadHost32(p) : 0; }
  uint64_t host64() { const uint8_t* p = take(8); return p ? loadHost64(p) : 0; }

  // n raw bytes; nullptr (and failed) when fewer remain.
  const uint8_t* raw(size_t n) { return take(n); }

  // Text of exactly n bytes (no terminator expected).
  std::string text(size_t n) {
    const uint8_t* p = take(n);
    return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
  }

  // NUL-terminated text; fails when no NUL comes before the end.
  std::string cstring() {
    if (!ok_) return std::string();
    const size_t len = boundedStrlen(data_ + pos_, size_ - pos_);
    if (len == size_ - pos_) { ok_ = false; return std::string(); }
    std::string s(reinterpret_cast<const char*>(data_ + pos_), len);
    pos_ += len + 1;
    return s;
  }

 private:
  const uint8_t* take(size_t n) {
    if (!ok_ || n > size_ - pos_) { ok_ = false; return nullptr; }
    const uint8_t* p = data_ + pos_;
    pos_ += n;
    return p;
  }

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace wire
}  // namespace zun

#endif  // ZUN_WIRE_H
