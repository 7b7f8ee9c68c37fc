// The sub-message header that routes a message to a routine.
//
//   offset 0   u32  signal number (host order), the routine table's base number
//   offset 4   u16  destRoutineId (big-endian on the wire)
//   offset 6   u16  srcRoutine    (big-endian on the wire)
//   offset 8   u16  submsgno      (big-endian on the wire)
//   offset 10  u16  reserved, zero once the table has converted the header
//   offset 12       payload
//
// The routine table converts the three 16-bit fields to host order in place
// before a routine sees the message; routines read them with the host
// accessors below.
#ifndef ZUN_SUBMESSAGE_H
#define ZUN_SUBMESSAGE_H

#include <cstddef>
#include <cstdint>

#include "itc.h"
#include "zun/wire.h"

typedef uint16_t ZunObsRoutineId;

struct ZunObsSubMessageWithSubMsgNo {
  uint32_t sigNo;
  uint16_t destRoutineId;
  uint16_t srcRoutine;
  uint16_t submsgno;
  uint16_t reserved;
};
static_assert(sizeof(ZunObsSubMessageWithSubMsgNo) == 12, "sub-message header is 12 bytes");
static_assert(offsetof(ZunObsSubMessageWithSubMsgNo, destRoutineId) == 4, "destRoutineId at 4");
static_assert(offsetof(ZunObsSubMessageWithSubMsgNo, srcRoutine) == 6, "srcRoutine at 6");
static_assert(offsetof(ZunObsSubMessageWithSubMsgNo, submsgno) == 8, "submsgno at 8");

namespace zun {
namespace submsg {

constexpr size_t kHeaderSize = sizeof(ZunObsSubMessageWithSubMsgNo);
constexpr size_t kDestOffset = 4;
constexpr size_t kSrcOffset = 6;
constexpr size_t kSubMsgNoOffset = 8;
constexpr size_t kReservedOffset = 10;

// Fields of a header already converted to host order (REQUIRES: the message
// holds at least kHeaderSize bytes).
inline uint16_t destRoutine(const itc_msg* m) { return wire::loadHost16(wire::bytes(m) + kDestOffset); }
inline uint16_t srcRoutine(const itc_msg* m) { return wire::loadHost16(wire::bytes(m) + kSrcOffset); }
inline uint16_t subMsgNo(const itc_msg* m) { return wire::loadHost16(wire::bytes(m) + kSubMsgNoOffset); }

// Writes the three fields in network order, as they travel.
inline void writeHeaderBe(itc_msg* m, uint16_t dest, uint16_t src, uint16_t no) {
  uint8_t* p = wire::bytes(m);
  wire::storeBe16(p + kDestOffset, dest);
  wire::storeBe16(p + kSrcOffset, src);
  wire::storeBe16(p + kSubMsgNoOffset, no);
  wire::storeHost16(p + kReservedOffset, 0);
}

// Converts a received header to host order and zeroes the reserved bytes.
inline void headerToHost(itc_msg* m) {
  uint8_t* p = wire::bytes(m);
  wire::ntohField16(p + kDestOffset);
  wire::ntohField16(p + kSrcOffset);
  wire::ntohField16(p + kSubMsgNoOffset);
  wire::storeHost16(p + kReservedOffset, 0);
}

}  // namespace submsg
}  // namespace zun

#endif  // ZUN_SUBMESSAGE_H
