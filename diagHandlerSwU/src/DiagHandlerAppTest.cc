// The application object wired into a real main loop, routine table and
// name-server handler over a fake ITC and a recording name-server library.
#include "DiagHandlerApp.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "TsiProxy.h"
#include "TsiUdpSignals.h"
#include "fake_itc.h"
#include "message_builder.h"
#include "zun/async_locate_routine.h"
#include "zun/cmd_session_factory.h"
#include "zun/log_capture.h"
#include "zun/monitor_routine.h"

namespace zun {
namespace {

using log::Level;
using testing::Bytes;
using testing::FakeItc;
using testing::SentMessage;
using testing::subMessage;
using Words = std::vector<std::string>;

constexpr itc_mbox_id_t kKesh = 0x4242;
constexpr ZunObsRoutineId kKeshRoutine = 0x0305;
constexpr itc_mbox_id_t kController = 0x6000;
constexpr itc_mbox_id_t kRemoteNs = 0x0701;

// Records what the name-server handler asks of libns.
struct RecordingNs {
  NsLibrary library() {
    NsLibrary lib;
    lib.publish = [this](const char* name, const char*, itc_mbox_id_t mbox, const char*) {
      published.push_back(name);
      publishMailboxes.push_back(mbox);
      return 0;
    };
    lib.unpublish = [this](const char* name, const char*, itc_mbox_id_t, const char*) {
      unpublished.push_back(name);
      return 0;
    };
    lib.subscribe = [this](const char* name, const char*, uint64_t clientRef, itc_mbox_id_t) {
      subscribed.push_back(name);
      clientRefs.push_back(clientRef);
      return 0;
    };
    lib.unsubscribe = [](uint32_t, itc_mbox_id_t) { return 0; };
    lib.lookup = [](const char*, const char*, itc_mbox_id_t, uint32_t, int32_t) -> ns_lookup_entry* {
      return nullptr;
    };
    return lib;
  }

  uint64_t clientRef(const std::string& service) const {
    for (size_t i = 0; i < subscribed.size(); ++i) {
      if (subscribed[i] == service) return clientRefs[i];
    }
    ADD_FAILURE() << "no subscription of " << service;
    return 0;
  }

  std::vector<std::string> published;
  std::vector<itc_mbox_id_t> publishMailboxes;
  std::vector<std::string> unpublished;
  std::vector<std::string> subscribed;
  std::vector<uint64_t> clientRefs;
};

// The name server's answer to a subscription, and one instance reported.
Bytes subscribeRsp(uint32_t subscriptionId, uint64_t clientRef) {
  return Bytes(16).host32(0, NGNS_SUBSCRIBE_RSP).host32(4, subscriptionId).host64(8, clientRef);
}
Bytes serviceAdded(uint32_t subscriptionId, const std::string& huntpath) {
  return Bytes()
      .host32(0, NGNS_SERVICE_ADDED_IND)
      .host32(4, subscriptionId)
      .host32(12, static_cast<uint32_t>(huntpath.size() + 1))
      .cstr(20, huntpath)
      .cstr(21 + huntpath.size(), "");
}

class DiagHandlerAppTest : public ::testing::Test {
 protected:
  DiagHandlerAppTest() {
    log::capture::clear();
    app = std::make_unique<DiagHandlerApp>(table, itc, mainloop, ns, timers);
    app->hookNsHandler(mainloop, ns);
  }

  // One turn of the main loop with msg as the received message.
  void loopOnce(itc_msg* msg) {
    itc.pushInbox(msg);
    itc.onReceive = [this] { mainloop.stop(); };
    mainloop.run();
    itc.onReceive = nullptr;
  }
  void deliver(const Bytes& bytes, itc_mbox_id_t from) { loopOnce(itc.makeMessage(bytes, from)); }

  // Answers the newest outstanding locate of name with mbox.
  void answerLocate(const std::string& name, itc_mbox_id_t mbox) {
    for (size_t i = itc.locates.size(); i-- > 0;) {
      if (itc.locates[i].name == name && itc.locates[i].msg != nullptr) {
        loopOnce(itc.takeLocateReply(i, mbox));
        return;
      }
    }
    ADD_FAILURE() << "no outstanding locate of " << name;
  }

  // The name server reports one instance of service.
  void nameServerReports(const std::string& service, uint32_t subscriptionId, const std::string& huntpath) {
    deliver(subscribeRsp(subscriptionId, nsLib.clientRef(service)), ITC_NO_MBOX);
    deliver(serviceAdded(subscriptionId, huntpath), ITC_NO_MBOX);
  }

