/*
 * Builds the link-test fixture out of three parts: a key file in its own temporary directory, a
 * zun-itc-link process per unit, and forked children that attach to world B. SetUp makes the key,
 * world B, then world A, and starts A's link end listening. connect_b later starts B's end against
 * the address A's end printed. TearDown undoes this in reverse: it detaches from itc, stops any
 * link end still running with SIGTERM, and releases the ends before the worlds and the key they
 * use.
 */
#include "link_test_util.h"

#include <filesystem>

#include "itc_wire.h"
#include "link_auth.h"

namespace zun::itc_test {

TempKey::TempKey() {
  // mkdtemp rewrites the XXXXXX in place, so the array must be writable and holds the created
  // directory afterwards.
  char dir[] = "/tmp/zun-link-key-XXXXXX";
  if (mkdtemp(dir) == nullptr) throw std::runtime_error("no directory for a key");
  dir_ = dir;
  path_ = dir_ + "/link.key";
  // An empty string from create means the key was written; any other text is the error thrown.
  const std::string err = zun::itc::link::LinkKey::create(path_);
  if (!err.empty()) throw std::runtime_error(err);
}

TempKey::~TempKey() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing; a directory that cannot be removed
  // is left behind.
  std::filesystem::remove_all(dir_, ignored);
}

LinkProcess::LinkProcess(const std::string &world, const std::string &unit, const std::string &peer,
                         const std::string &mode, const std::string &address, const std::string &key_file,
                         const std::vector<std::string> &extra) {
  std::vector<std::string> argv{ZUN_LINK_PATH, "--world",    world, "--unit",     unit,    "--peer", peer,
                                "--" + mode,   address,      "--key-file", key_file, "--retry-ms", "100"};
  if (mode == "listen") argv.insert(argv.end(), {"--peer-host", "127.0.0.1"});
  argv.insert(argv.end(), extra.begin(), extra.end());
  proc_ = zun::testing::ChildProcess::spawn(argv, true);
  if (!wait_line("zun-itc-link ready ")) throw std::runtime_error("link end not ready:\n" + lines());
  const std::string &ready = proc_.matched();
  address_ = ready.substr(ready.find(mode + "=") + mode.size() + 1);
}

void LinkTest::SetUp() {
  key_ = std::make_unique<TempKey>();
  // World B is made before world A, so A is the later one and is in effect when itc_init runs
  // below; B is reached only through its saved name.
  world_b_ = std::make_unique<zun::testing::ScopedWorld>();
  world_b_name_ = world_b_->name();
  world_a_ = std::make_unique<zun::testing::ScopedWorld>();
  link_a_ = std::make_unique<LinkProcess>(world_a_->name(), "unitA", "unitB", "listen", "127.0.0.1:0", key_->path(),
                                          extra_a_);
  ASSERT_EQ(0, itc_init(0, 0, nullptr, nullptr, 0));
  me_ = itc_create_mailbox("tester", 0);
  ASSERT_NE(ITC_NO_MBOX, me_);
}

void LinkTest::TearDown() {
  // This process leaves itc before the link ends are stopped.
  itc_exit();
  // A link end that still runs ends cleanly on SIGTERM (under the
  // sanitizers: with no leak).
  for (LinkProcess *end : {link_b_.get(), link_a_.get()}) {
    // An end never started (link_b_ before connect_b) or already exited is skipped.
    if (end == nullptr || !end->process().running()) continue;
    end->process().stop(SIGTERM, 10s);
    EXPECT_TRUE(end->process().exited() && end->process().exit_code() == 0) << end->lines();
  }
  // Link ends go before the worlds and the key they use.
  link_b_.reset();
  link_a_.reset();
  world_a_.reset();
  world_b_.reset();
  key_.reset();
}

