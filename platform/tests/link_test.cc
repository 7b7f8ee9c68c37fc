// Two units joined by a link, each a world of its own with its broker and
// link end, joined over loopback: locating across the link, messages of
// every size in order, senders both ways, monitors, the order of a death and
// the messages before it, a link that drops and comes back, refused and
// malformed connections and strangers, a receiver that stalls.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "link_end.h"
#include "link_frame.h"
#include "link_test_util.h"
#include "zun/testing/run_program.h"

// AddressSanitizer keeps freed memory aside, so a process's resident size
// grows with what it handled: the memory bound is checked without it.
#if defined(__SANITIZE_ADDRESS__)
#define ZUN_LINK_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZUN_LINK_TEST_ASAN 1
#endif
#endif

namespace zun::itc_test {
namespace {

using zun::itc::put_u32;
using zun::testing::ChildProcess;
namespace link = zun::itc::link;

// True once pred holds, within a bound only a fault reaches.
bool soon(const std::function<bool()> &pred) {
  for (int i = 0; i < 4000; ++i) {
    if (pred()) return true;
    usleep(5000);
  }
  return false;
}

// True once no mailbox has the name (a link end deletes its own without
// waiting for the broker).
bool gone_soon(const char *name) {
  return soon([name] { return itc_locate(name) == ITC_NO_MBOX; });
}

std::string name_of(itc_mbox_id_t id) {
  char name[256] = {};
  return itc_get_name(id, name, sizeof name) ? std::string(name) : std::string();
}

// The next message of one of the signals in filter; null after the bound.
Msg receive_sig(uint32_t signal, itc_mbox_id_t from = ITC_ANY_SENDER) {
  const uint32_t filter[] = {1, signal};
  return receive(kLongWaitMs, filter, from);
}

std::string text_of(const Msg &m, std::size_t offset) {
  return std::string(reinterpret_cast<const char *>(bytes(m.get())) + offset, itc_size(m.get()) - offset);
}

void stop_echo(itc_mbox_id_t echo, ChildProcess &child) {
  send_signal(kStopSig, echo);
  ASSERT_TRUE(child.wait_for(10s));
  EXPECT_EQ(0, child.exit_code());
}

TEST_F(LinkTest, LocatesRemoteMailboxesAndCarriesEverySizeInOrder) {
  connect_b();
  ChildProcess echo = in_b([] { return serve_echo("echo"); });
  const itc_mbox_id_t id = locate_soon("unitB/echo");
  ASSERT_NE(ITC_NO_MBOX, id);
  EXPECT_EQ("unitB/echo", name_of(id));
  EXPECT_EQ(ITC_NO_MBOX, itc_locate("unitB/nobody"));
  EXPECT_EQ(ITC_NO_MBOX, itc_locate("unitC/echo")) << "no link serves unitC";

  // The echo sees this mailbox as one of its own unit, named after the link.
  send_signal(kWhoAmI, id);
  Msg who = receive_sig(kWhoAmIReply, id);
  ASSERT_NE(nullptr, who);
  EXPECT_EQ("unitA/tester", text_of(who, 4));

  const std::size_t sizes[] = {4, 5, 12, 13, 600, 2047, 2048, 2049, 65536, ITC_MAX_MSG_SIZE - 1, ITC_MAX_MSG_SIZE};
  uint8_t seed = 0;
  for (std::size_t size : sizes) {
    itc_msg *m = patterned(0x100 + static_cast<uint32_t>(size), size, ++seed);
    itc_send(&m, id, ITC_OWN_MBOX);
    Msg back = receive();
    ASSERT_NE(nullptr, back) << size;
    EXPECT_EQ(id, itc_sender(back.get())) << size;
    EXPECT_EQ(0x100 + size, back->msgno) << size;
    ASSERT_EQ(size, itc_size(back.get()));
    EXPECT_EQ(-1, pattern_mismatch(back.get(), size, seed)) << size;
  }

  // A burst keeps its order both ways.
  constexpr uint32_t kBurst = 500;
  for (uint32_t i = 0; i < kBurst; ++i) {
    itc_msg *m = itc_alloc(600, kData);
    put_u32(bytes(m) + 4, i);
    itc_send(&m, id, ITC_OWN_MBOX);
  }
  for (uint32_t i = 0; i < kBurst; ++i) {
    Msg m = receive_sig(kData, id);
    ASSERT_NE(nullptr, m) << i;
    ASSERT_EQ(i, zun::itc::get_u32(bytes(m.get()) + 4));
  }

  // Asynchronous locates: of a proxy that exists, and of a mailbox that
  // comes later.
  itc_locate_async("unitB/echo", nullptr, ITC_OWN_MBOX);
  Msg found = receive_sig(0, id);
  ASSERT_NE(nullptr, found);
  itc_locate_async("unitB/late", nullptr, ITC_OWN_MBOX);
  EXPECT_EQ(nullptr, receive(200, nullptr)) << "located before it exists";
  ChildProcess late = in_b([] { return serve_echo("late"); });
  Msg late_found = receive_sig(0);
  ASSERT_NE(nullptr, late_found);
  EXPECT_EQ("unitB/late", name_of(itc_sender(late_found.get())));
  stop_echo(itc_sender(late_found.get()), late);
  stop_echo(id, echo);
}

TEST_F(LinkTest, SendersHoldFromTheOtherUnit) {
  connect_b();
  // Unit A's echo, reached from unit B: B's caller sees its answers come
  // from the proxy it located, and A's echo sees the caller under unit B's
  // prefix.
  ChildProcess echo_a = ChildProcess::fork_run([] { return serve_echo("echoA"); });
  ASSERT_NE(ITC_NO_MBOX, locate_soon("echoA"));
  ChildProcess caller = in_b([] {
    CHILD_CHECK(itc_init(0, 0, nullptr, nullptr, 0) == 0);
    CHILD_CHECK(itc_create_mailbox("caller", 0) != ITC_NO_MBOX);
    const itc_mbox_id_t echo = itc_locate("unitA/echoA");
    CHILD_CHECK(echo != ITC_NO_MBOX);
    itc_msg *m = patterned(77, 3000, 9);
    itc_send(&m, echo, ITC_OWN_MBOX);
    Msg back = receive();
    CHILD_CHECK(back != nullptr && itc_sender(back.get()) == echo && pattern_mismatch(back.get(), 3000, 9) == -1);
    send_signal(kWhoAmI, echo);
    Msg who = receive();
    CHILD_CHECK(who != nullptr && who->msgno == kWhoAmIReply && text_of(who, 4) == "unitB/caller");
    send_signal(kStopSig, echo);
    itc_exit();
    return 0;
  });
  ASSERT_TRUE(caller.wait_for(20s));
  EXPECT_EQ(0, caller.exit_code());
  ASSERT_TRUE(echo_a.wait_for(10s));
  EXPECT_EQ(0, echo_a.exit_code());
}

TEST_F(LinkTest, MonitorsFireWhenTheRemoteMailboxGoesOrTheLinkDrops) {
  connect_b();
  ChildProcess echo = in_b([] { return serve_echo("echo"); });
  const itc_mbox_id_t first = locate_soon("unitB/echo");
  ASSERT_NE(ITC_NO_MBOX, first);
  itc_msg *tag = itc_alloc(8, 0x600);
  itc_monitor(first, &tag);
  // Notices of the largest size: the link end takes them from its broker
  // one at a time.
  for (uint32_t big : {0x610u, 0x611u}) {
    itc_msg *m = patterned(big, ITC_MAX_MSG_SIZE, static_cast<uint8_t>(big));
    itc_monitor(first, &m);
  }
  echo.stop(SIGKILL, 5s);
  Msg fired = receive_sig(0x600);
  ASSERT_NE(nullptr, fired);
  EXPECT_EQ(first, itc_sender(fired.get()));
  EXPECT_EQ("", name_of(first)) << "the proxy of a dead mailbox lingers";
  for (uint32_t big : {0x610u, 0x611u}) {
    Msg m = receive_sig(big);
    ASSERT_NE(nullptr, m) << big;
    EXPECT_EQ(first, itc_sender(m.get()));
    EXPECT_EQ(-1, pattern_mismatch(m.get(), ITC_MAX_MSG_SIZE, static_cast<uint8_t>(big)));
  }

  // It comes back: an asynchronous locate finds the new one.
  itc_locate_async("unitB/echo", nullptr, ITC_OWN_MBOX);
  echo = in_b([] { return serve_echo("echo"); });
  Msg found = receive_sig(0);
  ASSERT_NE(nullptr, found);
  const itc_mbox_id_t second = itc_sender(found.get());
  EXPECT_NE(first, second);

  // The link drops: monitors fire, nothing of it is left, locates find
  // nothing; waiting locates complete once it is back.
  tag = itc_alloc(8, 0x601);
  itc_monitor(second, &tag);
  send_signal(kWhoAmI, second);  // a proxy for this mailbox over there
  ASSERT_NE(nullptr, receive_sig(kWhoAmIReply, second));
  ASSERT_NE(ITC_NO_MBOX, itc_locate("zun-itc-link:unitB"));
  link_b_->process().stop(SIGKILL, 5s);
  Msg dropped = receive_sig(0x601);
  ASSERT_NE(nullptr, dropped);
  EXPECT_EQ(second, itc_sender(dropped.get()));
  ASSERT_TRUE(link_a_->wait_line("link down: connection closed")) << link_a_->lines();
  EXPECT_EQ("", name_of(second));
  EXPECT_TRUE(gone_soon("zun-itc-link:unitB"));
  EXPECT_EQ(ITC_NO_MBOX, itc_locate("unitB/echo"));
  itc_locate_async("unitB/echo", nullptr, ITC_OWN_MBOX);
  connect_b();
  Msg again = receive_sig(0);
  ASSERT_NE(nullptr, again);
  const itc_mbox_id_t third = itc_sender(again.get());
  EXPECT_NE(second, third);
  // The echo's old view of this mailbox went with the link: it is asked anew.
  send_signal(kWhoAmI, third);
  Msg who = receive_sig(kWhoAmIReply, third);
  ASSERT_NE(nullptr, who);
  EXPECT_EQ("unitA/tester", text_of(who, 4));
  stop_echo(third, echo);
}

// A sender of unit B sends to a receiver here that does not read, and
// goes; a successor takes its name.  However the messages wait (for the
// receiver, or also behind a link end that stalls), the receiver, reading
// at last, gets every one of them from the proxy it located, then the death
// notice; and the successor from a proxy of its own that a locate finds.
TEST_F(LinkTest, SendersMessagesComeFromItsProxyBeforeItsDeathAndItsSuccessorAfter) {
  connect_b();
  constexpr uint32_t kDeath = 0x7E000011;
  constexpr uint32_t kCount = 100;  // well past what a receiver's socket holds
  for (const bool stall : {false, true}) {
    SCOPED_TRACE(stall ? "the peer's link end stalls meanwhile" : "the receiver does not read");
    const std::string name = stall ? "sender-2" : "sender-1";
    GoingSender sender = going_sender(name, kCount);
    Msg hello = receive_sig(kHello);
    ASSERT_NE(nullptr, hello);
    const itc_mbox_id_t proxy = itc_sender(hello.get());
    itc_msg *tag = itc_alloc(4, kDeath);
    itc_monitor(proxy, &tag);
    if (stall) link_a_->process().kill(SIGSTOP);
    sender.go();
    ASSERT_TRUE(sender.process.wait_for(20s));
    ASSERT_EQ(0, sender.process.exit_code());
    ChildProcess successor = in_b([name] {
      CHILD_CHECK(itc_init(0, 0, nullptr, nullptr, 0) == 0);
      CHILD_CHECK(itc_create_mailbox(name.c_str(), 0) != ITC_NO_MBOX);
      const itc_mbox_id_t tester = locate_soon("unitA/tester");
      CHILD_CHECK(tester != ITC_NO_MBOX);
      send_signal(kMark, tester);
      Msg stop = receive_sig(kStopSig);
      CHILD_CHECK(stop != nullptr);
      itc_exit();
      return 0;
    });
    if (stall) link_a_->process().kill(SIGCONT);
    // The sender's end has reached this unit: its proxy's name is free.
    ASSERT_TRUE(soon([proxy] { return name_of(proxy).empty(); })) << link_a_->lines();
    const itc_mbox_id_t next = locate_soon(("unitB/" + name).c_str());
    ASSERT_NE(ITC_NO_MBOX, next);
    EXPECT_NE(proxy, next) << "located the dead mailbox's proxy";

    for (uint32_t i = 0; i < kCount; ++i) {
      Msg m = receive();
      ASSERT_NE(nullptr, m) << i << "\nA: " << link_a_->lines() << "\nB: " << link_b_->lines();
      ASSERT_EQ(kData, m->msgno) << "message " << i << " is 0x" << std::hex << m->msgno;
      ASSERT_EQ(proxy, itc_sender(m.get())) << i;
      ASSERT_EQ(i, zun::itc::get_u32(bytes(m.get()) + 4));
    }
    // The death notice, and the successor's message (behind the messages of
    // the dead mailbox; the broker's notice may come before or after it).
    std::map<uint32_t, itc_mbox_id_t> rest;
    for (int i = 0; i < 2; ++i) {
      Msg m = receive();
      ASSERT_NE(nullptr, m) << "A: " << link_a_->lines();
      rest[m->msgno] = itc_sender(m.get());
    }
    EXPECT_EQ((std::map<uint32_t, itc_mbox_id_t>{{kDeath, proxy}, {kMark, next}}), rest);
    stop_echo(next, successor);
  }
}

// One mailbox may be imported, and so one gone sender may keep its proxy's
// socket for a receiver that does not read: the older one gives up what
// still waits there, and nothing of any sender comes after its death.
class OneMailboxTest : public LinkTest {
 protected:
  OneMailboxTest() { extra_a_ = {"--max-mailboxes", "1"}; }
};

TEST_F(OneMailboxTest, GoneSendersPastTheBoundGiveUpWhatWaitsForAReceiverThatDoesNotRead) {
  connect_b();
  constexpr uint32_t kDeath = 0x7E000012;
  constexpr uint32_t kEach = 30;
  std::vector<itc_mbox_id_t> proxies;
  for (int n = 0; n < 3; ++n) {
    const std::string name = "sender-" + std::to_string(n);
    GoingSender sender = going_sender(name, kEach);
    // Its proxy, without a receive: that would take in what waits.
    const itc_mbox_id_t proxy = locate_soon(("unitB/" + name).c_str());
    ASSERT_NE(ITC_NO_MBOX, proxy);
    itc_msg *tag = itc_alloc(4, kDeath);
    itc_monitor(proxy, &tag);
    sender.go();
    ASSERT_TRUE(sender.process.wait_for(20s));
    ASSERT_EQ(0, sender.process.exit_code());
    ASSERT_TRUE(soon([proxy] { return name_of(proxy).empty(); })) << link_a_->lines();
    proxies.push_back(proxy);
  }
  EXPECT_TRUE(link_a_->wait_line("with the queue to local receivers full")) << link_a_->lines();
  std::map<itc_mbox_id_t, uint32_t> got;
  std::set<itc_mbox_id_t> dead;
  while (dead.size() < proxies.size()) {
    Msg m = receive();
    ASSERT_NE(nullptr, m) << "a death notice was lost\n" << link_a_->lines();
    const itc_mbox_id_t from = itc_sender(m.get());
    EXPECT_EQ(0u, dead.count(from)) << "a message of " << from << " after its death notice";
    if (m->msgno == kDeath) dead.insert(from);
    if (m->msgno == kData) ++got[from];
  }
  EXPECT_LT(got[proxies[0]] + got[proxies[1]] + got[proxies[2]], 3 * kEach);
}

// A raw TCP connection to A's link end, from 127.0.0.1 or another local
// address.
class RawPeer {
 public:
  explicit RawPeer(const std::string &address, const std::string &from = "127.0.0.1") {
    sockaddr_storage addr{}, local{};
    socklen_t len = 0, local_len = 0;
    if (!link::parse_address(address, &addr, &len) || !link::parse_address(from + ":0", &local, &local_len))
      throw std::runtime_error("bad address " + address + " or " + from);
    fd_ = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&local), local_len) != 0 ||
        connect(fd_, reinterpret_cast<sockaddr *>(&addr), len) != 0)
      throw std::runtime_error("cannot connect to " + address + " from " + from);
  }
  ~RawPeer() { close(fd_); }
  void send_bytes(const std::vector<uint8_t> &b) { ASSERT_EQ(static_cast<ssize_t>(b.size()), ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL)); }
  // The next frame the link end sent, after its length field; false when
  // none came within the bound or the connection closed.
  bool read_frame(std::vector<uint8_t> *body, std::chrono::milliseconds bound = 10s) {
    std::vector<uint8_t> length(link::kLengthSize);
    if (!read_exactly(length.data(), length.size(), bound)) return false;
    body->resize(link::get_be32(length.data()));
    return read_exactly(body->data(), body->size(), bound);
  }
  // The nonce of the link end's hello, the first frame it sends.
  bool their_nonce(link::Nonce *nonce) {
    std::vector<uint8_t> body;
    link::Parsed f;
    const char *why = nullptr;
    if (!read_frame(&body) || !link::parse_frame(body.data(), body.size(), &f, &why) || f.type != link::Frame::kHello)
      return false;
    std::copy(f.nonce, f.nonce + link::kNonceSize, nonce->begin());
    return true;
  }
  // True when the other side closes within the bound (what it sent before is skipped).
  bool closed_by_peer(std::chrono::milliseconds bound = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    uint8_t buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
    return false;
  }

 private:
  bool read_exactly(uint8_t *p, std::size_t n, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (n > 0 && std::chrono::steady_clock::now() < deadline) {
      pollfd pf{fd_, POLLIN, 0};
      if (poll(&pf, 1, 100) <= 0) continue;
      const ssize_t got = recv(fd_, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return n == 0;
  }

  int fd_ = -1;
};

std::vector<uint8_t> hello(const std::string &unit, const std::string &peer, const link::Nonce &nonce = {}) {
  std::vector<uint8_t> b;
  link::put_hello(&b, unit, peer, nonce);
  return b;
}

std::vector<uint8_t> proof_frame(const link::Proof &proof) {
  std::vector<uint8_t> b;
  link::put_proof(&b, proof);
  return b;
}

// Says hello as unit B and proves it with key; true once A's link end has
// the link up with it.
bool take_link(RawPeer &raw, const link::LinkKey &key, LinkProcess &end) {
  link::Nonce mine, theirs;
  if (!link::fresh_nonce(&mine)) return false;
  raw.send_bytes(hello("unitB", "unitA", mine));
  if (!raw.their_nonce(&theirs)) return false;
  raw.send_bytes(proof_frame(key.proof("unitB", "unitA", theirs, mine)));
  return end.wait_line("link up");
}

TEST_F(LinkTest, RefusesConnectionsFromAnyoneButThePeer) {
  std::vector<uint8_t> bad_magic = hello("unitB", "unitA");
  bad_magic[5] ^= 0xFF;
  std::vector<uint8_t> ping;
  link::put_ping(&ping);
  // Nothing longer than a hello is waited for before the link is up.
  std::vector<uint8_t> long_frame(5);
  link::put_be32(long_frame.data(), 600);
  long_frame[4] = 1;
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
    const char *log;  // nullptr: a refusal of the same kind was told already
  } cases[] = {
      {"another unit", hello("unitC", "unitA"), "refused connection with 127.0.0.1"},
      {"the peer, for another unit", hello("unitB", "unitX"), nullptr},
      {"a frame before the hello", ping, "before its hello"},
      {"a frame longer than any hello", long_frame, "(impossible length, length 600)"},
      {"a hello of another protocol", bad_magic, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    RawPeer raw(link_a_->address());
    raw.send_bytes(c.bytes);
    EXPECT_TRUE(raw.closed_by_peer());
    if (c.log != nullptr) {
      EXPECT_TRUE(link_a_->wait_line(c.log)) << link_a_->lines();
    }
  }
  // A peer not upgraded yet tries again every --retry-ms: told once, then
  // counted.
  const std::vector<uint8_t> version_1 = {0, 0, 0, 19, 1, 0x5A, 0x4C, 0x4E, 0x4B, 0, 1,
                                          5, 'u', 'n', 'i', 't', 'B', 5,   'u',  'n',  'i', 't', 'A'};
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE("a peer of version 1, attempt " + std::to_string(attempt));
    RawPeer raw(link_a_->address());
    raw.send_bytes(version_1);
    EXPECT_TRUE(raw.closed_by_peer());
  }
  {
    SCOPED_TRACE("silence");
    RawPeer raw(link_a_->address());
    EXPECT_TRUE(raw.closed_by_peer());
    EXPECT_TRUE(link_a_->wait_line("no hello from")) << link_a_->lines();
  }
  // Every refusal above was written before the line of the silence.
  const std::string lines = link_a_->lines();
  const std::string said = "it speaks version 1 of the link, this end version 2";
  const std::size_t first = lines.find(said);
  EXPECT_NE(std::string::npos, first) << lines;
  EXPECT_EQ(std::string::npos, lines.find(said, first + 1)) << lines;
  EXPECT_EQ(ITC_NO_MBOX, itc_locate("zun-itc-link:unitB")) << "a refused connection brought the link up";
  // What was not told one by one is counted once the interval is over.
  EXPECT_TRUE(link_a_->wait_line("1 naming other units")) << link_a_->lines();
  for (const char *counted : {"2 of another version of the link", "1 with a malformed frame"})
    EXPECT_NE(std::string::npos, link_a_->process().matched().find(counted)) << link_a_->lines();
  // The configured peer still gets in.
  connect_b();
}

