// Both TSI UDP converters on arbitrary signals.
//
// Input: [u8 selector][signal body...].  The selector's low bit picks the
// direction; the rest picks the signal number (one of 0x01A00340..0x01A0037F,
// or, for selector values above 0x7F, the body's own first four bytes).  The
// converted message is exactly as long as the input says, so a read or write
// past it is caught by the sanitizers.  A refused signal must come back
// unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "TsiUdpEndianConverter.h"
#include "zun/log_capture.h"
#include "zun/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zun::log::capture::setRecording(false);
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  std::vector<uint8_t> body(data + 1, data + size);
  if (selector < 0x80 && body.size() >= 4) {
    zun::wire::storeHost32(body.data(), 0x01A00340u + ((selector >> 1) & 0x3F));
  }
  // A separate heap block of exactly this size.
  const size_t n = body.size();
  uint8_t* msg = static_cast<uint8_t*>(std::malloc(n == 0 ? 1 : n));
  if (n != 0) std::memcpy(msg, body.data(), n);
  const bool converted = (selector & 1) ? zun::TsiUdpEndianConverter::convertSignalStructHton(msg, n)
                                        : zun::TsiUdpEndianConverter::convertSignalStructNtoh(msg, n);
  if (!converted && n != 0 && std::memcmp(msg, body.data(), n) != 0) std::abort();
  // The number always stays.
  if (converted && std::memcmp(msg, body.data(), 4) != 0) std::abort();
  std::free(msg);
  return 0;
}