void LinkTest::connect_b(const std::vector<std::string> &extra) {
  link_b_ = std::make_unique<LinkProcess>(world_b_name_, "unitB", "unitA", "connect", link_a_->address(),
                                          key_->path(), extra);
  // Both ends must report the link up before a test sends across it.
  ASSERT_TRUE(link_b_->wait_line("link up")) << link_b_->lines();
  ASSERT_TRUE(link_a_->wait_line("link up")) << link_a_->lines();
}

zun::testing::ChildProcess LinkTest::in_b(const std::function<int()> &fn) {
  const std::string world = world_b_name_;
  return zun::testing::ChildProcess::fork_run([world, fn] {
    // Set before fn runs, so an itc_init inside fn attaches to world B.
    setenv("ZUN_ITC_WORLD", world.c_str(), 1);
    return fn();
  });
}

LinkTest::GoingSender LinkTest::going_sender(const std::string &name, uint32_t count) {
  // The child blocks reading one byte from this pipe until go() writes it.
  int gate[2];
  if (pipe(gate) != 0) throw std::runtime_error("no pipe");
  GoingSender s;
  s.process = in_b([&gate, name, count] {
    // The child drops its write end, so if the parent closes its end unwritten the read gets 0 and
    // the check fails instead of hanging.
    close(gate[1]);
    CHILD_CHECK(itc_init(0, 0, nullptr, nullptr, 0) == 0);
    CHILD_CHECK(itc_create_mailbox(name.c_str(), 0) != ITC_NO_MBOX);
    const itc_mbox_id_t tester = locate_soon("unitA/tester");
    CHILD_CHECK(tester != ITC_NO_MBOX);
    // kHello tells the tester the mailbox exists before any data is held back.
    send_signal(kHello, tester);
    char c;
    CHILD_CHECK(read(gate[0], &c, 1) == 1);
    for (uint32_t i = 0; i < count; ++i) {
      itc_msg *m = itc_alloc(8, kData);
      // Each kData carries its sequence number at offset 4, counting from 0.
      zun::itc::put_u32(bytes(m) + 4, i);
      itc_send(&m, tester, ITC_OWN_MBOX);
    }
    // The mailbox ends right after the last send, so the data is in flight as the sender goes.
    itc_exit();
    return 0;
  });
  close(gate[0]);
  s.gate = gate[1];
  return s;
}

void LinkTest::GoingSender::go() {
  // Fails when the child has already exited; the gate is closed either way, so go() is meant for
  // one use.
  if (write(gate, "x", 1) != 1) ADD_FAILURE() << "the sender is gone already";
  close(gate);
}

int serve_echo(const std::string &name) {
  // Distinct exit codes tell which setup step failed.
  if (itc_init(0, 0, nullptr, nullptr, 0) != 0) return 10;
  if (itc_create_mailbox(name.c_str(), 0) == ITC_NO_MBOX) return 11;
  for (;;) {
    itc_msg *m = itc_receive(nullptr, ITC_WAIT_FOREVER, ITC_ANY_SENDER);
    if (m == nullptr) continue;
    // The sender is read before the message is freed or sent back.
    const itc_mbox_id_t from = itc_sender(m);
    if (m->msgno == kStopSig) {
      itc_free(&m);
      itc_exit();
      return 0;
    }
    if (m->msgno == kWhoAmI) {
      char seen[256] = {};
      itc_get_name(from, seen, sizeof seen);
      itc_free(&m);
      const std::size_t n = std::strlen(seen);
      // The reply is 4 + name length bytes with the name at offset 4 and no NUL: "unitA/tester"
      // gives 16 bytes.
      itc_msg *r = itc_alloc(4 + n, kWhoAmIReply);
      std::memcpy(bytes(r) + 4, seen, n);
      itc_send(&r, from, ITC_OWN_MBOX);
      continue;
    }
    // Anything else goes back unchanged to whoever sent it.
    itc_send(&m, from, ITC_OWN_MBOX);
  }
}

}  // namespace zun::itc_test
