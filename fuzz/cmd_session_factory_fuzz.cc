// Feeds arbitrary bytes as the payload of a command request (sub-message 3
// to routine 1) into the session factory with a small command tree, then
// aborts whatever still runs.
//
// Input: bytes 0-1 choose the request's sub-message number (3 in most
// cases) and Kesh's routine id; the rest is the message from offset 12 on.
//
// Checked: every request gets exactly one answer, a reject or an end
// indication, and no message leaks.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fake_itc.h"
#include "message_builder.h"
#include "zun/cmd_parser.h"
#include "zun/cmd_session_factory.h"
#include "zun/log_capture.h"
#include "zun/option_parser.h"
#include "zun/routine_table.h"
#include "zun/timer_service.h"

namespace {

constexpr itc_mbox_id_t kKesh = 0x4242;

// Ends only when aborted.
class HoldSession : public zun::CmdSession {
 public:
  void start() override { print("holding"); }
};

// A leaf with an option, as real commands have.
class Leaf : public zun::CmdParser {
 public:
  Leaf() : CmdParser("fru", "leaf") {}
  std::unique_ptr<zun::CmdSession> createSession(const std::vector<std::string>& args) override {
    bool help = false;
    zun::argparse::OptionParser parser;
    parser.add("-h, --help").bind(help);
    std::vector<std::string> rest;
    try {
      rest = parser.parse(args);
    } catch (const zun::argparse::ParseError& e) {
      return std::make_unique<zun::OutputCmdSession>(e.what() + usage(), 1);
    }
    if (help) return std::make_unique<zun::OutputCmdSession>(usage(), 1);
    if (rest.empty()) throw zun::CmdParserErrorCode("Wrong number of arguments", 3);
    if (rest[0] == "hold") return std::make_unique<HoldSession>();
    if (rest[0] == "no") throw zun::NotImplementedError("no");
    if (rest[0] == "bad") throw zun::CmdParserError("bad");
    if (rest[0] == "num") {
      return std::make_unique<zun::OutputCmdSession>(
          std::to_string(zun::CmdParser::parseNumber(rest.size() > 1 ? rest[1] : "")), 0);
    }
    return std::make_unique<zun::OutputCmdSession>(rest[0], 0);
  }
};

void deliver(zun::testing::FakeItc& itc, zun::RoutineTable& table, itc_msg* msg) {
  try {
    table.dispatch(itc.sender(msg), msg, itc.size(msg));
  } catch (const zun::RoutineTable::Exception::RoutingError&) {
  }
  if (msg) itc.free(&msg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zun::log::capture::setRecording(false);
  if (size < 2) return 0;
  const uint16_t submsgno = data[0] < 0xF0 ? 3 : static_cast<uint16_t>(data[0] & 0x0F);
  const uint16_t keshRoutine = data[1];
  data += 2;
  size -= 2;

  zun::testing::FakeItc itc;
  zun::TimerService::Clock::time_point now{std::chrono::seconds(1)};
  zun::TimerService timers([&now] { return now; });
  {
    zun::RoutineTable table(itc, zun::testing::kSubMessageSignal);
    auto factory = std::make_unique<zun::CmdSessionFactory>(&timers);
    auto bbts = std::make_shared<zun::CmdParser>("bbts", "root");
    bbts->addSubcommand(std::make_shared<Leaf>());
    bbts->addSubcommand(std::make_shared<zun::CmdParser>("x", "inner"));
    factory->addCommand(bbts);
    table.addRoutine(std::move(factory), zun::CmdSessionFactory::kRoutineId);

    std::vector<uint8_t> bytes = zun::testing::subMessage(1, keshRoutine, submsgno).vec();
    bytes.insert(bytes.end(), data, data + size);
    deliver(itc, table, itc.makeMessage(bytes, kKesh));

    std::vector<uint16_t> lives;
    for (const auto& m : itc.sent) {
      if (m.subMsgNo() == zun::kesh::kCmdStartInd) lives.push_back(m.srcRoutine());
    }
    // A held session answers once it is aborted, by Kesh or by its death.
    for (size_t i = 0; i < lives.size(); ++i) {
      if (i % 2 == 0) {
        deliver(itc, table, itc.makeMessage(zun::testing::subMessage(lives[i], keshRoutine, 4), kKesh));
      } else {
        deliver(itc, table, itc.takeMonitorNotification(i));
      }
    }
    size_t answers = 0;
    for (const auto& m : itc.sent) {
      if (m.subMsgNo() == zun::kesh::kCmdRej || m.subMsgNo() == zun::kesh::kCmdEndInd) ++answers;
    }
    if (submsgno == zun::kesh::kCmdReq && answers != 1) std::abort();
    if (submsgno != zun::kesh::kCmdReq && !itc.sent.empty()) std::abort();

    now += std::chrono::seconds(61);
    timers.runExpired();
  }
  // Only the prepared monitor notifications never delivered may remain.
  size_t prepared = 0;
  for (const auto& m : itc.monitors) prepared += m.msg ? 1 : 0;
  if (itc.liveMessages() != prepared) std::abort();
  return 0;
}
