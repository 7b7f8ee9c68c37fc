/*
 * Converts TSI UDP signals in place between host and network byte order, choosing the layout from
 * the host-order signal number in the first four bytes. hton handles the outgoing requests and
 * ntoh the incoming answers. Each case first checks that the size holds its fixed part and any
 * counted list, and only then swaps, so a refused signal stays byte for byte as it was. List
 * counts are read before they are swapped: in host order on the way out and as big-endian on the
 * way in. The four public methods only pass a raw buffer, or the bytes of an itc_msg, to these two
 * functions.
 */
#include "TsiUdpEndianConverter.h"

#include "TsiUdpSignals.h"
#include "zun/log.h"
#include "zun/wire.h"

namespace zun {

namespace {

using namespace tsi;

// count entries of entrySize bytes from offset fit into size bytes (no
// overflow for any 32-bit count).
bool listFits(size_t size, size_t offset, uint32_t count, size_t entrySize) {
  // Checking offset <= size first keeps size - offset from wrapping. Example: size 72, offset 16,
  // entrySize 56 gives (72 - 16) / 56 = 1, so a count of 1 fits and a count of 2 is refused.
  return offset <= size && count <= (size - offset) / entrySize;
}

// procRef and the connection reference.
void swapHeader(uint8_t* p, void (*swap32)(uint8_t*)) {
  // The caller passes htonField32 or ntohField32, so one helper serves both directions; the signal
  // number at offset 0 is never touched.
  swap32(p + kProcRefOffset);
  swap32(p + kConnRefOffset);
}

bool hton(uint8_t* p, size_t size) {
  // Four bytes are needed to read the signal number, so a shorter buffer is refused before any
  // read.
  if (size < 4) return false;
  const uint32_t no = wire::loadHost32(p);
  switch (no) {
    case CONNECTION_ESTABLISH_REQ: {
      // This check covers the count word, so reading it is in range; with a count of 0 only the
      // header and the count are swapped.
      if (size < kConnEstReqListOffset) return false;
      const uint32_t count = wire::loadHost32(p + kConnEstReqCountOffset);
      if (!listFits(size, kConnEstReqListOffset, count, 4)) return false;
      swapHeader(p, wire::htonField32);
      // The list follows its count while the count is still in host order.
      for (uint32_t i = 0; i < count; ++i) wire::htonField32(p + kConnEstReqListOffset + 4 * i);
      wire::htonField32(p + kConnEstReqCountOffset);
      return true;
    }
    case CONNECTION_CLOSE_FWD:
    case IP_ADDRESS_REGISTER_REQ: {
      // Both signals swap only the header; they differ only in the minimum size they require.
      if (size < (no == CONNECTION_CLOSE_FWD ? kConnCloseFwdSize : kRegReqSize)) return false;
      swapHeader(p, wire::htonField32);
      return true;
    }
    case IP_ADDRESS_UNREGISTER_REQ:
    case PCEP_DEASSOCIATE_REQ: {
      if (size < kUnregReqSize) return false;
      swapHeader(p, wire::htonField32);
      // Both layouts share kUnregReqSize and have one word at offset 12 after the header.
      wire::htonField32(p + 12);
      return true;
    }
    case PCEP_ASSOCIATE_REQ: {
      if (size < kAssocReqSize) return false;
      swapHeader(p, wire::htonField32);
      wire::htonField32(p + kAssocReqPcepOffset);
      wire::htonField32(p + kAssocReqWord1Offset);
      wire::htonField32(p + kAssocReqWord2Offset);
      return true;
    }
    case SESSION_SETUP_REQ: {
      if (size < kSetupReqEntriesOffset) return false;
      const uint32_t count = wire::loadHost32(p + kSetupReqCountOffset);
      // Each entry mixes 32-bit words, two 16-bit fields and an address converted by
      // ipAddressHton; bytes between these fields stay raw.
      if (!listFits(size, kSetupReqEntriesOffset, count, kSetupReqEntrySize)) return false;
      swapHeader(p, wire::htonField32);
      for (uint32_t i = 0; i < count; ++i) {
        uint8_t* e = p + kSetupReqEntriesOffset + kSetupReqEntrySize * i;
        wire::htonField32(e + kEntrySessionKey);
        wire::htonField32(e + kEntrySessionSerial);
        wire::htonField32(e + kEntryIpAddressRef);
        wire::htonField16(e + kEntryState);
        ipAddressHton(e + kEntryReceiver);
        wire::htonField16(e + kEntryParam16);
        wire::htonField32(e + kEntryPcepRef1);
        wire::htonField32(e + kEntryPcepRef2);
        wire::htonField32(e + kEntrySpare);
      }
      wire::htonField32(p + kSetupReqCountOffset);
      return true;
    }
    case SESSION_RELEASE_REQ: {
      if (size < kReleaseReqListOffset) return false;
      const uint32_t count = wire::loadHost32(p + kReleaseReqCountOffset);
      if (!listFits(size, kReleaseReqListOffset, count, 4)) return false;
      swapHeader(p, wire::htonField32);
      // This signal has one extra word between the header and its count.
      wire::htonField32(p + kReleaseReqWordOffset);
      for (uint32_t i = 0; i < count; ++i) wire::htonField32(p + kReleaseReqListOffset + 4 * i);
      wire::htonField32(p + kReleaseReqCountOffset);
      return true;
    }
    // GCOVR_EXCL_START: the daemon sends only the requests above
    default:
      // A received-signal number handed to this direction also lands here and is refused
      // unchanged.
      ZUN_INFO("Signal not converted convertSignalStructHton for sig No: %d", static_cast<int>(no));
      return false;
  }
  // GCOVR_EXCL_STOP
}

bool ntoh(uint8_t* p, size_t size) {
  if (size < 4) return false;
  const uint32_t no = wire::loadHost32(p);
  switch (no) {
    case CONNECTION_ESTABLISH_CFM:
    case CONNECTION_ESTABLISH_REJ:
    case IP_ADDRESS_REGISTER_CFM:
    case IP_ADDRESS_REGISTER_REJ:
    case PCEP_ASSOCIATE_REJ: {
      // These five answers share one layout: the header plus one word at kWord12Offset.
      if (size < kWord12Size) return false;
      swapHeader(p, wire::ntohField32);
      wire::ntohField32(p + kWord12Offset);
      return true;
    }
    case IP_ADDRESS_REGISTER_IND: {
      if (size < kRegIndSize) return false;
      swapHeader(p, wire::ntohField32);
      wire::ntohField32(p + kWord12Offset);
      ipAddressNtoh(p + kRegIndAddressOffset);
      return true;
    }
    case PCEP_ASSOCIATE_CFM: {
      // Only the minimum size is checked, so a padded PCEP_ASSOCIATE_CFM is converted the same way
      // and its extra bytes are left raw.
      if (size < kAssocCfmSize) return false;
      swapHeader(p, wire::ntohField32);
      wire::ntohField32(p + kAssocCfmPcepRefOffset);
      return true;
    }
    case IP_ADDRESS_UNREGISTER_CFM:
    case PCEP_DEASSOCIATE_CFM:
    case SESSION_RELEASE_CFM: {
      if (size < kHeaderSize) return false;
      swapHeader(p, wire::ntohField32);
      return true;
    }
    case SESSION_SETUP_CFM: {
      if (size < kSetupCfmMinSize) return false;
      // Both counts are checked before anything is swapped.
      const uint32_t failed = wire::loadBe32(p + kSetupCfmFailedCountOffset);
      const uint32_t setUp = wire::loadBe32(p + kSetupCfmSetupCountOffset);
      // A failed count of up to kSetupCfmFailedSlots passes; 12 or any larger value refuses the
      // whole signal.
      if (failed > kSetupCfmFailedSlots) return false;
      if (!listFits(size, kSetupCfmSetupOffset, setUp, kSetupCfmSetupEntrySize)) return false;
      swapHeader(p, wire::ntohField32);
      wire::ntohField32(p + kSetupCfmFailedCountOffset);
      // All eleven failed slots, whatever their count says.
      for (size_t i = 0; i < kSetupCfmFailedSlots; ++i) {
        uint8_t* e = p + kSetupCfmFailedOffset + kSetupCfmFailedSlotSize * i;
        wire::ntohField32(e);
        wire::ntohField32(e + 4);
      }
      // The local setUp already holds the host value, so the count word can be swapped before its
      // loop.
      wire::ntohField32(p + kSetupCfmSetupCountOffset);
      for (uint32_t i = 0; i < setUp; ++i) {
        uint8_t* e = p + kSetupCfmSetupOffset + kSetupCfmSetupEntrySize * i;
        wire::ntohField32(e + kSetupCfmKey);
        wire::ntohField32(e + kSetupCfmTnSessionId);
        wire::ntohField32(e + kSetupCfmHandle);
        wire::ntohField32(e + kSetupCfmUnused);
        wire::ntohField16(e + kSetupCfmState);
      }
      return true;
    }
    default:
      ZUN_INFO("Signal not converted convertSignalStructNtoh for sig No: %d", static_cast<int>(no));
      return false;
  }
}

}  // namespace

// GCOVR_EXCL_START: the handler converts its requests in their messages; only the unit tests use this form
bool TsiUdpEndianConverter::convertSignalStructHton(uint8_t* data, size_t size) {
  return hton(data, size);
}
// GCOVR_EXCL_STOP

bool TsiUdpEndianConverter::convertSignalStructNtoh(uint8_t* data, size_t size) {
  return ntoh(data, size);
}

bool TsiUdpEndianConverter::convertSignalStructHton(itc_msg* msg, size_t size) {
  // wire::bytes supplies the start of the message; size is passed through unchanged and must cover
  // the signal.
  return hton(wire::bytes(msg), size);
}

// GCOVR_EXCL_START: the handler converts answers from their bytes; only the unit tests use this form
bool TsiUdpEndianConverter::convertSignalStructNtoh(itc_msg* msg, size_t size) {
  return ntoh(wire::bytes(msg), size);
}
// GCOVR_EXCL_STOP

}  // namespace zun
