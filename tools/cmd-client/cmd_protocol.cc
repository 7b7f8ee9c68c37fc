/*
 * Encodes the command client's outgoing sub-messages and decodes the daemon's answers, using the
 * offsets from zun/cmd_session.h. Every outgoing message starts from header(), which zero-fills
 * the whole buffer, so unwritten fields travel as zeros and argument terminators come for free.
 * requestProblem() must pass before encodeRequest(), whose narrowing casts rely on its limits.
 * decodeAnswer() checks reader.ok() after reads to catch a message too short for a field and
 * returns such cases as kMalformed with a problem text.
 */
#include "cmd_protocol.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "zun/wire.h"

namespace zun::cmdclient {

namespace {

// The area holds each argument plus its NUL terminator, e.g. {"bbts", "fru"} gives 5 + 4 = 9
// bytes.
size_t areaLength(const std::vector<std::string>& args) {
  size_t length = 0;
  for (const std::string& arg : args) length += arg.size() + 1;
  return length;
}

// size covers the whole message, payload included; only the signal is in host order, and the
// routing fields are big-endian.
Bytes header(size_t size, ZunObsRoutineId dest, ZunObsRoutineId src, uint16_t submsgno) {
  Bytes msg(size, 0);
  wire::storeHost32(msg.data(), kSubMessageSignal);
  wire::storeBe16(msg.data() + submsg::kDestOffset, dest);
  wire::storeBe16(msg.data() + submsg::kSrcOffset, src);
  wire::storeBe16(msg.data() + submsg::kSubMsgNoOffset, submsgno);
  return msg;
}

// answer is taken by value so that the routing fields already read go back together with the
// problem.
Answer malformed(Answer answer, std::string problem) {
  answer.kind = Answer::Kind::kMalformed;
  answer.problem = std::move(problem);
  return answer;
}

}  // namespace

std::string requestProblem(const std::vector<std::string>& args) {
  if (args.empty()) return "no command given";
  if (args.size() > kMaxArgs) {
    return "too many arguments: " + std::to_string(args.size()) + ", at most " +
           std::to_string(kMaxArgs) + " fit in a request";
  }
  const size_t length = areaLength(args);
  // For example, {"bbts", 65530 'y'} gives 5 + 65531 = 65536, one past the limit.
  if (length > kMaxAreaLength) {
    return "arguments too long: " + std::to_string(length) + " bytes with their terminators, at most " +
           std::to_string(kMaxAreaLength) + " fit in a request";
  }
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].find('\0') != std::string::npos) {
      // Arguments are numbered from 1 in the message.
      return "argument " + std::to_string(i + 1) + " holds a NUL byte";
    }
  }
  return std::string();
}

Bytes encodeRequest(const std::vector<std::string>& args, ZunObsRoutineId srcRoutine) {
  const size_t length = areaLength(args);
  // The size is the area offset plus the area length; three arguments "bbts", "fru", "status" give
  // 20 + 16 = 36 bytes.
  Bytes msg = header(kesh::kReqAreaOffset + length, kFactoryRoutine, srcRoutine, kesh::kCmdReq);
  wire::storeBe32(msg.data() + kesh::kReqVersionOffset, kesh::kProtocolVersion);
  // These casts cannot truncate once requestProblem() has passed: at most 255 arguments and 65535
  // bytes.
  msg[kesh::kReqArgCountOffset] = static_cast<uint8_t>(args.size());
  wire::storeBe16(msg.data() + kesh::kReqAreaLengthOffset, static_cast<uint16_t>(length));
  size_t pos = kesh::kReqAreaOffset;
  for (const std::string& arg : args) {
    std::copy(arg.begin(), arg.end(), msg.begin() + static_cast<std::ptrdiff_t>(pos));
    pos += arg.size() + 1;  // the terminator is already 0
  }
  return msg;
}

Bytes encodePrintCfm(ZunObsRoutineId printRoutine, ZunObsRoutineId srcRoutine) {
  // The daemon does not look at the number; the request's own is as good as any.
  return header(kesh::kPrintCfmSize, printRoutine, srcRoutine, kesh::kPrintReq);
}

Bytes encodeAbortInd(ZunObsRoutineId lifeRoutine, ZunObsRoutineId srcRoutine) {
  return header(kesh::kPlainSize, lifeRoutine, srcRoutine, kesh::kAbortInd);
}

Answer decodeAnswer(const uint8_t* data, size_t size) {
  Answer answer;
  wire::Reader reader(data, size);
  const uint32_t signal = reader.host32();
  // Source and number are read before the size check so malformed() can return them with the
  // problem. The seek to the header size then catches any message shorter than a header, e.g. 11
  // bytes.
  answer.srcRoutine = reader.seek(submsg::kSrcOffset).be16();
  answer.submsgno = reader.be16();
  if (!reader.seek(submsg::kHeaderSize).ok()) {
    return malformed(answer, "message of " + std::to_string(size) + " bytes, shorter than a header");
  }
  if (signal != kSubMessageSignal) {
    // "0x" plus eight digits and the NUL take 11 bytes, within the 16.
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(signal));
    return malformed(answer, std::string("signal ") + hex + " is not a sub-message");
  }

  // This is the prefix of every payload problem, e.g. "sub-message 8 of 23 bytes".
  const std::string what = "sub-message " + std::to_string(answer.submsgno) + " of " +
                           std::to_string(size) + " bytes";
  switch (answer.submsgno) {
    case kesh::kCmdStartInd:
      answer.kind = Answer::Kind::kStart;
      return answer;
    case kesh::kPrintReq: {
      // Length and text are checked separately, so a missing length field and text past the end
      // give different problems. Bytes after the text are ignored, so a print allocated larger
      // than its text decodes the same.
      const uint16_t length = reader.seek(kesh::kPrintLengthOffset).be16();
      if (!reader.ok()) return malformed(answer, what + ": no text length");
      answer.text = reader.text(length);
      if (!reader.ok()) {
        return malformed(answer, what + ": text of " + std::to_string(length) + " bytes goes past its end");
      }
      answer.kind = Answer::Kind::kPrint;
      return answer;
    }
    case kesh::kCmdEndInd:
      // Only this one byte is needed; a 13-byte end without padding still decodes.
      answer.returnValue = reader.seek(kesh::kEndReturnValueOffset).u8();
      if (!reader.ok()) return malformed(answer, what + ": no return value");
      answer.kind = Answer::Kind::kEnd;
      return answer;
    case kesh::kCmdRej:
      answer.cause = reader.seek(kesh::kRejCauseOffset).be32();
      if (!reader.ok()) return malformed(answer, what + ": no reject cause");
      answer.kind = Answer::Kind::kReject;
      return answer;
    default:
      // Numbers with no case here are still well-formed; srcRoutine and submsgno are filled for
      // the caller.
      answer.kind = Answer::Kind::kUnexpected;
      return answer;
  }
}

std::string describeRejectCause(uint32_t cause) {
  const std::string number = "(cause " + std::to_string(cause) + ")";
  switch (cause) {
    case kesh::kCauseBadVersion:
      return "protocol version not supported " + number;
    case kesh::kCauseNotImplemented:
      return "no such command " + number;
    default:
      return "unknown reason " + number;
  }
}

}  // namespace zun::cmdclient
