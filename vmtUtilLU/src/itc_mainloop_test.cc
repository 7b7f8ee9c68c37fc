/*
 * Unit tests for ItcMainloop, run over FakeItc and a TimerService whose clock returns the
 * fixture's now field, so time moves only when a test advances it. A test queues messages in the
 * fake inbox before run(). The fake's onReceive hook then calls stop() once the queue is used up,
 * and that ends run(). The tests cover creating and deleting the mailbox, dispatch by signal
 * number with a fallback, and freeing of whatever a handler leaves. They also cover what happens
 * to handler and timer exceptions, and how the receive timeout is derived from the next live timer
 * deadline.
 */
#include "zun/itc_mainloop.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "fake_itc.h"
#include "message_builder.h"
#include "zun/log_capture.h"

namespace zun {
namespace {

using log::Level;
using testing::Bytes;
using testing::FakeItc;

class MainloopTest : public ::testing::Test {
 protected:
  void SetUp() override { log::capture::clear(); }

  // Feeds the messages, then stops the loop once the inbox is drained.
  void runWith(std::vector<itc_msg*> msgs) {
    for (itc_msg* m : msgs) itc.pushInbox(m);
    size_t receives = 0;
    // onReceive runs on each receive. Stopping on the receive after the nth lets every one of the
    // n queued messages be dispatched first. Example: with two messages the stop comes on receive
    // 3.
    itc.onReceive = [this, &receives, n = msgs.size()] {
      if (++receives > n) loop.stop();
    };
    loop.run();
  }

  itc_msg* signal(uint32_t no, itc_mbox_id_t sender = 77) {
    // Builds an 8-byte message whose first 32-bit word, in host order, is the signal number. The
    // default sender 77 shows up in handler output such as "one from 77".
    return itc.makeMessage(Bytes(8).host32(0, no), sender);
  }