// Strangers taking turns from two addresses: one line for the first, then
// counts once an interval, not a line for each.
TEST_F(LinkTest, RefusedStrangersAreCountedWhateverTheirAddresses) {
  constexpr int kStrangers = 200;
  for (int i = 0; i < kStrangers; ++i) {
    RawPeer raw(link_a_->address(), i % 2 == 0 ? "127.0.0.2" : "127.0.0.3");
    ASSERT_TRUE(raw.closed_by_peer());
  }
  const std::string counted = " not from an address of the peer";
  int sum = 0;
  while (sum < kStrangers - 1 && link_a_->wait_line(counted)) {
    const std::string &line = link_a_->process().matched();
    const std::size_t end = line.find(counted), start = line.rfind('(', end);
    ASSERT_NE(std::string::npos, start) << line;
    sum += std::stoi(line.substr(start + 1, end - start - 1));
  }
  EXPECT_EQ(kStrangers - 1, sum) << link_a_->lines();
  const std::string lines = link_a_->lines();
  std::size_t told = 0;
  for (std::size_t at = lines.find("]: refused connection from"); at != std::string::npos;
       at = lines.find("]: refused connection from", at + 1))
    ++told;
  EXPECT_EQ(1u, told) << lines;
}

// Others at the peer's own address reconnect without pause, some silent,
// some saying hello as the peer without ever proving the key, and hold each
// connection past the hello deadline: the peer still gets in, and the slots
// they lose are told once, then counted.
TEST_F(LinkTest, PeerGetsInWhileOthersAtItsAddressKeepReconnecting) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  ASSERT_TRUE(link::parse_address(link_a_->address(), &addr, &len));
  const std::vector<uint8_t> as_peer = hello("unitB", "unitA");
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  auto reconnect = [&](bool say_hello) {
    std::deque<std::pair<std::chrono::steady_clock::time_point, int>> held;
    while (!stop) {
      const int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const auto now = std::chrono::steady_clock::now();
      if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr *>(&addr), len) == 0) {
        if (say_hello) (void)::send(fd, as_peer.data(), as_peer.size(), MSG_NOSIGNAL);
        held.emplace_back(now, fd);
        ++opened;
      } else if (fd >= 0) {
        close(fd);
      }
      while (!held.empty() && (held.size() > 150 || now - held.front().first > 4s)) {
        close(held.front().second);
        held.pop_front();
      }
      usleep(1000);
    }
    for (const auto &h : held) close(h.second);
  };
  std::vector<std::thread> others;
  for (bool say_hello : {false, true, false, true}) others.emplace_back(reconnect, say_hello);
  struct Join {
    std::atomic<bool> &stop;
    std::vector<std::thread> &threads;
    ~Join() {
      stop = true;
      for (std::thread &t : threads) t.join();
    }
  } join{stop, others};
  // Every slot taken, and taken again many times over, before the peer tries.
  ASSERT_TRUE(link_a_->wait_line("others are saying hello")) << link_a_->lines();
  ASSERT_TRUE(soon([&] { return opened >= 200; })) << opened;
  // Ten tries at its default interval: a bound only a fault reaches.  A peer
  // that had to wait for a free slot lost it to them nearly every time and
  // took 15 s and more.
  link_b_ = std::make_unique<LinkProcess>(world_b_name_, "unitB", "unitA", "connect", link_a_->address(),
                                          key_->path(), std::vector<std::string>{"--retry-ms", "500"});
  ASSERT_TRUE(link_b_->wait_line("link up", 5s)) << link_b_->lines() << link_a_->lines();
  ASSERT_TRUE(link_a_->wait_line("link up")) << link_a_->lines();
  // The link stays while they go on.
  usleep(500 * 1000);
  stop = true;
  EXPECT_EQ(std::string::npos, link_a_->lines().find("link down")) << link_a_->lines();
  const std::string lines = link_a_->lines();
  std::size_t told = 0;
  for (std::size_t at = lines.find("]: closed connection with"); at != std::string::npos;
       at = lines.find("]: closed connection with", at + 1))
    ++told;
  EXPECT_EQ(1u, told) << lines;
}

