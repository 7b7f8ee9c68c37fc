// The answers the shells expect, held against the daemon's real command
// tree run the way Kesh runs it: every command form the shells type and
// every malformed request they send gets exactly the answer the simulator
// expects of it, so that a failure in a run is the daemon's, not the
// model's.  Then a few wrong answers the comparison must see.
#include "sim_shell_commands.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DiagHandlerCmdParser.h"
#include "FruCommand.h"
#include "RemoteServiceLocator.h"
#include "TsiCommand.h"
#include "fake_itc.h"
#include "kesh_exchange.h"
#include "sim_malformed_requests.h"
#include "table_delivery.h"
#include "zun/cmd_session_factory.h"
#include "zun/routine_table.h"

namespace zun {
namespace dsim {
namespace {

// The request's sender, which keshAnswer uses to find the answers sent back to it.
constexpr itc_mbox_id_t kShell = 0x4242;

// No name service indications reach the handler, so no controller ever appears during these tests.
class NoNs : public NsSubscribe {
 public:
  void subscribe(const std::string&, Callback) override {}
  void unsubscribe(const std::string&) override {}
};

// The daemon's command tree as the application builds it.
class CommandTree : public ::testing::Test {
 protected:
  CommandTree() {
    table.addRoutine(std::make_unique<CmdSessionFactory>(), CmdSessionFactory::kRoutineId);
    // The proxy reference is taken before the unique_ptr moves into the table, so TsiCommand's
    // view can hold it.
    auto p = std::make_unique<TsiProxy>(handler, counters);
    TsiProxy& proxy = *p;
    table.addRoutine(std::move(p), TsiProxy::kRoutineId);
    handler.init(itc, ns);
    auto bbts = std::make_shared<DiagHandlerCmdParser>("bbts", "Base band trace session.");
    bbts->addSubcommand(std::make_shared<FruCommand>("fru", "Manage known FRUs of tracecontroller", links));
    bbts->addSubcommand(std::make_shared<TsiCommand>("tsi", "Show the TSI sessions of tracecontrollers",
                                                     TsiView{handler, proxy, table, counters, "0.1 (test)"}));
    // routine() gives the base type; the routine at this id is the CmdSessionFactory added first.
    static_cast<CmdSessionFactory*>(table.routine(CmdSessionFactory::kRoutineId))->addCommand(bbts);
  }

  // What the shell sees of the request's answer.
  Shell::Result run(const std::vector<uint8_t>& request) {
    // This clears the messages of earlier requests, so keshAnswer reads only this one's answer.
    itc.clearSent();
    testing::dispatchAndFree(itc, table, itc.makeMessage(request, kShell));
    const testing::KeshAnswer a = testing::keshAnswer(itc.sent, 0, kShell);
    Shell::Result r;
    for (const std::string& p : a.prints) r.output += p;
    // keshAnswer reports a missing return value or cause as negative; such a value becomes not
    // ended or not rejected, with 0 stored.
    r.ended = a.returnValue >= 0;
    r.returnValue = static_cast<uint8_t>(a.returnValue < 0 ? 0 : a.returnValue);
    r.rejected = a.rejectCause >= 0;
    r.cause = static_cast<uint32_t>(a.rejectCause < 0 ? 0 : a.rejectCause);
    answered = r.ended || r.rejected;
    return r;
  }

