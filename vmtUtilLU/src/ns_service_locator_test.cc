/*
 * Tests NsServiceLocator with a FakeSource in place of the name-server subscription and a FakeItc
 * that records locate requests. A test reports entries through the source, checks the locates
 * started in itc.locates, then delivers replies through the RoutineTable to the
 * AsyncLocateRoutine. results holds one formatted line per callback. The cases cover cancelling,
 * replacing and destroying at each stage, including from inside the callback. The last test runs
 * the same path over a real NsHandler fed with raw NGNS signals.
 */
#include "zun/ns_service_locator.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fake_itc.h"
#include "message_builder.h"
#include "zun/log_capture.h"
#include "zun/ns_handler.h"
#include "zun/routine_table.h"

namespace zun {
namespace {

using log::Level;
using testing::FakeItc;

// A source that, like NsHandler, keeps the first callback per name.  Every
// callback it was given stays in `given`, so a test can still call one after
// unsubscribe, as a late indication would.
class FakeSource : public NsSubscribe {
 public:
  void subscribe(const std::string& service, Callback callback) override {
    subscribeCalls.push_back(service);
    // given keeps every callback ever passed, including duplicates that active ignores.
    given.push_back(callback);
    // emplace leaves an existing entry alone, so a second subscribe for a name keeps the first
    // callback active.
    active.emplace(service, std::move(callback));
  }
  void unsubscribe(const std::string& service) override {
    unsubscribeCalls.push_back(service);
    active.erase(service);
  }
  // Calls a copy, so a callback that unsubscribes its own name does not destroy the function it is
  // running in. ASSERT_NE returns from report for a name that is not active.
  void report(const std::string& service, const std::string& huntpath, const std::string& extra) {
    auto it = active.find(service);
    ASSERT_NE(it, active.end()) << service << " is not subscribed";
    Callback copy = it->second;
    copy(Ns::NsEntryS{huntpath, extra});
  }

  std::vector<std::string> subscribeCalls;
  std::vector<std::string> unsubscribeCalls;
  std::vector<Callback> given;
  std::map<std::string, Callback> active;
};

class NsServiceLocatorTest : public ::testing::Test {
 protected:
  void SetUp() override { log::capture::clear(); }

  // Delivers the i-th prepared locate message back, as ITC would.
  void deliver(size_t i, itc_mbox_id_t located) {
    // Turns the i-th recorded locate into a reply from mailbox located. dispatch may take msg, so
    // it is freed only if it is still set.
    itc_msg* msg = itc.takeLocateReply(i, located);
    const size_t size = itc.size(msg);
    table.dispatch(located, msg, size);
    if (msg) itc.free(&msg);
  }

  // Formats each result as tag, service, decimal mailbox, huntpath and extra joined by spaces. An
  // empty extra leaves a trailing space.
  LocateCallback record(const std::string& tag = "") {
    return [this, tag](const std::string& service, uint32_t mbox, const std::string& huntpath,
                       const std::string& extra) {
      results.push_back(tag + service + " " + std::to_string(mbox) + " " + huntpath + " " + extra);
    };
  }

  FakeItc itc;
  RoutineTable table{itc, testing::kSubMessageSignal};
  // Declared after itc and table, which addAsyncLocateRoutine uses during member initialisation.
  AsyncLocateRoutine* async = addAsyncLocateRoutine();
  FakeSource source;
  std::unique_ptr<NsServiceLocator> locator = std::make_unique<NsServiceLocator>(source, *async);
  std::vector<std::string> results;