// While the link is up, strangers who know the peer's name say hello as the
// peer: none of them gets past the proof (or the address), the link stays
// up with the real peer, and it keeps working.
TEST_F(LinkTest, StrangersCannotTakeTheLinkOver) {
  connect_b();
  ChildProcess echo = in_b([] { return serve_echo("echo"); });
  const itc_mbox_id_t id = locate_soon("unitB/echo");
  ASSERT_NE(ITC_NO_MBOX, id);

  link::LinkKey key, other;
  ASSERT_EQ("", key.load(key_->path()));
  TempKey other_key;
  ASSERT_EQ("", other.load(other_key.path()));
  // A proof made for the nonce of an earlier connection.
  link::Nonce old;
  {
    RawPeer earlier(link_a_->address());
    ASSERT_TRUE(earlier.their_nonce(&old));
  }
  std::vector<uint8_t> ping;
  link::put_ping(&ping);
  struct Stranger {
    const char *what;
    std::function<std::vector<uint8_t>(const link::Nonce &theirs, const link::Nonce &mine)> after_hello;
    const char *log;  // nullptr: told once already, the same way
  } strangers[] = {
      {"no key: no proof",
       [&](const link::Nonce &, const link::Nonce &) { return ping; },
       "before its proof"},
      {"a proof with another key",
       [&](const link::Nonce &theirs, const link::Nonce &mine) {
         return proof_frame(other.proof("unitB", "unitA", theirs, mine));
       },
       "its proof does not match the key"},
      {"a proof replayed from an earlier connection",
       [&](const link::Nonce &, const link::Nonce &mine) {
         return proof_frame(key.proof("unitB", "unitA", old, mine));
       },
       nullptr},
      {"the listening end's own proof sent back",
       [&](const link::Nonce &theirs, const link::Nonce &mine) {
         return proof_frame(key.proof("unitA", "unitB", theirs, mine));
       },
       nullptr},
  };
  for (const Stranger &s : strangers) {
    SCOPED_TRACE(s.what);
    RawPeer raw(link_a_->address());
    link::Nonce mine, theirs;
    ASSERT_TRUE(link::fresh_nonce(&mine));
    raw.send_bytes(hello("unitB", "unitA", mine));
    ASSERT_TRUE(raw.their_nonce(&theirs));
    raw.send_bytes(s.after_hello(theirs, mine));
    EXPECT_TRUE(raw.closed_by_peer());
    if (s.log != nullptr) {
      EXPECT_TRUE(link_a_->wait_line(s.log)) << link_a_->lines();
    }
  }
  {
    SCOPED_TRACE("another address");
    RawPeer raw(link_a_->address(), "127.0.0.2");
    EXPECT_TRUE(raw.closed_by_peer());
    EXPECT_TRUE(link_a_->wait_line("refused connection from 127.0.0.2:")) << link_a_->lines();
  }

  send_signal(kWhoAmI, id);
  Msg who = receive_sig(kWhoAmIReply, id);
  ASSERT_NE(nullptr, who) << link_a_->lines();
  EXPECT_EQ("unitA/tester", text_of(who, 4));
  EXPECT_EQ(std::string::npos, link_a_->lines().find("link down")) << link_a_->lines();
  EXPECT_EQ(std::string::npos, link_b_->lines().find("link down")) << link_b_->lines();
  stop_echo(id, echo);
}

