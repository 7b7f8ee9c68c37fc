// The frames of a link: each one read back as it was written, and every way
// a frame can be wrong refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "link_frame.h"

namespace zun::itc::link {
namespace {

// The body of the single frame in b (after its length field), checking the
// length field on the way.
std::vector<uint8_t> body_of(const std::vector<uint8_t> &b) {
  // The buffer must at least hold its length field, and that field must count exactly the bytes
  // after it; a length that disagrees is reported as a test failure, but the body is still
  // returned.
  EXPECT_GE(b.size(), kLengthSize);
  EXPECT_EQ(b.size() - kLengthSize, get_be32(b.data()));
  return std::vector<uint8_t>(b.begin() + kLengthSize, b.end());
}

// Parses a bare body that has no length field in front of it; the refusal reason is dropped, so
// callers see only true or false.
bool parses(const std::vector<uint8_t> &body, Parsed *f) {
  const char *why = nullptr;
  return parse_frame(body.data(), body.size(), f, &why);
}

// Reads the whole frame b; the views of f point into b.
bool reads(const std::vector<uint8_t> &b, Parsed *f) {
  // Called only for its checks: a bad length field fails the test, yet parsing still goes ahead on
  // the bytes after the field.
  body_of(b);
  const char *why = nullptr;
  return parse_frame(b.data() + kLengthSize, b.size() - kLengthSize, f, &why);
}

TEST(LinkFrame, EachFrameReadsBackAsWritten) {
  std::vector<uint8_t> b;
  Parsed f;

  Nonce nonce;
  // Distinct bytes, so a misplaced byte shows up; the cast wraps past 255, so i = 24 gives 264,
  // which is stored as 8.
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<uint8_t>(i * 11);
  put_hello(&b, "unitA", "unitB", nonce);
  ASSERT_TRUE(reads(b, &f));
  EXPECT_EQ(Frame::kHello, f.type);
  EXPECT_EQ("unitA", f.unit);
  EXPECT_EQ("unitB", f.peer);
  // The parsed nonce is a pointer into b, so it is compared in place; null would mean the field
  // was never found.
  ASSERT_NE(nullptr, f.nonce);
  EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), f.nonce));

  b.clear();
  Proof proof;
  // A descending pattern (255, 254, ...) that differs from the nonce's, so the two fields cannot
  // be confused.
  for (std::size_t i = 0; i < proof.size(); ++i) proof[i] = static_cast<uint8_t>(255 - i);
  put_proof(&b, proof);
  ASSERT_TRUE(reads(b, &f));
  EXPECT_EQ(Frame::kProof, f.type);
  ASSERT_NE(nullptr, f.proof);
  EXPECT_TRUE(std::equal(proof.begin(), proof.end(), f.proof));

  b.clear();
  put_lookup(&b, 0xA1B2C3D4u, "zun-diagns");
  ASSERT_TRUE(reads(b, &f));
  EXPECT_EQ(Frame::kLookup, f.type);
  EXPECT_EQ(0xA1B2C3D4u, f.token);
  EXPECT_EQ("zun-diagns", f.name);
  // Byte 5 holds the token's most significant byte (0xA1), which pins the big-endian byte order
  // and the token's offset within the frame.
  EXPECT_EQ(0xA1, b[5]) << "integers travel big-endian";

  // A found frame must carry kNoMbox as well as a real id, even though InvalidFieldsAreRefused
  // refuses kNoMbox as a message target.
  for (uint32_t id : {0x00010001u, kNoMbox}) {
    b.clear();
    put_found(&b, 7, id);
    ASSERT_TRUE(reads(b, &f));
    EXPECT_EQ(Frame::kFound, f.type);
    EXPECT_EQ(7u, f.token);
    EXPECT_EQ(id, f.id);
  }

  b.clear();
  // A name of exactly kMaxNameLen is the largest accepted; one byte more is refused in
  // InvalidFieldsAreRefused.
  put_export(&b, 0x00010005u, std::string(kMaxNameLen, 'x'));
  ASSERT_TRUE(reads(b, &f));
  EXPECT_EQ(Frame::kExport, f.type);
  EXPECT_EQ(0x00010005u, f.id);
  EXPECT_EQ(kMaxNameLen, f.name.size());

  b.clear();
  put_watch(&b, "unitC/tc");
  ASSERT_TRUE(reads(b, &f));
  EXPECT_EQ(Frame::kWatch, f.type);
  EXPECT_EQ("unitC/tc", f.name);

  b.clear();
  put_gone(&b, 0x00010009u);
  ASSERT_TRUE(reads(b, &f));
  EXPECT_EQ(Frame::kGone, f.type);
  EXPECT_EQ(0x00010009u, f.id);

  // Both size bounds plus one size between them.
  for (std::size_t size : {kMinMsgSize, std::size_t{600}, kMaxMsgSize}) {
    // Unlike the put_* helpers, which append to a vector, the message header is written in place
    // into a buffer already sized for the whole frame.
    std::vector<uint8_t> m(kMessageHeader + size);
    put_message_header(m.data(), 0x00010002u, 0x00010003u, size);
    for (std::size_t i = 0; i < size; ++i) m[kMessageHeader + i] = static_cast<uint8_t>(i * 7);
    ASSERT_TRUE(reads(m, &f)) << size;
    EXPECT_EQ(Frame::kMessage, f.type);
    EXPECT_EQ(0x00010002u, f.to);
    EXPECT_EQ(0x00010003u, f.from);
    ASSERT_EQ(size, f.msg_len);
    // Pointer equality: the parsed message is a view into m, not a copy of it.
    EXPECT_EQ(m.data() + kMessageHeader, f.msg);
  }
  // kMaxFrame is the largest accepted length; one more and zero are both refused.
  EXPECT_TRUE(frame_length_ok(static_cast<uint32_t>(kMaxFrame)));
  EXPECT_FALSE(frame_length_ok(static_cast<uint32_t>(kMaxFrame + 1)));
  EXPECT_FALSE(frame_length_ok(0));
}

