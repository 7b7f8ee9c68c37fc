/*
 * Tests the converter by building each signal twice from one field list, once with host-order
 * fields and once with big-endian fields, and checking that a conversion turns one image into the
 * other byte for byte. Layout gives every field a distinct value, and image fills uncovered bytes
 * with a position pattern, so a missed, doubled or stray swap breaks the comparison. sentCases and
 * receivedCases list the eight sent and eleven received signals, with list counts of zero, one and
 * several. Further tests check that refusals leave bytes untouched and log nothing, that unknown
 * numbers are logged once, and the helpers from TsiUdpSignals.
 */
#include "TsiUdpEndianConverter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TsiUdpSignals.h"
#include "zun/log_capture.h"
#include "zun/wire.h"

namespace zun {
namespace {

using log::Level;
using namespace tsi;

// One swapped field of a layout.  Bytes no field covers are raw and must
// come out of a conversion unchanged.
struct Field {
  size_t offset;
  int width;  // 2 or 4
  // Kept in host terms; image writes it in either order, and for width 2 only the low 16 bits are
  // used.
  uint32_t value;
};

// Builds the fields of a layout with values whose bytes all differ, so a
// missed or doubled swap shows.
class Layout {
 public:
  // Each call yields a new value: the first is 0x11223344 and the next 0x12233445, so every byte
  // of a value differs and a swap always changes it.
  Layout& w32(size_t o) { return add(o, 4, nextValue()); }
  Layout& w16(size_t o) { return add(o, 2, nextValue() & 0xFFFF); }
  // A count takes the exact value given, because the converter uses it as a loop bound and
  // listFits checks it.
  Layout& count(size_t o, uint32_t n) { return add(o, 4, n); }
  // An address contributes two 32-bit words, at kIpLengthOffset and kIpFamilyOffset inside it.
  Layout& ip(size_t o) { return w32(o + kIpLengthOffset).w32(o + kIpFamilyOffset); }
  Layout& header() { return w32(kProcRefOffset).w32(kConnRefOffset); }
  std::vector<Field> fields;

