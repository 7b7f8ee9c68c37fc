// "bbts tsi", run the way Kesh runs it, over a real TSI proxy and TSI UDP
// handler whose sessions are driven by hand.
#include "TsiCommand.h"

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "DiagHandlerCmdParser.h"
#include "TsiUdpSignals.h"
#include "fake_itc.h"
#include "kesh_exchange.h"
#include "message_builder.h"
#include "table_delivery.h"
#include "zun/cmd_session_factory.h"
#include "zun/log_capture.h"
#include "zun/routine_table.h"

namespace zun {
namespace {

using testing::Bytes;
using testing::FakeItc;
using Words = std::vector<std::string>;
using Prints = std::vector<std::string>;
using namespace tsi;

constexpr itc_mbox_id_t kKesh = 0x4242;
constexpr ZunObsRoutineId kKeshRoutine = 0x0305;
constexpr itc_mbox_id_t kService = 0x4000;
// Shown in the status as mailbox 20480. The controller on kRemote is 20481, and the one on
// kUnconfirmed is 20482. kUnconfirmed is never recorded as a controller, so its sessions are named
// by mailbox alone.
constexpr itc_mbox_id_t kLocal = 0x5000;
constexpr itc_mbox_id_t kRemote = 0x5001;
constexpr itc_mbox_id_t kUnconfirmed = 0x5002;
constexpr ZunObsRoutineId kControllerRoutine = 9;
constexpr const char* kVersion = "9.8 (a1b2c3d-dirty)";  // as the application hands it over

// Must equal tsi->usage() byte for byte. It is also the tail of every mistake's or help's answer,
// followed there by one more newline.
const std::string kTsiUsage =
    "\n"
    "Info:\n"
    "  Show the TSI sessions of tracecontrollers\n"
    "   Show the TSI UDP service, the TraceControllers and their sessions\n"
    "\n"
    "Syntax:\n"
    "  tsi [--help] [@<TPZ Name>] <subcmd>\n"
    "   status                      Show the TSI UDP service, TraceControllers, sessions and counters\n"
    "\n"
    "Use @<TPZ name> to specify an TPZ, e.g. dvex @VORA log status *\n"
    "If TPZ name is not specified, the command will try to find a controller \n"
    "by looking at the agent expression and if this fails it will run on \n"
    "the default controller.\n";

// Keeps the last subscribed callback so a test can publish a name-service entry by hand, as
// locate() and the locating check do.
class FakeNs : public NsSubscribe {
 public:
  void subscribe(const std::string&, Callback c) override { callback = std::move(c); }
  void unsubscribe(const std::string&) override {}
  Callback callback;
};

// How far the service answers a session's setup.
enum class Answered { Nothing, Connect, Associate, Register, Indication, Setup };

using Answer = testing::KeshAnswer;

// The counters' lines with these values, in their order.
std::string counterLines(uint64_t requested, uint64_t confirmed, const std::vector<uint64_t>& rejected,
                         const std::vector<uint64_t>& rest, uint64_t withdrawn = 0, uint64_t inFlight = 0) {
  // Indexed like the reject kinds: rejected[i] is printed against reasons[i]. Any index past
  // rejected's end prints 0, so {} gives thirteen zero lines.
  const char* const reasons[] = {"connection rejected",
                                 "PCEP association rejected",
                                 "IP address registration rejected",
                                 "no registration indication",
                                 "session setup failed",
                                 "session mismatch",
                                 "invalid answer",
                                 "service did not answer",
                                 "service lost",
                                 "invalid request",
                                 "controller not connected",
                                 "too many setups in flight",
                                 "too many sessions held"};
  // Indexed like rest. For example, rest {1,1,0,0,1} sets "Releases requested", "Sessions walked
  // back" and "TSI UDP service found" to 1.
  const char* const labels[] = {"Releases requested",
                                "Sessions walked back",
                                "Sessions forgotten, unanswered",
                                "Sessions forgotten, service lost",
                                "TSI UDP service found",
                                "TSI UDP service lost",
                                "Local Trace Controllers connected",
                                "Local Trace Controllers lost",
                                "Remote Trace Controllers connected",
                                "Remote Trace Controllers lost",
                                "Commands run",
                                "Commands failed"};
  // "Setups rejected" is the sum of the per-reason values; for example 1 through 13 sum to 91.
  uint64_t sum = 0;
  for (uint64_t n : rejected) sum += n;
  std::string text = "Setups requested: " + std::to_string(requested) + "\nSetups confirmed: " +
                     std::to_string(confirmed) + "\nSetups rejected: " + std::to_string(sum) + "\n";
  for (size_t i = 0; i < std::size(reasons); ++i) {
    text += std::string("  ") + reasons[i] + ": " + std::to_string(i < rejected.size() ? rejected[i] : 0) + "\n";
  }
  text += "Setups withdrawn: " + std::to_string(withdrawn) + "\nSetups in flight: " + std::to_string(inFlight) + "\n";
  for (size_t i = 0; i < std::size(labels); ++i) {
    text += std::string(labels[i]) + ": " + std::to_string(i < rest.size() ? rest[i] : 0) + "\n";
  }
  return text;
}

// Wires the table the way the daemon does: the command factory and the proxy each sit at their
// routine id, and "tsi" sits under "bbts" in that factory.
class TsiCommandTest : public ::testing::Test {
 protected:
  TsiCommandTest() {
    log::capture::clear();
    // The factory gets counters.commands, which is where the "Commands run" and "Commands failed"
    // lines are read from.
    table.addRoutine(std::make_unique<CmdSessionFactory>(nullptr, &counters.commands), CmdSessionFactory::kRoutineId);
    auto* factory = static_cast<CmdSessionFactory*>(table.routine(CmdSessionFactory::kRoutineId));
    // Room for the thousands of sessions of one controller that a long
    // status needs.
    auto p = std::make_unique<TsiProxy>(handler, counters, ControllerLimits{4096, 4096});
    proxy = p.get();
    table.addRoutine(std::move(p), TsiProxy::kRoutineId);
    tsi = std::make_shared<TsiCommand>("tsi", "Show the TSI sessions of tracecontrollers",
                                       TsiView{handler, *proxy, table, counters, kVersion});
    bbts->addSubcommand(tsi);
    factory->addCommand(bbts);
    // Lets the handler's locate of "tsi_udp" resolve to kService; the status then shows "mailbox
    // 16384", which is 0x4000.
    itc.names["tsi_udp"] = kService;
    handler.init(itc, ns);
  }

