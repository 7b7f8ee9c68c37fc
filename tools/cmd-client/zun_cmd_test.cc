// zun-cmd as a process: its own usage errors; the real zun-diaghandler
// running the fru command; and a scripted stand-in of the daemon for what the
// real one does not readily do (dying mid-command, answering an abort,
// sending broken or foreign messages).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cmd_protocol.h"
#include "itc.h"
#include "zun/submessage.h"
#include "zun/testing/child_process.h"
#include "zun/testing/run_program.h"
#include "zun/testing/scoped_world.h"
#include "zun/wire.h"

namespace zun::cmdclient {
namespace {

using zun::testing::ChildProcess;
using zun::testing::ScopedWorld;
using Args = std::vector<std::string>;
using namespace std::chrono_literals;

const char kDaemonName[] = "zun-diaghandler";
// The two lines zun-cmd prints to standard error after each usage complaint.
const std::string kUsageTry = "Usage: zun-cmd [--] <command> [<argument>...]\n"
                              "Try 'zun-cmd --help' for more information.\n";

// exitCode stays -1 when zun-cmd did not end in time.
struct Outcome {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs zun-cmd to its end with standard output and error captured whole
// (a pipe read by lines would hide a missing final newline).  world, when
// given, replaces ZUN_ITC_WORLD for zun-cmd only.
Outcome runCmd(const Args& args, const std::optional<std::string>& world = std::nullopt) {
  std::vector<std::string> argv{ZUN_CMD_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env;
  if (world) env.push_back("ZUN_ITC_WORLD=" + *world);
  const zun::testing::ProgramRun run = zun::testing::runToEnd(argv, env, 60s);
  Outcome outcome;
  // A run that did not end within 60 s is recorded as a failure and returns -1 with empty outputs.
  if (!run.ended) {
    ADD_FAILURE() << "zun-cmd did not end";
    return outcome;
  }
  EXPECT_TRUE(run.exited) << "zun-cmd died of signal " << run.termSignal;
  outcome.exitCode = run.exitCode;
  outcome.out = run.out;
  outcome.err = run.err;
  return outcome;
}

// Each argument is cut to 20 characters so the 65535-byte case stays readable, e.g. {"bbts",
// longArg} gives zun-cmd 'bbts' and then twenty y's in quotes.
std::string describe(const Args& args) {
  std::string line = "zun-cmd";
  for (const std::string& a : args) line += " '" + a.substr(0, 20) + "'";
  return line;
}

// Waits until a mailbox of that name exists in the current world.
bool waitForMailbox(const std::string& name) {
  // Probes from a forked child, so the test process itself never joins ITC; it tries 1000 times 10
  // ms apart, about 10 s, exiting 0 when found, 1 when never found and 2 when it cannot join.
  ChildProcess probe = ChildProcess::fork_run([&] {
    const unsigned char params[ITC_SCHEME_PARAMS_SIZE] = {};
    if (itc_init(1, 0, params, nullptr, 0) != 0) return 2;
    for (int i = 0; i < 1000; ++i) {
      if (itc_locate(name.c_str()) != ITC_NO_MBOX) {
        itc_exit();
        return 0;
      }
      std::this_thread::sleep_for(10ms);
    }
    return 1;
  });
  // The 30 s wait covers the child's 10 s of tries; a child that did not end counts as not found.
  return probe.wait_for(30s) && probe.exit_code() == 0;
}

TEST(ZunCmdUsageTest, HelpAndMistakesNeedNoDaemon) {
  // With bbts this makes 5 + 65536 = 65541 bytes counting one NUL each, 6 over the 65535 limit.
  const std::string longArg(65535, 'y');
  struct Case {
    Args args;
    int exitCode;
    std::string err;  // exact
  };
  // Every case fails before ITC is joined, so no world or daemon is needed; Args(256, "x") is one
  // over the 255-argument limit.
  const Case cases[] = {
      {{}, 64, "zun-cmd: no command given\n" + kUsageTry},
      {{"--"}, 64, "zun-cmd: no command given\n" + kUsageTry},
      {{"-x", "bbts"}, 64, "zun-cmd: unknown option '-x'\n" + kUsageTry},
      {{"--verbose"}, 64, "zun-cmd: unknown option '--verbose'\n" + kUsageTry},
      {Args(256, "x"), 64, "zun-cmd: too many arguments: 256, at most 255 fit in a request\n" + kUsageTry},
      {{"bbts", longArg}, 64,
       "zun-cmd: arguments too long: 65541 bytes with their terminators, at most 65535 fit in a "
       "request\n" +
           kUsageTry},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.args));
    const Outcome o = runCmd(c.args);
    EXPECT_EQ(o.exitCode, c.exitCode);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
  }