 private:
  Layout& add(size_t o, int width, uint32_t v) {
    fields.push_back(Field{o, width, v});
    return *this;
  }
  uint32_t nextValue() {
    value_ += 0x01010101;
    return value_;
  }
  uint32_t value_ = 0x10213243;
};

struct Case {
  const char* name;
  uint32_t no;
  size_t size;
  std::vector<Field> fields;
};

// The signal with every field in host (bigEndian false) or network order.
std::vector<uint8_t> image(const Case& c, bool bigEndian) {
  std::vector<uint8_t> b(c.size);
  // Background pattern for bytes no field covers, e.g. byte 1 is 0xA5 ^ 7 = 0xA2; these bytes must
  // survive a conversion unchanged.
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0xA5 ^ (i * 7));
  // The signal number is written in host order in both images, matching the converter, which never
  // swaps it.
  wire::storeHost32(b.data(), c.no);
  for (const Field& f : c.fields) {
    if (f.width == 4) {
      bigEndian ? wire::storeBe32(&b[f.offset], f.value) : wire::storeHost32(&b[f.offset], f.value);
    } else {
      const uint16_t v = static_cast<uint16_t>(f.value);
      bigEndian ? wire::storeBe16(&b[f.offset], v) : wire::storeHost16(&b[f.offset], v);
    }
  }
  return b;
}

Case connEstablishReq(uint32_t n) {
  Layout l;
  l.header().count(12, n);
  for (uint32_t i = 0; i < n; ++i) l.w32(16 + 4 * i);
  // The size fits the list exactly, so the boundary case of listFits, where the list ends at the
  // last byte, is the one exercised.
  return Case{"CONNECTION_ESTABLISH_REQ", CONNECTION_ESTABLISH_REQ, 16 + 4 * size_t{n}, l.fields};
}

Case sessionSetupReq(uint32_t n) {
  Layout l;
  l.header().count(12, n);
  for (uint32_t i = 0; i < n; ++i) {
    // Entries are 56 bytes from offset 16; bytes e+14, e+15, e+42 and e+43 carry no field and stay
    // raw.
    const size_t e = 16 + 56 * i;
    l.w32(e).w32(e + 4).w32(e + 8).w16(e + 12).ip(e + 16).w16(e + 40).w32(e + 44).w32(e + 48).w32(e + 52);
  }
  return Case{"SESSION_SETUP_REQ", SESSION_SETUP_REQ, 16 + 56 * size_t{n}, l.fields};
}

Case sessionReleaseReq(uint32_t n) {
  Layout l;
  // The release request has a plain word at 12, so its count sits at 16 and its list at 20.
  l.header().w32(12).count(16, n);
  for (uint32_t i = 0; i < n; ++i) l.w32(20 + 4 * i);
  return Case{"SESSION_RELEASE_REQ", SESSION_RELEASE_REQ, 20 + 4 * size_t{n}, l.fields};
}

Case sessionSetupCfm(uint32_t failed, uint32_t setUp) {
  Layout l;
  l.header().count(12, failed);
  // All eleven failed slots get values whatever the failed count is, because the converter swaps
  // every slot.
  for (size_t i = 0; i < 11; ++i) l.w32(16 + 8 * i).w32(20 + 8 * i);
  l.count(104, setUp);
  for (uint32_t i = 0; i < setUp; ++i) {
    const size_t e = 108 + 20 * i;
    l.w32(e).w32(e + 4).w32(e + 8).w32(e + 12).w16(e + 16);
  }
  // With setUp 3 the size is 108 + 60 = 168.
  return Case{"SESSION_SETUP_CFM", SESSION_SETUP_CFM, 108 + 20 * size_t{setUp}, l.fields};
}

Case simple(const char* name, uint32_t no, size_t size, Layout l) {
  return Case{name, no, size, l.fields};
}

std::vector<Case> sentCases() {
  return {
      connEstablishReq(0),
      connEstablishReq(1),
      connEstablishReq(3),
      simple("CONNECTION_CLOSE_FWD", CONNECTION_CLOSE_FWD, 12, Layout().header()),
      simple("IP_ADDRESS_REGISTER_REQ", IP_ADDRESS_REGISTER_REQ, 524, Layout().header()),
      simple("IP_ADDRESS_UNREGISTER_REQ", IP_ADDRESS_UNREGISTER_REQ, 16, Layout().header().w32(12)),
      simple("PCEP_ASSOCIATE_REQ", PCEP_ASSOCIATE_REQ, 32, Layout().header().w32(20).w32(24).w32(28)),
      simple("PCEP_DEASSOCIATE_REQ", PCEP_DEASSOCIATE_REQ, 16, Layout().header().w32(12)),
      sessionSetupReq(0),
      sessionSetupReq(1),
      sessionSetupReq(2),
      sessionReleaseReq(0),
      sessionReleaseReq(1),
      sessionReleaseReq(3),
  };
}

std::vector<Case> receivedCases() {
  return {
      simple("CONNECTION_ESTABLISH_CFM", CONNECTION_ESTABLISH_CFM, 16, Layout().header().w32(12)),
      simple("CONNECTION_ESTABLISH_REJ", CONNECTION_ESTABLISH_REJ, 16, Layout().header().w32(12)),
      simple("IP_ADDRESS_REGISTER_CFM", IP_ADDRESS_REGISTER_CFM, 16, Layout().header().w32(12)),
      simple("IP_ADDRESS_REGISTER_REJ", IP_ADDRESS_REGISTER_REJ, 16, Layout().header().w32(12)),
      simple("IP_ADDRESS_REGISTER_IND", IP_ADDRESS_REGISTER_IND, 40, Layout().header().w32(12).ip(16)),
      simple("IP_ADDRESS_UNREGISTER_CFM", IP_ADDRESS_UNREGISTER_CFM, 12, Layout().header()),
      simple("PCEP_ASSOCIATE_CFM", PCEP_ASSOCIATE_CFM, 22, Layout().header().w32(12)),
      simple("PCEP_ASSOCIATE_CFM padded", PCEP_ASSOCIATE_CFM, 24, Layout().header().w32(12)),
      simple("PCEP_ASSOCIATE_REJ", PCEP_ASSOCIATE_REJ, 16, Layout().header().w32(12)),
      simple("PCEP_DEASSOCIATE_CFM", PCEP_DEASSOCIATE_CFM, 12, Layout().header()),
      sessionSetupCfm(0, 0),
      sessionSetupCfm(1, 1),
      sessionSetupCfm(11, 3),
      simple("SESSION_RELEASE_CFM", SESSION_RELEASE_CFM, 12, Layout().header()),
  };
}

class TsiUdpEndianConverterTest : public ::testing::Test {
 protected:
  // Clears captured log lines so each test's INFO checks see only its own messages.
  void SetUp() override { log::capture::clear(); }
};

TEST_F(TsiUdpEndianConverterTest, HtonSwapsEveryFieldOfEverySentSignal) {
  for (const Case& c : sentCases()) {
    SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(c.size) + " bytes");
    std::vector<uint8_t> b = image(c, false);
    EXPECT_TRUE(TsiUdpEndianConverter::convertSignalStructHton(b.data(), b.size()));
    EXPECT_EQ(b, image(c, true));
  }
  // A successful conversion logs nothing at INFO.
  EXPECT_TRUE(log::capture::messages(Level::INFO).empty());
}

