// The status reader on the daemon's own output: "bbts tsi status" from a
// real TSI proxy and handler driven by hand, "bbts fru status" from a real
// remote service locator run the way Kesh runs it; then every kind of line
// dropped or garbled.
#include "sim_status_reader.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DiagHandlerCmdParser.h"
#include "FruCommand.h"
#include "RemoteServiceLocator.h"
#include "TsiCommand.h"
#include "TsiUdpSignals.h"
#include "fake_itc.h"
#include "kesh_exchange.h"
#include "message_builder.h"
#include "table_delivery.h"
#include "zun/cmd_session_factory.h"
#include "zun/routine_table.h"

namespace zun {
namespace dsim {
namespace {

using testing::Bytes;
using namespace tsi;

// Distinct mailboxes for the service, a local and a remote controller, and a sender that is never
// recorded as a controller.
constexpr itc_mbox_id_t kService = 0x4000;
constexpr itc_mbox_id_t kLocal = 0x5000;
constexpr itc_mbox_id_t kRemote = 0x5001;
constexpr itc_mbox_id_t kUnknown = 0x5002;

// Keeps the callback the handler subscribes with, so a test can deliver the service's name entry
// when it chooses; unsubscribing does nothing.
class NoNs : public NsSubscribe {
 public:
  void subscribe(const std::string&, Callback c) override { callback = std::move(c); }
  void unsubscribe(const std::string&) override {}
  Callback callback;
};

// The daemon's TSI side with sessions at several stages.
class TsiOutput : public ::testing::Test {
 protected:
  // The routine table owns the proxy; proxy is a plain pointer kept for recording controllers and
  // for building the status view.
  TsiOutput() {
    auto p = std::make_unique<TsiProxy>(handler, counters);
    proxy = p.get();
    table.addRoutine(std::move(p), TsiProxy::kRoutineId);
    itc.names["tsi_udp"] = kService;
    handler.init(itc, ns);
  }

  // Joins the daemon's lines with nothing between them. The reader accepts the result only because
  // every line already ends with its own newline.
  std::string text() {
    std::string t;
    for (const std::string& l : zun::TsiStatusSession::lines(TsiView{handler, *proxy, table, counters, "0.1 (test)"})) t += l;
    return t;
  }

  // Fires the name callback for "tsi_udp", then hands the locate reply from kService to the
  // handler and frees it. After this the status shows the service located at kService, as the
  // first test checks.
  void locate() {
    ns.callback(Ns::NsEntryS{"tsi_udp", ""});
    itc_msg* reply = itc.takeLocateReply(0, kService);
    handler.handleSignal(reply, kService, 12);
    itc.free(&reply);
  }

  void serviceSends(const Bytes& b) {
    itc_msg* msg = itc.makeMessage(b, kService);
    handler.handleSignal(msg, kService, b.size());
    itc.free(&msg);
  }

  // A controller's setup, answered up to the session setup when setUp.
  uint32_t setup(itc_mbox_id_t controller, uint32_t sessionRef, bool setUp) {
    const uint32_t p = handler.nextProcRef();
    Bytes req = testing::subMessage(TsiProxy::kRoutineId, 9, TsiProxy::kSetupRequest, 562);
    req.be32(12, sessionRef).be16(528, 4);
    testing::dispatchAndFree(itc, table, itc.makeMessage(req, controller));
    if (!setUp) return p;
    // Each answer holds its signal number in host order at 0 and p at 4, big-endian.
    auto signal = [p](uint32_t no, size_t size) { return Bytes(size).host32(0, no).be32(4, p).be32(8, 0x77); };
    serviceSends(signal(CONNECTION_ESTABLISH_CFM, 16));
    serviceSends(signal(PCEP_ASSOCIATE_CFM, 24));
    serviceSends(signal(IP_ADDRESS_REGISTER_CFM, 16).be32(12, 5));
    serviceSends(signal(IP_ADDRESS_REGISTER_IND, 40));
    serviceSends(signal(SESSION_SETUP_CFM, 128)
                     .be32(104, 1)
                     .be32(108, handler.session(p)->sessionKey)
                     .be32(116, 0xE00000 + p)
                     .be16(124, 1));
    return p;
  }