  // Help goes to standard output with exit 0; only key parts are checked, not the whole text.
  const Outcome help = runCmd({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.err, "");
  for (const char* part : {"Usage: zun-cmd", "ZUN_ITC_WORLD", "Exit status:", "  66   rejected: no such command",
                           "zun-cmd bbts fru add unitA", "zun-cmd bbts fru status", "zun-cmd bbts tsi status"}) {
    EXPECT_NE(help.out.find(part), std::string::npos) << part;
  }
  // Words after -h are ignored, and the output must match --help exactly.
  const Outcome shortHelp = runCmd({"-h", "ignored"});
  EXPECT_EQ(shortHelp.exitCode, 0);
  EXPECT_EQ(shortHelp.out, help.out);
}

TEST(ZunCmdUsageTest, NoBrokerOrNoDaemonIsUnavailable) {
  // A fresh name that no broker serves, so itc_init refuses the connection and zun-cmd exits 69.
  const std::string lonely = ScopedWorld::unique_name();
  Outcome o = runCmd({"bbts", "fru", "status"}, lonely);
  EXPECT_EQ(o.exitCode, 69);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "zun-cmd: no ITC broker serves world \"" + lonely +
                       "\", so zun-diaghandler is not running there\n");

  // Now a broker serves the world but no daemon mailbox exists, so the locate fails and the exit
  // is still 69; runCmd gets no world, yet the text names world.name().
  ScopedWorld world;
  o = runCmd({"bbts", "fru", "status"});
  EXPECT_EQ(o.exitCode, 69);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "zun-cmd: zun-diaghandler is not running (no mailbox \"zun-diaghandler\" in ITC world \"" +
                       world.name() + "\")\n");
}

// The fru command's usage exactly as the real daemon prints it; the steps below add one final
// newline after it.
const std::string kFruUsage =
    "\n"
    "Info:\n"
    "  Manage known FRUs of tracecontroller\n"
    "   Manage the list of known FRU:S in the TraceController\n"
    "\n"
    "Syntax:\n"
    "  fru [--help] [@<TPZ Name>] <subcmd>\n"
    "   add <link name>             Notify TraceController about a new FRU with a C2 link name\n"
    "   del|delete <link name>      Remove a FRU from the list in TraceController\n"
    "   status                      Show the list of known FRU:s\n"
    "\n"
    "Use @<TPZ name> to specify an TPZ, e.g. dvex @VORA log status *\n"
    "If TPZ name is not specified, the command will try to find a controller \n"
    "by looking at the agent expression and if this fails it will run on \n"
    "the default controller.\n";

// Drives a sequence of fru commands against the real daemon, each depending on what the earlier
// ones left.
TEST(ZunCmdDaemonTest, RunsFruCommandsOfTheRealDaemon) {
  ScopedWorld world;
  ChildProcess daemon = ChildProcess::spawn({ZUN_DAEMON_PATH});
  // Commands sent before the daemon's mailbox exists would exit 69.
  ASSERT_TRUE(waitForMailbox(kDaemonName));

  const std::string noSuchCommand = "zun-cmd: rejected: no such command (cause 2)\n";
  // In order: each step sees the links the steps before it left.
  struct Step {
    Args args;
    int exitCode;
    std::string out;
    std::string err;
  };
  // A second add of the same link and a delete of a removed one fail with 1; bbts alone, an
  // unknown command, and -h sent behind -- are rejected with cause 2, so -- lets '-h' reach the
  // daemon as a command.
  const Step steps[] = {
      {{"bbts", "fru", "add", "unitA"}, 0, "", ""},
      {{"bbts", "fru", "status"}, 0, "Active links:\nunitA\n\nInactive links:\n", ""},
      {{"bbts", "fru", "add", "unitA"}, 1, "Failed to add fru with link \"unitA\"\n", ""},
      {{"bbts", "fru", "del", "unitA"}, 0, "", ""},
      {{"bbts", "fru", "status"}, 0, "No known links\n", ""},
      {{"bbts", "fru", "delete", "unitA"}, 1, "Failed to delete fru with link \"unitA\"\n", ""},
      {{"bbts", "fru", "bogus"}, 1, "Invalid argument\n" + kFruUsage + "\n", ""},
      {{"bbts", "fru", "--help"}, 1, kFruUsage + "\n", ""},
      {{"bbts"}, 66, "", noSuchCommand},
      {{"bbts", "-h"}, 66, "", noSuchCommand},
      {{"foo"}, 66, "", noSuchCommand},
      {{"--", "-h"}, 66, "", noSuchCommand},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(describe(s.args));
    const Outcome o = runCmd(s.args);
    EXPECT_EQ(o.exitCode, s.exitCode);
    EXPECT_EQ(o.out, s.out);
    EXPECT_EQ(o.err, s.err);
  }

  // SIGTERM with up to 10 s to go; the daemon must leave cleanly with 0.
  daemon.stop(SIGTERM, 10s);
  EXPECT_TRUE(daemon.exited());
  EXPECT_EQ(daemon.exit_code(), 0);
}

// ---- A scripted daemon --------------------------------------------------

constexpr uint32_t kClientGone = 0x7E570001;
// Three distinct source routines: the abort must reach kLife and the print confirm kPrinter, while
// the end comes from kEnder, so zun-cmd must not tie the end to the start's routine.
constexpr ZunObsRoutineId kLife = 20;
constexpr ZunObsRoutineId kPrinter = 21;
constexpr ZunObsRoutineId kEnder = 22;

// How the stand-in goes on once it has the request and the client is known.
enum class Script {
  // Returns right after the confirmed print, so the child exits and zun-cmd's monitor reports the
  // death with 70.
  kStartPrintThenDie,
  // SIGINT with no start indication sent, so zun-cmd must leave at once with 130.
  kInterruptBeforeStart,
  // The abort is answered by an end of 1, which becomes zun-cmd's exit code.
  kInterruptThenEnd,
  kInterruptTwice,
  // No end follows the abort, so zun-cmd waits out its 5 s grace.
  kInterruptNoEnd,
  kBrokenAndForeignMessages,
  kRejectOtherCause,
};

// The stand-in's side of one command.  Checks throw, which ends the child
// with 125 and its reason on standard error.
class ScriptedDaemon {
 public:
  // Joins ITC, creates both mailboxes, and blocks until the request arrives and matches
  // expectedArgs; any failure throws.
  explicit ScriptedDaemon(const Args& expectedArgs) {
    const unsigned char params[ITC_SCHEME_PARAMS_SIZE] = {};
    if (itc_init(2, 0, params, nullptr, 0) != 0) throw std::runtime_error("itc_init failed");
    // Created first, so that the daemon's mailbox is the own one.
    foreign_ = itc_create_mailbox("someone-else", 0);
    if (foreign_ == ITC_NO_MBOX || itc_create_mailbox(kDaemonName, 0) == ITC_NO_MBOX) {
      throw std::runtime_error("cannot create mailboxes");
    }
    receiveRequest(expectedArgs);
  }
  ~ScriptedDaemon() { itc_exit(); }