 private:
  // The table owns the routine; the locator keeps a reference.
  AsyncLocateRoutine* addAsyncLocateRoutine() {
    auto r = std::make_unique<AsyncLocateRoutine>(itc, ITC_OWN_MBOX);
    AsyncLocateRoutine* raw = r.get();
    table.addRoutine(std::move(r));
    return raw;
  }
};

TEST_F(NsServiceLocatorTest, ConstructionCallsNothing) {
  EXPECT_TRUE(source.subscribeCalls.empty());
  EXPECT_TRUE(itc.locates.empty());
}

TEST_F(NsServiceLocatorTest, EachEntryStartsOneLocateAndEachResultCallsBack) {
  locator->locate("svc", record());
  EXPECT_EQ(source.subscribeCalls, (std::vector<std::string>{"svc"}));
  EXPECT_TRUE(log::capture::contains(Level::DEBUG, "Locating service=svc"));

  source.report("svc", "mbox-a", "extra-a");
  source.report("svc", "mbox-b", "");
  ASSERT_EQ(itc.locates.size(), 2u);
  EXPECT_EQ(itc.locates[0].name, "mbox-a");
  EXPECT_EQ(itc.locates[1].name, "mbox-b");
  EXPECT_TRUE(log::capture::contains(
      Level::DEBUG, "Async locate started for service=svc with ns huntpath=mbox-a and extra=extra-a"));

  // Replies delivered in reverse come back in reverse: each result belongs to its own locate, and
  // 0x20 and 0x10 print as 32 and 16.
  deliver(1, 0x20);
  deliver(0, 0x10);
  EXPECT_EQ(results, (std::vector<std::string>{"svc 32 mbox-b ", "svc 16 mbox-a extra-a"}));
  EXPECT_TRUE(log::capture::contains(
      Level::DEBUG, "Async locate returned for service=svc with mbox=16, huntpath=mbox-a and extra=extra-a"));
}

TEST_F(NsServiceLocatorTest, ServicesAreKeptApart) {
  locator->locate("a", record());
  locator->locate("b", record());
  source.report("b", "hb", "xb");
  source.report("a", "ha", "xa");
  deliver(0, 2);
  deliver(1, 1);
  // Each reply keeps the service and extra of the entry that started its locate.
  EXPECT_EQ(results, (std::vector<std::string>{"b 2 hb xb", "a 1 ha xa"}));
}

TEST_F(NsServiceLocatorTest, CancelBetweenEntryAndResultDropsTheResult) {
  locator->locate("svc", record());
  source.report("svc", "hp", "x");
  locator->cancelLocate("svc");
  EXPECT_EQ(source.unsubscribeCalls, (std::vector<std::string>{"svc"}));
  // The reply still logs its arrival but reaches no callback.
  deliver(0, 7);
  EXPECT_TRUE(results.empty());
  EXPECT_TRUE(log::capture::contains(
      Level::DEBUG, "Async locate returned for service=svc with mbox=7, huntpath=hp and extra=x"));
  // An entry that was already on its way when the locate was cancelled.
  source.given[0](Ns::NsEntryS{"late", ""});
  // The late entry started no new locate, so the count stays at 1.
  EXPECT_EQ(itc.locates.size(), 1u);
}

TEST_F(NsServiceLocatorTest, CancelOfANameNotLocatedDoesNotReachTheSource) {
  locator->cancelLocate("never");
  locator->locate("svc", record());
  locator->cancelLocate("svc");
  locator->cancelLocate("svc");
  // Only the cancel of a located name reaches the source. Unknown and repeated cancels stop at
  // callbacks_.
  EXPECT_EQ(source.unsubscribeCalls, (std::vector<std::string>{"svc"}));
}

TEST_F(NsServiceLocatorTest, SecondLocateReplacesTheCallbackOverTheFirstSubscription) {
  locator->locate("svc", record("old:"));
  source.report("svc", "hp1", "");
  locator->locate("svc", record("new:"));
  EXPECT_EQ(source.active.size(), 1u);
  // Both results go to the new callback, including hp1, whose locate started before the
  // replacement.
  source.report("svc", "hp2", "");  // reaches the locator through the first subscription
  deliver(0, 1);
  deliver(1, 2);
  EXPECT_EQ(results, (std::vector<std::string>{"new:svc 1 hp1 ", "new:svc 2 hp2 "}));
}

TEST_F(NsServiceLocatorTest, AfterDestructionEntriesAndResultsHaveNoEffect) {
  locator->locate("svc", record());
  source.report("svc", "hp", "x");
  locator.reset();
  log::capture::clear();
  // After reset, this reply and the next entry start nothing and produce no result.
  deliver(0, 5);
  source.report("svc", "hp2", "y");
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(itc.locates.size(), 1u);
  EXPECT_TRUE(source.unsubscribeCalls.empty()) << "the locator leaves its subscriptions to the source";
  for (const std::string& line : log::capture::messages(Level::DEBUG)) {
    // None of the locator's "for service=" debug lines appear once it is gone.
    EXPECT_EQ(line.find("for service="), std::string::npos) << line;
  }
}

// The callbacks below keep state in their own captures and use it after the
// reentrant call, so a callback destroyed while it runs is a use after free.
TEST_F(NsServiceLocatorTest, CallbackMayCancelItsOwnLocate) {
  // Both entries start their locates before any reply arrives. The first reply cancels, so the
  // second reply is dropped.
  locator->locate("svc", [locator = locator.get(), out = &results, tag = std::string("own:")](
                             const std::string& service, uint32_t mbox, const std::string& huntpath,
                             const std::string& extra) {
    locator->cancelLocate(service);  // destroys the stored callback while it runs
    out->push_back(tag + service + " " + std::to_string(mbox) + " " + huntpath + " " + extra);
  });
  source.report("svc", "a", "1");
  source.report("svc", "b", "2");
  deliver(0, 1);
  deliver(1, 2);
  EXPECT_EQ(results, (std::vector<std::string>{"own:svc 1 a 1"}));
  EXPECT_EQ(source.unsubscribeCalls, (std::vector<std::string>{"svc"}));
}

TEST_F(NsServiceLocatorTest, CallbackMayReplaceItsOwnCallback) {
  locator->locate("svc", [this, out = &results, tag = std::string("first:")](
                             const std::string& service, uint32_t mbox, const std::string& huntpath,
                             const std::string& extra) {
    // The callback replaces itself during its own call, so the second result goes to "next:".
    locator->locate(service, record("next:"));
    out->push_back(tag + service + " " + std::to_string(mbox) + " " + huntpath + " " + extra);
  });
  source.report("svc", "a", "1");
  source.report("svc", "b", "2");
  deliver(0, 1);
  deliver(1, 2);
  EXPECT_EQ(results, (std::vector<std::string>{"first:svc 1 a 1", "next:svc 2 b 2"}));
}

// The whole road over the real name-server handler: NGNS signals in, a
// located mailbox out.
TEST_F(NsServiceLocatorTest, OverTheNsHandlerASecondLocateMakesNoSecondSubscription) {
  std::vector<std::string> subscribes;
  NsLibrary lib;
  // Only subscribe is filled in, because this test neither publishes nor looks up anything.
  lib.subscribe = [&](const char* name, const char*, uint64_t ref, itc_mbox_id_t) {
    subscribes.push_back(std::string(name) + " " + std::to_string(ref));
    return 0;
  };
  NsHandler handler(ITC_OWN_MBOX, itc, lib);
  NsServiceLocator overNs(handler, *async);
  overNs.locate("svc", record("old:"));
  overNs.locate("svc", record("new:"));
  // Two locates of one name make a single subscribe, with reference 0.
  EXPECT_EQ(subscribes, (std::vector<std::string>{"svc 0"}));

  const auto signal = [&](const testing::Bytes& bytes) {
    itc_msg* msg = itc.makeMessage(bytes, 0x99);
    handler.handleSignal(msg, bytes.size());
    itc.free(&msg);
  };
  // Binds id 3 to reference 0. The indication for id 3 uses position 3, so it carries huntpath
  // "hp" and extra "ex".
  signal(testing::Bytes(16).host32(0, NGNS_SUBSCRIBE_RSP).host32(4, 3).host64(8, 0));
  signal(testing::Bytes(20)
             .host32(0, NGNS_SERVICE_ADDED_IND)
             .host32(4, 3)
             .host32(12, 3)
             .cstr(20, "hp")
             .cstr(23, "ex"));
  ASSERT_EQ(itc.locates.size(), 1u);
  EXPECT_EQ(itc.locates[0].name, "hp");
  deliver(0, 0x42);
  // 0x42 prints as 66, and the result goes to the replacing callback.
  EXPECT_EQ(results, (std::vector<std::string>{"new:svc 66 hp ex"}));
}

}  // namespace
}  // namespace zun
