// The "bbts" root and the "fru" command, run the way Kesh runs them: a
// command request to the session factory at routine 1, over a real remote
// service locator.
#include "FruCommand.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DiagHandlerCmdParser.h"
#include "RemoteServiceLocator.h"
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
using testing::SentMessage;
using Words = std::vector<std::string>;
using Prints = std::vector<std::string>;

// The mailbox and routine the fake Kesh sends from; run() expects every reply to go back to kKesh.
constexpr itc_mbox_id_t kKesh = 0x4242;
constexpr ZunObsRoutineId kKeshRoutine = 0x0305;

// The exact usage text fru prints: the parser's headings around FruCommand's info_ and syntax_
// lines, then the TPZ notes. Every refusal case expects its message followed by this text.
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

using Answer = testing::KeshAnswer;

class FruCommandTest : public ::testing::Test {
 protected:
  // Each test starts from an empty log capture and a table with the session factory at its own
  // routine id. fru is added to bbts before bbts is registered with the factory.
  FruCommandTest() {
    log::capture::clear();
    table.addRoutine(std::make_unique<CmdSessionFactory>(), CmdSessionFactory::kRoutineId);
    auto* factory = static_cast<CmdSessionFactory*>(table.routine(CmdSessionFactory::kRoutineId));
    bbts->addSubcommand(fru);
    factory->addCommand(bbts);
  }

  // Sends the words as one command request and collects the answer.
  Answer run(const Words& words) {
    // Sent messages are cleared first so that keshAnswer, reading from index 0, sees only this
    // command's replies.
    itc.clearSent();
    testing::dispatchAndFree(itc, table, itc.makeMessage(testing::commandRequest(words, kKeshRoutine), kKesh));
    for (const SentMessage& m : itc.sent) EXPECT_EQ(m.to, kKesh);
    return testing::keshAnswer(itc.sent, 0, kKesh);
  }

  Answer fruCmd(const Words& args) {
    Words words{"bbts", "fru"};
    words.insert(words.end(), args.begin(), args.end());
    return run(words);
  }

  FakeItc itc;
  RoutineTable table{itc, testing::kSubMessageSignal};
  // A real RemoteServiceLocator over the fake ITC, so adding a link records a locate in
  // itc.locates; fru sees it only as a LinkHandler.
  std::shared_ptr<RemoteServiceLocator> links = std::make_shared<RemoteServiceLocator>(table, itc);
  std::shared_ptr<DiagHandlerCmdParser> bbts =
      std::make_shared<DiagHandlerCmdParser>("bbts", "Base band trace session.");
  std::shared_ptr<FruCommand> fru =
      std::make_shared<FruCommand>("fru", "Manage known FRUs of tracecontroller", links);
};

TEST_F(FruCommandTest, UsageTextHasTheFruLinesAndNoSubcommandBlock) { EXPECT_EQ(fru->usage(), kFruUsage); }

// Each case expects one print of message, usage and a trailing newline, return value 1, and
// rejectCause -1, unlike the 2 of a request bbts refuses.
TEST_F(FruCommandTest, MistakesAndHelpAnswerWithTheUsageAndReturnOne) {
  const std::string wrongNumber = "Wrong number of arguments\n";
  const std::string invalid = "Invalid argument\n";
  struct Case {
    Words args;
    std::string message;
  } cases[] = {
      {{}, wrongNumber},
      {{"-h"}, ""},
      {{"--help"}, ""},
      {{"status", "-h"}, ""},
      {{"-h", "add", "A"}, ""},
      {{"add", "A", "--help"}, ""},
      {{"-x"}, "Unknown option '-x'"},
      {{"status", "-hx"}, "Unknown option '-x'"},
      {{"--all"}, "Unknown option --all"},
      {{"status", "a", "b"}, wrongNumber},
      {{"add", "A", "B"}, wrongNumber},
      {{"add"}, wrongNumber},
      {{"del"}, wrongNumber},
      {{"delete"}, wrongNumber},
      {{"add", "unit/A"}, "Invalid link name: '/' is not allowed\n"},
      {{"add", "/"}, "Invalid link name: '/' is not allowed\n"},
      {{"status", "x"}, invalid},
      {{"list"}, invalid},
      {{"Status"}, invalid},
      {{"-"}, invalid},
  };
  for (const Case& c : cases) {
    std::string line;
    // Brackets around each word make an empty argument visible in a failure trace, as in "fru
    // [add] [A]".
    for (const std::string& a : c.args) line += " [" + a + "]";
    SCOPED_TRACE("fru" + line);
    const Answer a = fruCmd(c.args);
    EXPECT_EQ(a.prints, Prints{c.message + kFruUsage + "\n"});
    EXPECT_EQ(a.returnValue, 1);
    EXPECT_EQ(a.rejectCause, -1);
  }
  // Help and mistakes touch no link.
  EXPECT_TRUE(links->activeLinks().empty());
  EXPECT_TRUE(links->inactiveLinks().empty());
  // No locate was sent either, so a refused add never reaches the locator.
  EXPECT_TRUE(itc.locates.empty());
}

