// Two units for the link tests: world B's broker, world A's (this process is
// attached to A), and a link end in each, joined over loopback.  Processes of
// unit B are forked children that attach to world B.
#ifndef ZUN_PLATFORM_TESTS_LINK_TEST_UTIL_H
#define ZUN_PLATFORM_TESTS_LINK_TEST_UTIL_H

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "itc_test_util.h"

namespace zun::itc_test {

using namespace std::chrono_literals;

// A fresh key file for a link (mode 0600) in a directory of its own; both
// go with the object.
class TempKey {
 public:
  TempKey();
  ~TempKey();
  TempKey(const TempKey &) = delete;
  TempKey &operator=(const TempKey &) = delete;
  const std::string &path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

// A zun-itc-link process and the lines it printed.
class LinkProcess {
 public:
  // Starts it with the key at key_file and waits for its ready line; a
  // listening end takes its peer from 127.0.0.1.  Extra options come last.
  LinkProcess(const std::string &world, const std::string &unit, const std::string &peer, const std::string &mode,
              const std::string &address, const std::string &key_file, const std::vector<std::string> &extra = {});

  // The address of the ready line (listen=... or connect=...).
  const std::string &address() const { return address_; }
  pid_t pid() const { return proc_.pid(); }
  zun::testing::ChildProcess &process() { return proc_; }
  // True once a line not waited for before contains text.
  bool wait_line(const std::string &text, std::chrono::milliseconds bound = 20s) {
    return proc_.wait_for_line(text, bound);
  }
  std::string lines() const { return proc_.seen(); }

 private:
  zun::testing::ChildProcess proc_;
  std::string address_;
};

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts unit B's link end (connecting to A's) and waits until both say
  // the link is up.
  void connect_b(const std::vector<std::string> &extra = {});
  // A child attached to world B.
  zun::testing::ChildProcess in_b(const std::function<int()> &fn);

  // A mailbox of unit B named name that says kHello to "unitA/tester"; once
  // let go it sends count kData numbered from 0 there, and goes.
  struct GoingSender {
    zun::testing::ChildProcess process;
    int gate = -1;
    void go();
  };
  GoingSender going_sender(const std::string &name, uint32_t count);

  std::string world_b_name_;
  std::unique_ptr<TempKey> key_;  // what both link ends hold
  std::unique_ptr<zun::testing::ScopedWorld> world_b_;  // first: A's sets the environment last
  std::unique_ptr<zun::testing::ScopedWorld> world_a_;
  std::unique_ptr<LinkProcess> link_a_;
  std::unique_ptr<LinkProcess> link_b_;
  std::vector<std::string> extra_a_;  // options of A's link end, set before SetUp
  itc_mbox_id_t me_ = ITC_NO_MBOX;
};

// Signals of the helper processes.
constexpr uint32_t kStopSig = 0x7E000001;
constexpr uint32_t kWhoAmI = 0x7E000002;       // -> kWhoAmIReply, the sender's name as seen there
constexpr uint32_t kWhoAmIReply = 0x7E000003;  // + name
constexpr uint32_t kData = 0x7E000004;         // + u32 sequence number
constexpr uint32_t kReport = 0x7E000005;       // u32 count, u32 1 when in order
constexpr uint32_t kMark = 0x7E000006;         // follows what a sender sent before
constexpr uint32_t kHello = 0x7E000007;        // a sender says who it is

// Echoes every message to its sender; answers kWhoAmI; ends on kStopSig.
int serve_echo(const std::string &name);

}  // namespace zun::itc_test

#endif