  // Members are built in declaration order, so itc, timers and counters exist before the table,
  // handler and links that are given them.
  testing::FakeItc itc;
  RoutineTable table{itc, testing::kSubMessageSignal};
  TimerService timers{[] { return TimerService::Clock::time_point{}; }};
  NoNs ns;
  DiagHandlerCounters counters;
  TsiUdpHandler handler{timers, counters};
  std::shared_ptr<RemoteServiceLocator> links = std::make_shared<RemoteServiceLocator>(table, itc);
  bool answered = false;
};

// Brackets make empty words visible: {"bbts", ""} prints [bbts][].
std::string lineOf(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& a : args) line += "[" + a + "]";
  return line;
}

TEST_F(CommandTree, AnswersEveryCommandTheShellsTypeAsExpected) {
  for (const ShellCommand& c : everyCommand()) {
    // Each as the list has it: the operator's link not there.
    links->removeLink(kOperatorLink);
    const Shell::Result r = run(testing::commandRequest(c.args, Shell::kRoutine));
    EXPECT_TRUE(answered) << lineOf(c.args);
    EXPECT_EQ(answerMismatch(c.expected, r), "") << lineOf(c.args);
    // What the runs take for an add or delete of a link answers as one.
    bool add = false;
    // The runs pick the link's state at run time, so a link command must match the answer for at
    // least one state.
    if (isLinkCommand(c.args, add)) {
      EXPECT_TRUE(answerMismatch(linkAnswer(c.args, true), r).empty() ||
                  answerMismatch(linkAnswer(c.args, false), r).empty())
          << lineOf(c.args);
    }
  }
}

TEST_F(CommandTree, AnswersAddAndDeleteOfALinkByWhereItIs) {
  const std::vector<std::string> add{"bbts", "fru", "add", kOperatorLink};
  const std::vector<std::string> del{"bbts", "fru", "del", kOperatorLink};
  const std::vector<std::string> remove{"bbts", "fru", "delete", kOperatorLink};
  const std::vector<std::string> addUnit{"bbts", "fru", "add", "unitB"};
  const std::vector<std::string> delUnit{"bbts", "fru", "del", "unitB"};
  struct Step {
    const std::vector<std::string>& args;
    bool linkThere;
  };
  // The link starts absent, and each step's state follows from the ones before: a failed del, then
  // an add that succeeds, then a second add that fails while it is there, and so on for unitB.
  for (const Step& s : {Step{del, false}, Step{add, false}, Step{add, true}, Step{remove, true}, Step{remove, false},
                        Step{add, false}, Step{del, true}, Step{addUnit, false}, Step{addUnit, true},
                        Step{delUnit, true}, Step{delUnit, false}}) {
    bool isAdd = false;
    ASSERT_TRUE(isLinkCommand(s.args, isAdd));
    EXPECT_EQ(answerMismatch(linkAnswer(s.args, s.linkThere), run(testing::commandRequest(s.args, 7))), "")
        << lineOf(s.args) << (s.linkThere ? " with the link there" : "");
  }
}

TEST_F(CommandTree, AnswersEveryMalformedRequestAsExpected) {
  for (const RawRequest& q : malformedRequests(Shell::kRoutine)) {
    const Shell::Result r = run(q.bytes);
    // A request that must go unanswered may not send anything at all, not even a partial answer.
    if (q.expected.kind == Expected::Kind::kNone) {
      EXPECT_FALSE(answered) << lineOf(q.args);
      EXPECT_TRUE(itc.sent.empty()) << lineOf(q.args);
      continue;
    }
    EXPECT_TRUE(answered) << lineOf(q.args);
    EXPECT_EQ(answerMismatch(q.expected, r), "") << lineOf(q.args);
  }
}

TEST(LinkCommands, AreTheAddsAndDeletesThatLookAtTheLinks) {
  bool add = false;
  EXPECT_TRUE(isOperatorLinkCommand({"bbts", "fru", "delete", kOperatorLink}, add));
  EXPECT_FALSE(add);
  EXPECT_TRUE(isLinkCommand({"bbts", "fru", "add", "unitB"}, add));
  EXPECT_TRUE(add);
  EXPECT_FALSE(isOperatorLinkCommand({"bbts", "fru", "add", "unitB"}, add));
  // Answered before any link is looked at, or not a link's command at all.
  EXPECT_FALSE(isLinkCommand({"bbts", "fru", "add", "unit/B"}, add));
  EXPECT_TRUE(isLinkCommand({"bbts", "fru", "del", "unit/B"}, add));
  EXPECT_FALSE(isLinkCommand({"bbts", "fru", "status", "unitB"}, add));
  EXPECT_FALSE(isLinkCommand({"bbts", "fru", "add", "unitB", "now"}, add));
  EXPECT_FALSE(isLinkCommand({"bbts", "fru", "add", "-h"}, add));
  EXPECT_FALSE(isLinkCommand({"bbts", "fru", "del", "--bogus"}, add));
  EXPECT_TRUE(isLinkCommand({"bbts", "fru", "del", "-"}, add));
}

TEST(AnswerMismatch, SeesEveryWayAnAnswerCanBeWrong) {
  // One ended and one rejected result; each case holds one of them against an expected answer,
  // varying one thing at a time.
  Shell::Result end;
  end.ended = true;
  end.returnValue = 1;
  end.output = "Wrong number of arguments\n";
  Shell::Result reject;
  reject.rejected = true;
  reject.cause = 2;
  struct Case {
    const char* what;
    Expected expected;
    Shell::Result result;
    bool matches;
  };
  const Case cases[] = {
      {"the same end", Expected::end(1, "Wrong number of arguments\n"), end, true},
      {"another return value", Expected::end(0, "Wrong number of arguments\n"), end, false},
      {"a line short", Expected::end(1, "Wrong number of arguments\nmore\n"), end, false},
      {"a byte more", Expected::end(1, "Wrong number of arguments"), end, false},
      {"an end for a reject", Expected::reject(2), end, false},
      {"a status, its text read elsewhere", Expected::status(), Shell::Result{}, true},
      {"the same reject", Expected::reject(2), reject, true},
      {"another cause", Expected::reject(1), reject, false},
      {"a reject for an end", Expected::end(1, ""), reject, false},
      {"an answer where none is due", Expected::none(), reject, false},
  };
  // Shell::Result{} passes for status because answerMismatch never reads the ended flag.
  for (const Case& c : cases) EXPECT_EQ(answerMismatch(c.expected, c.result).empty(), c.matches) << c.what;
}

}  // namespace
}  // namespace dsim
}  // namespace zun