  Answer run(const Words& args) {
    Words words{"bbts", "tsi"};
    words.insert(words.end(), args.begin(), args.end());
    // Only messages sent after this point belong to this command's answer to Kesh.
    const size_t first = itc.sent.size();
    testing::dispatchAndFree(itc, table, itc.makeMessage(testing::commandRequest(words, kKeshRoutine), kKesh));
    return testing::keshAnswer(itc.sent, first, kKesh);
  }

  // A missing print yields an empty string, so the caller's comparison fails instead of indexing
  // an empty vector.
  std::string status() {
    const Answer a = run({"status"});
    EXPECT_EQ(a.returnValue, 0);
    EXPECT_EQ(a.prints.size(), 1u);
    return a.prints.empty() ? std::string() : a.prints[0];
  }

  // Publishes the name, takes the locate reply aimed at kService and feeds it to the handler,
  // which moves the service from "not located" to "tsi_udp, mailbox 16384".
  void locate() {
    ns.callback(Ns::NsEntryS{"tsi_udp", ""});
    itc_msg* reply = itc.takeLocateReply(0, kService);
    handler.handleSignal(reply, kService, 12);
    itc.free(&reply);
  }

  // A controller's setup through routine 0; returns the handler's procRef.
  uint32_t setup(itc_mbox_id_t controller, uint32_t sessionRef, Answered answered) {
    // Read before dispatch: the session this request creates takes this procRef, which is how the
    // sessions in the status come out as procRef 0, 1, 2, … in setup order.
    const uint32_t procRef = handler.nextProcRef();
    Bytes req = testing::subMessage(TsiProxy::kRoutineId, kControllerRoutine, TsiProxy::kSetupRequest, 562);
    // Writes sessionRef at the proxy's sessionRef offset and IP version 4 at its IP-version
    // offset; a version other than 4 or 6 would be rejected instead of starting a session.
    req.be32(12, sessionRef).be16(528, 4);
    testing::dispatchAndFree(itc, table, itc.makeMessage(req, controller));
    answer(procRef, answered);
    return procRef;
  }