TEST(LinkFrame, SignalNumberTravelsBigEndianWhateverTheHostOrder) {
  uint8_t msg[8];
  put_u32(msg, 0x0A0B0C0Du);  // as the program wrote it: host order
  std::memcpy(msg + 4, "abcd", 4);
  std::vector<uint8_t> frame(kMessageHeader + sizeof msg);
  put_message_header(frame.data(), 0x00010002u, 0x00010003u, sizeof msg);
  // Only the first four bytes (the signal number) are converted to wire order; the rest of the
  // message is copied across by hand on the next line.
  signal_to_wire(msg, frame.data() + kMessageHeader);
  std::memcpy(frame.data() + kMessageHeader + 4, msg + 4, 4);
  // These expected bytes do not depend on the host's byte order, so the test holds on hosts of
  // either order.
  EXPECT_EQ((std::vector<uint8_t>{0x0A, 0x0B, 0x0C, 0x0D}),
            std::vector<uint8_t>(frame.begin() + kMessageHeader, frame.begin() + kMessageHeader + 4));

  Parsed f;
  ASSERT_TRUE(reads(frame, &f));
  uint8_t back[4];
  signal_from_wire(f.msg, back);
  // Converting back must give the number as written in host order.
  EXPECT_EQ(0x0A0B0C0Du, get_u32(back));
  EXPECT_EQ(0, std::memcmp(f.msg + 4, "abcd", 4)) << "the rest of the message crosses as it is";
}

