// The service discovery interface of "zun-diagns", the remote diagnostics
// name service of a unit: sub-messages (signal 0x0170802D, 12-byte header
// with destination routine, source routine and sub-message number, all
// big-endian), payload big-endian.
//
//   connect request    -> routine 0, no 0: 12 u16 version, 14 u16 length L, 16 address (16 + L)
//     -> confirm, no 1 (16): 12 u16 1, 14 s16 0      -> reject, no 2 (16): 14 s16 cause
//   subscribe request  -> routine 0, no 3: 12 u64 0, 20 u16 length L, 22 name (22 + L)
//     -> confirm, no 4 (20): 12 u64 subscription id, sent from the subscription's own routine
//     -> reject, no 5 (14): 12 s16 cause
//   unsubscribe        -> the subscription's routine, no 6 (20): 12 u64 subscription id
//   indication, no 7   -> subscriber, from the subscription's routine: 12 u64 subscription id,
//                         20 u64 0, 28 u32 kind, 32 hunt path NUL, extra NUL
// Answers go to the requester's source routine.
#ifndef ZUN_DIAGNS_SDI_H
#define ZUN_DIAGNS_SDI_H

#include <cstddef>
#include <cstdint>

namespace zun {
namespace sdi {

constexpr uint32_t kSubMessageSignal = 0x0170802D;
constexpr size_t kSubHeaderSize = 12;

constexpr uint16_t kConnectReq = 0;
constexpr uint16_t kConnectCfm = 1;
constexpr uint16_t kConnectRej = 2;
constexpr uint16_t kSubscribeReq = 3;
constexpr uint16_t kSubscribeCfm = 4;
constexpr uint16_t kSubscribeRej = 5;
constexpr uint16_t kUnsubscribeReq = 6;
constexpr uint16_t kSubscribeInd = 7;

constexpr uint16_t kServerRoutine = 0;
constexpr uint16_t kVersion = 1;

constexpr size_t kConnectReqSize = 16;
constexpr size_t kConnectAnswerSize = 16;
constexpr size_t kSubscribeReqSize = 22;
constexpr size_t kSubscribeCfmSize = 20;
constexpr size_t kSubscribeRejSize = 14;
constexpr size_t kUnsubscribeReqSize = 20;
constexpr size_t kIndKindOffset = 28;
constexpr size_t kIndTextOffset = 32;

// What an indication tells (the word at 28).
constexpr uint32_t kIndAdded = 1;
constexpr uint32_t kIndRemoved = 2;

// Reject causes of zun-diagns.
constexpr int16_t kRejectVersion = 1;        // connect: version not served
constexpr int16_t kRejectNotConnected = 1;   // subscribe before a confirmed connect
constexpr int16_t kRejectBadName = 2;        // subscribe: empty, too long or with a NUL
constexpr int16_t kRejectTooMany = 3;        // subscribe: past the bound

}  // namespace sdi
}  // namespace zun

#endif  // ZUN_DIAGNS_SDI_H
