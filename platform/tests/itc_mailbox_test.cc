// Mailboxes and the broker: names, locate, asynchronous locate, monitors,
// and init failures.
#include <signal.h>

#include <cstdlib>
#include <string>

#include "itc_test_util.h"

namespace zun::itc_test {
namespace {

using zun::testing::ChildProcess;

TEST_F(ItcTest, CreateLocateGetNameDelete) {
  itc_mbox_id_t id = itc_create_mailbox("alpha", 0);
  ASSERT_NE(ITC_NO_MBOX, id);
  EXPECT_NE(ITC_OWN_MBOX, id);
  EXPECT_NE(ITC_ANY_SENDER, id);
  EXPECT_EQ(id, itc_locate("alpha"));
  EXPECT_EQ(ITC_NO_MBOX, itc_locate("beta"));

  char name[32];
  // A return of 1 means the id is known. With a 32-byte buffer the whole name fits.
  EXPECT_EQ(1, itc_get_name(id, name, sizeof name));
  EXPECT_STREQ("alpha", name);
  // A length of 3 yields "al", so the terminating NUL counts toward the length. ITC_OWN_MBOX
  // resolves to "alpha", the only mailbox at this point.
  EXPECT_EQ(1, itc_get_name(ITC_OWN_MBOX, name, 3));
  EXPECT_STREQ("al", name);

  itc_mbox_id_t second = itc_create_mailbox("beta", 0);
  ASSERT_NE(ITC_NO_MBOX, second);
  EXPECT_NE(id, second);
  itc_delete_mailbox(id);
  EXPECT_EQ(ITC_NO_MBOX, itc_locate("alpha"));
  // Once deleted, the id has no name (return 0), but deleting one mailbox leaves "beta" findable.
  EXPECT_EQ(0, itc_get_name(id, name, sizeof name));
  EXPECT_EQ(second, itc_locate("beta"));
  // Names come back once free; ids do not.
  itc_mbox_id_t again = itc_create_mailbox("alpha", 0);
  ASSERT_NE(ITC_NO_MBOX, again);
  EXPECT_NE(id, again);
}

TEST_F(ItcTest, NameRules) {
  ASSERT_NE(ITC_NO_MBOX, itc_create_mailbox("taken", 0));
  // The limit is 255 characters; one more is refused, and so are empty, null and in-use names.
  const std::string longest(255, 'n');
  const std::string too_long(256, 'n');
  struct Case {
    const char *what;
    const char *name;
    bool ok;
  } cases[] = {
      {"name in use", "taken", false},
      {"empty", "", false},
      {"null", nullptr, false},
      {"256 characters", too_long.c_str(), false},
      {"255 characters", longest.c_str(), true},
      {"with a slash, as remote units have", "unitA/zun-diagns", true},
  };
  for (const Case &c : cases) {
    itc_mbox_id_t id = itc_create_mailbox(c.name, 0);
    // A case counts as success only when the id is not ITC_NO_MBOX. The description is streamed so
    // a failure names its case.
    EXPECT_EQ(c.ok, id != ITC_NO_MBOX) << c.what;
    if (c.ok) {
      // Each accepted name must be found again, the slashed one included.
      EXPECT_EQ(id, itc_locate(c.name)) << c.what;
    }
  }
}

TEST_F(ItcTest, NameHeldByAnotherProcessUntilItEnds) {
  itc_mbox_id_t parent = itc_create_mailbox("parent", 0);
  ASSERT_NE(ITC_NO_MBOX, parent);
  // The child runs its own itc_init before making mailboxes. It sends signal 1 to the parent's
  // mailbox, so the parent learns the child's "shared" mailbox id from that message's sender.
  ChildProcess child = ChildProcess::fork_run([] {
    CHILD_CHECK(itc_init(0, 0, nullptr, nullptr, 0) == 0);
    CHILD_CHECK(itc_create_mailbox("shared", 0) != ITC_NO_MBOX);
    itc_mbox_id_t parent = itc_locate("parent");
    CHILD_CHECK(parent != ITC_NO_MBOX);
    send_signal(1, parent);
    // The child stays blocked here until the parent's signal 2 arrives. That keeps "shared" alive
    // while the parent checks the name.
    Msg done = receive();  // ends when the parent is done
    CHILD_CHECK(done != nullptr);
    return 0;
  });
  Msg ready = receive();
  ASSERT_NE(nullptr, ready);
  const itc_mbox_id_t shared = itc_sender(ready.get());
  EXPECT_EQ(shared, itc_locate("shared"));
  char name[16];
  EXPECT_EQ(1, itc_get_name(shared, name, sizeof name));
  EXPECT_STREQ("shared", name);
  // This fails while the child's process still holds the name.
  EXPECT_EQ(ITC_NO_MBOX, itc_create_mailbox("shared", 0));

  // itc_monitor takes over this 4-byte message with number 99. After signal 2 lets the child
  // return, the message is delivered here, and only then can this process take "shared".
  itc_msg *gone = itc_alloc(4, 99);
  itc_monitor(shared, &gone);
  send_signal(2, shared);
  expect_success(child);
  Msg died = receive();
  ASSERT_NE(nullptr, died);
  EXPECT_EQ(99u, died->msgno);
  EXPECT_NE(ITC_NO_MBOX, itc_create_mailbox("shared", 0));
}

TEST_F(ItcTest, LocateAsyncOfExistingName) {
  itc_mbox_id_t target = itc_create_mailbox("target", 0);
  itc_mbox_id_t me = itc_create_mailbox("me", 0);
  ASSERT_NE(ITC_NO_MBOX, target);
  ASSERT_NE(ITC_NO_MBOX, me);

  // The pattern fills bytes 4 to 299 from seed 7. Since "target" already exists, the request
  // consumes the message (m becomes null) and answers at once: "target" is the sender and "me",
  // the newer mailbox, is the receiver.
  itc_msg *m = patterned(0x100, 300, 7);
  itc_locate_async("target", &m, ITC_OWN_MBOX);
  EXPECT_EQ(nullptr, m);
  Msg got = receive();
  ASSERT_NE(nullptr, got);
  EXPECT_EQ(0x100u, got->msgno);
  EXPECT_EQ(300u, itc_size(got.get()));
  EXPECT_EQ(-1, pattern_mismatch(got.get(), 300, 7));
  EXPECT_EQ(target, itc_sender(got.get()));
  EXPECT_EQ(me, itc_receiver(got.get()));

  // No message, or a pointer to none: a bare signal 0.
  itc_msg *none = nullptr;
  itc_locate_async("target", &none, ITC_OWN_MBOX);
  itc_locate_async("target", nullptr, ITC_OWN_MBOX);
  // The two calls give one reply each, both a 4-byte signal 0.
  for (int i = 0; i < 2; ++i) {
    Msg bare = receive();
    ASSERT_NE(nullptr, bare);
    EXPECT_EQ(0u, bare->msgno);
    EXPECT_EQ(4u, itc_size(bare.get()));
    EXPECT_EQ(target, itc_sender(bare.get()));
  }
}

TEST_F(ItcTest, LocateAsyncWaitsForTheNameInAnotherProcess) {
  ASSERT_NE(ITC_NO_MBOX, itc_create_mailbox("waiter", 0));
  itc_msg *m = patterned(0x200, 1000, 3);
  // "late" does not exist yet, so the message is held. A 100 ms receive must stay empty until the
  // child creates the name.
  itc_locate_async("late", &m, ITC_OWN_MBOX);
  EXPECT_EQ(nullptr, receive(100)) << "delivered before the name existed";

  ChildProcess child = ChildProcess::fork_run([] {
    CHILD_CHECK(itc_init(0, 0, nullptr, nullptr, 0) == 0);
    CHILD_CHECK(itc_create_mailbox("late", 0) != ITC_NO_MBOX);
    // The child waits for signal 2 before it returns, so "late" still exists when the parent
    // locates it.
    Msg bye = receive();
    CHILD_CHECK(bye != nullptr && bye->msgno == 2);
    return 0;
  });
  Msg got = receive();
  ASSERT_NE(nullptr, got);
  EXPECT_EQ(0x200u, got->msgno);
  EXPECT_EQ(1000u, itc_size(got.get()));
  EXPECT_EQ(-1, pattern_mismatch(got.get(), 1000, 3));
  const itc_mbox_id_t late = itc_sender(got.get());
  EXPECT_EQ(late, itc_locate("late"));
  send_signal(2, late);
  expect_success(child);
}

TEST_F(ItcTest, MonitorSeesKilledProcessButNotAfterUnmonitor) {
  ASSERT_NE(ITC_NO_MBOX, itc_create_mailbox("watcher", 0));
  ChildProcess victim = ChildProcess::fork_run([] {
    CHILD_CHECK(itc_init(0, 0, nullptr, nullptr, 0) == 0);
    CHILD_CHECK(itc_create_mailbox("victim", 0) != ITC_NO_MBOX);
    // locate_soon retries every 5 ms, for up to 2000 tries. The endless receive loop means this
    // child ends only when it is killed.
    send_signal(1, locate_soon("watcher"));
    for (;;) receive(ITC_WAIT_FOREVER);
  });
  Msg ready = receive();
  ASSERT_NE(nullptr, ready);
  const itc_mbox_id_t victim_id = itc_sender(ready.get());

  itc_msg *kept = patterned(0x300, 64, 9);
  itc_msg *dropped = itc_alloc(4, 0x301);
  // Two monitors on one mailbox get distinct ids. Removing the second leaves only the 0x300
  // message to arrive after the kill.
  itc_monitor_id_t kept_id = itc_monitor(victim_id, &kept);
  itc_monitor_id_t dropped_id = itc_monitor(victim_id, &dropped);
  EXPECT_EQ(nullptr, kept);
  EXPECT_NE(kept_id, dropped_id);
  EXPECT_NE(0xFFFFFFFFu, kept_id);
  itc_unmonitor(dropped_id);
  EXPECT_EQ(nullptr, receive(50)) << "monitor fired while the mailbox lives";

  // SIGKILL lets the child run no code of its own. Even so, the monitor message arrives with the
  // victim as sender and its pattern intact.
  ASSERT_TRUE(victim.kill(SIGKILL));
  Msg died = receive();
  ASSERT_NE(nullptr, died);
  EXPECT_EQ(0x300u, died->msgno);
  EXPECT_EQ(victim_id, itc_sender(died.get()));
  EXPECT_EQ(-1, pattern_mismatch(died.get(), 64, 9));
  // The 200 ms wait shows the unmonitored 0x301 message is never sent.
  EXPECT_EQ(nullptr, receive(200)) << "the removed monitor fired";
  EXPECT_EQ(ITC_NO_MBOX, itc_locate("victim"));
}

TEST_F(ItcTest, MonitorOfDeletedOrMissingMailbox) {
  itc_mbox_id_t other = itc_create_mailbox("other", 0);
  itc_mbox_id_t me = itc_create_mailbox("me", 0);
  ASSERT_NE(ITC_NO_MBOX, other);
  ASSERT_NE(ITC_NO_MBOX, me);

  itc_msg *m = itc_alloc(8, 0x400);
  // Deleting a local mailbox fires its monitor too; the 0x400 message goes from "other" to "me".
  itc_monitor(other, &m);
  EXPECT_EQ(nullptr, receive(50));
  itc_delete_mailbox(other);
  Msg deleted = receive();
  ASSERT_NE(nullptr, deleted);
  EXPECT_EQ(0x400u, deleted->msgno);
  EXPECT_EQ(other, itc_sender(deleted.get()));
  EXPECT_EQ(me, itc_receiver(deleted.get()));

  // Gone already (and never existed): delivered at once, a bare signal 0
  // when no message was given.
  const itc_mbox_id_t never = 0x00FFFFF0u;
  for (itc_mbox_id_t who : {other, never}) {
    // Without a message, the notice is a bare signal 0 whose sender is the watched id. This holds
    // for an id already deleted and for one never created.
    itc_monitor(who, nullptr);
    Msg at_once = receive();
    ASSERT_NE(nullptr, at_once);
    EXPECT_EQ(0u, at_once->msgno);
    EXPECT_EQ(who, itc_sender(at_once.get()));
  }
}

TEST(ItcInit, FailsWithoutUsableWorld) {
  // The value is copied into a string at once, because setenv may invalidate the pointer getenv
  // returned.
  const char *saved = std::getenv("ZUN_ITC_WORLD");
  const std::string keep = saved ? saved : "";
  struct Case {
    std::string world;
    int err;
  } cases[] = {
      {"bad/world", EINVAL},
      {std::string(65, 'w'), EINVAL},
      {"", EINVAL},
      {"nobody-serves-" + zun::testing::ScopedWorld::unique_name(), ECONNREFUSED},
  };
  for (const Case &c : cases) {
    setenv("ZUN_ITC_WORLD", c.world.c_str(), 1);
    EXPECT_EQ(c.err, itc_init(0, 0, nullptr, nullptr, 0)) << c.world;
    // After each failed init, no mailbox can be created.
    EXPECT_EQ(ITC_NO_MBOX, itc_create_mailbox("x", 0));
  }
  // The variable is restored or removed, so later tests see the environment as it was.
  if (saved)
    setenv("ZUN_ITC_WORLD", keep.c_str(), 1);
  else
    unsetenv("ZUN_ITC_WORLD");
}

TEST(ItcBroker, SecondBrokerOfAWorldRefusesAndSigtermEndsCleanly) {
  zun::testing::ScopedWorld world;
  // The ScopedWorld already runs a broker. A second one for the same world must exit with code 1
  // within 10 seconds while the first keeps running.
  ChildProcess second = ChildProcess::spawn(
      {zun::testing::ScopedWorld::default_broker_path(), "--world", world.name()});
  ASSERT_TRUE(second.wait_for(std::chrono::seconds(10)));
  EXPECT_EQ(1, second.exit_code());
  ASSERT_TRUE(world.broker().running());

  // SIGTERM must end the first broker with exit code 0.
  world.broker().stop(SIGTERM, std::chrono::seconds(10));
  EXPECT_EQ(0, world.broker().exit_code());
}

}  // namespace
}  // namespace zun::itc_test
