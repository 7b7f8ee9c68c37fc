// In-place byte-order conversion of whole TSI UDP signals.
//
// Hton is applied to the eight sent signals just before sending, Ntoh to the
// eleven received ones as soon as they arrive.  The signal number stays in
// host order; every other 16- and 32-bit field is swapped, byte arrays are
// left alone.
//
// Both take the message size: a signal too short for its layout, or whose
// list count runs past its end (or, for SESSION_SETUP_CFM, names more than
// eleven failed sessions), is refused whole - false, no byte changed - so a
// caller never acts on a half-converted message.  A number the direction
// does not know is logged at INFO and left unchanged (false as well).
#ifndef ZUN_TSI_UDP_ENDIAN_CONVERTER_H
#define ZUN_TSI_UDP_ENDIAN_CONVERTER_H

#include <cstddef>
#include <cstdint>

#include "itc.h"

namespace zun {

class TsiUdpEndianConverter {
 public:
  static bool convertSignalStructHton(itc_msg* msg, size_t size);
  static bool convertSignalStructNtoh(itc_msg* msg, size_t size);

  // The same on a plain buffer holding the signal.
  static bool convertSignalStructHton(uint8_t* data, size_t size);
  static bool convertSignalStructNtoh(uint8_t* data, size_t size);
};

}  // namespace zun

#endif  // ZUN_TSI_UDP_ENDIAN_CONVERTER_H
