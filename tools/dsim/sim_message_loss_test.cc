// What a message-fault window may lose: only what its sender keeps nothing
// for.
#include "sim_message_loss.h"

#include <gtest/gtest.h>

#include "zun/peers/frurii_server.h"
#include "zun/peers/peer.h"
#include "zun/peers/usi_server.h"

namespace zun {
namespace dsim {
namespace {

// Covers both outcomes for FruRii and UnitStatus, and the always-kept roles. The Tsi row's signal
// value does not affect the result, because mayLoseToDaemon returns false for Tsi whatever the
// signal.
TEST(SimMessageLoss, OnlyWhatItsSenderKeepsNothingFor) {
  struct Case {
    const char* what;
    ServiceRole from;
    uint32_t signal;
    bool mayLose;
  } cases[] = {
      {"FruRii's connect confirm", ServiceRole::FruRii, peers::frurii::kConnEstablishCfm, true},
      {"FruRii's connect reject", ServiceRole::FruRii, peers::frurii::kConnEstablishRej, true},
      {"FruRii asking to create a FRU", ServiceRole::FruRii, peers::frurii::kCreateRreq, false},
      {"FruRii telling of a FRU deleted", ServiceRole::FruRii, peers::frurii::kDeleteRfwd, false},
      {"a unit status server's connect confirm", ServiceRole::UnitStatus, peers::usi::kConnEstablishCfm, false},
      {"a unit status server's unit info", ServiceRole::UnitStatus, peers::usi::kUnitInfoUpdateInd, true},
      {"a unit status server's close confirm", ServiceRole::UnitStatus, peers::usi::kConnCloseCfm, true},
      {"the TSI service's connection confirm", ServiceRole::Tsi, 0x01A00341, false},
      {"a remote name service's sub-message", ServiceRole::RemoteNameService, peers::kSubMessageSignal, false},
  };
  // EXPECT rather than ASSERT, so every row is checked in one run; each mismatch is reported with
  // its what text.
  for (const Case& c : cases) EXPECT_EQ(c.mayLose, mayLoseToDaemon(c.from, c.signal)) << c.what;
}

}  // namespace
}  // namespace dsim
}  // namespace zun