TEST_F(LinkTest, DatagramToAProxyNotFromItsSenderIsDropped) {
  connect_b();
  ChildProcess echo = in_b([] { return serve_echo("echo"); });
  const itc_mbox_id_t id = locate_soon("unitB/echo");
  ASSERT_NE(ITC_NO_MBOX, id);
  // A message that names this mailbox as its sender but leaves from a
  // socket of its own: the link end counts it, and carries nothing.
  const zun::itc::MboxAddressBook book(world_a_->name());
  const zun::itc::SockAddr to = book.address(id);
  uint8_t forged[zun::itc::kDgramHeaderSize + 4];
  zun::itc::encode_dgram_header(forged, me_, 4);
  put_u32(forged + zun::itc::kDgramHeaderSize, kWhoAmI);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(static_cast<ssize_t>(sizeof forged), sendto(fd, forged, sizeof forged, 0, to.ptr(), to.len));
  close(fd);
  EXPECT_TRUE(link_a_->wait_line("1 not from their senders")) << link_a_->lines();
  stop_echo(id, echo);
}

TEST_F(LinkTest, MalformedFrameClosesTheLink) {
  auto frame = [](uint32_t length, std::vector<uint8_t> body) {
    std::vector<uint8_t> b(4);
    link::put_be32(b.data(), length);
    b.insert(b.end(), body.begin(), body.end());
    return b;
  };
  std::vector<uint8_t> designator_export;
  link::put_export(&designator_export, ITC_OWN_MBOX, "x");
  std::vector<uint8_t> short_message(link::kMessageHeader + 3);
  link::put_message_header(short_message.data(), 0x10001, 0x10002, 3);
  std::vector<uint8_t> long_name;
  link::put_watch(&long_name, std::string(256, 'n'));
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty frame", frame(0, {})},
      {"longer than the largest message", frame(static_cast<uint32_t>(link::kMaxFrame + 1), {8})},
      {"unknown type", frame(1, {99})},
      {"ping with a field", frame(2, {2, 0})},
      {"export of a designator", designator_export},
      {"message of 3 bytes", short_message},
      {"name of 256 characters", long_name},
  };
  link::LinkKey key;
  ASSERT_EQ("", key.load(key_->path()));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    RawPeer raw(link_a_->address());
    ASSERT_TRUE(take_link(raw, key, *link_a_)) << link_a_->lines();
    raw.send_bytes(c.bytes);
    EXPECT_TRUE(raw.closed_by_peer());
    EXPECT_TRUE(link_a_->wait_line("link down: malformed frame")) << link_a_->lines();
  }
  EXPECT_TRUE(gone_soon("zun-itc-link:unitB"));
}

