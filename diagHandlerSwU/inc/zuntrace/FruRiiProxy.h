// The FruRii interface: the platform server that asks clients to represent
// the FRU parts of the part types they announce.
//
// Every signal starts with the connection head (ConnectionHead.h;
// connectionRef 0 in the connect request).  Every other 32-bit field
// travels big-endian; character arrays are NUL-terminated text inside their
// fixed size.  Counted arrays are declared
// with room for one element.
#ifndef ZUNTRACE_FRURII_PROXY_H
#define ZUNTRACE_FRURII_PROXY_H

#include <cstddef>
#include <cstdint>

#include "ConnectionHead.h"
#include "zun/log.h"
#include "zun/template_itc_proxy.h"
#include "zun/wire.h"

namespace zuntrace {
namespace frurii {

constexpr const char* kServiceName = "ORN_IW_FRURII";

// Each signal's message number; of these, FruRiiProxy below sends the connect request, the
// capability announcement and the create confirm, and receives the other four, as kReceivedSignals
// lists.
constexpr uint32_t kConnEstablishReq = 0x01743100;
constexpr uint32_t kConnEstablishCfm = 0x01743101;
constexpr uint32_t kConnEstablishRej = 0x01743102;
constexpr uint32_t kAnnounceFruPartCapabilityFwd = 0x01743103;
constexpr uint32_t kCreateFruPartRepresentationRreq = 0x01743104;
constexpr uint32_t kCreateFruPartRepresentationRcfm = 0x01743105;
constexpr uint32_t kDeleteFruPartRepresentationRfwd = 0x01743106;

// The numbers a client receives, in the proxy's matching order.
constexpr uint32_t kReceivedSignals[] = {kConnEstablishCfm, kConnEstablishRej, kCreateFruPartRepresentationRreq,
                                         kDeleteFruPartRepresentationRfwd};

using head::connectionRef;
using head::kConnectionRefOffset;
using head::kProcedureRefOffset;
using head::procedureRef;
using head::setHead;

// Sizes of the fixed character arrays in the announce and create signals; the log lines pass them
// to textLength as the bound for %.*s, so an array filled to its end is printed only as far as its
// size.
constexpr size_t kPartTypeSize = 32;
constexpr size_t kLdnSize = 128;

// 20 bytes with one protocol version; each further version adds 4 bytes past kFixedSize, and
// hostToNetwork swaps only those that fit within the size it is given.
struct ConnEstablishReq {
  static constexpr const char* kName = "ORN_IW_FRURII_CONN_ESTABLISH_REQ";
  uint32_t msgNo;
  uint32_t procedureRef;
  uint32_t connectionRef;
  uint32_t noOfProtocolVersions;
  uint32_t protocolVersions[1];
  static constexpr size_t kFixedSize = 20;
};
// These asserts pin the layout to the wire offsets, so the offsetof values the converters and log
// lines use cannot drift; a padding change fails the build instead of shifting fields.
static_assert(sizeof(ConnEstablishReq) == ConnEstablishReq::kFixedSize, "CONN_ESTABLISH_REQ is 20 bytes");
static_assert(offsetof(ConnEstablishReq, noOfProtocolVersions) == 12, "version count at 12");
static_assert(offsetof(ConnEstablishReq, protocolVersions) == 16, "versions at 16");

struct ConnEstablishCfm {
  static constexpr const char* kName = "ORN_IW_FRURII_CONN_ESTABLISH_CFM";
  uint32_t msgNo;
  uint32_t procedureRef;
  uint32_t connectionRef;
  uint32_t word12;  // converted, not read
  static constexpr size_t kFixedSize = 16;
};
static_assert(sizeof(ConnEstablishCfm) == ConnEstablishCfm::kFixedSize, "CONN_ESTABLISH_CFM is 16 bytes");

// The connect reject is received only; networkToHost swaps rejectCause with the head, though the
// log line prints only the head.
struct ConnEstablishRej {
  static constexpr const char* kName = "ORN_IW_FRURII_CONN_ESTABLISH_REJ";
  uint32_t msgNo;
  uint32_t procedureRef;
  uint32_t connectionRef;
  uint32_t rejectCause;
  static constexpr size_t kFixedSize = 16;
};
static_assert(sizeof(ConnEstablishRej) == ConnEstablishRej::kFixedSize, "CONN_ESTABLISH_REJ is 16 bytes");
static_assert(offsetof(ConnEstablishRej, rejectCause) == 12, "cause at 12");

// partType fills offsets 12 to 43 (12 + 32), so the version count lands at 44 and the first
// version at 48; more versions run past the 52 fixed bytes.
struct AnnounceFruPartCapabilityFwd {
  static constexpr const char* kName = "ORN_IW_FRURII_ANNOUNCE_FRU_PART_CAPABILITY_FWD";
  uint32_t msgNo;
  uint32_t procedureRef;
  uint32_t connectionRef;
  char partType[kPartTypeSize];
  uint32_t noOfSupportedInformationVersions;
  uint32_t supportedInformationVersions[1];
  static constexpr size_t kFixedSize = 52;
};
static_assert(sizeof(AnnounceFruPartCapabilityFwd) == AnnounceFruPartCapabilityFwd::kFixedSize,
              "ANNOUNCE_FRU_PART_CAPABILITY_FWD is 52 bytes");
static_assert(offsetof(AnnounceFruPartCapabilityFwd, partType) == 12, "partType at 12");
static_assert(offsetof(AnnounceFruPartCapabilityFwd, noOfSupportedInformationVersions) == 44, "count at 44");
static_assert(offsetof(AnnounceFruPartCapabilityFwd, supportedInformationVersions) == 48, "versions at 48");

// The offsets add up as 12 + 32 (partType) + 128 (ldn) = 172 for word172 and 176 for word176,
// giving 180 bytes; the two text arrays are bytes and need no swapping.
struct CreateFruPartRepresentationRreq {
  static constexpr const char* kName = "ORN_IW_FRURII_CREATE_FRU_PART_REPRESENTATION_RREQ";
  uint32_t msgNo;
  uint32_t procedureRef;
  uint32_t connectionRef;
  char partType[kPartTypeSize];
  char ldn[kLdnSize];
  uint32_t word172;  // converted, not read
  uint32_t word176;  // converted, not read
  static constexpr size_t kFixedSize = 180;
};
static_assert(sizeof(CreateFruPartRepresentationRreq) == CreateFruPartRepresentationRreq::kFixedSize,
              "CREATE_FRU_PART_REPRESENTATION_RREQ is 180 bytes");
static_assert(offsetof(CreateFruPartRepresentationRreq, partType) == 12, "partType at 12");
static_assert(offsetof(CreateFruPartRepresentationRreq, ldn) == 44, "ldn at 44");
static_assert(offsetof(CreateFruPartRepresentationRreq, word172) == 172, "word at 172");

// Sent by the proxy; hostToNetwork swaps its head and representationIdentifier, and its size
// argument is ignored because the layout is fixed.
struct CreateFruPartRepresentationRcfm {
  static constexpr const char* kName = "ORN_IW_FRURII_CREATE_FRU_PART_REPRESENTATION_RCFM";
  uint32_t msgNo;
  uint32_t procedureRef;
  uint32_t connectionRef;
  uint32_t representationIdentifier;
  static constexpr size_t kFixedSize = 16;
};
static_assert(sizeof(CreateFruPartRepresentationRcfm) == CreateFruPartRepresentationRcfm::kFixedSize,
              "CREATE_FRU_PART_REPRESENTATION_RCFM is 16 bytes");

// Received by the proxy; networkToHost swaps the head and representationIdentifier, and
// logReceived prints only the head.
struct DeleteFruPartRepresentationRfwd {
  static constexpr const char* kName = "ORN_IW_FRURII_DELETE_FRU_PART_REPRESENTATION_RFWD";
  uint32_t msgNo;
  uint32_t procedureRef;
  uint32_t connectionRef;
  uint32_t representationIdentifier;
  static constexpr size_t kFixedSize = 16;
};
static_assert(sizeof(DeleteFruPartRepresentationRfwd) == DeleteFruPartRepresentationRfwd::kFixedSize,
              "DELETE_FRU_PART_REPRESENTATION_RFWD is 16 bytes");

namespace detail {

// Swaps procedureRef and connectionRef only; these head helpers leave the message number at offset
// 0 untouched.
inline void htonHead(uint8_t* p) {
  zun::wire::htonField32(p + kProcedureRefOffset);
  zun::wire::htonField32(p + kConnectionRefOffset);
}
// The receiving side's counterpart of htonHead, with the same two fields and the same untouched
// offset 0.
inline void ntohHead(uint8_t* p) {
  zun::wire::ntohField32(p + kProcedureRefOffset);
  zun::wire::ntohField32(p + kConnectionRefOffset);
}
// The count is read before it is swapped; entries past the message stay untouched.
inline void htonCounted(uint8_t* p, size_t size, size_t countOffset, size_t firstOffset) {
  // The count has to be taken while still in host order; read after the swap below, it would be
  // byte-reversed and would bound the loop wrongly.
  const uint32_t count = zun::wire::loadHost32(p + countOffset);
  zun::wire::htonField32(p + countOffset);
  // Whole 4-byte entries between firstOffset and the end of the message; a size at or below
  // firstOffset gives 0. For ConnEstablishReq, size 24 and firstOffset 16 give room 2, so a count
  // of 5 swaps only 2 entries.
  const size_t room = size > firstOffset ? (size - firstOffset) / 4 : 0;
  // Bounded by both the declared count and the room, so neither a short message nor an overstated
  // count makes it swap past size.
  for (size_t i = 0; i < count && i < room; ++i) zun::wire::htonField32(p + firstOffset + 4 * i);
}

}  // namespace detail

// --- byte order ---

inline void hostToNetwork(ConnEstablishReq* m, size_t size) {
  // The head and the counted versions are converted separately; size reaches htonCounted so the
  // version array is never walked past the message.
  detail::htonHead(msgBytes(m));
  detail::htonCounted(msgBytes(m), size, offsetof(ConnEstablishReq, noOfProtocolVersions),
                      offsetof(ConnEstablishReq, protocolVersions));
}
// Same scheme as the connect request: the head, then the version count at 44 and its entries from
// 48, bounded by size.
inline void hostToNetwork(AnnounceFruPartCapabilityFwd* m, size_t size) {
  detail::htonHead(msgBytes(m));
  detail::htonCounted(msgBytes(m), size, offsetof(AnnounceFruPartCapabilityFwd, noOfSupportedInformationVersions),
                      offsetof(AnnounceFruPartCapabilityFwd, supportedInformationVersions));
}
// The size is unused because the confirm has no variable part.
inline void hostToNetwork(CreateFruPartRepresentationRcfm* m, size_t) {
  detail::htonHead(msgBytes(m));
  zun::wire::htonField32(msgBytes(m) + offsetof(CreateFruPartRepresentationRcfm, representationIdentifier));
}

// word12 is swapped even though nothing reads it, so every 32-bit field after the message number
// is in host order after conversion.
inline void networkToHost(ConnEstablishCfm* m, size_t) {
  detail::ntohHead(msgBytes(m));
  zun::wire::ntohField32(msgBytes(m) + offsetof(ConnEstablishCfm, word12));
}
inline void networkToHost(ConnEstablishRej* m, size_t) {
  detail::ntohHead(msgBytes(m));
  zun::wire::ntohField32(msgBytes(m) + offsetof(ConnEstablishRej, rejectCause));
}
// Only the head and the two trailing words are swapped; partType and ldn stay as received.
inline void networkToHost(CreateFruPartRepresentationRreq* m, size_t) {
  detail::ntohHead(msgBytes(m));
  zun::wire::ntohField32(msgBytes(m) + offsetof(CreateFruPartRepresentationRreq, word172));
  zun::wire::ntohField32(msgBytes(m) + offsetof(CreateFruPartRepresentationRreq, word176));
}
inline void networkToHost(DeleteFruPartRepresentationRfwd* m, size_t) {
  detail::ntohHead(msgBytes(m));
  zun::wire::ntohField32(msgBytes(m) + offsetof(DeleteFruPartRepresentationRfwd, representationIdentifier));
}

// --- log lines ---

inline void logSent(const ConnEstablishReq* m, size_t) {
  ZUN_DEBUG("Sent signal ORN_IW_FRURII_CONN_ESTABLISH_REQ, connectionRef %u, procedureRef %u", connectionRef(m),
            procedureRef(m));
}
inline void logSent(const AnnounceFruPartCapabilityFwd* m, size_t) {
  // The text is reached through the raw bytes at its offset and printed with %.*s, the length
  // coming from textLength bounded by kPartTypeSize.
  const uint8_t* partType = msgBytes(m) + offsetof(AnnounceFruPartCapabilityFwd, partType);
  ZUN_DEBUG(
      "Sent signal ORN_IW_FRURII_ANNOUNCE_FRU_PART_CAPABILITY_FWD, connectionRef %u, procedureRef %u, partType %.*s, "
      "supportedInformationVersions[0] %u",
      connectionRef(m), procedureRef(m), textLength(partType, kPartTypeSize), reinterpret_cast<const char*>(partType),
      get32(m, offsetof(AnnounceFruPartCapabilityFwd, supportedInformationVersions)));
}
inline void logSent(const CreateFruPartRepresentationRcfm* m, size_t) {
  ZUN_DEBUG("Sent signal ORN_IW_FRURII_CREATE_FRU_PART_REPRESENTATION_RCFM, connectionRef %u, procedureRef %u",
            connectionRef(m), procedureRef(m));
}
inline void logReceived(const ConnEstablishCfm* m, size_t) {
  ZUN_DEBUG("Received signal ORN_IW_FRURII_CONN_ESTABLISH_CFM, connectionRef %u, procedureRef %u", connectionRef(m),
            procedureRef(m));
}
inline void logReceived(const ConnEstablishRej* m, size_t) {
  ZUN_DEBUG("Received signal ORN_IW_FRURII_CONN_ESTABLISH_REJ, connectionRef %u, procedureRef %u", connectionRef(m),
            procedureRef(m));
}
// Both texts are printed bounded by their own array sizes, 32 and 128, so a part type filled to
// its end does not run on into the ldn.
inline void logReceived(const CreateFruPartRepresentationRreq* m, size_t) {
  const uint8_t* partType = msgBytes(m) + offsetof(CreateFruPartRepresentationRreq, partType);
  const uint8_t* ldn = msgBytes(m) + offsetof(CreateFruPartRepresentationRreq, ldn);
  ZUN_DEBUG(
      "Received signal ORN_IW_FRURII_CREATE_FRU_PART_REPRESENTATION_RREQ, connectionRef %u, procedureRef %u, "
      "partType: %.*s, ldn: %.*s",
      connectionRef(m), procedureRef(m), textLength(partType, kPartTypeSize), reinterpret_cast<const char*>(partType),
      textLength(ldn, kLdnSize), reinterpret_cast<const char*>(ldn));
}
inline void logReceived(const DeleteFruPartRepresentationRfwd* m, size_t) {
  ZUN_DEBUG("Received signal ORN_IW_FRURII_DELETE_FRU_PART_REPRESENTATION_RFWD, connectionRef %u, procedureRef %u",
            connectionRef(m), procedureRef(m));
}

}  // namespace frurii

// Receivers outermost first: the constructor takes their four handlers in
// this order, then the ITC wrapper and the server mailbox.
using FruRiiProxy = ItcProxySender<
    frurii::kConnEstablishReq, frurii::ConnEstablishReq,
    ItcProxySender<
        frurii::kAnnounceFruPartCapabilityFwd, frurii::AnnounceFruPartCapabilityFwd,
        ItcProxySender<
            frurii::kCreateFruPartRepresentationRcfm, frurii::CreateFruPartRepresentationRcfm,
            ItcProxyReceiver<
                frurii::kConnEstablishCfm, frurii::ConnEstablishCfm,
                ItcProxyReceiver<
                    frurii::kConnEstablishRej, frurii::ConnEstablishRej,
                    ItcProxyReceiver<frurii::kCreateFruPartRepresentationRreq, frurii::CreateFruPartRepresentationRreq,
                                     ItcProxyReceiver<frurii::kDeleteFruPartRepresentationRfwd,
                                                      frurii::DeleteFruPartRepresentationRfwd, TemplateItcProxy>>>>>>>;

}  // namespace zuntrace

#endif  // ZUNTRACE_FRURII_PROXY_H
