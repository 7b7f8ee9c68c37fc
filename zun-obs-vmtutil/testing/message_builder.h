// Builds message images byte by byte for tests.
#ifndef ZUN_TESTING_MESSAGE_BUILDER_H
#define ZUN_TESTING_MESSAGE_BUILDER_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "zun/wire.h"

namespace zun {
namespace testing {

// subMessage writes this signal number in host order at offset 0.
constexpr uint32_t kSubMessageSignal = 0x0170802D;

// Each setter first zero-extends the buffer to fit its field and returns *this, so calls chain:
// Bytes(2).be32(4, v) leaves 8 bytes, with bytes 2 and 3 zero.
class Bytes {
 public:
  explicit Bytes(size_t size = 0) : b_(size, 0) {}
  Bytes(std::initializer_list<uint8_t> init) : b_(init) {}

  Bytes& host32(size_t o, uint32_t v) { grow(o + 4); wire::storeHost32(&b_[o], v); return *this; }
  Bytes& host16(size_t o, uint16_t v) { grow(o + 2); wire::storeHost16(&b_[o], v); return *this; }
  Bytes& host64(size_t o, uint64_t v) { grow(o + 8); wire::storeHost64(&b_[o], v); return *this; }
  Bytes& be16(size_t o, uint16_t v) { grow(o + 2); wire::storeBe16(&b_[o], v); return *this; }
  Bytes& be32(size_t o, uint32_t v) { grow(o + 4); wire::storeBe32(&b_[o], v); return *this; }
  Bytes& be64(size_t o, uint64_t v) { grow(o + 8); wire::storeBe64(&b_[o], v); return *this; }
  Bytes& u8(size_t o, uint8_t v) { grow(o + 1); b_[o] = v; return *this; }
  Bytes& text(size_t o, const std::string& s) {
    grow(o + s.size());
    std::memcpy(&b_[o], s.data(), s.size());
    return *this;
  }
  // Text followed by a NUL.
  Bytes& cstr(size_t o, const std::string& s) { text(o, s); return u8(o + s.size(), 0); }
  // Can also shorten the buffer, while the setters only ever lengthen it.
  Bytes& resize(size_t n) { b_.resize(n); return *this; }

  size_t size() const { return b_.size(); }
  // Lets a Bytes be passed wherever a const std::vector<uint8_t>& is expected, e.g. to
  // makeMessage.
  operator const std::vector<uint8_t>&() const { return b_; }
  const std::vector<uint8_t>& vec() const { return b_; }

 private:
  void grow(size_t n) { if (b_.size() < n) b_.resize(n); }
  std::vector<uint8_t> b_;
};

// A sub-message as a peer sends it: header fields big-endian.
inline Bytes subMessage(uint16_t dest, uint16_t src, uint16_t submsgno, size_t size = 12) {
  // The default 12 bytes hold the signal number and the three 16-bit fields at offsets 4, 6 and 8;
  // a larger size leaves zeroed payload after them.
  Bytes b(size);
  b.host32(0, kSubMessageSignal).be16(4, dest).be16(6, src).be16(8, submsgno);
  return b;
}

}  // namespace testing
}  // namespace zun

#endif  // ZUN_TESTING_MESSAGE_BUILDER_H