TEST_F(TsiUdpEndianConverterTest, NtohSwapsEveryFieldOfEveryReceivedSignal) {
  for (const Case& c : receivedCases()) {
    SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(c.size) + " bytes");
    std::vector<uint8_t> b = image(c, true);
    EXPECT_TRUE(TsiUdpEndianConverter::convertSignalStructNtoh(b.data(), b.size()));
    EXPECT_EQ(b, image(c, false));
  }
  EXPECT_TRUE(log::capture::messages(Level::INFO).empty());
}

TEST_F(TsiUdpEndianConverterTest, ConnectionRequestKeepsItsNumberAndPutsOneAt12And16) {
  // Twenty bytes: a zeroed header, a count of 1 at offset 12 and one list word at 16, all in host
  // order before the call.
  std::vector<uint8_t> b(20, 0);
  wire::storeHost32(&b[0], CONNECTION_ESTABLISH_REQ);
  wire::storeHost32(&b[12], 1);
  wire::storeHost32(&b[16], 1);
  ASSERT_TRUE(TsiUdpEndianConverter::convertSignalStructHton(b.data(), b.size()));
  EXPECT_EQ(wire::loadHost32(&b[0]), CONNECTION_ESTABLISH_REQ);
  // Both ones must come out big-endian.
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 12, b.end()),
            (std::vector<uint8_t>{0, 0, 0, 1, 0, 0, 0, 1}));
}

TEST_F(TsiUdpEndianConverterTest, SetupConfirmWithNothingSetUpConvertsOnlyTheCountAfter104) {
  Case c = sessionSetupCfm(0, 0);
  // A padded entry follows the count; with a set-up count of 0 it must stay raw.
  c.size = 108 + 20;  // room for an entry that S = 0 does not name
  std::vector<uint8_t> b = image(c, true);
  const std::vector<uint8_t> tail(b.begin() + 108, b.end());
  ASSERT_TRUE(TsiUdpEndianConverter::convertSignalStructNtoh(b.data(), b.size()));
  EXPECT_EQ(wire::loadHost32(&b[104]), 0u);
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 108, b.end()), tail);
  // F = 0, and still every failed slot is in host order.
  EXPECT_EQ(image(c, false), b);
}

TEST_F(TsiUdpEndianConverterTest, RefusesShortSignalsAndCountsThatRunPastTheEnd) {
  struct Refused {
    const char* name;
    bool hton;
    std::vector<uint8_t> bytes;
  };
  // Truncates the host-order image, so only the size check can refuse it.
  auto cut = [](Case c, size_t size) {
    std::vector<uint8_t> b = image(c, false);
    b.resize(size);
    return b;
  };
  // Received signals are refused on counts read as big-endian, so their counts are overwritten in
  // that order; sent signals use withHost32.
  auto withBe32 = [](std::vector<uint8_t> b, size_t o, uint32_t v) {
    wire::storeBe32(&b[o], v);
    return b;
  };
  auto withHost32 = [](std::vector<uint8_t> b, size_t o, uint32_t v) {
    wire::storeHost32(&b[o], v);
    return b;
  };
  // Indexes into sentCases and receivedCases depend on their order. Example: "ESTABLISH_REQ count
  // 2 in 20" gives (20 - 16) / 4 = 1 < 2, and "SETUP_CFM S = 4 in 168" gives (168 - 108) / 20 = 3
  // < 4.
  std::vector<Refused> cases = {
      {"no signal number", true, {0x40, 0x03}},
      {"CLOSE_FWD of 11", true, cut(sentCases()[3], 11)},
      {"REGISTER_REQ of 523", true, cut(sentCases()[4], 523)},
      {"UNREGISTER_REQ of 15", true, cut(sentCases()[5], 15)},
      {"ASSOCIATE_REQ of 31", true, cut(sentCases()[6], 31)},
      {"DEASSOCIATE_REQ of 15", true, cut(sentCases()[7], 15)},
      {"ESTABLISH_REQ count 2 in 20", true, withHost32(image(connEstablishReq(1), false), 12, 2)},
      {"ESTABLISH_REQ without count", true, cut(connEstablishReq(0), 15)},
      {"SETUP_REQ count 2 in 72", true, withHost32(image(sessionSetupReq(1), false), 12, 2)},
      {"SETUP_REQ huge count", true, withHost32(image(sessionSetupReq(1), false), 12, 0xFFFFFFFF)},
      {"RELEASE_REQ count 2 in 24", true, withHost32(image(sessionReleaseReq(1), false), 16, 2)},
      {"RELEASE_REQ without count", true, cut(sessionReleaseReq(0), 19)},
      {"ESTABLISH_CFM of 15", false, cut(receivedCases()[0], 15)},
      {"REGISTER_IND of 39", false, cut(receivedCases()[4], 39)},
      {"UNREGISTER_CFM of 11", false, cut(receivedCases()[5], 11)},
      {"ASSOCIATE_CFM of 21", false, cut(receivedCases()[6], 21)},
      {"SETUP_CFM of 107", false, cut(sessionSetupCfm(0, 0), 107)},
      {"SETUP_CFM F = 12", false, withBe32(image(sessionSetupCfm(11, 0), true), 12, 12)},
      {"SETUP_CFM huge F", false, withBe32(image(sessionSetupCfm(11, 0), true), 12, 0xFFFFFFFF)},
      {"SETUP_CFM S = 1 in 108", false, withBe32(image(sessionSetupCfm(0, 0), true), 104, 1)},
      {"SETUP_CFM S = 4 in 168", false, withBe32(image(sessionSetupCfm(0, 3), true), 104, 4)},
      {"SETUP_CFM huge S", false, withBe32(image(sessionSetupCfm(0, 1), true), 104, 0xFFFFFFFF)},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b = c.bytes;
    const bool converted = c.hton ? TsiUdpEndianConverter::convertSignalStructHton(b.data(), b.size())
                                  : TsiUdpEndianConverter::convertSignalStructNtoh(b.data(), b.size());
    EXPECT_FALSE(converted);
    // A refused signal must leave every byte, the signal number included, as it was.
    EXPECT_EQ(b, c.bytes);
  }
  // Refusals for size or count are silent; only unknown numbers log.
  EXPECT_TRUE(log::capture::messages(Level::INFO).empty());
}

