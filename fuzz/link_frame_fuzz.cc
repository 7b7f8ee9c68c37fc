// Reads a link's TCP byte stream as a link end does: frames one after the
// other, each length checked before its bytes are read, each parsed; every
// view of a parsed frame must lie inside that frame.
//
// Input: the bytes of the stream.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "link_frame.h"

namespace {

using namespace zun::itc::link;

void inside(const uint8_t* begin, const uint8_t* end, const void* p, size_t n) {
  const auto* q = static_cast<const uint8_t*>(p);
  if (n > 0 && (q < begin || q + n > end)) __builtin_trap();
}

void inside(const uint8_t* begin, const uint8_t* end, std::string_view s) { inside(begin, end, s.data(), s.size()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t pos = 0;
  while (size - pos >= kLengthSize) {
    const uint32_t length = get_be32(data + pos);
    if (!frame_length_ok(length) || size - pos - kLengthSize < length) break;
    const uint8_t* frame = data + pos + kLengthSize;
    Parsed f;
    const char* why = nullptr;
    if (parse_frame(frame, length, &f, &why)) {
      const uint8_t* end = frame + length;
      inside(frame, end, f.name);
      inside(frame, end, f.unit);
      inside(frame, end, f.peer);
      inside(frame, end, f.msg, f.msg_len);
      if (f.type == Frame::kHello) inside(frame, end, f.nonce, kNonceSize);
      if (f.type == Frame::kProof) inside(frame, end, f.proof, kProofSize);
      if (f.type == Frame::kMessage && (f.msg_len < 4 || f.msg_len > zun::itc::kMaxMsgSize)) __builtin_trap();
    } else if (why == nullptr) {
      __builtin_trap();  // a refused frame always says why
    }
    pos += kLengthSize + length;
  }
  return 0;
}
