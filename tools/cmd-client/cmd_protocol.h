// The command shell's side of the daemon's command protocol, as bytes: the
// request that starts a command, the answers the client sends back, and the
// decoding of what the daemon sends.  No ITC calls here, so all of it can be
// checked without processes.
//
// Every message is a sub-message (zun/submessage.h): signal number in host
// order, then destRoutineId, srcRoutine and submsgno big-endian, and a
// big-endian payload; the layouts are those of zun/cmd_session.h.
#ifndef ZUN_CMD_CLIENT_CMD_PROTOCOL_H
#define ZUN_CMD_CLIENT_CMD_PROTOCOL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zun/cmd_session.h"
#include "zun/submessage.h"

namespace zun::cmdclient {

constexpr uint32_t kSubMessageSignal = 0x0170802D;
// The session factory's fixed routine in the daemon's mailbox.
constexpr ZunObsRoutineId kFactoryRoutine = 1;

// What one request can carry: the count is a u8, the area length a u16.
constexpr size_t kMaxArgs = 255;
constexpr size_t kMaxAreaLength = 65535;

using Bytes = std::vector<uint8_t>;

// Why args cannot travel in one request ("" when they can): none at all,
// more than kMaxArgs, an area of more than kMaxAreaLength bytes, or an
// argument with a NUL byte, which would split it in two.
std::string requestProblem(const std::vector<std::string>& args);

// The command request from srcRoutine to the factory.  REQUIRES:
// requestProblem(args) is empty.
Bytes encodeRequest(const std::vector<std::string>& args, ZunObsRoutineId srcRoutine);
// The answer to a print request: to the print routine that sent it.
Bytes encodePrintCfm(ZunObsRoutineId printRoutine, ZunObsRoutineId srcRoutine);
// The abort indication: to the life routine named by the start indication.
Bytes encodeAbortInd(ZunObsRoutineId lifeRoutine, ZunObsRoutineId srcRoutine);

// One message from the daemon, decoded.
struct Answer {
  enum class Kind {
    kStart,      // the command runs; aborts go to srcRoutine
    kPrint,      // text to show; confirm to srcRoutine
    kEnd,        // returnValue
    kReject,     // cause
    kUnexpected, // a well-formed sub-message of another number
    kMalformed,  // problem says what is wrong
  };

  Kind kind = Kind::kMalformed;
  ZunObsRoutineId srcRoutine = 0;
  uint16_t submsgno = 0;
  std::string text;
  uint8_t returnValue = 0;
  uint32_t cause = 0;
  std::string problem;
};

// Decodes a received message of size bytes; every length in it is checked
// against size.
Answer decodeAnswer(const uint8_t* data, size_t size);

// The reject cause in words, e.g. "no such command (cause 2)".
std::string describeRejectCause(uint32_t cause);

}  // namespace zun::cmdclient

#endif  // ZUN_CMD_CLIENT_CMD_PROTOCOL_H