TEST_F(TsiUdpEndianConverterTest, UnknownNumbersChangeNothingAndAreLogged) {
  struct Unknown {
    bool hton;
    uint32_t no;
    const char* line;
  } cases[] = {
      {true, ITC_LOCATE, "Signal not converted convertSignalStructHton for sig No: 27263871"},
      {false, ITC_LOCATE, "Signal not converted convertSignalStructNtoh for sig No: 27263871"},
      {false, SESSION_SETUP_REQ, "Signal not converted convertSignalStructNtoh for sig No: 27263823"},
      {true, SESSION_SETUP_CFM, "Signal not converted convertSignalStructHton for sig No: 27263824"},
      {false, 0x01A00353, "Signal not converted convertSignalStructNtoh for sig No: 27263827"},
      {true, 0x0170802D, "Signal not converted convertSignalStructHton for sig No: 24150061"},
  };
  for (const Unknown& c : cases) {
    SCOPED_TRACE(c.line);
    log::capture::clear();
    // 128 bytes is large enough for any fixed layout, so only the unknown number can cause the
    // refusal.
    std::vector<uint8_t> b(128);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i + 1);
    wire::storeHost32(b.data(), c.no);
    const std::vector<uint8_t> before = b;
    const bool converted = c.hton ? TsiUdpEndianConverter::convertSignalStructHton(b.data(), b.size())
                                  : TsiUdpEndianConverter::convertSignalStructNtoh(b.data(), b.size());
    EXPECT_FALSE(converted);
    EXPECT_EQ(b, before);
    // Exactly one INFO line, with the number printed as a decimal int.
    EXPECT_EQ(log::capture::messages(Level::INFO), std::vector<std::string>{c.line});
  }
}

TEST_F(TsiUdpEndianConverterTest, SignalNamesAndCauses) {
  EXPECT_STREQ(signalName(SESSION_SETUP_CFM), "TSI_UDP_SESSION_SETUP_CFM");
  EXPECT_STREQ(signalName(ITC_LOCATE), "TSI_UDP_ITC_LOCATE");
  // A number outside the known set has no name.
  EXPECT_EQ(signalName(0x01A00353), nullptr);
  int sent = 0;
  int received = 0;
  // Counting over the whole range must find exactly as many sent and received signals as the
  // converter's hton and ntoh cases handle.
  for (uint32_t no = kFirstSignal; no <= ITC_LOCATE; ++no) {
    sent += isSentSignal(no);
    received += isReceivedSignal(no);
  }
  EXPECT_EQ(sent, 8);
  EXPECT_EQ(received, 11);
  EXPECT_STREQ(causeText(0), "Out of resources");
  EXPECT_STREQ(causeText(1), "Parameter error");
  EXPECT_STREQ(causeText(2), "Unknown");
  // In this example the sub-number 9 ends up in the low four bits, below the number 0x123456, and
  // the two getters split it back.
  EXPECT_EQ(packPcep(0x123456, 9), 0x1234569u);
  EXPECT_EQ(pcepNumber(0x1234569), 0x123456u);
  EXPECT_EQ(pcepSubNumber(0x1234569), 9u);
}

}  // namespace
}  // namespace zun
