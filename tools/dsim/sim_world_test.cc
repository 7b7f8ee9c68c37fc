// The simulated world's ITC semantics where the daemon's correctness leans on
// them: a model that broke one of these would pass faults the platform has
// (or invent faults it has not).
#include "sim_world.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zun/wire.h"

namespace zun {
namespace dsim {
namespace {

struct Got {
  itc_mbox_id_t from;
  uint32_t word;  // the first 32 bits
};

class Recorder : public Endpoint {
 public:
  void deliver(itc_mbox_id_t from, itc_mbox_id_t, const Bytes& bytes) override {
    got.push_back(Got{from, wire::loadHost32(bytes.data())});
  }
  std::vector<Got> got;
};

Bytes word(uint32_t w) {
  Bytes b(4);
  wire::storeHost32(b.data(), w);
  return b;
}

class SimWorldTest : public ::testing::Test {
 protected:
  void runAll() {
    while (world.step(INT64_MAX)) {
    }
  }
  SimWorld world{7};
  Recorder a, b, c;
};

constexpr uint32_t kDead = 0xDEAD;

TEST_F(SimWorldTest, MonitorOfAMailboxThatIsGoneOrNeverWasFiresAtOnce) {
  const itc_mbox_id_t watcher = world.create("watcher", &a);
  const itc_mbox_id_t gone = world.create("gone", &b);
  world.remove(gone);
  for (itc_mbox_id_t who : {gone, itc_mbox_id_t{0x7FFF0000}}) {
    SCOPED_TRACE(who);
    a.got.clear();
    world.monitor(watcher, who, word(kDead));
    runAll();
    ASSERT_EQ(a.got.size(), 1u);
    EXPECT_EQ(a.got[0].from, who);
    EXPECT_EQ(a.got[0].word, kDead);
    EXPECT_EQ(world.monitorsOf(watcher), 0u);
  }
}

TEST_F(SimWorldTest, WhatAMailboxSentBeforeItDiedArrivesBeforeItsDeathNotice) {
  const itc_mbox_id_t watcher = world.create("watcher", &a);
  const itc_mbox_id_t dying = world.create("dying", &b);
  world.monitor(watcher, dying, word(kDead));
  // Enough messages that some draw a scheduling hiccup, and one held back
  // on purpose (a slow answer), just before the end.
  for (uint32_t i = 1; i <= 200; ++i) world.send(dying, watcher, word(i));
  world.sendPlain(dying, watcher, word(201), 30 * kSecond);
  world.remove(dying);
  runAll();
  ASSERT_EQ(a.got.size(), 202u);
  for (uint32_t i = 0; i < 201; ++i) EXPECT_EQ(a.got[i].word, i + 1);
  EXPECT_EQ(a.got.back().word, kDead);
}

TEST_F(SimWorldTest, OrderIsKeptPerSenderAndReceiver) {
  const itc_mbox_id_t x = world.create("x", &a);
  const itc_mbox_id_t y = world.create("y", &b);
  const itc_mbox_id_t z = world.create("z", &c);
  // Interleaved pairs, some messages slowed: each pair's own order holds.
  for (uint32_t i = 0; i < 300; ++i) {
    const SimTime slow = i % 37 == 0 ? 5 * kSecond : 0;
    world.sendPlain(x, y, word(i), slow);
    world.sendPlain(z, y, word(1000 + i));
    world.sendPlain(y, x, word(2000 + i), slow);
    if (i % 50 == 0) world.step(INT64_MAX);  // time moves on between bursts
  }
  runAll();
  uint32_t fromX = 0, fromZ = 1000, fromY = 2000;
  for (const Got& g : b.got) EXPECT_EQ(g.word, g.from == x ? fromX++ : fromZ++);
  for (const Got& g : a.got) EXPECT_EQ(g.word, fromY++);
  EXPECT_EQ(fromX, 300u);
  EXPECT_EQ(fromZ, 1300u);
  EXPECT_EQ(fromY, 2300u);
}

TEST_F(SimWorldTest, LocateAsyncIsAnsweredWhenTheNameAppears) {
  struct Case {
    const char* what;
    bool existsFirst;
    bool requesterDies;
    size_t answers;
  };
  const Case cases[] = {
      {"name there already", true, false, 1},
      {"name appears later", false, false, 1},
      {"requester gone before the name appears", false, true, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    SimWorld w(3);
    Recorder asker, target;
    const itc_mbox_id_t requester = w.create("asker", &asker);
    itc_mbox_id_t found = k.existsFirst ? w.create("service", &target) : ITC_NO_MBOX;
    w.locateAsync(requester, "service", word(0x10C));
    w.after(kSecond, [&] {
      if (k.requesterDies) w.remove(requester);
      if (found == ITC_NO_MBOX) found = w.create("service", &target);
    });
    while (w.step(INT64_MAX)) {
    }
    ASSERT_EQ(asker.got.size(), k.answers);
    if (k.answers == 1) {
      EXPECT_EQ(asker.got[0].from, found);
      EXPECT_EQ(asker.got[0].word, 0x10Cu);
    }
    EXPECT_EQ(w.locatesOf(requester), 0u);
  }
}

TEST_F(SimWorldTest, AMessageToADeadMailboxIsDropped) {
  const itc_mbox_id_t sender = world.create("sender", &a);
  const itc_mbox_id_t receiver = world.create("receiver", &b);
  world.send(sender, receiver, word(1));  // in flight as it dies
  world.remove(receiver);
  world.send(sender, receiver, word(2));  // sent after
  // A new mailbox of the same name is another mailbox: nothing of the old
  // one's reaches it.
  const itc_mbox_id_t again = world.create("receiver", &b);
  EXPECT_NE(again, receiver);
  runAll();
  EXPECT_TRUE(b.got.empty());
  EXPECT_EQ(world.delivered(), 0u);
}

}  // namespace
}  // namespace dsim
}  // namespace zun