TEST(LinkFrame, EveryTruncationAndEveryExtraByteIsRefused) {
  std::vector<std::vector<uint8_t>> frames(7);
  put_hello(&frames[0], "unitA", "unitB", Nonce{});
  put_lookup(&frames[1], 1, "name");
  put_found(&frames[2], 1, 0x00010001u);
  put_export(&frames[3], 0x00010001u, "name");
  put_gone(&frames[4], 0x00010001u);
  put_watch(&frames[5], "name");
  put_proof(&frames[6], Proof{});
  for (const auto &frame : frames) {
    const std::vector<uint8_t> body = body_of(frame);
    Parsed f;
    // Every proper prefix is tried, from cut 0 (an empty body) up to one byte short of the full
    // body.
    for (std::size_t cut = 0; cut < body.size(); ++cut)
      EXPECT_FALSE(parses(std::vector<uint8_t>(body.begin(), body.begin() + static_cast<long>(cut)), &f))
          << "type " << int(body[0]) << " cut to " << cut;
    // A single trailing zero byte must also be refused, so a parsed frame cannot carry any slack
    // bytes.
    std::vector<uint8_t> longer = body;
    longer.push_back(0);
    EXPECT_FALSE(parses(longer, &f)) << "type " << int(body[0]) << " with a byte more";
  }
}

TEST(LinkFrame, InvalidFieldsAreRefused) {
  auto hello = [](const std::string &unit, const std::string &peer) {
    std::vector<uint8_t> b;
    put_hello(&b, unit, peer, Nonce{});
    return body_of(b);
  };
  auto exported = [](uint32_t id, const std::string &name) {
    std::vector<uint8_t> b;
    put_export(&b, id, name);
    return body_of(b);
  };
  auto message = [](uint32_t to, uint32_t from, std::size_t size) {
    std::vector<uint8_t> b(kMessageHeader + size);
    put_message_header(b.data(), to, from, size);
    return body_of(b);
  };
  std::vector<uint8_t> old_version = hello("unitA", "unitB");
  // Index 6 holds the version the hand-built hello in HelloOfAnotherVersionIsRefusedNamingIt sets
  // to 1; the rest stays a valid hello of the current version.
  old_version[6] = 1;  // before the nonce
  std::vector<uint8_t> found_designator;
  // kOwnMbox is a designator, not a mailbox id, so a found frame carrying it must be refused.
  put_found(&found_designator, 1, kOwnMbox);
  struct Case {
    const char *what;
    std::vector<uint8_t> body;
  } cases[] = {
      {"unknown type", {42}},
      {"hello of another version", old_version},
      {"unit with a slash", hello("unit/A", "unitB")},
      {"empty peer unit", hello("unitA", "")},
      {"export of an empty name", exported(0x00010001u, "")},
      {"export of a name with a NUL", exported(0x00010001u, std::string("a\0b", 3))},
      {"export of a name too long", exported(0x00010001u, std::string(kMaxNameLen + 1, 'x'))},
      {"export of the own-mailbox designator", exported(kOwnMbox, "x")},
      {"found with a designator", body_of(found_designator)},
      {"message to no mailbox", message(kNoMbox, 0x00010001u, 4)},
      {"message from any sender", message(0x00010001u, kAnySender, 4)},
      {"message of 3 bytes", message(0x00010001u, 0x00010002u, 3)},
      {"message above the largest", message(0x00010001u, 0x00010002u, kMaxMsgSize + 1)},
  };
  for (const Case &c : cases) {
    Parsed f;
    const char *why = nullptr;
    // Each refusal must also set why, since that text is what gets logged.
    EXPECT_FALSE(parse_frame(c.body.data(), c.body.size(), &f, &why)) << c.what;
    EXPECT_NE(nullptr, why) << c.what;
  }
}

// A peer not upgraded yet says hello in version 1, without a nonce: the
// refusal tells which version it speaks, for the line the operator reads.
TEST(LinkFrame, HelloOfAnotherVersionIsRefusedNamingIt) {
  // This hello is shorter than the current one because it has no nonce; the parser must still
  // reach the version field and name it.
  const std::vector<uint8_t> v1 = {1, 0x5A, 0x4C, 0x4E, 0x4B, 0, 1, 5, 'u', 'n', 'i', 't', 'B', 5, 'u', 'n', 'i', 't', 'A'};
  Parsed f;
  const char *why = nullptr;
  EXPECT_FALSE(parse_frame(v1.data(), v1.size(), &f, &why));
  EXPECT_STREQ("a hello of another version", why);
  // The version is left in f even when the frame is refused, so the caller can report which
  // version the peer speaks.
  EXPECT_EQ(1, f.version);
}

}  // namespace
}  // namespace zun::itc::link
