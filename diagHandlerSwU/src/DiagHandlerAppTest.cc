// The application object wired into a real main loop, routine table and
// name-server handler over a fake ITC and a recording name-server library.
#include "DiagHandlerApp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "TsiProxy.h"
#include "TsiUdpSignals.h"
#include "fake_itc.h"
#include "message_builder.h"
#include "zun/async_locate_routine.h"
#include "zun/build_info.h"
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

  // Of the newest subscription to service.
  uint64_t clientRef(const std::string& service) const {
    for (size_t i = subscribed.size(); i-- > 0;) {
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

// What the application is built on, as start-up builds it.
struct AppRuntime {
  FakeItc itc;
  RecordingNs nsLib;
  TimerService timers;
  ItcMainloop mainloop{itc, kDiagHandlerName, timers};
  RoutineTable table{itc, kSubMessageSignal};
  NsHandler ns{kOwnMailboxDesignator, itc, nsLib.library()};
};

class DiagHandlerAppTest : public ::testing::Test, protected AppRuntime {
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

  // The armed monitor newest on mbox fires.
  void mailboxDies(itc_mbox_id_t mbox) {
    for (size_t i = itc.monitors.size(); i-- > 0;) {
      if (itc.monitors[i].watched == mbox && itc.monitors[i].msg != nullptr) {
        loopOnce(itc.takeMonitorNotification(i));
        return;
      }
    }
    ADD_FAILURE() << "no armed monitor on " << mbox;
  }

  // The remote name service of link u1 comes (again) as kRemoteNs, is
  // connected to and confirms the controller subscription with an
  // indication of "tc" of the given kind (at 28; 0 as from a service that
  // tells no kinds).  Returns the subscription's routine.
  ZunObsRoutineId remoteNameServiceReports(uint32_t kind = 0) {
    answerLocate("u1/zun-diagns", kRemoteNs);
    const SentMessage* connect = lastSent(kRemoteNs, 0);
    if (connect == nullptr) {
      ADD_FAILURE() << "no connect request";
      return 0;
    }
    deliver(subMessage(connect->srcRoutine(), 0, 1, 16), kRemoteNs);
    const SentMessage* subscribe = lastSent(kRemoteNs, 3);
    if (subscribe == nullptr) {
      ADD_FAILURE() << "no subscribe request";
      return 0;
    }
    const ZunObsRoutineId subscription = subscribe->srcRoutine();
    deliver(subMessage(subscription, 60, 7, 32).be32(28, kind).cstr(32, "tc").cstr(35, ""), kRemoteNs);
    return subscription;
  }

  size_t locatesOf(const std::string& name) const {
    size_t n = 0;
    for (const auto& l : itc.locates) n += l.name == name ? 1 : 0;
    return n;
  }

  TsiProxy& tsiProxy() { return dynamic_cast<TsiProxy&>(*table.routine(0)); }

  size_t routines() const {
    size_t n = 0;
    for (size_t id = 0; id < RoutineTable::kMaxRoutines; ++id) n += table.routine(static_cast<ZunObsRoutineId>(id)) ? 1 : 0;
    return n;
  }

  size_t count(const Words& words, const std::string& word) const {
    return static_cast<size_t>(std::count(words.begin(), words.end(), word));
  }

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

// The view shows the daemon's own tables as they change: subscriptions at
// both name services, the locates that wait, connections and sessions.
TEST_F(DiagHandlerAppTest, ViewShowsTheTablesAsTheyChange) {
  const DiagHandlerView& view = app->view();
  EXPECT_EQ(view.ns.subscribedServices(), (Words{"ORN_IW_FRURII", "TSI_UDP_SERVICE_NAME", "zun-tracecontroller"}));
  EXPECT_EQ(view.waitingLocates(), 0u);
  EXPECT_TRUE(view.connections.empty());

  nameServerReports("zun-tracecontroller", 7, "tc_local");
  EXPECT_EQ(view.waitingLocates(), 1u);
  answerLocate("tc_local", kController);
  EXPECT_EQ(view.waitingLocates(), 0u);
  EXPECT_EQ(view.connections, (LiveControllers{{kController, false}}));

  // A link: its client waits for the connection with the controller's name,
  // then holds it subscribed.
  EXPECT_EQ(command({"bbts", "fru", "add", "u1"}), Words{"rv=0"});
  EXPECT_EQ(view.waitingLocates(), 1u);
  const ServiceDiscoveryClient* client = view.remote.client("u1");
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->waitingServices(), Words{"zun-tracecontroller"});
  EXPECT_TRUE(client->subscribedServices().empty());
  remoteNameServiceReports();
  EXPECT_TRUE(client->waitingServices().empty());
  EXPECT_EQ(client->subscribedServices(), Words{"zun-tracecontroller"});
  EXPECT_EQ(view.waitingLocates(), 1u) << "the remote controller u1/tc";

  // A setup of the connected controller: in the proxy and the handler alike.
  const std::vector<ZunObsRoutineId> ids = connections(kController);
  ASSERT_FALSE(ids.empty());
  deliver(subMessage(ids[0], 8, 1, 18).be32(12, 11), kController);
  deliver(subMessage(TsiProxy::kRoutineId, 9, TsiProxy::kSetupRequest, 562).be32(12, 5).be16(528, 4), kController);
  EXPECT_EQ(view.handler.procRefs(), std::vector<uint32_t>{0});
  ASSERT_EQ(view.proxy.sessionMap().count(kController), 1u);
  EXPECT_EQ(view.proxy.sessionMap().at(kController).at(5), 0u);
  EXPECT_EQ(view.proxy.pendingCount(), 1u);
  EXPECT_EQ(view.counters.setupsRequested, 1u);
  EXPECT_EQ(TsiStatusSession::lines(view.tsi())[2], "Trace Controllers: 1\n");

  // The controller dies: its connection goes, its pending setup is released
  // as soon as it reports.
  mailboxDies(kController);
  EXPECT_TRUE(view.connections.empty());
  EXPECT_TRUE(view.proxy.controllers().empty());
  EXPECT_EQ(view.proxy.deferredReleases(), std::set<uint32_t>{0});
}

TEST_F(DiagHandlerAppTest, LinksToARemoteNameServiceThatNeverAnswersLeaveNothingBehind) {
  const size_t baseline = routines();
  // More cycles than the table has room for routines.
  for (int i = 0; i < 1300; ++i) {
    ASSERT_EQ(command({"bbts", "fru", "add", "u1"}), Words{"rv=0"}) << "cycle " << i;
    answerLocate("u1/zun-diagns", kRemoteNs);  // connected to, never answers
    ASSERT_EQ(command({"bbts", "fru", "del", "u1"}), Words{"rv=0"}) << "cycle " << i;
  }
  EXPECT_EQ(routines(), baseline);

  // A new Trace Controller still gets its connection.
  nameServerReports("zun-tracecontroller", 7, "tc_local");
  answerLocate("tc_local", kController);
  EXPECT_EQ(connections(kController).size(), 1u);
}

TEST_F(DiagHandlerAppTest, FruWhoseUnitStatusServerRejectedIsFollowedWhenCreatedAgain) {
  constexpr itc_mbox_id_t kFruRii = 0x7100, kUsi = 0x7200;
  const Bytes create = Bytes(180).host32(0, 0x01743104).be32(8, 42).cstr(12, "ZunDiagnostics").cstr(44, "fru1");
  nameServerReports("ORN_IW_FRURII", 5, "frurii");
  answerLocate("frurii", kFruRii);
  deliver(Bytes(16).host32(0, 0x01743101).be32(8, 42), kFruRii);
  deliver(create, kFruRii);
  nameServerReports("ORN_IW_USI:fru1", 6, "usi1");
  answerLocate("usi1", kUsi);
  ASSERT_NE(lastSent(kUsi, 0), nullptr);
  deliver(Bytes(16).host32(0, 0x01742B02).host32(4, itc.sent.back().host32(4)).host32(12, 3), kUsi);  // reject
  deliver(Bytes(16).host32(0, 0x01743106).be32(8, 42).be32(12, 0), kFruRii);                          // delete

  itc.clearSent();
  deliver(create, kFruRii);
  EXPECT_EQ(count(nsLib.subscribed, "ORN_IW_USI:fru1"), 2u);
  nameServerReports("ORN_IW_USI:fru1", 8, "usi1");
  answerLocate("usi1", kUsi);
  ASSERT_FALSE(itc.sent.empty());
  EXPECT_EQ(itc.sent.back().msgno(), 0x01742B00u);
  EXPECT_EQ(itc.sent.back().to, kUsi);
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

// A controller reported again while its connection lives keeps that one
// connection; once the connection has ended, however, the next report
// connects again.
TEST_F(DiagHandlerAppTest, ControllerReportedAgainWhileConnectedKeepsItsOneConnection) {
  struct Case {
    const char* name;
    std::function<void(ZunObsRoutineId)> end;
  } cases[] = {
      {"controller lost", [this](ZunObsRoutineId) { mailboxDies(kController); }},
      {"disconnect", [this](ZunObsRoutineId id) { deliver(subMessage(id, 8, 2), kController); }},
  };
  nameServerReports("zun-tracecontroller", 7, "tc_local");
  answerLocate("tc_local", kController);
  const size_t connected = routines();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<ZunObsRoutineId> before = connections(kController);
    ASSERT_FALSE(before.empty());
    deliver(subMessage(before.back(), 8, 1, 18).be32(12, 11), kController);
    for (int i = 0; i < 3; ++i) {
      deliver(serviceAdded(7, "tc_local"), ITC_NO_MBOX);
      answerLocate("tc_local", kController);
    }
    EXPECT_EQ(connections(kController), before);
    EXPECT_EQ(routines(), connected);
    EXPECT_TRUE(log::capture::contains(Level::DEBUG, "Trace Controller with mailbox 24576 (local) is connected already"));

    c.end(before.back());
    EXPECT_EQ(routines(), connected - 1);
    deliver(serviceAdded(7, "tc_local"), ITC_NO_MBOX);
    answerLocate("tc_local", kController);
    EXPECT_EQ(connections(kController).size(), before.size() + 1);
    EXPECT_EQ(routines(), connected);
  }
}

// The remote name service dies and comes back while its unit's controller
// lives: it reports the controller again each time, which keeps its one
// connection, and the routines in use come back to where they were.
TEST_F(DiagHandlerAppTest, RemoteNameServiceRestartsLeaveTheControllerItsOneConnection) {
  EXPECT_EQ(command({"bbts", "fru", "add", "u1"}), Words{"rv=0"});
  remoteNameServiceReports();
  answerLocate("u1/tc", kController);
  ASSERT_EQ(connections(kController).size(), 1u);
  const ZunObsRoutineId connection = connections(kController)[0];
  deliver(subMessage(connection, 8, 1, 18).be32(12, 12), kController);
  const size_t connected = routines();

  for (int restart = 0; restart < 5; ++restart) {
    SCOPED_TRACE(restart);
    mailboxDies(kRemoteNs);
    remoteNameServiceReports();
    answerLocate("u1/tc", kController);
    EXPECT_EQ(connections(kController).size(), 1u);
    EXPECT_EQ(routines(), connected);
  }
  EXPECT_NE(table.routine(connection), nullptr);
  EXPECT_EQ(tsiProxy().controllers().at(kController).controllerRef, 12u);
  EXPECT_TRUE(log::capture::contains(Level::DEBUG, "Trace Controller with mailbox 24576 (remote) is connected already"));

  // Its death ends the connection; the next report connects again.
  mailboxDies(kController);
  EXPECT_EQ(routines(), connected - 1);
  mailboxDies(kRemoteNs);
  remoteNameServiceReports();
  answerLocate("u1/tc", kController);
  EXPECT_EQ(connections(kController).size(), 2u);
  EXPECT_EQ(routines(), connected);
}

// zun-diagns tells of a controller that unpublished (its mailbox stays) and
// of one that died: neither is looked for, so the first is not connected to
// again and no locate of the second waits for whatever takes its name next.
TEST_F(DiagHandlerAppTest, RemovedRemoteControllerIsNotLookedFor) {
  constexpr uint32_t kAdded = 1, kRemoved = 2;
  constexpr itc_mbox_id_t kNext = 0x6002;
  EXPECT_EQ(command({"bbts", "fru", "add", "u1"}), Words{"rv=0"});
  const ZunObsRoutineId subscription = remoteNameServiceReports(kAdded);
  answerLocate("u1/tc", kController);
  ASSERT_EQ(connections(kController).size(), 1u);
  const auto indication = [&](uint32_t kind) {
    deliver(subMessage(subscription, 60, 7, 32).be32(28, kind).cstr(32, "tc").cstr(35, ""), kRemoteNs);
  };

  indication(kRemoved);  // unpublished
  EXPECT_EQ(locatesOf("u1/tc"), 1u);
  mailboxDies(kController);
  indication(kRemoved);  // dead
  EXPECT_EQ(locatesOf("u1/tc"), 1u);
  EXPECT_EQ(connections(kController).size(), 1u);

  // The next instance is located and connected to once.
  indication(kAdded);
  ASSERT_EQ(locatesOf("u1/tc"), 2u);
  answerLocate("u1/tc", kNext);
  EXPECT_EQ(connections(kNext).size(), 1u);
  EXPECT_EQ(connections(kController).size(), 1u);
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
  EXPECT_EQ(tsi[0].substr(0, tsi[0].find("Counters")), std::string("zun-diaghandler ") + build::version() +
                                                            "\nTSI UDP service: not located\nTrace Controllers: 0\n"
                                                            "Sessions: 0\n");
  EXPECT_EQ(tsi[1], "rv=0");
}

TEST(DiagHandlerAppConstruction, FailureLeavesNothingOfItsOwnBehind) {
  struct Case {
    const char* name;
    std::vector<ZunObsRoutineId> taken;  // fixed ids in use before
    size_t freeIds;                      // left in the free-id queue, with id 1
    const char* error;
    bool published;
  } cases[] = {
      {"command factory's id taken", {CmdSessionFactory::kRoutineId}, 1199, "Routine ID is already allocated", false},
      {"TSI proxy's id taken", {TsiProxy::kRoutineId}, 1199, "Routine ID is already allocated", true},
      {"no room for the local async-locate routine", {}, 3, "No more room in routine table", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppRuntime runtime;
    FakeItc& itc = runtime.itc;
    RecordingNs& nsLib = runtime.nsLib;
    RoutineTable& table = runtime.table;
    NsHandler& ns = runtime.ns;
    for (ZunObsRoutineId id : c.taken) table.addRoutine(std::make_unique<Routine>(), id);
    while (table.freeIdCount() > c.freeIds) table.addRoutine(std::make_unique<Routine>());
    std::vector<AbstractRoutine*> before;
    for (size_t id = 0; id < RoutineTable::kMaxRoutines; ++id) before.push_back(table.routine(static_cast<ZunObsRoutineId>(id)));

    try {
      DiagHandlerApp app(table, itc, runtime.mainloop, ns, runtime.timers);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
    // The table holds what it held, the name is no longer published.
    for (size_t id = 0; id < RoutineTable::kMaxRoutines; ++id) {
      ASSERT_EQ(table.routine(static_cast<ZunObsRoutineId>(id)), before[id]) << "routine " << id;
    }
    EXPECT_TRUE(ns.publishedNames().empty());
    EXPECT_EQ(nsLib.unpublished, c.published ? Words{"zun-diaghandler"} : Words{});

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
}

}  // namespace
}  // namespace zun
