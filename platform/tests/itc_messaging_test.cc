// Messages between mailboxes: allocation, sizes, selection, large messages,
// a receiver that does not read, how a receive waits, and malformed or forged
// input from other processes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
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

// In a forked child: joins the world as mailbox name, sends count messages
// of size_of(i) bytes numbered i (after the signal number 0x600) to the
// mailbox named to, says so on sent_fd, then receives until the parent's
// signal 1: receiving is what lets the messages kept back go out.
int send_numbered(const char *name, const char *to, uint32_t count, int sent_fd,
                  const std::function<std::size_t(uint32_t)> &size_of) {
  CHILD_CHECK(itc_init(0, 0, nullptr, nullptr, 0) == 0);
  CHILD_CHECK(itc_create_mailbox(name, 0) != ITC_NO_MBOX);
  const itc_mbox_id_t dest = itc_locate(to);
  for (uint32_t i = 0; i < count; ++i) {
    itc_msg *m = itc_alloc(size_of(i), 0x600);
    std::memcpy(bytes(m) + 4, &i, sizeof i);
    itc_send(&m, dest, ITC_OWN_MBOX);
  }
  CHILD_CHECK(write(sent_fd, "s", 1) == 1);
  Msg done = receive(ITC_WAIT_FOREVER);
  CHILD_CHECK(done != nullptr && done->msgno == 1);
  return 0;
}

