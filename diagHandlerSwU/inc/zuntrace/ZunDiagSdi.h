// Sub-messages of the remote diagnostics name service "zun-diagns": the
// connect exchange and the per-service subscriptions.
//
// The 12-byte sub-message header comes first; the payload travels
// big-endian, characters unconverted.  A 64-bit field at offset 12 cannot be
// naturally aligned in a struct that starts with the header, so it is
// declared as bytes.
#ifndef ZUNTRACE_ZUN_DIAG_SDI_H
#define ZUNTRACE_ZUN_DIAG_SDI_H

#include <cstddef>
#include <cstdint>

#include "zun/submessage.h"
#include "zun/wire.h"

namespace zun {

constexpr const char* kZunDiagNsName = "zun-diagns";
constexpr uint16_t kZunDiagSdiProtocolVersion = 1;

namespace sdi {
constexpr uint16_t kConnEstablishReq = 0;
constexpr uint16_t kConnEstablishCfm = 1;
constexpr uint16_t kConnEstablishRej = 2;
constexpr uint16_t kSubscribeReq = 3;
constexpr uint16_t kSubscribeCfm = 4;
constexpr uint16_t kSubscribeRej = 5;
constexpr uint16_t kUnsubscribeUreq = 6;
constexpr uint16_t kSubscribeInd = 7;

// The word at 28 of an indication: our own zun-diagns tells added (1) from
// removed (2); a service that tells no kinds reports additions only.
constexpr uint32_t kIndRemoved = 2;
}  // namespace sdi

// Followed by addressLength characters, no NUL: 16 + length bytes.
struct ZunDiagSdiConnectReqS {
  static constexpr const char* kName = "ZUN_DIAG_SDI_CONN_ESTABLISH_REQ";
  static constexpr size_t kFixedSize = 16;
  static constexpr size_t kAddressOffset = 16;
  ZunObsSubMessageWithSubMsgNo header;
  uint16_t protocolVersion;
  uint16_t addressLength;
};
static_assert(sizeof(ZunDiagSdiConnectReqS) == ZunDiagSdiConnectReqS::kFixedSize, "connect request head");
static_assert(offsetof(ZunDiagSdiConnectReqS, protocolVersion) == 12, "version at 12");
static_assert(offsetof(ZunDiagSdiConnectReqS, addressLength) == 14, "length at 14");

struct ZunDiagSdiConnectCfmS {
  static constexpr const char* kName = "ZUN_DIAG_SDI_CONN_ESTABLISH_CFM";
  static constexpr size_t kFixedSize = 16;
  ZunObsSubMessageWithSubMsgNo header;
  uint16_t word12;  // not read
  int16_t word14;   // not read
};
static_assert(sizeof(ZunDiagSdiConnectCfmS) == ZunDiagSdiConnectCfmS::kFixedSize, "connect confirm");

struct ZunDiagSdiConnectRejS {
  static constexpr const char* kName = "ZUN_DIAG_SDI_CONN_ESTABLISH_REJ";
  static constexpr size_t kFixedSize = 16;
  ZunObsSubMessageWithSubMsgNo header;
  uint16_t word12;  // not read
  int16_t rejectCause;
};
static_assert(sizeof(ZunDiagSdiConnectRejS) == ZunDiagSdiConnectRejS::kFixedSize, "connect reject");
static_assert(offsetof(ZunDiagSdiConnectRejS, rejectCause) == 14, "cause at 14");

// Followed by nameLength characters, no NUL: 22 + length bytes (the struct
// itself is padded to 24).
struct ZunDiagSdiSubscribeReqS {
  static constexpr const char* kName = "ZUN_DIAG_SDI_SUBSCRIBE_REQ";
  static constexpr size_t kFixedSize = 22;
  static constexpr size_t kNameOffset = 22;
  ZunObsSubMessageWithSubMsgNo header;
  uint8_t reserved[8];  // u64, always 0
  uint16_t nameLength;
};
static_assert(offsetof(ZunDiagSdiSubscribeReqS, reserved) == 12, "u64 at 12");
static_assert(offsetof(ZunDiagSdiSubscribeReqS, nameLength) == 20, "length at 20");
static_assert(sizeof(ZunDiagSdiSubscribeReqS) == 24, "22 bytes of fields, padded");

struct ZunDiagSdiSubscribeCfmS {
  static constexpr const char* kName = "ZUN_DIAG_SDI_SUBSCRIBE_CFM";
  static constexpr size_t kFixedSize = 20;
  ZunObsSubMessageWithSubMsgNo header;
  uint8_t subscriptionId[8];
};
static_assert(sizeof(ZunDiagSdiSubscribeCfmS) == ZunDiagSdiSubscribeCfmS::kFixedSize, "subscribe confirm");
static_assert(offsetof(ZunDiagSdiSubscribeCfmS, subscriptionId) == 12, "id at 12");

struct ZunDiagSdiSubscribeRejS {
  static constexpr const char* kName = "ZUN_DIAG_SDI_SUBSCRIBE_REJ";
  static constexpr size_t kFixedSize = 14;
  ZunObsSubMessageWithSubMsgNo header;
  int16_t rejectCause;
};
static_assert(offsetof(ZunDiagSdiSubscribeRejS, rejectCause) == 12, "cause at 12");
static_assert(sizeof(ZunDiagSdiSubscribeRejS) == 16, "14 bytes of fields, padded: sizes come from kFixedSize");

struct ZunDiagSdiUnsubscribeReqS {
  static constexpr const char* kName = "ZUN_DIAG_SDI_UNSUBSCRIBE_UREQ";
  static constexpr size_t kFixedSize = 20;
  ZunObsSubMessageWithSubMsgNo header;
  uint8_t subscriptionId[8];
};
static_assert(sizeof(ZunDiagSdiUnsubscribeReqS) == ZunDiagSdiUnsubscribeReqS::kFixedSize, "unsubscribe request");

// Followed by the hunt path and the extra data, each NUL-terminated; either
// may be cut by the end of the message.
struct ZunDiagSdiSubscribeIndS {
  static constexpr const char* kName = "ZUN_DIAG_SDI_SUBSCRIBE_IND";
  static constexpr size_t kFixedSize = 32;
  static constexpr size_t kTextOffset = 32;
  ZunObsSubMessageWithSubMsgNo header;
  uint8_t word12[8];  // u64, not read
  uint8_t word20[8];  // u64, not read
  uint32_t kind;      // sdi::kIndRemoved, or anything else for an added instance
};
static_assert(sizeof(ZunDiagSdiSubscribeIndS) == ZunDiagSdiSubscribeIndS::kFixedSize, "indication head");
static_assert(offsetof(ZunDiagSdiSubscribeIndS, kind) == 28, "u32 at 28");

namespace sdi {
inline uint8_t* bytesOf(void* m) { return static_cast<uint8_t*>(m); }
}  // namespace sdi

// Payload conversions; the header is the routine base's.
inline void hostToNetwork(ZunDiagSdiConnectReqS* m, size_t) {
  wire::htonField16(sdi::bytesOf(m) + 12);
  wire::htonField16(sdi::bytesOf(m) + 14);
}
inline void networkToHost(ZunDiagSdiConnectCfmS* m, size_t) {
  wire::ntohField16(sdi::bytesOf(m) + 12);
  wire::ntohField16(sdi::bytesOf(m) + 14);
}
inline void networkToHost(ZunDiagSdiConnectRejS* m, size_t) {
  wire::ntohField16(sdi::bytesOf(m) + 12);
  wire::ntohField16(sdi::bytesOf(m) + 14);
}
inline void hostToNetwork(ZunDiagSdiSubscribeReqS* m, size_t) {
  wire::htonField64(sdi::bytesOf(m) + 12);
  wire::htonField16(sdi::bytesOf(m) + 20);
}
inline void networkToHost(ZunDiagSdiSubscribeCfmS* m, size_t) { wire::ntohField64(sdi::bytesOf(m) + 12); }
inline void networkToHost(ZunDiagSdiSubscribeRejS* m, size_t) { wire::ntohField16(sdi::bytesOf(m) + 12); }
inline void hostToNetwork(ZunDiagSdiUnsubscribeReqS* m, size_t) { wire::htonField64(sdi::bytesOf(m) + 12); }
inline void networkToHost(ZunDiagSdiSubscribeIndS* m, size_t) {
  wire::ntohField64(sdi::bytesOf(m) + 12);
  wire::ntohField64(sdi::bytesOf(m) + 20);
  wire::ntohField32(sdi::bytesOf(m) + 28);
}

}  // namespace zun

#endif  // ZUNTRACE_ZUN_DIAG_SDI_H