  // Service signals go straight to the handler from kService, not through the routine table.
  void serviceSends(const Bytes& b) {
    itc_msg* msg = itc.makeMessage(b, kService);
    handler.handleSignal(msg, kService, b.size());
    itc.free(&msg);
  }

  // Each stage includes those before it, since Answered is ordered. Register, for example, sends
  // the connection, PCEP and registration confirms, leaving the session "waiting for the
  // indication".
  void answer(uint32_t p, Answered answered) {
    // Signal number in host order at 0, the procRef big-endian at 4, then a fixed word at 8.
    auto signal = [p](uint32_t no, size_t size) { return Bytes(size).host32(0, no).be32(4, p).be32(8, 0x77); };
    if (answered >= Answered::Connect) serviceSends(signal(CONNECTION_ESTABLISH_CFM, 16));
    if (answered >= Answered::Associate) serviceSends(signal(PCEP_ASSOCIATE_CFM, 24));
    if (answered >= Answered::Register) serviceSends(signal(IP_ADDRESS_REGISTER_CFM, 16).be32(12, 5));
    if (answered >= Answered::Indication) serviceSends(signal(IP_ADDRESS_REGISTER_IND, 40));
    if (answered >= Answered::Setup) {
      // Carries the handler's own session key so the confirm matches, and handle 0xE00000 +
      // procRef; for procRef 0 the status shows handle 14680064.
      serviceSends(signal(SESSION_SETUP_CFM, 128)
                       .be32(104, 1)
                       .be32(108, handler.session(p)->sessionKey)
                       .be32(116, 0xE00000 + p)
                       .be16(124, 1));
    }
  }

  // Counted before the command runs.
  // The status's first line: which build runs.
  static std::string versionLine() { return std::string("zun-diaghandler ") + kVersion + "\n"; }

  std::string routinesLine() {
    size_t n = 0;
    for (size_t id = 0; id < RoutineTable::kMaxRoutines; ++id)
      n += table.routine(static_cast<ZunObsRoutineId>(id)) != nullptr;
    // The status session itself and its life routine are in use while it prints.
    return "Routines in use: " + std::to_string(n + 2) + " of 1200\n";
  }

