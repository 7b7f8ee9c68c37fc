// Messages between mailboxes: allocation, sizes, selection, large messages,
// a receiver that does not read, and malformed input from other processes.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "itc_test_util.h"

namespace zun::itc_test {
namespace {

using zun::testing::ChildProcess;

TEST(ItcMessage, AllocSizes) {
  struct Case {
    std::size_t size;
    bool ok;
  } cases[] = {{0, false}, {3, false}, {4, true}, {1000, true},
               {ITC_MAX_MSG_SIZE, true}, {ITC_MAX_MSG_SIZE + 1, false}};
  for (const Case &c : cases) {
    itc_msg *m = itc_alloc(c.size, 42);
    EXPECT_EQ(c.ok, m != nullptr) << c.size;
    if (m == nullptr) continue;
    EXPECT_EQ(42u, m->msgno);
    EXPECT_EQ(c.size, itc_size(m));
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(m) % 8) << "64-bit fields need 8-byte alignment";
    itc_free(&m);
    EXPECT_EQ(nullptr, m);
  }
}

TEST(ItcMessage, SetSizeOnlyShrinks) {
  itc_msg *m = itc_alloc(100, 1);
  struct Case {
    std::size_t newsize;
    int ok;
    std::size_t after;
  } cases[] = {{101, 0, 100}, {3, 0, 100}, {50, 1, 50}, {100, 1, 100}, {4, 1, 4}};
  for (const Case &c : cases) {
    EXPECT_EQ(c.ok, itc_setsize(m, c.newsize)) << c.newsize;
    EXPECT_EQ(c.after, itc_size(m)) << c.newsize;
  }
  itc_free(&m);
}

TEST_F(ItcTest, ReceiveTimesOut) {
  ASSERT_NE(ITC_NO_MBOX, itc_create_mailbox("idle", 0));
  EXPECT_EQ(nullptr, receive(0));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(nullptr, receive(100));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
}

TEST_F(ItcTest, ReceiveWithoutOwnMailboxReturnsNull) {
  EXPECT_EQ(nullptr, receive(0));
  EXPECT_EQ(nullptr, receive(10));
}

TEST_F(ItcTest, SizeSenderAndReceiverOfSentMessage) {
  itc_mbox_id_t other = itc_create_mailbox("other", 0);
  itc_mbox_id_t me = itc_create_mailbox("me", 0);
  itc_msg *m = patterned(5, 200, 1);
  ASSERT_EQ(1, itc_setsize(m, 150));
  itc_send(&m, ITC_OWN_MBOX, other);
  EXPECT_EQ(nullptr, m);

  Msg got = receive();
  ASSERT_NE(nullptr, got);
  EXPECT_EQ(5u, got->msgno);
  EXPECT_EQ(150u, itc_size(got.get()));
  EXPECT_EQ(-1, pattern_mismatch(got.get(), 150, 1));
  EXPECT_EQ(other, itc_sender(got.get()));
  EXPECT_EQ(me, itc_receiver(got.get()));
  EXPECT_EQ(0, itc_setsize(got.get(), 151)) << "a received message cannot grow";

  // To a mailbox that does not exist: dropped, nothing else changes.
  send_signal(6, 0x00FFFFF0u);
  send_signal(7, me);
  Msg next = receive();
  ASSERT_NE(nullptr, next);
  EXPECT_EQ(7u, next->msgno);
}

TEST_F(ItcTest, FilterAndSenderSelectionKeepOthersInOrder) {
  const itc_mbox_id_t a = itc_create_mailbox("a", 0);
  const itc_mbox_id_t b = itc_create_mailbox("b", 0);  // own mailbox
  struct Sent {
    itc_mbox_id_t from;
    uint32_t msgno;
  } sent[] = {{a, 1}, {b, 2}, {a, 2}, {a, 3}, {b, 4}, {a, 1}};
  for (const Sent &s : sent) send_signal(s.msgno, b, s.from);

  const uint32_t only3[] = {1, 3};
  const uint32_t only2[] = {1, 2};
  const uint32_t one_or_four[] = {2, 1, 4};
  const uint32_t any[] = {0};
  struct Step {
    const uint32_t *filter;
    itc_mbox_id_t from;
    itc_mbox_id_t want_from;
    uint32_t want_msgno;
  } steps[] = {
      {only3, ITC_ANY_SENDER, a, 3},  {nullptr, b, b, 2},
      {only2, a, a, 2},               {one_or_four, b, b, 4},
      {nullptr, ITC_ANY_SENDER, a, 1}, {any, ITC_ANY_SENDER, a, 1},
  };
  int i = 0;
  for (const Step &s : steps) {
    Msg m = receive(kLongWaitMs, s.filter, s.from);
    ASSERT_NE(nullptr, m) << "step " << i;
    EXPECT_EQ(s.want_msgno, m->msgno) << "step " << i;
    EXPECT_EQ(s.want_from, itc_sender(m.get())) << "step " << i;
    ++i;
  }
  EXPECT_EQ(nullptr, receive(0));

  // A queued message that does not match is passed over while waiting for
  // one that arrives later.
  send_signal(10, b, a);
  const uint32_t only11[] = {1, 11};
  EXPECT_EQ(nullptr, receive(20, only11));
  send_signal(11, b, a);
  Msg later = receive(kLongWaitMs, only11);
  ASSERT_NE(nullptr, later);
  EXPECT_EQ(11u, later->msgno);
  Msg kept = receive(0);
  ASSERT_NE(nullptr, kept);
  EXPECT_EQ(10u, kept->msgno);
}

TEST_F(ItcTest, LargeMessagesArriveWhole) {
  const itc_mbox_id_t rx = itc_create_mailbox("rx", 0);
  const std::size_t sizes[] = {60 * 1000, ITC_MAX_MSG_SIZE, 2000, 2048, 5};
  ChildProcess child = ChildProcess::fork_run([&sizes] {
    CHILD_CHECK(itc_init(0, 0, nullptr, nullptr, 0) == 0);
    CHILD_CHECK(itc_create_mailbox("tx", 0) != ITC_NO_MBOX);
    itc_mbox_id_t rx = itc_locate("rx");
    uint8_t seed = 0;
    for (std::size_t size : sizes) {
      itc_msg *m = patterned(0x500, size, seed++);
      itc_send(&m, rx, ITC_OWN_MBOX);
    }
    Msg done = receive();
    return 0;
  });
  uint8_t seed = 0;
  itc_mbox_id_t tx = ITC_NO_MBOX;
  for (std::size_t size : sizes) {
    Msg m = receive();
    ASSERT_NE(nullptr, m) << size;
    EXPECT_EQ(0x500u, m->msgno);
    ASSERT_EQ(size, itc_size(m.get()));
    EXPECT_EQ(-1, pattern_mismatch(m.get(), size, seed++)) << size;
    EXPECT_EQ(rx, itc_receiver(m.get()));
    tx = itc_sender(m.get());
  }
  EXPECT_EQ(itc_locate("tx"), tx);
  send_signal(1, tx);
  expect_success(child);
}

TEST_F(ItcTest, BurstToReceiverThatDoesNotReadNeitherBlocksNorReorders) {
  constexpr uint32_t kCount = 1000;
  ASSERT_NE(ITC_NO_MBOX, itc_create_mailbox("slow", 0));
  int sent_pipe[2];
  ASSERT_EQ(0, pipe(sent_pipe));
  ChildProcess child = ChildProcess::fork_run([&] {
    CHILD_CHECK(itc_init(0, 0, nullptr, nullptr, 0) == 0);
    CHILD_CHECK(itc_create_mailbox("fast", 0) != ITC_NO_MBOX);
    itc_mbox_id_t slow = itc_locate("slow");
    for (uint32_t i = 0; i < kCount; ++i) {
      // Some large ones, so the send buffer fills as well as the queue.
      itc_msg *m = itc_alloc(i % 100 == 0 ? 70000 : 64, 0x600);
      std::memcpy(bytes(m) + 4, &i, sizeof i);
      itc_send(&m, slow, ITC_OWN_MBOX);
    }
    CHILD_CHECK(write(sent_pipe[1], "s", 1) == 1);
    // Waiting here is what lets the queued messages go out.
    Msg done = receive(ITC_WAIT_FOREVER);
    CHILD_CHECK(done != nullptr && done->msgno == 1);
    return 0;
  });
  close(sent_pipe[1]);
  pollfd p{sent_pipe[0], POLLIN, 0};
  ASSERT_EQ(1, poll(&p, 1, 20000)) << "the sender blocked";
  char c;
  ASSERT_EQ(1, read(sent_pipe[0], &c, 1));
  close(sent_pipe[0]);

  itc_mbox_id_t fast = ITC_NO_MBOX;
  for (uint32_t i = 0; i < kCount; ++i) {
    Msg m = receive();
    ASSERT_NE(nullptr, m) << "message " << i << " missing";
    uint32_t seq;
    std::memcpy(&seq, bytes(m.get()) + 4, sizeof seq);
    ASSERT_EQ(i, seq);
    EXPECT_EQ(i % 100 == 0 ? 70000u : 64u, itc_size(m.get()));
    fast = itc_sender(m.get());
  }
  send_signal(1, fast);
  expect_success(child);
}

// Raw sockets for the malformed-input tests.
std::string mailbox_address(const std::string &world, itc_mbox_id_t id) {
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", id);
  return std::string(1, '\0') + "zun-itc/" + world + "/m/" + hex;
}

sockaddr_un abstract(const std::string &name, socklen_t *len) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, name.data(), name.size());
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  return a;
}

