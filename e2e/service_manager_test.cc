// Readiness and liveness for systemd: the daemon, given a notify socket of
// the test's own making, says READY=1 once it is published and can be
// stopped cleanly, feeds the watchdog at least once a second while its loop
// runs, and says STOPPING=1 on its way out.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "zun/peers/peers.h"
#include "zun/testing/scoped_world.h"

namespace zun {
namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// A datagram socket bound to an abstract name, as systemd's notify socket.
class NotifySocket {
 public:
  NotifySocket() : name_("zun-e2e-notify-" + std::to_string(getpid())) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name_.data(), name_.size());  // sun_path[0] == 0: abstract
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&addr), len) != 0) throw std::runtime_error("bind failed");
  }
  ~NotifySocket() { close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // NOTIFY_SOCKET's value: '@' stands for the leading NUL.
  std::string address() const { return "@" + name_; }

  // The next datagram's text; empty after bound.
  std::string next(std::chrono::milliseconds bound = kAnswerBound) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(bound.count())) != 1) return "";
    char buf[512];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  std::string name_;
  int fd_ = -1;
};

class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef ZUN_E2E_NOTIFY
    GTEST_SKIP() << "the daemon is built without libsystemd (ZUN_SYSTEMD_NOTIFY off)";
#endif
  }

  zun::testing::ScopedWorld world_;
  zun::peers::PeerControl peers_;
  NotifySocket manager_;
};

TEST_F(ServiceManagerTest, ReadyOncePublishedWatchdogFedEverySecondStoppingAtTheEnd) {
  // The manager's watchdog time: the daemon feeds at half of it, at most a
  // second apart; a gap as long as the whole time would get it killed.
  constexpr std::chrono::seconds kWatchdog{4};
  Daemon daemon({"NOTIFY_SOCKET=" + manager_.address(),
                 "WATCHDOG_USEC=" + std::to_string(std::chrono::microseconds(kWatchdog).count())});

  ASSERT_EQ(manager_.next(kReadyBound), "READY=1");
  // Told ready: published, with its stop signals caught.
  EXPECT_EQ(nsLookup(kDaemonName), std::vector<std::string>{kDaemonName});
  EXPECT_TRUE(signalsCaught(daemon.pid(), {SIGTERM, SIGINT}));
  ASSERT_TRUE(daemon.waitReady());

  constexpr int kFeeds = 4;
  auto last = Clock::now();
  std::vector<double> gaps;
  for (int i = 0; i < kFeeds; ++i) {
    ASSERT_EQ(manager_.next(), "WATCHDOG=1") << "feed " << i;
    const auto now = Clock::now();
    gaps.push_back(std::chrono::duration<double>(now - last).count());
    last = now;
  }
  for (size_t i = 1; i < gaps.size(); ++i) {
    EXPECT_LT(gaps[i], std::chrono::duration<double>(kWatchdog).count()) << "feed " << i;
    RecordProperty("watchdog_gap_ms_" + std::to_string(i), static_cast<int>(gaps[i] * 1000));
  }

  ASSERT_TRUE(daemon.process().kill(SIGTERM));
  std::string said;
  do said = manager_.next(kStopBound);
  while (said == "WATCHDOG=1");
  EXPECT_EQ(said, "STOPPING=1");
  ASSERT_TRUE(daemon.process().wait_for(kStopBound));
  EXPECT_TRUE(daemon.process().exited());
  EXPECT_EQ(daemon.process().exit_code(), 0);
}

}  // namespace
}  // namespace e2e
}  // namespace zun
