// The signals of the platform's TSI UDP service: numbers, names and layouts.
//
// Every signal starts with its number (host order), then procRef at 4 and a
// connection reference at 8 (clientRef in the connection request, the
// service's serverRef everywhere else).  All other 16- and 32-bit fields
// travel big-endian; byte arrays and 8-bit fields are raw.  Offsets below
// count from the start of the signal.  Messages are read and written through
// zun/wire.h only, never through a struct laid over the buffer.
#ifndef ZUN_TSI_UDP_SIGNALS_H
#define ZUN_TSI_UDP_SIGNALS_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "zun/wire.h"

namespace zun {
namespace tsi {

// --- signal numbers ---
constexpr uint32_t kFirstSignal = 0x01A00340;
constexpr uint32_t kLastSignal = 0x01A0037E;  // TSI UDP range, the locate reply excluded

constexpr uint32_t CONNECTION_ESTABLISH_REQ = 0x01A00340;
constexpr uint32_t CONNECTION_ESTABLISH_CFM = 0x01A00341;
constexpr uint32_t CONNECTION_ESTABLISH_REJ = 0x01A00342;
constexpr uint32_t CONNECTION_CLOSE_FWD = 0x01A00343;
constexpr uint32_t IP_ADDRESS_REGISTER_REQ = 0x01A00344;
constexpr uint32_t IP_ADDRESS_REGISTER_CFM = 0x01A00345;
constexpr uint32_t IP_ADDRESS_REGISTER_REJ = 0x01A00346;
constexpr uint32_t IP_ADDRESS_REGISTER_IND = 0x01A00347;
constexpr uint32_t IP_ADDRESS_UNREGISTER_REQ = 0x01A00348;
constexpr uint32_t IP_ADDRESS_UNREGISTER_CFM = 0x01A00349;
constexpr uint32_t PCEP_ASSOCIATE_REQ = 0x01A0034A;
constexpr uint32_t PCEP_ASSOCIATE_CFM = 0x01A0034B;
constexpr uint32_t PCEP_ASSOCIATE_REJ = 0x01A0034C;
constexpr uint32_t PCEP_DEASSOCIATE_REQ = 0x01A0034D;
constexpr uint32_t PCEP_DEASSOCIATE_CFM = 0x01A0034E;
constexpr uint32_t SESSION_SETUP_REQ = 0x01A0034F;
constexpr uint32_t SESSION_SETUP_CFM = 0x01A00350;
constexpr uint32_t SESSION_RELEASE_REQ = 0x01A00351;
constexpr uint32_t SESSION_RELEASE_CFM = 0x01A00352;
constexpr uint32_t ITC_LOCATE = 0x01A0037F;
// The handler's own notice that the located service's mailbox has gone
// (prepared for ITC's monitor); outside the TSI UDP range like the locate.
constexpr uint32_t ITC_MONITOR = 0x01A00380;

inline bool isTsiUdpSignal(uint32_t no) { return no >= kFirstSignal && no <= kLastSignal; }

// "TSI_UDP_..." for the numbers above, nullptr for any other.
inline const char* signalName(uint32_t no) {
  switch (no) {
    case CONNECTION_ESTABLISH_REQ: return "TSI_UDP_CONNECTION_ESTABLISH_REQ";
    case CONNECTION_ESTABLISH_CFM: return "TSI_UDP_CONNECTION_ESTABLISH_CFM";
    case CONNECTION_ESTABLISH_REJ: return "TSI_UDP_CONNECTION_ESTABLISH_REJ";
    case CONNECTION_CLOSE_FWD: return "TSI_UDP_CONNECTION_CLOSE_FWD";
    case IP_ADDRESS_REGISTER_REQ: return "TSI_UDP_IP_ADDRESS_REGISTER_REQ";
    case IP_ADDRESS_REGISTER_CFM: return "TSI_UDP_IP_ADDRESS_REGISTER_CFM";
    case IP_ADDRESS_REGISTER_REJ: return "TSI_UDP_IP_ADDRESS_REGISTER_REJ";
    case IP_ADDRESS_REGISTER_IND: return "TSI_UDP_IP_ADDRESS_REGISTER_IND";
    case IP_ADDRESS_UNREGISTER_REQ: return "TSI_UDP_IP_ADDRESS_UNREGISTER_REQ";
    case IP_ADDRESS_UNREGISTER_CFM: return "TSI_UDP_IP_ADDRESS_UNREGISTER_CFM";
    case PCEP_ASSOCIATE_REQ: return "TSI_UDP_PCEP_ASSOCIATE_REQ";
    case PCEP_ASSOCIATE_CFM: return "TSI_UDP_PCEP_ASSOCIATE_CFM";
    case PCEP_ASSOCIATE_REJ: return "TSI_UDP_PCEP_ASSOCIATE_REJ";
    case PCEP_DEASSOCIATE_REQ: return "TSI_UDP_PCEP_DEASSOCIATE_REQ";
    case PCEP_DEASSOCIATE_CFM: return "TSI_UDP_PCEP_DEASSOCIATE_CFM";
    case SESSION_SETUP_REQ: return "TSI_UDP_SESSION_SETUP_REQ";
    case SESSION_SETUP_CFM: return "TSI_UDP_SESSION_SETUP_CFM";
    case SESSION_RELEASE_REQ: return "TSI_UDP_SESSION_RELEASE_REQ";
    case SESSION_RELEASE_CFM: return "TSI_UDP_SESSION_RELEASE_CFM";
    // GCOVR_EXCL_START: nothing logs a locate, a monitor or an unknown number by name
    case ITC_LOCATE: return "TSI_UDP_ITC_LOCATE";
    case ITC_MONITOR: return "TSI_UDP_ITC_MONITOR";
    default: return nullptr;
    // GCOVR_EXCL_STOP
  }
}

// The eight signals the handler sends.
inline bool isSentSignal(uint32_t no) {
  switch (no) {
    case CONNECTION_ESTABLISH_REQ: case CONNECTION_CLOSE_FWD: case IP_ADDRESS_REGISTER_REQ:
    case IP_ADDRESS_UNREGISTER_REQ: case PCEP_ASSOCIATE_REQ: case PCEP_DEASSOCIATE_REQ:
    case SESSION_SETUP_REQ: case SESSION_RELEASE_REQ:
      return true;
    default:
      return false;
  }
}

// The eleven signals the handler receives from the service.
inline bool isReceivedSignal(uint32_t no) {
  switch (no) {
    case CONNECTION_ESTABLISH_CFM: case CONNECTION_ESTABLISH_REJ: case IP_ADDRESS_REGISTER_CFM:
    case IP_ADDRESS_REGISTER_REJ: case IP_ADDRESS_REGISTER_IND: case IP_ADDRESS_UNREGISTER_CFM:
    case PCEP_ASSOCIATE_CFM: case PCEP_ASSOCIATE_REJ: case PCEP_DEASSOCIATE_CFM:
    case SESSION_SETUP_CFM: case SESSION_RELEASE_CFM:
      return true;
    default:
      return false;
  }
}

// --- common header ---
constexpr size_t kProcRefOffset = 4;
constexpr size_t kConnRefOffset = 8;
constexpr size_t kHeaderSize = 12;  // number, procRef, connection reference

// --- TsiIpAddress ---
// Host-side image of the 24-byte address block; it is copied field by field
// to and from messages, never overlaid on one.
struct TsiIpAddress {
  uint32_t length;      // 4 for IPv4, 16 for IPv6
  uint8_t address[16];  // first `length` bytes meaningful, rest zero
  uint32_t family;      // 0 IPv4, 1 IPv6
};
static_assert(sizeof(TsiIpAddress) == 24, "TsiIpAddress is 24 bytes on the wire");
static_assert(offsetof(TsiIpAddress, length) == 0, "length at 0");
static_assert(offsetof(TsiIpAddress, address) == 4, "address at 4");
static_assert(offsetof(TsiIpAddress, family) == 20, "family at 20");

constexpr size_t kIpLengthOffset = 0;
constexpr size_t kIpAddressOffset = 4;
constexpr size_t kIpFamilyOffset = 20;
constexpr size_t kIpAddressSize = 24;

constexpr uint32_t kFamilyIpv4 = 0;
constexpr uint32_t kFamilyIpv6 = 1;

// Host order in and out: the converter swaps the two words afterwards.
inline void storeIpAddress(uint8_t* p, const TsiIpAddress& a) {
  wire::storeHost32(p + kIpLengthOffset, a.length);
  std::memcpy(p + kIpAddressOffset, a.address, sizeof a.address);
  wire::storeHost32(p + kIpFamilyOffset, a.family);
}
inline TsiIpAddress loadIpAddress(const uint8_t* p) {
  TsiIpAddress a;
  a.length = wire::loadHost32(p + kIpLengthOffset);
  std::memcpy(a.address, p + kIpAddressOffset, sizeof a.address);
  a.family = wire::loadHost32(p + kIpFamilyOffset);
  return a;
}
inline void ipAddressHton(uint8_t* p) {
  wire::htonField32(p + kIpLengthOffset);
  wire::htonField32(p + kIpFamilyOffset);
}
inline void ipAddressNtoh(uint8_t* p) {
  wire::ntohField32(p + kIpLengthOffset);
  wire::ntohField32(p + kIpFamilyOffset);
}

// --- PCEP identifier: number << 4 | 4-bit sub-number ---
inline uint32_t packPcep(uint32_t number, uint32_t subNumber) { return (number << 4) | subNumber; }
inline uint32_t pcepNumber(uint32_t pcep) { return pcep >> 4; }
inline uint32_t pcepSubNumber(uint32_t pcep) { return pcep & 15u; }

constexpr size_t kMacSize = 6;
constexpr size_t kLdnSize = 512;

// --- cause values ---
inline const char* causeText(uint32_t cause) {
  switch (cause) {
    case 0: return "Out of resources";
    case 1: return "Parameter error";
    default: return "Unknown";
  }
}

// --- sent signals (sizes as allocated) ---
// CONNECTION_ESTABLISH_REQ: 8 clientRef, 12 list count (always 1), 16 list of u32
constexpr size_t kConnEstReqCountOffset = 12;
constexpr size_t kConnEstReqListOffset = 16;
constexpr size_t kConnEstReqSize = 20;
// CONNECTION_CLOSE_FWD: 8 serverRef
constexpr size_t kConnCloseFwdSize = 12;
// IP_ADDRESS_REGISTER_REQ: 12 LDN (512 raw)
constexpr size_t kRegReqLdnOffset = 12;
constexpr size_t kRegReqSize = 524;
// IP_ADDRESS_UNREGISTER_REQ: 12 ipAddressRef
constexpr size_t kUnregReqIpAddressRefOffset = 12;
constexpr size_t kUnregReqSize = 16;
// PCEP_ASSOCIATE_REQ: 12 MAC, 18 two bytes not written, 20 PCEP id, 24 u32 10, 28 u32 0
constexpr size_t kAssocReqMacOffset = 12;
constexpr size_t kAssocReqPcepOffset = 20;
constexpr size_t kAssocReqWord1Offset = 24;
constexpr size_t kAssocReqWord2Offset = 28;
constexpr size_t kAssocReqSize = 32;
// PCEP_DEASSOCIATE_REQ: 12 pcepRef
constexpr size_t kDeassocReqPcepRefOffset = 12;
constexpr size_t kDeassocReqSize = 16;
// SESSION_SETUP_REQ: 12 entry count (always 1), 16 entries of 56 bytes
constexpr size_t kSetupReqCountOffset = 12;
constexpr size_t kSetupReqEntriesOffset = 16;
constexpr size_t kSetupReqEntrySize = 56;
constexpr size_t kSetupReqSize = 72;
// Session entry, offsets within the entry.
constexpr size_t kEntrySessionKey = 0;
constexpr size_t kEntrySessionSerial = 4;
constexpr size_t kEntryIpAddressRef = 8;
constexpr size_t kEntryState = 12;  // u16, then 2 bytes not written
constexpr size_t kEntryReceiver = 16;  // TsiIpAddress
constexpr size_t kEntryParam16 = 40;
constexpr size_t kEntryParam8 = 42;  // u8, then 1 byte not written
constexpr size_t kEntryPcepRef1 = 44;
constexpr size_t kEntryPcepRef2 = 48;
constexpr size_t kEntrySpare = 52;
// SESSION_RELEASE_REQ: 12 u32 1, 16 id count (always 1), 20 tnSessionId list
constexpr size_t kReleaseReqWordOffset = 12;
constexpr size_t kReleaseReqCountOffset = 16;
constexpr size_t kReleaseReqListOffset = 20;
constexpr size_t kReleaseReqSize = 24;

// --- received signals (least size that holds every field read) ---
// ESTABLISH_CFM 12 unused word; *_REJ 12 cause; REGISTER_CFM 12 ipAddressRef
constexpr size_t kWord12Offset = 12;
constexpr size_t kWord12Size = 16;
// IP_ADDRESS_REGISTER_IND: 12 unused word, 16 TsiIpAddress
constexpr size_t kRegIndAddressOffset = 16;
constexpr size_t kRegIndSize = 40;
// PCEP_ASSOCIATE_CFM: 12 pcepRef, 16 MAC (6 raw)
constexpr size_t kAssocCfmPcepRefOffset = 12;
constexpr size_t kAssocCfmMacOffset = 16;
constexpr size_t kAssocCfmSize = 22;
// SESSION_SETUP_CFM: 12 F, 16 eleven failed slots {key, cause}, 104 S,
// 108 S set-up entries {key, tnSessionId, sessionHandle, unused, u16 state, 2 unread}
constexpr size_t kSetupCfmFailedCountOffset = 12;
constexpr size_t kSetupCfmFailedOffset = 16;
constexpr size_t kSetupCfmFailedSlots = 11;
constexpr size_t kSetupCfmFailedSlotSize = 8;
constexpr size_t kSetupCfmSetupCountOffset = 104;
constexpr size_t kSetupCfmSetupOffset = 108;
constexpr size_t kSetupCfmSetupEntrySize = 20;
constexpr size_t kSetupCfmMinSize = 108;
constexpr size_t kSetupCfmKey = 0;
constexpr size_t kSetupCfmTnSessionId = 4;
constexpr size_t kSetupCfmHandle = 8;
constexpr size_t kSetupCfmUnused = 12;
constexpr size_t kSetupCfmState = 16;
static_assert(kSetupCfmFailedOffset + kSetupCfmFailedSlots * kSetupCfmFailedSlotSize ==
                  kSetupCfmSetupCountOffset,
              "the set-up count follows the eleven failed slots");
// UNREGISTER_CFM, DEASSOCIATE_CFM, RELEASE_CFM carry nothing after byte 8.

// The TSI_UDP_ITC_LOCATE reply and the TSI_UDP_ITC_MONITOR notice the
// handler prepares for itself.
constexpr size_t kLocateSize = 12;
constexpr size_t kMonitorSize = 12;

}  // namespace tsi
}  // namespace zun

#endif  // ZUN_TSI_UDP_SIGNALS_H