std::vector<uint8_t> dgram(uint32_t magic, uint32_t sender, uint32_t claimed, std::size_t real) {
  std::vector<uint8_t> d(12 + real, 0xAB);
  std::memcpy(&d[0], &magic, 4);
  std::memcpy(&d[4], &sender, 4);
  std::memcpy(&d[8], &claimed, 4);
  if (real >= 4) {
    uint32_t msgno = 0x777;
    std::memcpy(&d[12], &msgno, 4);
  }
  return d;
}

TEST_F(ItcTest, MalformedDatagramsAreDropped) {
  const itc_mbox_id_t me = itc_create_mailbox("target", 0);
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  socklen_t len;
  sockaddr_un to = abstract(mailbox_address(world_->name(), me), &len);
  const uint32_t kMagic = 0x5A4D3101u;
  const std::vector<uint8_t> garbage[] = {
      {},                                     // empty
      {1, 2, 3},                              // shorter than a header
      dgram(0x12345678u, 1, 8, 8),            // wrong magic
      dgram(kMagic, 1, 100, 50),              // claims more than came
      dgram(kMagic, 1, 8, 20),                // claims less than came
      dgram(kMagic, 1, 2, 2),                 // no room for a signal number
      dgram(kMagic, 1, 200000, 200000 - 12),  // bigger than any message
  };
  for (const auto &g : garbage)
    sendto(fd, g.data(), g.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&to), len);
  // Well-formed, by hand: proves the garbage reached the mailbox too.
  const auto good = dgram(kMagic, 0x1234, 16, 16);
  ASSERT_EQ(static_cast<ssize_t>(good.size()),
            sendto(fd, good.data(), good.size(), 0, reinterpret_cast<sockaddr *>(&to), len));
  close(fd);

  Msg m = receive();
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(0x777u, m->msgno);
  EXPECT_EQ(16u, itc_size(m.get()));
  EXPECT_EQ(0x1234u, itc_sender(m.get()));
  EXPECT_EQ(nullptr, receive(0));
}

