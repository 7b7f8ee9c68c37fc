// The main loop over the real ITC stand-in, with a peer in another process:
// handlers, the fallback, a sub-message routed to a routine, a timer firing
// between receives, and stop() from a POSIX signal handler ending run().
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "itc.h"
#include "zun/itc_mainloop.h"
#include "zun/routine_table.h"
#include "zun/testing/child_process.h"
#include "zun/testing/scoped_world.h"
#include "zun/wire.h"

namespace zun {
namespace {

constexpr uint32_t kHello = 0x100;
constexpr uint32_t kOther = 0x200;
constexpr uint32_t kGo = 0x300;
constexpr uint32_t kAck = 0x301;
constexpr uint32_t kSubMessage = 0x0170802D;
constexpr ZunObsRoutineId kProbeRoutine = 17;

ItcMainloop* g_loop = nullptr;
void onSigusr1(int) {
  if (g_loop) g_loop->stop();
}

// Answers the peer's sub-message with kAck.
class AckRoutine : public Routine {
 public:
  explicit AckRoutine(std::vector<std::string>* events) : events_(events) {}
  void itc_message(itc_msg*& msg, size_t size) override {
    events_->push_back("routine sub " + std::to_string(submsg::subMsgNo(msg)) + " size " +
                       std::to_string(size));
    itc_msg* ack = RoutineTable::s_itcsys->alloc(8, kAck);
    sendItc(ack, RoutineTable::s_itcsys->sender(msg));
  }

 private:
  std::vector<std::string>* events_;
};

itc_msg* waitFor(uint32_t signalNumber) {
  const uint32_t filter[] = {1, signalNumber};
  return itc_receive(filter, 10000, ITC_ANY_SENDER);
}

// The peer: hello, wait for go, then a fallback signal and a sub-message,
// wait for the routine's ack, then SIGUSR1 to the loop's process.
int peer(pid_t loopProcess) {
  const unsigned char block[ITC_SCHEME_PARAMS_SIZE] = {};
  if (itc_init(2, 0, block, nullptr, 0) != 0) return 10;
  if (itc_create_mailbox("peer", 0) == ITC_NO_MBOX) return 11;
  const itc_mbox_id_t loop = itc_locate("loop-under-test");
  if (loop == ITC_NO_MBOX) return 12;
  itc_msg* m = itc_alloc(8, kHello);
  itc_send(&m, loop, ITC_OWN_MBOX);
  if ((m = waitFor(kGo)) == nullptr) return 13;
  itc_free(&m);
  m = itc_alloc(8, kOther);
  itc_send(&m, loop, ITC_OWN_MBOX);
  m = itc_alloc(20, kSubMessage);
  submsg::writeHeaderBe(m, kProbeRoutine, 3, 9);
  itc_send(&m, loop, ITC_OWN_MBOX);
  if ((m = waitFor(kAck)) == nullptr) return 14;
  itc_free(&m);
  kill(loopProcess, SIGUSR1);
  itc_exit();
  return 0;
}

TEST(MainloopIntegrationTest, HandlersFallbackRoutineTimerAndSignalStop) {
  testing::ScopedWorld world;
  const unsigned char block[ITC_SCHEME_PARAMS_SIZE] = {};
  qel::ITC itc(2, 0, block, nullptr, 0);
  TimerService timers;
  ItcMainloop loop(itc, "loop-under-test", timers);
  RoutineTable table(itc, kSubMessage);
  std::vector<std::string> events;
  table.addRoutine(std::make_unique<AckRoutine>(&events), kProbeRoutine);

  TimerHandle goTimer;
  loop.registerHandler(kHello, [&](itc_mbox_id_t sender, itc_msg*&, size_t) {
    events.push_back("hello");
    goTimer = timers.addTimer(std::chrono::milliseconds(30), [&, sender] {
      events.push_back("timer");
      itc_msg* go = itc.alloc(8, kGo);
      itc.send(&go, sender, ITC_OWN_MBOX);
    });
  });
  loop.registerHandler(kSubMessage, [&](itc_mbox_id_t sender, itc_msg*& msg, size_t size) {
    table.dispatch(sender, msg, size);
  });
  loop.setFallbackHandler([&](itc_mbox_id_t, itc_msg*& msg, size_t) {
    events.push_back("fallback " + std::to_string(wire::loadHost32(wire::bytes(msg))));
  });

  g_loop = &loop;
  struct sigaction sa = {};
  sa.sa_handler = onSigusr1;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);

  const pid_t self = getpid();
  testing::ChildProcess child = testing::ChildProcess::fork_run([self] { return peer(self); });
  const auto start = std::chrono::steady_clock::now();
  loop.run();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  g_loop = nullptr;
  signal(SIGUSR1, SIG_DFL);

  ASSERT_TRUE(child.wait_for(std::chrono::seconds(10)));
  EXPECT_TRUE(child.exited());
  EXPECT_EQ(child.exit_code(), 0);
  EXPECT_EQ(events, (std::vector<std::string>{"hello", "timer", "fallback 512", "routine sub 9 size 20"}));
  // A stop from the signal handler ends the loop's idle wait at once (within
  // a second at worst); the bound here only catches a loop that never stops.
  EXPECT_LT(elapsed, std::chrono::seconds(10));
}

}  // namespace
}  // namespace zun