TEST_F(FruCommandTest, AddOpensALinkOnceWhileItIsActive) {
  // The first add of A makes it active and locates the service under the link name,
  // "A/zun-diagns".
  Answer a = fruCmd({"add", "A"});
  EXPECT_EQ(a.prints, Prints{});
  EXPECT_EQ(a.returnValue, 0);
  EXPECT_EQ(links->activeLinks(), Words{"A"});
  ASSERT_EQ(itc.locates.size(), 1u);
  EXPECT_EQ(itc.locates[0].name, "A/zun-diagns");

  // A second add while A is active fails with a printed message and sends no second locate.
  a = fruCmd({"add", "A"});
  EXPECT_EQ(a.prints, Prints{"Failed to add fru with link \"A\"\n"});
  EXPECT_EQ(a.returnValue, 1);
  EXPECT_EQ(itc.locates.size(), 1u);

  // An inactive link may be added again.
  links->deactivateLink("A");
  a = fruCmd({"add", "A"});
  EXPECT_EQ(a.returnValue, 0);
  EXPECT_EQ(links->activeLinks(), Words{"A"});
}

TEST_F(FruCommandTest, DelAndDeleteRemoveALinkAlike) {
  // Both verbs run the same sequence; the first pass removes everything it added, so the second
  // pass starts from an empty table.
  for (const char* verb : {"del", "delete"}) {
    SCOPED_TRACE(verb);
    links->addLink("A");
    links->addLink("B");
    // B is made inactive, so the deletes show that inactive links are removed as well as active
    // ones.
    links->deactivateLink("B");

    Answer a = fruCmd({verb, "A"});
    EXPECT_EQ(a.prints, Prints{});
    EXPECT_EQ(a.returnValue, 0);
    a = fruCmd({verb, "B"});
    EXPECT_EQ(a.returnValue, 0);
    EXPECT_TRUE(links->activeLinks().empty());
    EXPECT_TRUE(links->inactiveLinks().empty());

    // Deleting a name that is no longer known fails with 1.
    a = fruCmd({verb, "A"});
    EXPECT_EQ(a.prints, Prints{"Failed to delete fru with link \"A\"\n"});
    EXPECT_EQ(a.returnValue, 1);
    // No check of the name's characters here.
    a = fruCmd({verb, "x/y"});
    EXPECT_EQ(a.prints, Prints{"Failed to delete fru with link \"x/y\"\n"});
    EXPECT_EQ(a.returnValue, 1);
  }
}

TEST_F(FruCommandTest, StatusListsActiveAndInactiveLinksOnePrintEach) {
  struct Case {
    const char* title;
    Words add;
    Words deactivate;
    Prints prints;
  } cases[] = {
      {"no links", {}, {}, {"No known links\n"}},
      {"one of each", {"A", "B"}, {"B"}, {"Active links:\n", "A\n", "\nInactive links:\n", "B\n"}},
      {"only active, in address order", {"b2", "a1"}, {}, {"Active links:\n", "a1\n", "b2\n", "\nInactive links:\n"}},
      {"only inactive", {"C"}, {"C"}, {"Active links:\n", "\nInactive links:\n", "C\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // Each case starts from no links: every link left by the previous case, active or inactive, is
    // removed first.
    for (const std::string& l : links->activeLinks()) links->removeLink(l);
    for (const std::string& l : links->inactiveLinks()) links->removeLink(l);
    for (const std::string& l : c.add) links->addLink(l);
    for (const std::string& l : c.deactivate) links->deactivateLink(l);

    const Answer a = fruCmd({"status"});
    EXPECT_EQ(a.prints, c.prints);
    EXPECT_EQ(a.returnValue, 0);
  }
}

// bbts alone, with help, with an unknown subcommand or with an empty word is refused with cause 2
// before any session starts. The answer then has no prints and return value -1.
TEST_F(FruCommandTest, BbtsLetsOnlyFruAndTsiThrough) {
  struct Case {
    Words words;
  } rejected[] = {{{"bbts"}}, {{"bbts", "-h"}}, {{"bbts", "--help"}}, {{"bbts", "status"}}, {{"bbts", ""}}};
  for (const Case& c : rejected) {
    SCOPED_TRACE(c.words.size() > 1 ? "bbts [" + c.words[1] + "]" : "bbts");
    log::capture::clear();
    const Answer a = run(c.words);
    EXPECT_EQ(a.rejectCause, 2);
    EXPECT_EQ(a.prints, Prints{});
    EXPECT_EQ(a.returnValue, -1);
    // No session was started.
    EXPECT_TRUE(log::capture::messages(log::Level::CMD_START).empty());
  }
  // fru passes through bbts to FruCommand.
  EXPECT_EQ(run({"bbts", "fru", "status"}).prints, Prints{"No known links\n"});
  // Through to the tree, which has no tsi child here.
  const Answer tsi = run({"bbts", "tsi", "status"});
  // tsi is let through with no reject cause, but this tree has no tsi child, which answers with
  // return value 2.
  EXPECT_EQ(tsi.rejectCause, -1);
  EXPECT_EQ(tsi.returnValue, 2);
}

TEST_F(FruCommandTest, BbtsTellsWhyItRefuses) {
  for (const Words& args : {Words{}, Words{"-h"}, Words{"fr"}}) {
    try {
      // createSession itself throws NotImplementedError for anything but fru and tsi, including no
      // arguments, help and a prefix such as "fr".
      bbts->createSession(args);
      ADD_FAILURE() << "no exception";
    } catch (const NotImplementedError& e) {
      EXPECT_STREQ(e.what(), "DiagHandler does not handle any commands other than \"fru\" and \"tsi\"");
    }
  }
}

}  // namespace
}  // namespace zun