  void play(Script script) {
    switch (script) {
      case Script::kStartPrintThenDie:
        startAndPrint();
        return;  // exit: the client's monitor fires
      case Script::kInterruptBeforeStart:
        interrupt();
        break;
      case Script::kInterruptThenEnd:
        startAndPrint();
        interrupt();
        // The abort must go to kLife from the client's routine and be exactly kPlainSize bytes.
        expect(kLife, kesh::kAbortInd, kesh::kPlainSize);
        sendEnd(kEnder, 1);
        break;
      case Script::kInterruptTwice:
        startAndPrint();
        interrupt();
        expect(kLife, kesh::kAbortInd, kesh::kPlainSize);
        // The second SIGINT comes after the abort was seen, so zun-cmd leaves with 130 without
        // waiting for an end.
        interrupt();
        break;
      case Script::kInterruptNoEnd:
        startAndPrint();
        interrupt();
        expect(kLife, kesh::kAbortInd, kesh::kPlainSize);
        break;
      case Script::kBrokenAndForeignMessages:
        sendBrokenAndForeign();
        break;
      case Script::kRejectOtherCause:
        send(kEnder, kesh::kCmdRej, kesh::kRejSize, [](uint8_t* p) {
          // The word at offset 16 is the cause, 7, which zun-cmd reports as unknown and maps to
          // 67.
          wire::storeBe32(p + 12, 1);
          wire::storeBe32(p + 16, 7);
        });
        break;
    }
    // Stay until the client has gone, or its end would read as ours.
    itc_msg* gone = receive(kClientGone);
    itc_free(&gone);
  }

 private:
  using Fill = void (*)(uint8_t*);

