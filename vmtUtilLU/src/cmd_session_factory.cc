/*
 * Handles each command request sent to the factory's routine. It checks the protocol version,
 * walks the NUL-separated argument area and hands the arguments after the first to the CmdParser
 * registered under that first name. Every request gets an answer from Kesh's point of view. A
 * session is run, or any failure is turned into an OutputCmdSession through runOutput, or a reject
 * is sent for bad versions and unknown commands. The KeshCommandProxy built from the request's
 * sender is copied into each session. Sessions update the counters when they end; reject updates
 * them itself.
 */
#include "zun/cmd_session_factory.h"

#include <exception>
#include <memory>
#include <utility>

#include "zun/log.h"
#include "zun/routine_table.h"
#include "zun/submessage.h"
#include "zun/wire.h"

namespace zun {

namespace {

// These texts are both logged and printed to Kesh as the answer.
const char* const kNoCommand = "No command received";
const char* const kCountMismatch =
    "Reported argument count does not match the actual number of arguments.";
const char* const kMalformed = "Malformed command request";

}  // namespace

// Lookup in handleRequest takes the first command whose name matches, so adding order decides
// between duplicates.
void CmdSessionFactory::addCommand(std::shared_ptr<CmdParser> command) {
  commands_.push_back(std::move(command));
}

// Any other sub-message number is logged and gets no answer at all.
void CmdSessionFactory::itc_message(itc_msg*& msg, size_t size) {
  const uint16_t no = submsg::subMsgNo(msg);
  if (no != kesh::kCmdReq) {
    ZUN_ERROR("Unexpected submsgno=%u", static_cast<unsigned>(no));
    return;
  }
  handleRequest(msg, size);
}

void CmdSessionFactory::handleRequest(itc_msg* msg, size_t size) {
  // Replies go back to the request's sender mailbox and source routine.
  const KeshCommandProxy proxy(*getRoutineTable(), RoutineTable::s_itcsys->sender(msg),
                               submsg::srcRoutine(msg), timers_, counters_);

  wire::Reader reader(msg, size);
  // ok() turns false once any read runs past the message. The version is read first, so a request
  // too short to hold it is rejected like a wrong version, before the area is looked at.
  reader.seek(kesh::kReqVersionOffset);
  const uint32_t version = reader.be32();
  if (!reader.ok()) {
    ZUN_ERROR("Command request of %u bytes carries no protocol version", static_cast<unsigned>(size));
    reject(proxy, kesh::kCauseBadVersion);
    return;
  }
  if (version != kesh::kProtocolVersion) {
    ZUN_ERROR("Kesh with bad protocol version connected. Expected %d, but kesh sent %d.",
              static_cast<int>(kesh::kProtocolVersion), static_cast<int>(version));
    reject(proxy, kesh::kCauseBadVersion);
    return;
  }

  // After the version come a count byte, one ignored byte, a big-endian length and the area. A
  // message cut short here also leaves ok() false.
  const uint8_t count = reader.u8();
  reader.skip(1);
  const uint16_t length = reader.be16();
  // Example: a 25-byte message whose length field says 6 has its area at 20 to 26, past the end.
  // That is answered as malformed with an empty command line.
  const uint8_t* area = reader.raw(length);
  if (!reader.ok()) {
    ZUN_ERROR("Malformed command request: %u bytes, argument area of %u bytes at offset %u",
              static_cast<unsigned>(size), static_cast<unsigned>(length),
              static_cast<unsigned>(kesh::kReqAreaOffset));
    runOutput(kMalformed, 1, proxy, std::string());
    return;
  }

  // The last byte of the area ends the last argument, whatever it holds.
  std::vector<std::string> args;
  std::string cmdLine;
  // The bound length-1-pos keeps the last byte outside the scan, so it always ends the last
  // argument. With "bbts\0fru\0statusX" (16 bytes) the third argument starts at pos 9 with a bound
  // of 6 and yields "status", and pos becomes 16. A lone "\0" gives one empty argument; a length
  // of 0 gives none.
  for (size_t pos = 0; pos < length;) {
    const size_t len = wire::boundedStrlen(area + pos, length - 1 - pos);
    args.emplace_back(reinterpret_cast<const char*>(area + pos), len);
    // The command line joins the arguments with single spaces, so empty arguments leave double or
    // trailing spaces.
    if (args.size() > 1) cmdLine += ' ';
    cmdLine += args.back();
    pos += len + 1;
  }

  if (args.empty()) {
    ZUN_ERROR("%s", kNoCommand);
    runOutput(kNoCommand, 1, proxy, cmdLine);
    return;
  }
  // The count is compared only after the walk. Since it is one byte, more than 255 arguments can
  // never match.
  if (args.size() != count) {
    ZUN_ERROR("%s", kCountMismatch);
    runOutput(kCountMismatch, 1, proxy, cmdLine);
    return;
  }

  std::shared_ptr<CmdParser> command;
  // Null entries are skipped.
  for (const auto& candidate : commands_) {
    if (candidate && candidate->name() == args.front()) {
      command = candidate;
      break;
    }
  }
  bool implemented = command != nullptr;
  if (implemented) {
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    try {
      // The order of the handlers matters. CmdParserErrorCode must be caught before its base
      // CmdParserError to keep its own return value. An exception that runSession rethrows lands
      // here too, and is answered by a second, output session.
      std::unique_ptr<CmdSession> session = command->createSession(rest);
      if (session) {
        runSession(std::move(session), proxy, cmdLine);
      } else {  // GCOVR_EXCL_START: every command of this daemon creates its session.
        ZUN_ERROR("Command %s created no session", command->name().c_str());
        implemented = false;
      }  // GCOVR_EXCL_STOP
    } catch (const NotImplementedError&) {
      implemented = false;
    } catch (const CmdParserErrorCode& e) {  // GCOVR_EXCL_START: no command of this daemon throws these.
      runOutput(e.what(), e.returnValue(), proxy, cmdLine);
    } catch (const CmdParserError& e) {
      runOutput(e.what(), 1, proxy, cmdLine);
      // GCOVR_EXCL_STOP
    } catch (const std::exception& e) {
      // Kesh waits for an answer: give it one instead of leaving it hanging.
      ZUN_ERROR("Command failed: %s", e.what());
      runOutput(e.what(), 1, proxy, cmdLine);
    }
  }
  if (!implemented) {
    ZUN_DEBUG("Kesh requested command which is not implemented: %s", cmdLine.c_str());
    // No session or life routine exists on this path; the reject is the whole answer.
    reject(proxy, kesh::kCauseNotImplemented);
  }
}

// The copy of the proxy starts the life routine and sends the start indication before the session
// is added. If adding fails, the life routine is ended and the error rethrown. If start throws
// before the session ended, the session and its life routine are removed and the error goes to
// handleRequest to answer. If it throws after the end, the error is only logged.
void CmdSessionFactory::runSession(std::unique_ptr<CmdSession> session, const KeshCommandProxy& proxy,
                                   const std::string& cmdLine) {
  CmdSession* raw = session.get();
  raw->setProxy(std::make_unique<KeshCommandProxy>(proxy));
  // A session that never runs must not leave its life routine behind.
  const std::weak_ptr<KeshCommandProxyLifeRoutine*> life = raw->proxy()->life();
  // Captures life by reference, so it is used only within this call.
  const auto endLife = [&life] {
    if (std::shared_ptr<KeshCommandProxyLifeRoutine*> routine = life.lock()) (*routine)->endWithSession();
  };
  ZunObsRoutineId id = 0;
  try {
    id = getRoutineTable()->addRoutine(std::move(session));
  } catch (...) {
    endLife();
    throw;
  }
  ZUN_CMD_START(id, cmdLine.c_str());
  ZUN_DEBUG("Session %u started for command line: %s", static_cast<unsigned>(id), cmdLine.c_str());
  try {
    raw->start();
  } catch (const std::exception& e) {
    if (raw->ended()) {
      // Kesh has its answer already; a second one would confuse it.
      ZUN_ERROR("Session %u failed after its end: %s", static_cast<unsigned>(id), e.what());
      return;
    }
    // The caller answers in its place; the session must not linger.
    ZUN_ERROR("Session %u failed to start: %s", static_cast<unsigned>(id), e.what());
    raw->removeSelf();
    endLife();
    throw;
  }
}

void CmdSessionFactory::runOutput(const std::string& text, uint8_t returnValue,
                                  const KeshCommandProxy& proxy, const std::string& cmdLine) {
  runSession(std::make_unique<OutputCmdSession>(text, returnValue), proxy, cmdLine);
}

// No session runs here, so this is where the request is counted, as both run and failed. The
// reject carries the protocol version and the cause, both big-endian, and is sent from a temporary
// routine.
void CmdSessionFactory::reject(const KeshCommandProxy& proxy, uint32_t cause) {
  if (counters_ != nullptr) {
    ++counters_->run;
    ++counters_->failed;
  }
  itc_msg* msg = allocSubMessage(kesh::kRejSize);
  uint8_t* p = wire::bytes(msg);
  wire::storeBe32(p + kesh::kRejVersionOffset, kesh::kProtocolVersion);
  wire::storeBe32(p + kesh::kRejCauseOffset, cause);
  sendFromTemporaryRoutine(proxy.routineTable(), msg, proxy.keshMbox(), proxy.keshRoutine(),
                           kesh::kCmdRej);
}

}  // namespace zun