  testing::FakeItc itc;
  RoutineTable table{itc, testing::kSubMessageSignal};
  TimerService timers{[] { return TimerService::Clock::time_point{}; }};
  NoNs ns;
  DiagHandlerCounters counters;
  TsiUdpHandler handler{timers, counters};
  TsiProxy* proxy = nullptr;
};

TEST_F(TsiOutput, ReadsEveryLineOfTheDaemonsStatus) {
  locate();
  proxy->recordController(kLocal, 0x7C000001, false, "tc0");
  // A name of a peer's choosing may hold what the line itself uses.
  proxy->recordController(kRemote, 42, true, "unitB/tc, mailbox 7, local");
  setup(kLocal, 7, true);
  setup(kRemote, 1, false);
  // kUnknown is never recorded, so its session is listed under the fallback name "mailbox "
  // followed by its number.
  setup(kUnknown, 3, false);
  counters.setupsRequested += 3;  // the three rejects below, beside the three setups above
  counters.rejected(TsiReject::ServiceLost);
  counters.rejected(TsiReject::ServiceLost);
  counters.rejected(TsiReject::ControllerNotConnected);
  // A value above 32 bits, to show that counter lines are read as 64-bit.
  counters.commands.run = 0x123456789ull;

  std::string error;
  const std::optional<TsiStatus> s = readTsiStatus(text(), error);
  // The output itself is printed on failure, beside the reader's error.
  ASSERT_TRUE(s) << error << "\n" << text();
  EXPECT_EQ(s->serviceName, "tsi_udp");
  EXPECT_EQ(s->serviceMailbox, kService);
  ASSERT_EQ(s->controllers.size(), 2u);
  EXPECT_EQ(s->controllers[0].name, "tc0");
  EXPECT_EQ(s->controllers[0].reference, 0x7C000001u);
  EXPECT_FALSE(s->controllers[0].remote);
  // The whole name, commas and all, survives because the reader splits the line from the right.
  EXPECT_EQ(s->controllers[1].name, "unitB/tc, mailbox 7, local");
  EXPECT_EQ(s->controllers[1].mailbox, kRemote);
  EXPECT_TRUE(s->controllers[1].remote);
  ASSERT_EQ(s->sessions.size(), 3u);
  EXPECT_EQ(s->sessions[0].owner, "tc0");
  EXPECT_EQ(s->sessions[0].sessionRef, 7u);
  EXPECT_EQ(s->sessions[0].stage, "set up");
  EXPECT_EQ(s->sessions[0].handle, 0xE00000u);
  EXPECT_EQ(s->sessions[1].owner, "unitB/tc, mailbox 7, local");
  EXPECT_EQ(s->sessions[1].stage, "connecting");
  EXPECT_FALSE(s->sessions[1].handle);
  EXPECT_EQ(s->sessions[2].owner, "mailbox " + std::to_string(kUnknown));
  EXPECT_EQ(s->sessions[2].procRef, 2u);
  EXPECT_EQ(s->nextProcRef, 3u);
  EXPECT_EQ(s->nextSessionKey, 3u);
  EXPECT_EQ(s->routinesInUse, 1u);
  EXPECT_EQ(s->routinesMax, RoutineTable::kMaxRoutines);
  // Three setups plus three rejects. The reader fails unless requested equals confirmed, rejected,
  // withdrawn and in flight together, so this also shows those counts add up.
  EXPECT_EQ(s->counter("Setups requested"), 6u);
  EXPECT_EQ(s->counter("Setups rejected"), 3u);
  EXPECT_EQ(s->counter("service lost"), 2u);
  EXPECT_EQ(s->counter("controller not connected"), 1u);
  EXPECT_EQ(s->counter("Commands run"), 0x123456789ull);
  // One entry for each of the 30 rows in the reader's counter table.
  EXPECT_EQ(s->counters.size(), 30u);
  // The reader's reasons must be exactly as many as the daemon's reject kinds.
  EXPECT_EQ(tsiRejectLabels().size(), kTsiRejectKinds);
}

TEST_F(TsiOutput, ReadsAReleasedSessionAndTheServiceBeforeItIsFound) {
  std::string error;
  std::optional<TsiStatus> s = readTsiStatus(text(), error);
  ASSERT_TRUE(s) << error;
  // Before the name entry arrives, the service line reads "not located".
  EXPECT_FALSE(s->serviceMailbox);
  EXPECT_FALSE(s->locating);
  // Once the name entry has arrived but no reply has come, the service line shows the name being
  // located.
  ns.callback(Ns::NsEntryS{"tsi_udp", ""});
  s = readTsiStatus(text(), error);
  ASSERT_TRUE(s) << error;
  EXPECT_TRUE(s->locating);
  EXPECT_EQ(s->serviceName, "tsi_udp");

  locate();
  proxy->recordController(kLocal, 1, false, "tc0");
  setup(kLocal, 9, true);
  // A release request for sessionRef 9 from its owner leaves the session listed with no
  // controller, at "releasing".
  testing::dispatchAndFree(
      itc, table,
      itc.makeMessage(testing::subMessage(TsiProxy::kRoutineId, 9, TsiProxy::kReleaseRequest, 16).be32(12, 9), kLocal));
  s = readTsiStatus(text(), error);
  ASSERT_TRUE(s) << error << "\n" << text();
  ASSERT_EQ(s->sessions.size(), 1u);
  EXPECT_FALSE(s->sessions[0].owner);
  EXPECT_EQ(s->sessions[0].stage, "releasing");
}

// Every line of a good status dropped, doubled, garbled or moved is an error.
TEST_F(TsiOutput, ALineDroppedOrGarbledIsAnError) {
  locate();
  proxy->recordController(kLocal, 1, false, "tc0");
  setup(kLocal, 1, true);
  setup(kLocal, 2, false);
  const std::vector<std::string> good = zun::TsiStatusSession::lines(TsiView{handler, *proxy, table, counters, "0.1 (test)"});
  std::string error;
  auto join = [](const std::vector<std::string>& lines) {
    std::string t;
    for (const std::string& l : lines) t += l;
    return t;
  };
  ASSERT_TRUE(readTsiStatus(join(good), error)) << error;
  // Each line in turn is dropped, doubled, garbled and swapped with the next, and every variant
  // must fail.
  for (size_t i = 0; i < good.size(); ++i) {
    SCOPED_TRACE("line " + std::to_string(i) + ": " + good[i]);
    std::vector<std::string> dropped = good;
    dropped.erase(dropped.begin() + static_cast<std::ptrdiff_t>(i));
    EXPECT_FALSE(readTsiStatus(join(dropped), error));
    std::vector<std::string> doubled = good;
    doubled.insert(doubled.begin() + static_cast<std::ptrdiff_t>(i), good[i]);
    EXPECT_FALSE(readTsiStatus(join(doubled), error));
    std::vector<std::string> garbled = good;
    // The x goes just before the line's newline, so the line still ends, but the field it ends
    // with no longer reads.
    garbled[i].insert(garbled[i].size() - 1, "x");
    EXPECT_FALSE(readTsiStatus(join(garbled), error));
    // Swapping two equal neighbours would change nothing, so those pairs are skipped.
    if (i + 1 < good.size() && good[i] != good[i + 1]) {
      std::vector<std::string> swapped = good;
      std::swap(swapped[i], swapped[i + 1]);
      EXPECT_FALSE(readTsiStatus(join(swapped), error));
    }
  }
  EXPECT_FALSE(readTsiStatus(join(good).substr(0, join(good).size() - 1), error)) << "no newline at the end";
}

TEST(TsiStatusReader, RejectsWhatTheDaemonNeverPrints) {
  // Every counter row at zero, with procRef, serial and key at 1 and 5 of 1200 routines in use;
  // all-zero counters satisfy both sums.
  const std::string counters =
      "Counters: procRef 1, sessionSerial 1, sessionKey 1\nRoutines in use: 5 of 1200\n"
      "Setups requested: 0\nSetups confirmed: 0\nSetups rejected: 0\n"
      "  connection rejected: 0\n  PCEP association rejected: 0\n  IP address registration rejected: 0\n"
      "  no registration indication: 0\n  session setup failed: 0\n  session mismatch: 0\n  invalid answer: 0\n"
      "  service did not answer: 0\n  service lost: 0\n  invalid request: 0\n  controller not connected: 0\n"
      "  too many setups in flight: 0\n  too many sessions held: 0\nSetups withdrawn: 0\nSetups in flight: 0\n"
      "Releases requested: 0\nSessions walked back: 0\nSessions forgotten, unanswered: 0\n"
      "Sessions forgotten, service lost: 0\nTSI UDP service found: 0\nTSI UDP service lost: 0\n"
      "Local Trace Controllers connected: 0\nLocal Trace Controllers lost: 0\n"
      "Remote Trace Controllers connected: 0\nRemote Trace Controllers lost: 0\nCommands run: 0\nCommands failed: 0\n";
  const std::string version = "zun-diaghandler 0.1 (test)\n";
  const std::string head = version + "TSI UDP service: not located\nTrace Controllers: 0\n";
  std::string error;
  // head lists no controllers and a service not located, so each case below breaks only the rule
  // it names.
  ASSERT_TRUE(readTsiStatus(head + "Sessions: 0\n" + counters, error)) << error;
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"a stage it does not know", head + "Sessions: 1\n  procRef 0: no controller, dancing\n" + counters},
      {"a handle without set up", head + "Sessions: 1\n  procRef 0: no controller, pausing, handle 3\n" + counters},
      {"set up without a handle", head + "Sessions: 1\n  procRef 0: no controller, set up\n" + counters},
      {"procRefs out of order",
       head + "Sessions: 2\n  procRef 4: no controller, pausing\n  procRef 3: no controller, pausing\n" + counters},
      {"an owner without sessionRef", head + "Sessions: 1\n  procRef 0: tc0, pausing\n" + counters},
      {"a number with a sign", head + "Sessions: 1\n  procRef +0: no controller, pausing\n" + counters},
      {"a count past 32 bits", head + "Sessions: 1\n  procRef 4294967296: no controller, pausing\n" + counters},
      {"controllers out of mailbox order",
       version + "TSI UDP service: not located\nTrace Controllers: 2\n  a, mailbox 9, local, reference 1\n"
       "  b, mailbox 8, local, reference 1\nSessions: 0\n" + counters},
      {"a controller neither local nor remote",
       version + "TSI UDP service: not located\nTrace Controllers: 1\n  a, mailbox 9, near, reference 1\nSessions: 0\n" +
           counters},
      {"rejects that are not the sum of their reasons",
       head + "Sessions: 0\n" + std::string(counters).replace(counters.find("Setups rejected: 0"), 18, "Setups rejected: 1")},
      {"setups requested that are not all accounted for",
       head + "Sessions: 0\n" + std::string(counters).replace(counters.find("Setups requested: 0"), 19, "Setups requested: 1")},
      {"more routines in use than there are",
       head + "Sessions: 0\n" + std::string(counters).replace(counters.find("5 of"), 4, "1201 of")},
      {"no version line", head.substr(version.size()) + "Sessions: 0\n" + counters},
      {"a version line without its version", "zun-diaghandler \n" + head.substr(version.size()) + "Sessions: 0\n" + counters},
      {"a service line without its mailbox", version + "TSI UDP service: tsi\nTrace Controllers: 0\nSessions: 0\n" + counters},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(readTsiStatus(c.text, error)) << c.what;
  }
}

// "bbts fru status" as the daemon prints it, through the command protocol.
class FruOutput : public ::testing::Test {
 protected:
  // Registers the command factory and a "bbts" command whose "fru" subcommand reports on the
  // locator's links.
  FruOutput() {
    table.addRoutine(std::make_unique<CmdSessionFactory>(), CmdSessionFactory::kRoutineId);
    auto bbts = std::make_shared<DiagHandlerCmdParser>("bbts", "Base band trace session.");
    bbts->addSubcommand(std::make_shared<FruCommand>("fru", "", links));
    static_cast<CmdSessionFactory*>(table.routine(CmdSessionFactory::kRoutineId))->addCommand(bbts);
  }
  // Clears what was sent so that the answer read back belongs only to this command, sent from
  // mailbox 0x4242; its printed parts are joined as the reader takes them.
  std::string status() {
    itc.clearSent();
    testing::dispatchAndFree(itc, table, itc.makeMessage(testing::commandRequest({"bbts", "fru", "status"}, 7), 0x4242));
    std::string t;
    for (const std::string& p : testing::keshAnswer(itc.sent, 0, 0x4242).prints) t += p;
    return t;
  }
  testing::FakeItc itc;
  RoutineTable table{itc, testing::kSubMessageSignal};
  std::shared_ptr<RemoteServiceLocator> links = std::make_shared<RemoteServiceLocator>(table, itc);
};

// A fresh locator's status reads as two empty lists. Links added as C, B, D come back as B and C
// active and D inactive, in the order the reader demands.
TEST_F(FruOutput, ReadsTheLinksAsListed) {
  std::string error;
  std::optional<FruStatus> s = readFruStatus(status(), error);
  ASSERT_TRUE(s) << error;
  EXPECT_TRUE(s->active.empty() && s->inactive.empty());

  links->addLink("unitC");
  links->addLink("unitB");
  links->addLink("unitD");
  links->deactivateLink("unitD");
  s = readFruStatus(status(), error);
  ASSERT_TRUE(s) << error << "\n" << status();
  EXPECT_EQ(s->active, (std::vector<std::string>{"unitB", "unitC"}));
  EXPECT_EQ(s->inactive, std::vector<std::string>{"unitD"});

  links->deactivateLink("unitB");
  links->deactivateLink("unitC");
  s = readFruStatus(status(), error);
  ASSERT_TRUE(s) << error << "\n" << status();
  EXPECT_TRUE(s->active.empty());
  EXPECT_EQ(s->inactive.size(), 3u);
}

TEST(FruStatusReader, RejectsWhatTheDaemonNeverPrints) {
  std::string error;
  // The empty text fails on its missing header and "No known links" on its missing newline. Each
  // other text breaks one rule of the layout: a line after "No known links", a missing blank line
  // or second header, both lists empty, names out of order, one name in both lists, a blank name,
  // or no "Active links:" first.
  for (const char* bad : {
           "", "No known links", "No known links\nActive links:\n", "Active links:\nunitB\n",
           "Active links:\nunitB\nInactive links:\n", "Active links:\n\nInactive links:\n",
           "Active links:\nunitC\nunitB\n\nInactive links:\n", "Active links:\nunitB\n\nInactive links:\nunitB\n",
           "Active links:\nunitB\n\nInactive links:\n\n", "Inactive links:\nunitB\n",
       }) {
    EXPECT_FALSE(readFruStatus(bad, error)) << "\"" << bad << "\"";
  }
}

}  // namespace
}  // namespace dsim
}  // namespace zun