std::vector<uint8_t> request(std::initializer_list<uint32_t> words, const std::string &tail = {}) {
  std::vector<uint8_t> r;
  for (uint32_t w : words) {
    uint8_t b[4];
    std::memcpy(b, &w, 4);
    r.insert(r.end(), b, b + 4);
  }
  r.insert(r.end(), tail.begin(), tail.end());
  return r;
}

TEST_F(ItcTest, MalformedBrokerRequestsAreDropped) {
  const itc_mbox_id_t mine = itc_create_mailbox("mine", 0);
  ASSERT_NE(ITC_NO_MBOX, mine);
  enum : uint32_t { kCreate = 1, kActivate, kDelete, kLocate, kGetName, kLocateAsync, kMonitor };
  const std::vector<uint8_t> garbage[] = {
      {1, 2, 3},
      request({0xDEAD, 1}),
      request({kCreate, 1, 100}, "short"),             // length beyond the packet
      request({kCreate, 1, 2}, "abc"),                 // trailing byte
      request({kLocate, 1}),                           // field missing
      request({kGetName, 1, mine, 0}),                 // trailing word
      request({kDelete, 1, mine}),                     // not the sender's mailbox
      request({kActivate, 1, mine}),                   // not the sender's mailbox
      request({kLocateAsync, 1, 4}, "mine" + std::string("\x01\x00\x01\x00", 4)),
      request({kMonitor, 1, mine, mine, 7, 4}, "abcd"),  // reply to a foreign mailbox
      std::vector<uint8_t>(200000, 0x55),                // larger than any request
  };
  for (const auto &g : garbage) {
    // A connection of its own each, as a stray process would have.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    ASSERT_GE(fd, 0);
    int big = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    socklen_t len;
    sockaddr_un a = abstract(std::string(1, '\0') + "zun-itc/" + world_->name() + "/broker", &len);
    ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr *>(&a), len));
    send(fd, g.data(), g.size(), MSG_NOSIGNAL);
    // A well-formed request behind it is still answered.
    auto locate = request({kLocate, 9, 4}, "mine");
    ASSERT_EQ(static_cast<ssize_t>(locate.size()), send(fd, locate.data(), locate.size(), 0));
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 10000));
    uint8_t answer[64];
    ASSERT_EQ(12, recv(fd, answer, sizeof answer, 0));
    uint32_t id;
    std::memcpy(&id, answer + 8, 4);
    EXPECT_EQ(mine, id);
    close(fd);
  }
  EXPECT_TRUE(world_->broker().running());
  EXPECT_EQ(mine, itc_locate("mine"));
  EXPECT_NE(ITC_NO_MBOX, itc_create_mailbox("after", 0));
}

}  // namespace
}  // namespace zun::itc_test
