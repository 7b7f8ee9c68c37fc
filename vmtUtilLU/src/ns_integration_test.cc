// The name-server handler and the service locator over the real stand-in:
// a publisher in another process is found through a subscription and the
// real asynchronous locate, a message goes back and forth, the publisher is
// killed, and a new one is found again.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "itc.h"
#include "ns.h"
#include "zun/async_locate_routine.h"
#include "zun/itc_mainloop.h"
#include "zun/ns_handler.h"
#include "zun/ns_service_locator.h"
#include "zun/routine_table.h"
#include "zun/testing/child_process.h"
#include "zun/testing/scoped_world.h"
#include "zun/wire.h"

namespace zun {
namespace {

constexpr uint32_t kPing = 0x500;
constexpr uint32_t kPong = 0x501;
constexpr uint32_t kSubMessage = 0x0170802D;

// Publishes "svc-a" from its own mailbox and answers pings until killed.
int publisher(const std::string& mailboxName) {
  const unsigned char block[ITC_SCHEME_PARAMS_SIZE] = {};
  if (itc_init(2, 0, block, nullptr, 0) != 0) return 10;
  if (itc_create_mailbox(mailboxName.c_str(), 0) == ITC_NO_MBOX) return 11;
  if (ns_publish("svc-a", "extra-a", ITC_OWN_MBOX, "") != NS_OK) return 12;
  for (;;) {
    itc_msg* m = itc_receive(nullptr, ITC_WAIT_FOREVER, ITC_ANY_SENDER);
    if (m == nullptr) continue;
    if (m->msgno == kPing) {
      itc_msg* pong = itc_alloc(8, kPong);
      itc_send(&pong, itc_sender(m), ITC_OWN_MBOX);
    }
    itc_free(&m);
  }
}

class NsIntegrationTest : public ::testing::Test {
 protected:
  NsIntegrationTest()
      : itc(2, 0, block, nullptr, 0),
        loop(itc, "subscriber", timers),
        table(itc, kSubMessage),
        ns(ITC_OWN_MBOX, itc) {
    auto routine = std::make_unique<AsyncLocateRoutine>(itc, ITC_OWN_MBOX);
    asyncLocate = routine.get();
    table.addRoutine(std::move(routine));
    locator = std::make_unique<NsServiceLocator>(ns, *asyncLocate);
    loop.registerHandler(kSubMessage,
                         [this](itc_mbox_id_t sender, itc_msg*& msg, size_t size) { table.dispatch(sender, msg, size); });
    for (uint32_t no : ns.getSignals()) {
      loop.registerHandler(no, [this](itc_mbox_id_t, itc_msg*& msg, size_t size) { ns.handleSignal(msg, size); });
    }
    loop.registerHandler(kPong, [this](itc_mbox_id_t sender, itc_msg*&, size_t) {
      pongs.push_back(sender);
      loop.stop();
    });
  }

  // Runs the loop until a pong arrives; false when none comes in time.
  bool runUntilPong() {
    const size_t before = pongs.size();
    bool expired = false;
    TimerHandle guard = timers.addTimer(std::chrono::seconds(10), [&] {
      expired = true;
      loop.stop();
    });
    loop.run();
    return !expired && pongs.size() == before + 1;
  }

  testing::ScopedWorld world;
  const unsigned char block[ITC_SCHEME_PARAMS_SIZE] = {};
  qel::ITC itc;
  TimerService timers;
  ItcMainloop loop;
  RoutineTable table;
  NsHandler ns;
  AsyncLocateRoutine* asyncLocate = nullptr;
  std::unique_ptr<NsServiceLocator> locator;
  std::vector<std::string> found;
  std::vector<itc_mbox_id_t> pongs;
};

TEST_F(NsIntegrationTest, LocatesAPublisherPingsItAndFindsItsSuccessor) {
  locator->locate("svc-a", [this](const std::string& service, uint32_t mbox, const std::string& huntpath,
                                   const std::string& extra) {
    found.push_back(service + " " + huntpath + " " + extra);
    itc_msg* ping = itc.alloc(8, kPing);
    itc.send(&ping, mbox, ITC_OWN_MBOX);
  });

  testing::ChildProcess first = testing::ChildProcess::fork_run([] { return publisher("svc-a-one"); });
  ASSERT_TRUE(runUntilPong());
  EXPECT_EQ(found, (std::vector<std::string>{"svc-a svc-a-one extra-a"}));
  EXPECT_EQ(pongs.back(), itc.locate("svc-a-one"));

  // The publisher dies: its instance goes; the subscription stays and the
  // next publisher is found through it.
  first.stop(SIGKILL, std::chrono::seconds(5));
  testing::ChildProcess second = testing::ChildProcess::fork_run([] { return publisher("svc-a-two"); });
  ASSERT_TRUE(runUntilPong());
  EXPECT_EQ(found.back(), "svc-a svc-a-two extra-a");
  EXPECT_EQ(pongs.back(), itc.locate("svc-a-two"));

  // A synchronous lookup sees only the living instance.
  const std::vector<Ns::NsEntryS> entries = ns.lookup("svc-a");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].huntpath, "svc-a-two");
  EXPECT_EQ(entries[0].extra, "extra-a");
  second.stop(SIGKILL, std::chrono::seconds(5));
}

}  // namespace
}  // namespace zun