// Settings that cannot work are refused at start with a line that says why.
TEST(LinkStart, RefusesSettingsThatCannotWork) {
  TempKey key;
  const std::string open_key = key.path() + ".0644";
  std::filesystem::copy_file(key.path(), open_key);
  chmod(open_key.c_str(), 0644);
  struct Case {
    const char *what;
    std::vector<std::string> args;
    const char *says;
  } cases[] = {
      {"a queue too small for the largest message",
       {"--key-file", key.path(), "--queue-bytes", std::to_string(link::kMinQueueBytes - 1)},
       "is below"},
      {"a key file others may read", {"--key-file", open_key}, "may be read by group or others (mode 0644)"},
      {"no key file", {}, "usage:"},
      {"a key file that is not there", {"--key-file", key.path() + ".none"}, "cannot open key file"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv{ZUN_LINK_PATH, "--world",     "unused", "--unit",     "unitA", "--peer",
                                  "unitB",       "--listen",    "127.0.0.1:0", "--peer-host", "127.0.0.1"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const zun::testing::ProgramRun run = zun::testing::runToEnd(argv, {}, 20s);
    ASSERT_TRUE(run.exited);
    EXPECT_NE(0, run.exitCode);
    EXPECT_NE(std::string::npos, run.err.find(c.says)) << run.err;
  }
}

// A retired mailbox's name may be taken by another at once; activating the
// retired one again (any process may send the request for its own) must not
// give the name two mailboxes.
TEST(LinkBroker, RetiredMailboxNeverAnswersToItsNameAgain) {
  zun::testing::ScopedWorld world;
  link::BrokerConn first(world.name()), second(world.name()), asker(world.name());
  ASSERT_EQ(0, first.connect());
  ASSERT_EQ(0, second.connect());
  ASSERT_EQ(0, asker.connect());
  auto activate = [](link::BrokerConn &c, uint32_t id) {
    c.post(zun::itc::Writer(zun::itc::Req::kActivate, c.next_seq()).u32(id));
  };
  auto locate = [&asker](const char *name) {
    const uint32_t seq = asker.next_seq();
    std::vector<uint8_t> body;
    uint32_t id = ITC_NO_MBOX;
    if (asker.call(zun::itc::Writer(zun::itc::Req::kLocate, seq).str(name), zun::itc::Req::kLocate, seq, &body))
      zun::itc::Reader(body.data(), body.size()).u32(&id);
    return id;
  };
  uint32_t retired = ITC_NO_MBOX, successor = ITC_NO_MBOX;
  ASSERT_EQ(0u, first.create("svc", &retired));
  activate(first, retired);
  ASSERT_TRUE(first.retire(retired));
  ASSERT_EQ(0u, second.create("svc", &successor));
  activate(first, retired);
  std::string name;
  // The broker handles one connection's requests in order: get_name on the
  // retired mailbox's own connection follows its activation.
  EXPECT_FALSE(first.get_name(retired, &name)) << "the retired mailbox is named \"" << name << "\" again";
  activate(second, successor);
  ASSERT_TRUE(second.get_name(successor, &name));
  EXPECT_EQ("svc", name);
  EXPECT_EQ(successor, locate("svc"));
}

// The least queue bound on both ends still carries the largest message.
class SmallestQueueTest : public LinkTest {
 protected:
  SmallestQueueTest() { extra_a_ = {"--queue-bytes", std::to_string(link::kMinQueueBytes)}; }
};

TEST_F(SmallestQueueTest, CarriesTheLargestMessage) {
  connect_b({"--queue-bytes", std::to_string(link::kMinQueueBytes)});
  ChildProcess echo = in_b([] { return serve_echo("echo"); });
  const itc_mbox_id_t id = locate_soon("unitB/echo");
  ASSERT_NE(ITC_NO_MBOX, id);
  itc_msg *m = patterned(0x700, ITC_MAX_MSG_SIZE, 3);
  itc_send(&m, id, ITC_OWN_MBOX);
  Msg back = receive();
  ASSERT_NE(nullptr, back) << link_a_->lines() << link_b_->lines();
  ASSERT_EQ(ITC_MAX_MSG_SIZE, itc_size(back.get()));
  EXPECT_EQ(-1, pattern_mismatch(back.get(), ITC_MAX_MSG_SIZE, 3));
  stop_echo(id, echo);
}

#ifndef ZUN_LINK_TEST_ASAN
long rss_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}
#endif

// Waits for a line of a link end while what this process could not send
// yet goes out (it goes during ITC calls only).
bool pump_until(LinkProcess &end, const std::string &text) {
  const uint32_t nothing[] = {1, kStopSig};
  for (int i = 0; i < 400; ++i) {
    receive(25, nothing);
    if (end.wait_line(text, 25ms)) return true;
  }
  return false;
}

// Bounds of 1 MiB; a link that stays up through a stalled peer.
class StalledLinkTest : public LinkTest {
 protected:
  StalledLinkTest() { extra_a_ = {"--queue-bytes", "1048576", "--dead-after-ms", "60000"}; }
  void connect_b() { LinkTest::connect_b({"--queue-bytes", "1048576", "--dead-after-ms", "60000"}); }
};

TEST_F(StalledLinkTest, ReceiverThatStallsCostsNoMoreThanTheBound) {
  connect_b();
  int gate[2];
  ASSERT_EQ(0, pipe(gate));
  // A receiver that reads nothing until the gate opens, then takes what
  // comes until a mark from the same sender shows that nothing more will,
  // and reports what it got.
  ChildProcess sink = in_b([&gate] {
    close(gate[1]);
    CHILD_CHECK(itc_init(0, 0, nullptr, nullptr, 0) == 0);
    CHILD_CHECK(itc_create_mailbox("sink", 0) != ITC_NO_MBOX);
    char c;
    CHILD_CHECK(read(gate[0], &c, 1) == 1);
    uint32_t count = 0, last = 0;
    bool in_order = true;
    for (Msg m = receive(); m != nullptr && m->msgno == kData; m = receive()) {
      const uint32_t seq = zun::itc::get_u32(bytes(m.get()) + 4);
      if (count > 0 && seq <= last) in_order = false;
      last = seq;
      ++count;
    }
    const itc_mbox_id_t tester = itc_locate("unitA/tester");
    CHILD_CHECK(tester != ITC_NO_MBOX);
    itc_msg *r = itc_alloc(12, kReport);
    zun::itc::put_u32(bytes(r) + 4, count);
    zun::itc::put_u32(bytes(r) + 8, in_order ? 1 : 0);
    itc_send(&r, tester, ITC_OWN_MBOX);
    itc_exit();
    return 0;
  });
  close(gate[0]);
  const itc_mbox_id_t sink_id = locate_soon("unitB/sink");
  ASSERT_NE(ITC_NO_MBOX, sink_id);

  // 48 MiB for a receiver that takes nothing: every send returns (this
  // process keeps at most 16 MiB of it waiting), and the link ends keep to
  // their bound.
  constexpr uint32_t kCount = 3000;
  constexpr std::size_t kSize = 16 * 1024;
  for (uint32_t i = 0; i < kCount; ++i) {
    itc_msg *m = itc_alloc(kSize, kData);
    put_u32(bytes(m) + 4, i);
    itc_send(&m, sink_id, ITC_OWN_MBOX);
  }
  ASSERT_TRUE(pump_until(*link_b_, "dropped ")) << link_b_->lines();
#ifndef ZUN_LINK_TEST_ASAN
  for (LinkProcess *end : {link_a_.get(), link_b_.get()})
    EXPECT_LT(rss_kb(end->pid()), 24 * 1024) << "link end " << end->pid() << " holds what it should have dropped";
#endif

  ASSERT_EQ(1, write(gate[1], "x", 1));
  close(gate[1]);
  // A mark may be dropped as data was: it is sent until one comes through.
  const uint32_t only_report[] = {1, kReport};
  Msg report;
  for (int i = 0; i < 100 && report == nullptr; ++i) {
    send_signal(kMark, sink_id);
    report = receive(200, only_report);
  }
  ASSERT_NE(nullptr, report) << "A:\n" << link_a_->lines() << "B:\n" << link_b_->lines();
  const uint32_t got = zun::itc::get_u32(bytes(report.get()) + 4);
  EXPECT_GT(got, 0u);
  EXPECT_LT(got, kCount);
  EXPECT_EQ(1u, zun::itc::get_u32(bytes(report.get()) + 8)) << "what was not dropped came out of order";
  ASSERT_TRUE(sink.wait_for(20s));
  EXPECT_EQ(0, sink.exit_code());
  // The link stayed up through it.
  ChildProcess echo = in_b([] { return serve_echo("echo"); });
  const itc_mbox_id_t echo_id = locate_soon("unitB/echo");
  ASSERT_NE(ITC_NO_MBOX, echo_id);
  stop_echo(echo_id, echo);
}

TEST_F(StalledLinkTest, PeerThatStallsCostsNoMoreThanTheBound) {
  connect_b();
  ChildProcess echo = in_b([] { return serve_echo("echo"); });
  const itc_mbox_id_t id = locate_soon("unitB/echo");
  ASSERT_NE(ITC_NO_MBOX, id);
  // Unit B's link end takes nothing from the connection for a while: unit
  // A's keeps to its bound and drops the rest; nobody waits.
  link_b_->process().kill(SIGSTOP);
  for (uint32_t i = 0; i < 3000; ++i) {
    itc_msg *m = itc_alloc(16 * 1024, kData);
    put_u32(bytes(m) + 4, i);
    itc_send(&m, id, ITC_OWN_MBOX);
  }
  ASSERT_TRUE(pump_until(*link_a_, "dropped ")) << link_a_->lines();
#ifndef ZUN_LINK_TEST_ASAN
  EXPECT_LT(rss_kb(link_a_->pid()), 24 * 1024) << "link end holds what it should have dropped";
#endif
  link_b_->process().kill(SIGCONT);
  // The link stayed up: once the backlog is through, the echo answers (a
  // question may be dropped while the queue is still full).
  const uint32_t only_reply[] = {1, kWhoAmIReply};
  Msg who;
  for (int i = 0; i < 100 && who == nullptr; ++i) {
    send_signal(kWhoAmI, id);
    who = receive(200, only_reply, id);
  }
  ASSERT_NE(nullptr, who) << link_a_->lines();
  EXPECT_EQ("unitA/tester", text_of(who, 4));
  stop_echo(id, echo);
}

}  // namespace
}  // namespace zun::itc_test