  const SentMessage* lastSent(itc_mbox_id_t mbox, uint16_t submsgno) const {
    for (size_t i = itc.sent.size(); i-- > 0;) {
      if (itc.sent[i].to == mbox && itc.sent[i].subMsgNo() == submsgno) return &itc.sent[i];
    }
    return nullptr;
  }

  // Routine ids that sent a connect request to mbox, in order.
  std::vector<ZunObsRoutineId> connections(itc_mbox_id_t mbox) const {
    std::vector<ZunObsRoutineId> out;
    for (const SentMessage& m : itc.sent) {
      if (m.to == mbox && m.subMsgNo() == 0 && m.destRoutine() == 8) out.push_back(m.srcRoutine());
    }
    return out;
  }

  // Runs a command line as Kesh; returns the prints, then "rv=" or "rej=".
  Words command(const Words& words) {
    std::string area;
    for (const std::string& w : words) area += w + '\0';
    const size_t firstNew = itc.sent.size();
    deliver(subMessage(CmdSessionFactory::kRoutineId, kKeshRoutine, 3, 20 + area.size())
                .be32(12, 1)
                .u8(16, static_cast<uint8_t>(words.size()))
                .be16(18, static_cast<uint16_t>(area.size()))
                .text(20, area),
            kKesh);
    Words out;
    for (size_t i = firstNew; i < itc.sent.size(); ++i) {
      const SentMessage& m = itc.sent[i];
      if (m.to != kKesh) continue;
      if (m.subMsgNo() == 8) out.push_back(m.text(18, m.be16(16)));
      if (m.subMsgNo() == 7) out.push_back("rv=" + std::to_string(m.bytes.at(12)));
      if (m.subMsgNo() == 6) out.push_back("rej=" + std::to_string(m.be32(16)));
    }
    return out;
  }

  TsiProxy& tsiProxy() { return dynamic_cast<TsiProxy&>(*table.routine(0)); }

