/*
 * Checks the command protocol's bytes against hand-written messages. It covers the encoding of
 * requests, print confirmations and abort indications, the limits of requestProblem() at their
 * edges, and the decoding of well-formed and broken daemon answers. The helpers build messages
 * byte by byte without the encoder. subMessage() puts the signal first in host order, and
 * fromDaemon() adds a routing header and 0xEE padding. printReq(), endInd() and cmdRej() fill
 * payload fields at fixed offsets. Table cases use SCOPED_TRACE so that a failure names its case.
 */
#include "cmd_protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "zun/wire.h"

namespace zun::cmdclient {
namespace {

using Args = std::vector<std::string>;

// The signal number in host order, then the given bytes as they travel.
Bytes subMessage(std::initializer_list<uint8_t> rest) {
  Bytes msg(4 + rest.size());
  const uint32_t signal = 0x0170802D;
  // memcpy keeps host order, as the encoder's storeHost32 does, so the expected bytes match on
  // either byte order.
  std::memcpy(msg.data(), &signal, 4);
  std::copy(rest.begin(), rest.end(), msg.begin() + 4);
  return msg;
}

// Appends the text raw; the std::string(pointer, count) literals in the cases keep their embedded
// NULs.
Bytes withText(Bytes msg, const std::string& text) {
  const size_t end = msg.size();
  msg.resize(end + text.size());
  std::copy(text.begin(), text.end(), msg.begin() + static_cast<std::ptrdiff_t>(end));
  return msg;
}

// Header bytes after the signal are dest, src, submsgno and two zero bytes. Then come a four-byte
// version, the count, a zero byte and the two-byte area length at offset 18, with the area from
// offset 20.
TEST(CmdRequestTest, EncodesHeaderCountLengthAndArguments) {
  struct Case {
    const char* name;
    Args args;
    ZunObsRoutineId src;
    Bytes expected;
  };
  const Case cases[] = {
      {"three arguments", {"bbts", "fru", "status"}, 1,
       withText(subMessage({0x00, 0x01, 0x00, 0x01, 0x00, 0x03, 0x00, 0x00,  // to 1, from 1, number 3
                            0x00, 0x00, 0x00, 0x01,                          // version 1
                            0x03, 0x00, 0x00, 0x10}),                        // 3 arguments, 16 bytes
                std::string("bbts\0fru\0status\0", 16))},
      {"source routine big-endian", {"foo"}, 0x1234,
       withText(subMessage({0x00, 0x01, 0x12, 0x34, 0x00, 0x03, 0x00, 0x00,
                            0x00, 0x00, 0x00, 0x01,
                            0x01, 0x00, 0x00, 0x04}),
                std::string("foo\0", 4))},
      {"empty argument keeps its terminator", {"a", "", "b"}, 1,
       withText(subMessage({0x00, 0x01, 0x00, 0x01, 0x00, 0x03, 0x00, 0x00,
                            0x00, 0x00, 0x00, 0x01,
                            0x03, 0x00, 0x00, 0x05}),
                std::string("a\0\0b\0", 5))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // ASSERT ends the whole test here, because encodeRequest requires arguments with no problem.
    ASSERT_TRUE(requestProblem(c.args).empty());
    EXPECT_EQ(encodeRequest(c.args, c.src), c.expected);
  }
}

// Both limits at once: 255 one-byte arguments take 255 * 2 = 510 bytes. A single 65534-byte
// argument plus its terminator takes exactly 65535, the largest u16 length.
TEST(CmdRequestTest, LargestRequestFillsCountAndLengthFields) {
  const Args manyArgs(255, "x");
  Bytes msg = encodeRequest(manyArgs, 1);
  ASSERT_EQ(msg.size(), 20u + 510u);
  EXPECT_EQ(msg[16], 255);
  EXPECT_EQ(wire::loadBe16(msg.data() + 18), 510);

  const Args longArg{std::string(65534, 'y')};
  msg = encodeRequest(longArg, 1);
  ASSERT_EQ(msg.size(), 20u + 65535u);
  EXPECT_EQ(msg[16], 1);
  EXPECT_EQ(wire::loadBe16(msg.data() + 18), 0xFFFF);
  // The last byte is the terminator, supplied by the zero-filled buffer.
  EXPECT_EQ(msg.back(), 0);
}

// Each limit is tried at its largest passing value and at one past it.
TEST(CmdRequestTest, ProblemsOfArgumentsThatDoNotFit) {
  struct Case {
    const char* name;
    Args args;
    std::string problem;  // "" when the request fits
  };
  const Case cases[] = {
      {"none", {}, "no command given"},
      {"255 arguments", Args(255, "x"), ""},
      {"256 arguments", Args(256, "x"), "too many arguments: 256, at most 255 fit in a request"},
      {"area of 65535 bytes", {std::string(65534, 'y')}, ""},
      {"area of 65536 bytes", {"bbts", std::string(65530, 'y')},
       "arguments too long: 65536 bytes with their terminators, at most 65535 fit in a request"},
      {"NUL inside an argument", {"bbts", std::string("f\0ru", 4)}, "argument 2 holds a NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(requestProblem(c.args), c.problem);
  }
}

TEST(CmdAnswerEncodingTest, PrintConfirmAndAbortAreAddressedToTheDaemonsRoutine) {
  // The print confirm is 14 bytes: the 12-byte header with number 8, then two zero bytes. The
  // abort is the bare 12-byte header with number 4. Both have the daemon's routine as dest.
  EXPECT_EQ(encodePrintCfm(0x0203, 1),
            subMessage({0x02, 0x03, 0x00, 0x01, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(encodeAbortInd(0x0405, 1), subMessage({0x04, 0x05, 0x00, 0x01, 0x00, 0x04, 0x00, 0x00}));
}

// A message from the daemon: header from routine src with number no, then
// size - 12 bytes of payload filled with 0xEE, which the daemon leaves
// unwritten.
Bytes fromDaemon(uint16_t src, uint16_t no, size_t size) {
  // A template header with zero routing fields; src and number are written next at offsets 6 and
  // 8.
  Bytes msg = subMessage({0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  wire::storeBe16(msg.data() + 6, src);
  wire::storeBe16(msg.data() + 8, no);
  // resize pads with 0xEE but truncates when size is under 12, which the short-header cases use.
  msg.resize(size, 0xEE);
  return msg;
}

// The length field at 16 need not match the text copied from 18, so prints with too long a length
// can be built. Room left after the text stays 0xEE.
Bytes printReq(uint16_t src, const std::string& text, uint16_t length, size_t size) {
  Bytes msg = fromDaemon(src, 8, size);
  wire::storeBe16(msg.data() + 12, 0);
  wire::storeBe16(msg.data() + 14, 0);
  wire::storeBe16(msg.data() + 16, length);
  std::copy(text.begin(), text.end(), msg.begin() + 18);
  return msg;
}

Bytes endInd(uint8_t returnValue, size_t size) {
  Bytes msg = fromDaemon(0x0304, 7, size);
  // The return value is written only when the message reaches past offset 12, so endInd(0, 12)
  // lacks that byte.
  if (size > 12) msg[12] = returnValue;
  return msg;
}

Bytes cmdRej(uint32_t cause, size_t size) {
  // A full 20-byte reject is built (1 at offset 12, cause at 16) and then resized, so cmdRej(2,
  // 19) loses the cause's last byte.
  Bytes msg = fromDaemon(0x0506, 6, 20);
  wire::storeBe32(msg.data() + 12, 1);
  wire::storeBe32(msg.data() + 16, cause);
  msg.resize(size);
  return msg;
}

// Every decoded field is compared, so a decoder that fills a field for the wrong kind also fails.
TEST(CmdAnswerDecodingTest, WellFormedAnswers) {
  using Kind = Answer::Kind;
  struct Case {
    const char* name;
    Bytes msg;
    Kind kind;
    ZunObsRoutineId src;
    std::string text;
    uint8_t returnValue;
    uint32_t cause;
  };
  // Prints cover the allocated 38 + n bytes, exactly 18 + n, and n = 0; ends cover 14 and 13
  // bytes; rejects cover small and large causes.
  const Case cases[] = {
      {"start", fromDaemon(0x0102, 5, 12), Kind::kStart, 0x0102, "", 0, 0},
      {"print as allocated, 38 + n bytes", printReq(9, "Active links:\n", 14, 38 + 14), Kind::kPrint, 9,
       "Active links:\n", 0, 0},
      {"print of exactly its text", printReq(9, "unitA\n", 6, 18 + 6), Kind::kPrint, 9, "unitA\n", 0, 0},
      {"print of no text", printReq(10, "", 0, 38), Kind::kPrint, 10, "", 0, 0},
      {"print with NUL and high bytes", printReq(11, std::string("a\0\xff", 3), 3, 41), Kind::kPrint, 11,
       std::string("a\0\xff", 3), 0, 0},
      {"end as allocated", endInd(2, 14), Kind::kEnd, 0x0304, "", 2, 0},
      {"end without its padding", endInd(255, 13), Kind::kEnd, 0x0304, "", 255, 0},
      {"reject, cause 1", cmdRej(1, 20), Kind::kReject, 0x0506, "", 0, 1},
      {"reject, cause 2", cmdRej(2, 20), Kind::kReject, 0x0506, "", 0, 2},
      {"reject, large cause", cmdRej(0x01020304, 20), Kind::kReject, 0x0506, "", 0, 0x01020304},
      {"other number", fromDaemon(3, 9, 12), Kind::kUnexpected, 3, "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = decodeAnswer(c.msg.data(), c.msg.size());
    // On a kind mismatch the problem text is shown, so the failure says why the message was taken
    // as malformed.
    EXPECT_EQ(a.kind, c.kind) << a.problem;
    EXPECT_EQ(a.srcRoutine, c.src);
    EXPECT_EQ(a.text, c.text);
    EXPECT_EQ(a.returnValue, c.returnValue);
    EXPECT_EQ(a.cause, c.cause);
  }
}

TEST(CmdAnswerDecodingTest, MalformedAnswersSayWhatIsWrong) {
  // A valid fromDaemon header with only the signal replaced, so the signal check alone rejects it.
  Bytes notSubMessage = fromDaemon(1, 5, 12);
  const uint32_t otherSignal = 0x12345678;
  std::memcpy(notSubMessage.data(), &otherSignal, 4);

  struct Case {
    const char* name;
    Bytes msg;
    std::string problem;
  };
  // The two short-text cases use 23 bytes with 18 + 5 bytes of text: a length of 10 and a length
  // of 6 both reach past the end. The last print puts 0xFFFF in a 38-byte message.
  const Case cases[] = {
      {"empty", {}, "message of 0 bytes, shorter than a header"},
      {"signal number only", subMessage({}), "message of 4 bytes, shorter than a header"},
      {"header cut short", fromDaemon(1, 5, 11), "message of 11 bytes, shorter than a header"},
      {"not a sub-message", notSubMessage, "signal 0x12345678 is not a sub-message"},
      {"print without length", fromDaemon(1, 8, 17), "sub-message 8 of 17 bytes: no text length"},
      {"print text past the end", printReq(1, "abcde", 10, 23),
       "sub-message 8 of 23 bytes: text of 10 bytes goes past its end"},
      {"print text one byte short", printReq(1, "abcde", 6, 23),
       "sub-message 8 of 23 bytes: text of 6 bytes goes past its end"},
      {"print length at most", printReq(1, "", 0xFFFF, 38),
       "sub-message 8 of 38 bytes: text of 65535 bytes goes past its end"},
      {"end without return value", endInd(0, 12), "sub-message 7 of 12 bytes: no return value"},
      {"reject without cause", cmdRej(2, 19), "sub-message 6 of 19 bytes: no reject cause"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = decodeAnswer(c.msg.data(), c.msg.size());
    EXPECT_EQ(a.kind, Answer::Kind::kMalformed);
    EXPECT_EQ(a.problem, c.problem);
    // A malformed answer never carries text, even when its length field was read.
    EXPECT_TRUE(a.text.empty());
  }
}

TEST(CmdAnswerDecodingTest, RejectCausesInWords) {
  EXPECT_EQ(describeRejectCause(1), "protocol version not supported (cause 1)");
  EXPECT_EQ(describeRejectCause(2), "no such command (cause 2)");
  // Cause 7 has no case of its own and takes the default wording.
  EXPECT_EQ(describeRejectCause(7), "unknown reason (cause 7)");
}

}  // namespace
}  // namespace zun::cmdclient