  // The filter lists one signal; before the request any sender is heard, afterwards only the
  // client. Nothing within 20 s throws.
  itc_msg* receive(uint32_t signal) {
    const uint32_t filter[] = {1, signal};
    itc_msg* msg = itc_receive(filter, 20000, client_ == ITC_NO_MBOX ? ITC_ANY_SENDER : client_);
    if (msg == nullptr) throw std::runtime_error("nothing came from the client");
    return msg;
  }

  // Learns the client's mailbox and routine from the request, rebuilds the expected request with
  // that routine and compares byte for byte, then reads the client's pid from its mailbox name and
  // monitors it.
  void receiveRequest(const Args& expectedArgs) {
    itc_msg* req = receive(kSubMessageSignal);
    client_ = itc_sender(req);
    const Bytes got(wire::bytes(req), wire::bytes(req) + itc_size(req));
    itc_free(&req);
    clientRoutine_ = wire::loadBe16(got.data() + submsg::kSrcOffset);
    if (got != encodeRequest(expectedArgs, clientRoutine_)) throw std::runtime_error("unexpected request");

    char name[64] = {};
    if (!itc_get_name(client_, name, sizeof name) || std::strncmp(name, "zun-cmd-", 8) != 0) {
      throw std::runtime_error(std::string("client mailbox named '") + name + "'");
    }
    // e.g. mailbox zun-cmd-4242 gives pid 4242, the target of interrupt()'s SIGINT.
    clientPid_ = static_cast<pid_t>(std::atoi(name + 8));
    // The client's end comes back as kClientGone, which play waits for last.
    itc_msg* gone = itc_alloc(4, kClientGone);
    itc_monitor(client_, &gone);
  }

  // Builds a sub-message of size bytes for the client's routine, zeroes everything past the first
  // four bytes, writes the header and lets fill patch fields; from lets the foreign mailbox be the
  // sender.
  void send(ZunObsRoutineId src, uint16_t no, size_t size, Fill fill = nullptr,
            itc_mbox_id_t from = ITC_OWN_MBOX) {
    itc_msg* msg = itc_alloc(size, kSubMessageSignal);
    std::memset(wire::bytes(msg) + 4, 0, size - 4);
    submsg::writeHeaderBe(msg, clientRoutine_, src, no);
    if (fill) fill(wire::bytes(msg));
    itc_send(&msg, client_, from);
  }

  void sendPrint(ZunObsRoutineId src, const char* text) {
    const size_t n = std::strlen(text);
    // Layout: header, a 32-bit zero at 12, the text length at 16 and the text from 18; "working\n"
    // gives a length of 8.
    itc_msg* msg = itc_alloc(kesh::kPrintOverhead + n, kSubMessageSignal);
    submsg::writeHeaderBe(msg, clientRoutine_, src, kesh::kPrintReq);
    wire::storeBe32(wire::bytes(msg) + 12, 0);
    wire::storeBe16(wire::bytes(msg) + 16, static_cast<uint16_t>(n));
    std::memcpy(wire::bytes(msg) + 18, text, n);
    itc_send(&msg, client_, ITC_OWN_MBOX);
  }

  void sendEnd(ZunObsRoutineId src, uint8_t returnValue, itc_mbox_id_t from = ITC_OWN_MBOX) {
    itc_msg* msg = itc_alloc(kesh::kEndSize, kSubMessageSignal);
    submsg::writeHeaderBe(msg, clientRoutine_, src, kesh::kCmdEndInd);
    // The return value is a single byte, so it ranges from 0 to 255.
    wire::bytes(msg)[12] = returnValue;
    itc_send(&msg, client_, from);
  }

  // Receives one sub-message and checks where it goes, its number and size.
  void expect(ZunObsRoutineId dest, uint16_t no, size_t size) {
    itc_msg* msg = receive(kSubMessageSignal);
    const size_t got = itc_size(msg);
    const uint8_t* p = wire::bytes(msg);
    // The source must be the routine the client named in its request.
    const bool ok = got == size && wire::loadBe16(p + submsg::kDestOffset) == dest &&
                    wire::loadBe16(p + submsg::kSrcOffset) == clientRoutine_ &&
                    wire::loadBe16(p + submsg::kSubMsgNoOffset) == no;
    // Built before the message is freed, since it reads from it.
    const std::string what = "sub-message " + std::to_string(wire::loadBe16(p + submsg::kSubMsgNoOffset)) +
                             " to " + std::to_string(wire::loadBe16(p + submsg::kDestOffset)) + ", " +
                             std::to_string(got) + " bytes";
    itc_free(&msg);
    if (!ok) throw std::runtime_error("unexpected " + what);
  }

