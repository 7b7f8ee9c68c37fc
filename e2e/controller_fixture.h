// The road of a TSI setup end to end: the real daemon in a world of its own
// with the TSI UDP service peer and one local Trace Controller it has
// connected to.
#ifndef ZUN_E2E_CONTROLLER_FIXTURE_H
#define ZUN_E2E_CONTROLLER_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "zun/peers/peers.h"
#include "zun/testing/scoped_world.h"

namespace zun {
namespace e2e {

// TSI UDP request numbers as the service receives them.
constexpr uint32_t kConnEstReq = 0x01A00340;
constexpr uint32_t kConnCloseFwd = 0x01A00343;
constexpr uint32_t kRegReq = 0x01A00344;
constexpr uint32_t kUnregReq = 0x01A00348;
constexpr uint32_t kAssocReq = 0x01A0034A;
constexpr uint32_t kDeassocReq = 0x01A0034D;
constexpr uint32_t kSetupReq = 0x01A0034F;
constexpr uint32_t kReleaseReq = 0x01A00351;

class ControllerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    tsi_ = peers_.startTsiService();
    daemon_ = std::make_unique<Daemon>();
    ASSERT_TRUE(daemon_->waitReady());
    tc_ = peers_.startTraceController();
    ASSERT_TRUE(waitUntil([&] { return !tc_.connections().empty(); }, kAnswerBound)) << "no connect request";
  }
  void TearDown() override {
    if (daemon_) {
      EXPECT_TRUE(daemon_->stopCleanly()) << "exit code " << daemon_->process().exit_code();
    }
  }

  // Sends the setup and returns the controller's answer to it; empty bytes
  // when none came within bound.
  zun::peers::TcResponse setup(zun::peers::TraceControllerHandle& tc, const zun::peers::TsiSetupRequest& request,
                               std::chrono::milliseconds bound = kAnswerBound) {
    const size_t before = tc.responses().size();
    tc.sendSetup(request);
    std::vector<zun::peers::TcResponse> all;
    if (!waitUntil([&] { return (all = tc.responses()).size() > before; }, bound)) return zun::peers::TcResponse();
    return all[before];
  }

  // The operator's view, bbts tsi status through zun-cmd.
  std::string tsiStatus() {
    const CmdOutcome o = runCmd({"bbts", "tsi", "status"});
    EXPECT_EQ(o.exitCode, 0) << o.err;
    return o.out;
  }
  // Waits until the view shows part; status_ keeps the view read last.
  bool statusShows(const std::string& part, std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
    return waitUntil([&] { return (status_ = tsiStatus()).find(part) != std::string::npos; }, kAnswerBound, step);
  }

  // Signal numbers a service instance received from the daemon, in order.
  std::vector<uint32_t> requestsFromDaemon(zun::peers::TsiServiceHandle& tsi) {
    std::vector<uint32_t> numbers;
    for (const zun::peers::ReceivedMessage& m : tsi.received())
      if (m.sender == daemon_->mailbox()) numbers.push_back(m.signal());
    return numbers;
  }

  zun::testing::ScopedWorld world_;
  zun::peers::PeerControl peers_;
  zun::peers::TsiServiceHandle tsi_;
  std::unique_ptr<Daemon> daemon_;
  zun::peers::TraceControllerHandle tc_;
  std::string status_;
};

}  // namespace e2e
}  // namespace zun

#endif  // ZUN_E2E_CONTROLLER_FIXTURE_H