  // Members are built in this order: table needs itc, timers reads now, and handler needs timers
  // and counters, so reordering them would hand over unbuilt objects.
  FakeItc itc;
  RoutineTable table{itc, testing::kSubMessageSignal};
  TimerService::Clock::time_point now{};
  TimerService timers{[this] { return now; }};
  FakeNs ns;
  DiagHandlerCounters counters;
  TsiUdpHandler handler{timers, counters};
  TsiProxy* proxy = nullptr;
  std::shared_ptr<DiagHandlerCmdParser> bbts =
      std::make_shared<DiagHandlerCmdParser>("bbts", "Base band trace session.");
  std::shared_ptr<TsiCommand> tsi;
};

TEST_F(TsiCommandTest, UsageTextHasTheTsiLinesAndNoSubcommandBlock) { EXPECT_EQ(tsi->usage(), kTsiUsage); }

// Each case answers with a single print of its message, the usage and a newline, and returns 1;
// help cases have an empty message.
TEST_F(TsiCommandTest, MistakesAndHelpAnswerWithTheUsageAndReturnOne) {
  const std::string wrongNumber = "Wrong number of arguments\n";
  struct Case {
    Words args;
    std::string message;
  } cases[] = {
      {{}, wrongNumber},
      {{"-h"}, ""},
      {{"--help"}, ""},
      {{"status", "-h"}, ""},
      {{"-x"}, "Unknown option '-x'"},
      {{"status", "x"}, wrongNumber},
      {{"status", "status"}, wrongNumber},
      {{"list"}, "Invalid argument\n"},
      {{"Status"}, "Invalid argument\n"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += " [" + a + "]";
    // Failures name their arguments in brackets; the empty case shows just "tsi".
    SCOPED_TRACE("tsi" + line);
    const Answer a = run(c.args);
    EXPECT_EQ(a.prints, Prints{c.message + kTsiUsage + "\n"});
    EXPECT_EQ(a.returnValue, 1);
  }
}

TEST_F(TsiCommandTest, StatusBeforeAndWhileTheServiceIsLocated) {
  const std::string routines = routinesLine();
  EXPECT_EQ(status(),
            versionLine() +
                "TSI UDP service: not located\n"
                "Trace Controllers: 0\n"
                "Sessions: 0\n"
                "Counters: procRef 0, sessionSerial 0, sessionKey 0\n" +
                routines + counterLines(0, 0, {}, {}));
  ns.callback(Ns::NsEntryS{"tsi_udp", ""});
  // The 57 characters are the 47-byte service line plus "Trace Cont", enough to see that locating
  // has begun and the line ended.
  EXPECT_EQ(status().substr(versionLine().size(), 57), "TSI UDP service: not located, locating tsi_udp\nTrace Cont");
}

// Stages follow how far each setup was answered. Setup gives "set up, handle …", Associate gives
// "registering", Register gives "waiting for the indication", and Nothing gives "connecting".
TEST_F(TsiCommandTest, StatusListsControllersAndEverySessionWithItsStage) {
  locate();
  // 0x7C000001 is printed as reference 2080374785; each new mailbox counts one connected
  // controller of its kind.
  proxy->recordController(kLocal, 0x7C000001, false, "zun-tracecontroller");
  proxy->recordController(kRemote, 42, true, "unitA/zun-tracecontroller");
  setup(kLocal, 7, Answered::Setup);
  setup(kLocal, 8, Answered::Associate);
  setup(kRemote, 1, Answered::Register);
  setup(kUnconfirmed, 3, Answered::Nothing);
  // Released: on its way back, it belongs to no controller any more.
  const uint32_t released = setup(kLocal, 9, Answered::Setup);
  // The release for sessionRef 9 arrives after its setup confirmed, so the proxy drops the entry
  // and removes the session at once. Once the service confirms, the session shows "no controller,
  // pausing".
  testing::dispatchAndFree(itc, table,
                           itc.makeMessage(testing::subMessage(TsiProxy::kRoutineId, kControllerRoutine,
                                                               TsiProxy::kReleaseRequest, 16)
                                               .be32(12, 9),
                                           kLocal));
  serviceSends(Bytes(12).host32(0, SESSION_RELEASE_CFM).be32(4, released).be32(8, 0x77));

  const std::string routines = routinesLine();
  // Five requested and two confirmed (refs 7 and 9). In flight are the three setups still
  // unanswered: refs 8, 1 and 3.
  EXPECT_EQ(status(),
            versionLine() +
                "TSI UDP service: tsi_udp, mailbox 16384\n"
                "Trace Controllers: 2\n"
                "  zun-tracecontroller, mailbox 20480, local, reference 2080374785\n"
                "  unitA/zun-tracecontroller, mailbox 20481, remote, reference 42\n"
                "Sessions: 5\n"
                "  procRef 0: zun-tracecontroller sessionRef 7, set up, handle 14680064\n"
                "  procRef 1: zun-tracecontroller sessionRef 8, registering\n"
                "  procRef 2: unitA/zun-tracecontroller sessionRef 1, waiting for the indication\n"
                "  procRef 3: mailbox 20482 sessionRef 3, connecting\n"
                "  procRef 4: no controller, pausing\n"
                "Counters: procRef 5, sessionSerial 5, sessionKey 5\n" +
                routines +
                // Two confirmed, one released and walked back; the service
                // found once, a local and a remote controller connected.
                // Three still under way.
                counterLines(5, 2, {}, {1, 1, 0, 0, 1, 0, 1, 0, 1, 0}, 0, 3));
}

TEST_F(TsiCommandTest, CountersSinceStartFollowTheRoutinesOneALine) {
  counters.setupsRequested = 40;
  counters.setupsConfirmed = 20;
  // Reasons get 1 through 13, so the expected "Setups rejected" line is 91.
  for (size_t i = 0; i < kTsiRejectKinds; ++i) counters.setupsRejected[i] = i + 1;
  counters.setupsWithdrawn = 14;
  counters.releasesRequested = 21;
  counters.sessionsWalkedBack = 22;
  counters.sessionsForgottenUnanswered = 23;
  counters.sessionsForgottenServiceLost = 24;
  counters.serviceFound = 25;
  counters.serviceLost = 26;
  counters.localControllersConnected = 27;
  counters.localControllersLost = 28;
  counters.remoteControllersConnected = 29;
  counters.remoteControllersLost = 30;
  counters.commands.run = 31;
  // Prints as 4886718345, so the line keeps all 64 bits.
  counters.commands.failed = 0x123456789;  // past 32 bits
  const std::string text = status();
  const std::string routines = "\nRoutines in use: ";
  // From the 'R' of the routines line to its newline; everything after it, from "Setups requested"
  // on, is compared.
  const size_t at = text.find('\n', text.find(routines) + 1);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.substr(at + 1),
            "Setups requested: 40\n"
            "Setups confirmed: 20\n"
            "Setups rejected: 91\n"
            "  connection rejected: 1\n"
            "  PCEP association rejected: 2\n"
            "  IP address registration rejected: 3\n"
            "  no registration indication: 4\n"
            "  session setup failed: 5\n"
            "  session mismatch: 6\n"
            "  invalid answer: 7\n"
            "  service did not answer: 8\n"
            "  service lost: 9\n"
            "  invalid request: 10\n"
            "  controller not connected: 11\n"
            "  too many setups in flight: 12\n"
            "  too many sessions held: 13\n"
            "Setups withdrawn: 14\n"
            "Setups in flight: 0\n"
            "Releases requested: 21\n"
            "Sessions walked back: 22\n"
            "Sessions forgotten, unanswered: 23\n"
            "Sessions forgotten, service lost: 24\n"
            "TSI UDP service found: 25\n"
            "TSI UDP service lost: 26\n"
            "Local Trace Controllers connected: 27\n"
            "Local Trace Controllers lost: 28\n"
            "Remote Trace Controllers connected: 29\n"
            "Remote Trace Controllers lost: 30\n"
            "Commands run: 31\n"
            "Commands failed: 4886718345\n");
}

// A command counts once Kesh has its answer, so the status that prints is
// not among them yet.
TEST_F(TsiCommandTest, CommandsCountOnceAnsweredAndFailuresByTheirReturnValue) {
  // "list" and "--help" each count one run and one failure. The first status adds one run, and the
  // second status does not count itself yet, giving 3 and 2.
  run({"list"});
  run({"--help"});
  status();
  const std::string text = status();
  EXPECT_NE(text.find("\nCommands run: 3\nCommands failed: 2\n"), std::string::npos) << text;
}

// Three thousand unanswered sessions push the status past one print.
TEST_F(TsiCommandTest, LongStatusGoesOutInWholeLinesOfAtMost50000BytesAPrint) {
  locate();
  // These fit under the fixture's 4096 limits, so none is rejected.
  for (uint32_t ref = 0; ref < 3000; ++ref) setup(kLocal, ref, Answered::Nothing);
  const Answer a = run({"status"});
  EXPECT_EQ(a.returnValue, 0);
  ASSERT_GE(a.prints.size(), 3u);
  std::string whole;
  for (const std::string& p : a.prints) {
    EXPECT_LE(p.size(), kesh::kPrintMaxText);
    EXPECT_EQ(p.back(), '\n');
    whole += p;
  }
  std::string expected;
  for (const std::string& line : TsiStatusSession::lines(TsiView{handler, *proxy, table, counters, kVersion})) {
    expected += line;
  }
  // Compared only up to "Routines", since the count differs while the status session and its life
  // routine are in use.
  EXPECT_EQ(whole.substr(0, whole.rfind("Routines")), expected.substr(0, expected.rfind("Routines")));
  // kLocal was never recorded in this test, so even the last session is named by mailbox.
  EXPECT_NE(whole.find("\n  procRef 2999: mailbox 20480 sessionRef 2999, connecting\n"), std::string::npos);
}

}  // namespace
}  // namespace zun