  FakeItc itc;
  // The start time is a fixed 10 s. Tests change it only by adding to now.
  TimerService::Clock::time_point now{std::chrono::seconds(10)};
  std::function<void()> onNow;
  // Each clock read runs onNow before returning now, so a test can move the time between two reads
  // taken inside run().
  TimerService timers{[this] {
    if (onNow) onNow();
    return now;
  }};
  // Declared after itc and timers, so both are built before the loop and destroyed after it.
  ItcMainloop loop{itc, "zun-diaghandler", timers};
};

// The named mailbox is created in the constructor and deleted, with the same id, when the loop is
// destroyed.
TEST_F(MainloopTest, OwnsTheProcessMailbox) {
  FakeItc other;
  itc_mbox_id_t id;
  {
    ItcMainloop temporary(other, "x", timers);
    id = temporary.mailbox();
    EXPECT_EQ(other.createdMailboxes, (std::vector<std::string>{"x"}));
    EXPECT_TRUE(other.deletedMailboxes.empty());
  }
  EXPECT_EQ(other.deletedMailboxes, (std::vector<itc_mbox_id_t>{id}));
}

TEST_F(MainloopTest, MailboxFailureLeavesTheConstructor) {
  FakeItc other;
  other.failCreate.insert("zun-diaghandler");
  // The inner catch checks the text, which names both the call and the mailbox. It then rethrows
  // so that EXPECT_THROW sees the qel::ITCException type.
  EXPECT_THROW(
      {
        try {
          ItcMainloop bad(other, "zun-diaghandler", timers);
        } catch (const qel::ITCException& e) {
          EXPECT_STREQ(e.what(), "itc_create_mailbox(zun-diaghandler) failed.");
          throw;
        }
      },
      qel::ITCException);
}

TEST_F(MainloopTest, DispatchesByNumberThenFallbackAndFreesWhatIsLeft) {
  std::vector<std::string> calls;
  loop.registerHandler(1, [&](itc_mbox_id_t sender, itc_msg*&, size_t size) {
    calls.push_back("one from " + std::to_string(sender) + " size " + std::to_string(size));
  });
  // A second registration for the same number does not replace the first: only "one from 77" is
  // recorded, never "second".
  loop.registerHandler(1, [&](itc_mbox_id_t, itc_msg*&, size_t) { calls.push_back("second"); });
  loop.setFallbackHandler([&](itc_mbox_id_t, itc_msg*&, size_t) { calls.push_back("fallback"); });
  // Signal 2 has no handler, so it goes to the fallback. Both messages are freed afterwards,
  // leaving none live.
  runWith({signal(1), signal(2)});
  EXPECT_EQ(calls, (std::vector<std::string>{"one from 77 size 8", "fallback"}));
  EXPECT_EQ(itc.liveMessages(), 0u);
  EXPECT_TRUE(log::capture::contains(Level::DEBUG, "Mainloop starting"));
}

TEST_F(MainloopTest, HandlerThatNullsThePointerKeepsTheMessage) {
  itc_msg* kept = nullptr;
  loop.registerHandler(5, [&](itc_mbox_id_t, itc_msg*& msg, size_t) {
    kept = msg;
    // Nulling the pointer takes the message over: the loop frees nothing, so one message stays
    // live until the test frees it.
    msg = nullptr;
  });
  runWith({signal(5)});
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(itc.liveMessages(), 1u);
  itc.free(&kept);
}

TEST_F(MainloopTest, NoHandlerNoFallbackLogsAndFrees) {
  runWith({signal(0x42)});
  // 0x42 is 66, as the text shows. With neither a handler nor a fallback, the message is logged at
  // ERROR and still freed.
  EXPECT_TRUE(log::capture::contains(Level::ERROR, "*** No dispatcher for signal 66\n"));
  EXPECT_EQ(itc.liveMessages(), 0u);
}

TEST_F(MainloopTest, StdExceptionIsLoggedAndTheLoopGoesOn) {
  int seen = 0;
  loop.registerHandler(1, [&](itc_mbox_id_t, itc_msg*&, size_t) {
    ++seen;
    throw std::runtime_error("boom x");
  });
  // Each std::exception is logged at INFO as "Caught exception " plus what(). The loop then takes
  // the next message, and both messages are freed.
  runWith({signal(1), signal(1)});
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(log::capture::messages(Level::INFO),
            (std::vector<std::string>{"Caught exception boom x", "Caught exception boom x"}));
  EXPECT_EQ(itc.liveMessages(), 0u);
}

TEST_F(MainloopTest, TimerCallbackExceptionIsLoggedAndTheLoopGoesOn) {
  std::vector<std::string> ran;
  TimerHandle first = timers.addTimer(std::chrono::milliseconds(1), [&] {
    ran.push_back("first");
    throw std::runtime_error("tick");
  });
  TimerHandle second = timers.addTimer(std::chrono::milliseconds(1), [&] { ran.push_back("second"); });
  // Both timers fall due together. The first throws, yet the second still runs and the message is
  // still handled, with one INFO line for the exception.
  now += std::chrono::milliseconds(1);
  int handled = 0;
  loop.registerHandler(1, [&](itc_mbox_id_t, itc_msg*&, size_t) { ++handled; });
  runWith({signal(1)});
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(log::capture::messages(Level::INFO), (std::vector<std::string>{"Caught exception tick"}));
}

TEST_F(MainloopTest, OtherExceptionsLeaveRun) {
  loop.registerHandler(1, [](itc_mbox_id_t, itc_msg*&, size_t) { throw 42; });
  itc.pushInbox(signal(1));
  // A throw of a type not derived from std::exception leaves run(), yet the message being handled
  // is still freed.
  EXPECT_THROW(loop.run(), int);
  EXPECT_EQ(itc.liveMessages(), 0u);
}

TEST_F(MainloopTest, StopInsideAHandlerEndsWithoutAnotherReceive) {
  loop.registerHandler(1, [&](itc_mbox_id_t, itc_msg*&, size_t) { loop.stop(); });
  itc.pushInbox(signal(1));
  itc.pushInbox(signal(1));
  loop.run();
  // stop() inside a handler ends run() with no further receive: one timeout is recorded, and the
  // second message stays queued.
  EXPECT_EQ(itc.receiveTimeouts.size(), 1u);
  EXPECT_EQ(itc.liveMessages(), 1u);  // the second one is still queued
}

// The timeout is the time to the next live timer, in whole milliseconds rounded up, and never more
// than 1000.
TEST_F(MainloopTest, ReceiveTimeoutFollowsTheNextTimerCappedAtOneSecond) {
  std::vector<TimerHandle> handles;
  int fired = 0;
  int receives = 0;
  itc.onReceive = [&] {
    switch (++receives) {
      case 1:  // nothing armed: capped at one second
        handles.push_back(timers.addTimer(std::chrono::microseconds(2500), [&] { ++fired; }));
        break;
      case 2:  // 2.5 ms left: rounded up to 3, so the wait ends after the deadline
        now += std::chrono::milliseconds(3);
        break;
      default:
        loop.stop();
    }
  };
  loop.run();
  ASSERT_GE(itc.receiveTimeouts.size(), 3u);
  EXPECT_EQ(itc.receiveTimeouts[0], 1000);
  EXPECT_EQ(itc.receiveTimeouts[1], 3);
  EXPECT_EQ(fired, 1);  // ran before the third receive
  // By the third receive the timer has fired and none is armed, so the cap applies again.
  EXPECT_EQ(itc.receiveTimeouts[2], 1000);
}

TEST_F(MainloopTest, LessThanAMillisecondLeftWaitsOneInsteadOfPolling) {
  TimerHandle h = timers.addTimer(std::chrono::microseconds(500), [] {});
  itc.onReceive = [&] { loop.stop(); };
  loop.run();
  ASSERT_EQ(itc.receiveTimeouts.size(), 1u);
  // 500 microseconds round up to 1 ms rather than down to 0, which would make the receive a poll.
  EXPECT_EQ(itc.receiveTimeouts[0], 1);
}

TEST_F(MainloopTest, CancelledTimersDoNotShortenTheWait) {
  timers.addTimer(std::chrono::milliseconds(5), [] {});  // handle dropped: cancelled
  itc.onReceive = [&] { loop.stop(); };
  loop.run();
  ASSERT_EQ(itc.receiveTimeouts.size(), 1u);
  // A cancelled timer does not count as the next deadline, so the wait stays at the 1000 ms cap.
  EXPECT_EQ(itc.receiveTimeouts[0], 1000);
}

TEST_F(MainloopTest, TimerFallingDueBeforeTheReceiveGivesTimeoutZero) {
  TimerHandle h = timers.addTimer(std::chrono::seconds(5), [] {});
  // The clock passes the deadline between running the timers and asking for
  // the next deadline.
  int reads = 0;
  // Reads are counted from here, so the addTimer above is not one of them. The jump to 16 s lands
  // on the second read inside run(). That puts the deadline at 15 s in the past, so the timeout is
  // 0, not negative.
  onNow = [&] {
    if (++reads == 2) now += std::chrono::seconds(6);
  };
  itc.onReceive = [&] { loop.stop(); };
  loop.run();
  ASSERT_EQ(itc.receiveTimeouts.size(), 1u);
  EXPECT_EQ(itc.receiveTimeouts[0], 0);
}

}  // namespace
}  // namespace zun