TEST_F(ItcTest, BurstToReceiverThatDoesNotReadNeitherBlocksNorReorders) {
  constexpr uint32_t kCount = 1000;
  ASSERT_NE(ITC_NO_MBOX, itc_create_mailbox("slow", 0));
  int sent_pipe[2];
  ASSERT_EQ(0, pipe(sent_pipe));
  ChildProcess child = ChildProcess::fork_run([&] {
    // Some large ones, so the send buffer fills as well as the queue.
    return send_numbered("fast", "slow", kCount, sent_pipe[1],
                         [](uint32_t i) -> std::size_t { return i % 100 == 0 ? 70000 : 64; });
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

TEST_F(ItcTest, ReceiverThatNeverReadsCostsTheSenderABoundedQueue) {
  // More than the sender keeps for one destination; what does not fit is
  // dropped there, newest first, with a count on its stderr.
  constexpr uint32_t kCount = 70000;
  ASSERT_NE(ITC_NO_MBOX, itc_create_mailbox("deaf", 0));
  int sent_pipe[2], err_pipe[2];
  ASSERT_EQ(0, pipe(sent_pipe));
  ASSERT_EQ(0, pipe(err_pipe));
  ChildProcess child = ChildProcess::fork_run([&] {
    dup2(err_pipe[1], STDERR_FILENO);
    close(err_pipe[0]);
    return send_numbered("chatty", "deaf", kCount, sent_pipe[1], [](uint32_t) -> std::size_t { return 8; });
  });
  close(sent_pipe[1]);
  close(err_pipe[1]);
  pollfd p{sent_pipe[0], POLLIN, 0};
  ASSERT_EQ(1, poll(&p, 1, 20000)) << "the sender blocked";

  // What arrives is the oldest part, whole and in order.
  uint32_t got = 0;
  itc_mbox_id_t chatty = ITC_NO_MBOX;
  while (Msg m = receive(got == 0 ? kLongWaitMs : 500)) {
    uint32_t seq;
    std::memcpy(&seq, bytes(m.get()) + 4, sizeof seq);
    ASSERT_EQ(got, seq);
    chatty = itc_sender(m.get());
    ++got;
  }
  EXPECT_GE(got, 65536u) << "room for a burst";
  EXPECT_LT(got, kCount);
  send_signal(1, chatty);
  expect_success(child);

  std::string err;
  char buf[512];
  for (ssize_t n; (n = read(err_pipe[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<std::size_t>(n));
  close(err_pipe[0]);
  close(sent_pipe[0]);
  char line[128];
  std::snprintf(line, sizeof line, "itc: %u message(s) to mailbox %08x were dropped", kCount - got,
                itc_locate("deaf"));
  EXPECT_NE(std::string::npos, err.find(line)) << err;
}

TEST_F(ItcTest, ReceiveKeepsItsDeadlineToTheMicrosecond) {
  ASSERT_NE(ITC_NO_MBOX, itc_create_mailbox("idle", 0));
  // Many short waits: one that starts just before a millisecond tick must
  // still last its whole time.
  for (int32_t ms : {1, 2, 3}) {
    for (int i = 0; i < 100; ++i) {
      const auto start = std::chrono::steady_clock::now();
      ASSERT_EQ(nullptr, receive(ms));
      ASSERT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(ms)) << "wait " << i;
    }
  }
}

TEST_F(ItcTest, WaitingMessagesAreTakenInOrderWhateverTheWait) {
  constexpr uint32_t kCount = 60;
  const itc_mbox_id_t me = itc_create_mailbox("me", 0);
  for (uint32_t round = 0; round < 2; ++round) {
    // All waiting first, then taken by turns with a poll, a timed wait and
    // no bound; in the second round they arrive while the receives run.
    ChildProcess child = ChildProcess::fork_run([&] {
      CHILD_CHECK(itc_init(0, 0, nullptr, nullptr, 0) == 0);
      CHILD_CHECK(itc_create_mailbox("sender", 0) != ITC_NO_MBOX);
      for (uint32_t i = 0; i < kCount; ++i) send_signal(0x700 + i, me);
      Msg done = receive(ITC_WAIT_FOREVER);  // keeps the outbox going
      return 0;
    });
    if (round == 0) {
      Msg first = receive();
      ASSERT_NE(nullptr, first);
      ASSERT_EQ(0x700u, first->msgno);
    }
    itc_mbox_id_t sender = ITC_NO_MBOX;
    for (uint32_t i = round == 0 ? 1 : 0; i < kCount; ++i) {
      Msg m;
      switch (i % 3) {
        case 0:
          while (!(m = receive(0))) {
          }
          break;
        case 1:
          m = receive();
          break;
        default:
          m = receive(ITC_WAIT_FOREVER);
      }
      ASSERT_NE(nullptr, m);
      ASSERT_EQ(0x700u + i, m->msgno) << "round " << round;
      sender = itc_sender(m.get());
    }
    send_signal(1, sender);
    expect_success(child);
  }
}

volatile sig_atomic_t g_signals = 0;
void count_signal(int) { g_signals = g_signals + 1; }

TEST_F(ItcTest, ASignalEndsAWaitAsATimeoutDoes) {
  ASSERT_NE(ITC_NO_MBOX, itc_create_mailbox("sleeper", 0));
  struct sigaction action {};
  action.sa_handler = count_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART, as the daemon's stop signals
  struct sigaction previous {};
  ASSERT_EQ(0, sigaction(SIGUSR1, &action, &previous));
  for (int32_t tmo : {ITC_WAIT_FOREVER, kLongWaitMs}) {
    g_signals = 0;
    // Signals this process whenever it sleeps, until the receive returns;
    // a receive that goes on waiting gets a message after a few seconds.
    const pid_t self = getpid();
    const itc_mbox_id_t sleeper = itc_locate("sleeper");
    ChildProcess poker = ChildProcess::fork_run([self, sleeper] {
      for (int pokes = 0; pokes < 3000; ++pokes) {
        char path[64], stat[256] = {};
        std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(self));
        const int fd = open(path, O_RDONLY);
        if (fd < 0) return 1;
        const ssize_t n = read(fd, stat, sizeof stat - 1);
        close(fd);
        const char *state = n > 0 ? std::strrchr(stat, ')') : nullptr;
        if (state != nullptr && state[2] == 'S') kill(self, SIGUSR1);
        usleep(1000);
      }
      CHILD_CHECK(itc_init(0, 0, nullptr, nullptr, 0) == 0);
      CHILD_CHECK(itc_create_mailbox("poker", 0) != ITC_NO_MBOX);
      send_signal(9, sleeper);
      pause();
      return 0;
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(nullptr, receive(tmo)) << tmo;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kLongWaitMs)) << tmo;
    EXPECT_GT(g_signals, 0) << tmo;
    poker.stop(SIGKILL, std::chrono::seconds(5));
    receive(0);  // a late message of the poker's, if any
  }
  sigaction(SIGUSR1, &previous, nullptr);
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

// A raw datagram socket, bound to addr unless that is empty.
int raw_socket(const std::string &addr = {}) {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && !addr.empty()) {
    socklen_t len;
    sockaddr_un a = abstract(addr, &len);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), len) != 0) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

TEST_F(ItcTest, MalformedAndForgedDatagramsAreDropped) {
  const itc_mbox_id_t other = itc_create_mailbox("other", 0);
  const itc_mbox_id_t me = itc_create_mailbox("target", 0);
  socklen_t len;
  sockaddr_un to = abstract(mailbox_address(world_->name(), me), &len);
  const uint32_t kMagic = 0x5A4D3101u;
  const uint32_t kStranger = 0x00FFFF01u;  // an id no mailbox has yet
  const int unbound = raw_socket();
  const int stranger = raw_socket(mailbox_address(world_->name(), kStranger));
  ASSERT_GE(unbound, 0);
  ASSERT_GE(stranger, 0);
  struct Case {
    int fd;
    std::vector<uint8_t> bytes;
    const char *what;
  } cases[] = {
      {stranger, {}, "empty"},
      {stranger, {1, 2, 3}, "shorter than a header"},
      {stranger, dgram(0x12345678u, kStranger, 8, 8), "wrong magic"},
      {stranger, dgram(kMagic, kStranger, 100, 50), "claims more than came"},
      {stranger, dgram(kMagic, kStranger, 8, 20), "claims less than came"},
      {stranger, dgram(kMagic, kStranger, 2, 2), "no room for a signal number"},
      {stranger, dgram(kMagic, kStranger, 200000, 200000 - 12), "bigger than any message"},
      // Well-formed, but the sender named is not the socket it came from.
      {unbound, dgram(kMagic, other, 16, 16), "a live mailbox, from no address"},
      {stranger, dgram(kMagic, other, 16, 16), "a live mailbox, from another's address"},
      {unbound, dgram(kMagic, ITC_NO_MBOX, 16, 16), "no mailbox (as the broker may), from no address"},
      {stranger, dgram(kMagic, ITC_NO_MBOX, 16, 16), "no mailbox, from a mailbox address"},
  };
  // A few at a time (the mailbox's queue is short), each few followed by a
  // well-formed one from the address of the sender it names: that one
  // arrives, so the others reached the mailbox too.
  const auto good = dgram(kMagic, kStranger, 16, 16);
  auto send = [&](int fd, const std::vector<uint8_t> &b) {
    return sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&to), len);
  };
  const std::size_t n = sizeof cases / sizeof cases[0];
  for (std::size_t first = 0; first < n; first += 4) {
    for (std::size_t i = first; i < first + 4 && i < n; ++i)
      EXPECT_EQ(static_cast<ssize_t>(cases[i].bytes.size()), send(cases[i].fd, cases[i].bytes)) << cases[i].what;
    ASSERT_EQ(static_cast<ssize_t>(good.size()), send(stranger, good));
    Msg m = receive();
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(0x777u, m->msgno);
    EXPECT_EQ(16u, itc_size(m.get()));
    EXPECT_EQ(kStranger, itc_sender(m.get()));
    EXPECT_EQ(nullptr, receive(0)) << "one of the cases from " << cases[first].what << " on came through";
  }
  close(unbound);
  close(stranger);

  // Nobody else can take the address the broker's stored messages come from.
  EXPECT_LT(raw_socket(std::string(1, '\0') + "zun-itc/" + world_->name() + "/broker-out"), 0);
}

TEST_F(ItcTest, SendingAsAnotherProcessesMailboxIsRefused) {
  const itc_mbox_id_t me = itc_create_mailbox("me", 0);
  ChildProcess child = ChildProcess::fork_run([&] {
    CHILD_CHECK(itc_init(0, 0, nullptr, nullptr, 0) == 0);
    CHILD_CHECK(itc_create_mailbox("child", 0) != ITC_NO_MBOX);
    send_signal(1, me, me);  // claims the parent's mailbox: dropped here already
    send_signal(2, me);
    return 0;
  });
  expect_success(child);
  Msg m = receive();
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(2u, m->msgno);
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