  // The print confirm proves that the client has taken the start indication.
  void startAndPrint() {
    // Start and print come from different routines; waiting for the print confirm below ensures
    // the start was taken before any interrupt.
    send(kLife, kesh::kCmdStartInd, kesh::kPlainSize);
    sendPrint(kPrinter, "working\n");
    expect(kPrinter, kesh::kPrintReq, kesh::kPrintCfmSize);
  }

  void interrupt() {
    // SIGINT goes straight to the pid read from the client's mailbox name.
    if (kill(clientPid_, SIGINT) != 0) throw std::runtime_error("kill failed");
  }

  // Each message tests one skip: a print claiming 50 text bytes in a 20-byte message, a 6-byte
  // message shorter than a header, an unknown sub-message 9, and an end from another mailbox that
  // zun-cmd drops silently; a good print and an end of 3 close the run.
  void sendBrokenAndForeign() {
    send(30, kesh::kPrintReq, 20, [](uint8_t* p) { wire::storeBe16(p + 16, 50); });
    itc_msg* tiny = itc_alloc(6, kSubMessageSignal);
    itc_send(&tiny, client_, ITC_OWN_MBOX);
    send(31, 9, kesh::kPlainSize);
    sendEnd(32, 9, foreign_);  // would end the command if it were taken
    sendPrint(33, "fine\n");
    // Only the good print is confirmed.
    expect(33, kesh::kPrintReq, kesh::kPrintCfmSize);
    // Exit 3 rather than 9 shows the foreign end was not taken.
    sendEnd(kEnder, 3);
  }

  itc_mbox_id_t foreign_ = ITC_NO_MBOX;
  itc_mbox_id_t client_ = ITC_NO_MBOX;
  ZunObsRoutineId clientRoutine_ = 0;
  // Read from the mailbox name in receiveRequest.
  pid_t clientPid_ = -1;
};

TEST(ZunCmdScriptedDaemonTest, DeathInterruptsAndBadMessages) {
  const std::string aborting = "zun-cmd: aborting the command; Ctrl-C again to leave at once\n";
  struct Case {
    const char* name;
    Script script;
    int exitCode;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"daemon dies mid-command", Script::kStartPrintThenDie, 70, "working\n",
       "zun-cmd: zun-diaghandler went away before the command ended\n"},
      {"Ctrl-C before the start", Script::kInterruptBeforeStart, 130, "",
       "zun-cmd: interrupted before the command started\n"},
      {"Ctrl-C, abort answered by the end", Script::kInterruptThenEnd, 1, "working\n", aborting},
      {"second Ctrl-C leaves at once", Script::kInterruptTwice, 130, "working\n",
       aborting + "zun-cmd: interrupted\n"},
      {"no end after the abort", Script::kInterruptNoEnd, 130, "working\n",
       aborting + "zun-cmd: the command did not end within 5 s of the abort\n"},
      {"broken and foreign messages skipped", Script::kBrokenAndForeignMessages, 3, "fine\n",
       "zun-cmd: skipped malformed message from zun-diaghandler: sub-message 8 of 20 bytes: "
       "text of 50 bytes goes past its end\n"
       "zun-cmd: skipped malformed message from zun-diaghandler: message of 6 bytes, shorter than "
       "a header\n"
       "zun-cmd: skipped unexpected sub-message 9 from zun-diaghandler\n"},
      {"reject of an unknown cause", Script::kRejectOtherCause, 67, "",
       "zun-cmd: rejected: unknown reason (cause 7)\n"},
  };
  const Args args{"bbts", "fru", "status"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each case, so no mailbox from an earlier case remains.
    ScopedWorld world;
    ChildProcess daemon = ChildProcess::fork_run([&] {
      // The constructor blocks until zun-cmd's request arrives, so play starts with the client
      // known.
      ScriptedDaemon(args).play(c.script);
      return 0;
    });
    ASSERT_TRUE(waitForMailbox(kDaemonName));
    const Outcome o = runCmd(args);
    EXPECT_EQ(o.exitCode, c.exitCode);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    ASSERT_TRUE(daemon.wait_for(30s));
    EXPECT_EQ(daemon.exit_code(), 0) << "the scripted daemon saw something else (its stderr says what)";
  }
}

}  // namespace
}  // namespace zun::cmdclient