  FakeItc itc;
  RecordingNs nsLib;
  TimerService timers;
  ItcMainloop mainloop{itc, kDiagHandlerName, timers};
  RoutineTable table{itc, kSubMessageSignal};
  NsHandler ns{kOwnMailboxDesignator, itc, nsLib.library()};
  std::unique_ptr<DiagHandlerApp> app;
};

TEST_F(DiagHandlerAppTest, FixedRoutinesFirstThenFreeIdsFromTheTop) {
  EXPECT_NE(dynamic_cast<TsiProxy*>(table.routine(0)), nullptr);
  EXPECT_NE(dynamic_cast<CmdSessionFactory*>(table.routine(1)), nullptr);
  // The remote service locator's two, then the one for local services.
  EXPECT_NE(dynamic_cast<AsyncLocateRoutine*>(table.routine(1199)), nullptr);
  EXPECT_NE(dynamic_cast<MonitorRoutine*>(table.routine(1198)), nullptr);
  EXPECT_NE(dynamic_cast<AsyncLocateRoutine*>(table.routine(1197)), nullptr);
  size_t count = 0;
  for (size_t id = 0; id < RoutineTable::kMaxRoutines; ++id) {
    count += table.routine(static_cast<ZunObsRoutineId>(id)) != nullptr ? 1 : 0;
  }
  EXPECT_EQ(count, 5u);
}

TEST_F(DiagHandlerAppTest, PublishesItselfAndStartsTheSearches) {
  EXPECT_EQ(nsLib.published, Words{"zun-diaghandler"});
  EXPECT_EQ(nsLib.publishMailboxes, std::vector<itc_mbox_id_t>{0xFFF00000});
  EXPECT_EQ(nsLib.subscribed, (Words{"TSI_UDP_SERVICE_NAME", "zun-tracecontroller", "ORN_IW_FRURII"}));
  EXPECT_TRUE(itc.sent.empty());

  // The TSI UDP handler follows its service through the NsHandler.
  nameServerReports("TSI_UDP_SERVICE_NAME", 3, "tsi_udp");
  ASSERT_EQ(itc.locates.size(), 1u);
  EXPECT_EQ(itc.locates[0].name, "tsi_udp");

  app.reset();
  // The NsHandler, not the application, ends the publication.
  EXPECT_TRUE(nsLib.unpublished.empty());
}

TEST_F(DiagHandlerAppTest, MainLoopHandsEachSignalToItsReceiver) {
  struct Case {
    const char* receiver;
    Bytes bytes;
    Level level;
    std::string line;
    itc_mbox_id_t from = 0x99;
  } cases[] = {
      {"routine table", subMessage(0, 5, 9), Level::ERROR, "TsiProxy can not handle submsgno 9"},
      {"NsHandler", Bytes(8).host32(0, NGNS_SERVICE_REMOVED_IND), Level::DEBUG, "Received NGNS_SERVICE_REMOVED_IND",
       NS_SIGNAL_SENDER},
      {"nobody: name-server signal from another process", Bytes(16).host32(0, NGNS_SUBSCRIBE_RSP), Level::ERROR,
       "Dropped name-server signal from unexpected mailbox 153"},
      {"FruFinder (FruRii)", Bytes(4).host32(0, 0x01743101), Level::INFO,
       "Received FruRii signal 24391937 before the FruRii server was located"},
      {"FruFinder (USI)", Bytes(4).host32(0, 0x01742B05), Level::ERROR,
       "Dropped signal ORN_IW_USI_CONN_CLOSE_CFM of 4 bytes, shorter than 12"},
      {"TsiUdpHandler (TSI UDP)", Bytes(16).host32(0, tsi::CONNECTION_ESTABLISH_CFM), Level::ERROR,
       "TSI UDP signal 27263809 from unexpected mailbox 153"},
      {"TsiUdpHandler (anything else)", Bytes(4).host32(0, 0x12345678), Level::ERROR,
       "Unknown signal received, msgno=305419896"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.receiver);
    log::capture::clear();
    deliver(c.bytes, c.from);
    EXPECT_TRUE(log::capture::contains(c.level, c.line));
  }

  // Every number of the finder and the name server has its own handler.
  std::vector<uint32_t> numbers = FruFinder::getSignals();
  for (uint32_t no : ns.getSignals()) numbers.push_back(no);
  ASSERT_EQ(numbers.size(), 12u);
  for (uint32_t no : numbers) {
    SCOPED_TRACE(no);
    log::capture::clear();
    deliver(Bytes(4).host32(0, no), 0x99);
    EXPECT_FALSE(log::capture::contains(Level::ERROR, "Unknown signal received, msgno=" + std::to_string(no)));
    EXPECT_FALSE(log::capture::records().empty());
  }
  EXPECT_EQ(itc.liveMessages(), 0u);
}

TEST_F(DiagHandlerAppTest, EachLocatorReportGetsItsOwnConnectionWithItsRemoteFlag) {
  // Local: through the name server and the async-locate routine at 1197.
  nameServerReports("zun-tracecontroller", 7, "tc_local");
  ASSERT_FALSE(itc.locates.empty());
  EXPECT_EQ(itc.locates.back().name, "tc_local");
  EXPECT_EQ(itc.locates.back().from, 0xFFF00000u);
  EXPECT_EQ(itc.snapshot(itc.locates.back().msg).destRoutine(), 1197);
  answerLocate("tc_local", kController);
  ASSERT_EQ(connections(kController).size(), 1u);

  // Remote: a link added by the fru command finds the same controller again.
  EXPECT_EQ(command({"bbts", "fru", "add", "u1"}), Words{"rv=0"});
  answerLocate("u1/zun-diagns", kRemoteNs);
  const SentMessage* connect = lastSent(kRemoteNs, 0);
  ASSERT_NE(connect, nullptr);
  deliver(subMessage(connect->srcRoutine(), 0, 1, 16), kRemoteNs);
  const SentMessage* subscribe = lastSent(kRemoteNs, 3);
  ASSERT_NE(subscribe, nullptr);
  EXPECT_EQ(subscribe->text(22, subscribe->be16(20)), "zun-tracecontroller");
  deliver(subMessage(subscribe->srcRoutine(), 60, 7, 32).cstr(32, "tc").cstr(35, ""), kRemoteNs);
  answerLocate("u1/tc", kController);

  const std::vector<ZunObsRoutineId> ids = connections(kController);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(itc.monitors.back().watched, kController);

  // Each confirm records the controller with the flag of its locator.
  struct Step {
    ZunObsRoutineId routine;
    uint32_t controllerRef;
    bool remote;
  } steps[] = {{ids[0], 11, false}, {ids[1], 12, true}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.routine);
    deliver(subMessage(s.routine, 8, 1, 18).be32(12, s.controllerRef), kController);
    const auto& controllers = tsiProxy().controllers();
    ASSERT_EQ(controllers.count(kController), 1u);
    EXPECT_EQ(controllers.at(kController).controllerRef, s.controllerRef);
    EXPECT_EQ(controllers.at(kController).remote, s.remote);
    EXPECT_EQ(controllers.at(kController).mailboxName, s.remote ? "u1/tc" : "tc_local");
  }

  // A disconnect makes the TSI proxy forget the controller and ends the routine.
  deliver(subMessage(ids[0], 8, 2), kController);
  EXPECT_EQ(tsiProxy().controllers().count(kController), 0u);
  EXPECT_EQ(table.routine(ids[0]), nullptr);
  EXPECT_NE(table.routine(ids[1]), nullptr);
}

// A controller that dies and is published again under its name, with a new
// mailbox: the old connection ends with its mailbox, the new instance gets a
// connection of its own.
TEST_F(DiagHandlerAppTest, ControllerPublishedAgainIsConnectedUnderItsNewMailbox) {
  constexpr itc_mbox_id_t kRestarted = 0x6001;
  nameServerReports("zun-tracecontroller", 7, "tc_local");
  answerLocate("tc_local", kController);
  ASSERT_EQ(connections(kController).size(), 1u);
  const ZunObsRoutineId first = connections(kController)[0];
  deliver(subMessage(first, 8, 1, 18).be32(12, 11), kController);
  ASSERT_EQ(itc.monitors.back().watched, kController);

  loopOnce(itc.takeMonitorNotification(itc.monitors.size() - 1));
  EXPECT_EQ(table.routine(first), nullptr);
  EXPECT_TRUE(tsiProxy().controllers().empty());

  deliver(serviceAdded(7, "tc_local"), ITC_NO_MBOX);
  answerLocate("tc_local", kRestarted);
  ASSERT_EQ(connections(kRestarted).size(), 1u);
  deliver(subMessage(connections(kRestarted)[0], 8, 1, 18).be32(12, 12), kRestarted);
  ASSERT_EQ(tsiProxy().controllers().size(), 1u);
  EXPECT_EQ(tsiProxy().controllers().at(kRestarted).controllerRef, 12u);
  EXPECT_EQ(itc.monitors.back().watched, kRestarted);
}

TEST_F(DiagHandlerAppTest, CommandTreeIsBbtsWithFruAndTsi) {
  struct Case {
    Words words;
    Words answer;
  } cases[] = {
      {{"bbts", "fru", "status"}, {"No known links\n", "rv=0"}},
      {{"bbts", "fru", "add", "u1"}, {"rv=0"}},
      {{"bbts", "fru", "status"}, {"Active links:\n", "u1\n", "\nInactive links:\n", "rv=0"}},
      {{"bbts"}, {"rej=2"}},
      {{"bbts", "-h"}, {"rej=2"}},
      {{"fru", "status"}, {"rej=2"}},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& w : c.words) line += w + " ";
    SCOPED_TRACE(line);
    EXPECT_EQ(command(c.words), c.answer);
  }
  const Words tsi = command({"bbts", "tsi", "status"});
  ASSERT_EQ(tsi.size(), 2u);
  EXPECT_EQ(tsi[0].substr(0, tsi[0].find("Counters")), "TSI UDP service: not located\nTrace Controllers: 0\nSessions: 0\n");
  EXPECT_EQ(tsi[1], "rv=0");
}

TEST(DiagHandlerAppConstruction, FailureLeavesNothingOfItsOwnBehind) {
  FakeItc itc;
  RecordingNs nsLib;
  TimerService timers;
  ItcMainloop mainloop{itc, kDiagHandlerName, timers};
  RoutineTable table{itc, kSubMessageSignal};
  NsHandler ns{kOwnMailboxDesignator, itc, nsLib.library()};
  table.addRoutine(std::make_unique<Routine>(), TsiProxy::kRoutineId);
  try {
    DiagHandlerApp app(table, itc, mainloop, ns, timers);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Routine ID is already allocated");
  }
  EXPECT_EQ(nsLib.subscribed, Words{"TSI_UDP_SERVICE_NAME"});
  EXPECT_EQ(nsLib.published, Words{"zun-diaghandler"});

  // The TSI UDP handler built first is gone: the service it asked for no
  // longer reaches it.
  for (const Bytes& b : {subscribeRsp(3, nsLib.clientRef("TSI_UDP_SERVICE_NAME")), serviceAdded(3, "tsi")}) {
    itc_msg* msg = itc.makeMessage(b, ITC_NO_MBOX);
    ns.handleSignal(msg, b.size());
    itc.free(&msg);
  }
  EXPECT_TRUE(itc.locates.empty());
  EXPECT_EQ(itc.liveMessages(), 0u);
}

}  // namespace
}  // namespace zun
