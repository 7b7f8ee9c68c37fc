// The unit status servers' side of the FRU model: the daemon may close only
// a connection that server mailbox confirmed to it, also one it no longer
// waits for, and any number of times.
#include "sim_fru_model.h"

#include <gtest/gtest.h>

#include "zun/peers/usi_server.h"
#include "zun/wire.h"

namespace zun {
namespace dsim {
namespace {

constexpr itc_mbox_id_t kServer = 0x10007;
constexpr itc_mbox_id_t kOtherServer = 0x10009;
constexpr uint32_t kConfirmed = 0xD00011;

Bytes usiMessage(uint32_t no, uint32_t connectionRef, size_t size = peers::usi::kHeadSize) {
  Bytes b(size, 0);
  wire::storeHost32(b.data(), no);
  wire::storeHost32(b.data() + 4, 3);
  if (size >= 12) wire::storeHost32(b.data() + 8, connectionRef);
  return b;
}

TEST(SimFruModel, AUnitStatusServerIsClosedOnlyAConnectionItConfirmed) {
  struct Case {
    const char* what;
    itc_mbox_id_t to;
    Bytes close;
    bool fails;
  };
  const Case cases[] = {
      {"the confirmed connection", kServer, usiMessage(peers::usi::kConnCloseReq, kConfirmed), false},
      {"another connection", kServer, usiMessage(peers::usi::kConnCloseReq, kConfirmed + 1), true},
      {"the connection, at another server", kOtherServer, usiMessage(peers::usi::kConnCloseReq, kConfirmed), true},
      {"a close cut short", kServer, usiMessage(peers::usi::kConnCloseReq, kConfirmed, 8), true},
  };
  for (const Case& c : cases) {
    SimContext ctx{UnitConfig()};
    FruModel model(ctx);
    model.daemonSentToUsi(kServer, usiMessage(peers::usi::kConnEstablishReq, 0));
    model.daemonTookFromUsi(kServer, usiMessage(peers::usi::kConnEstablishCfm, kConfirmed));
    model.daemonSentToUsi(c.to, c.close);
    EXPECT_EQ(ctx.failed(), c.fails) << c.what;
  }
}

TEST(SimFruModel, AConnectionNobodyWaitsForMayBeClosedAgain) {
  SimContext ctx{UnitConfig()};
  FruModel model(ctx);
  // A stale confirm again: the daemon closes what it does not wait for.
  for (int i = 0; i < 2; ++i) {
    model.daemonTookFromUsi(kServer, usiMessage(peers::usi::kConnEstablishCfm, kConfirmed));
    model.daemonSentToUsi(kServer, usiMessage(peers::usi::kConnCloseReq, kConfirmed));
  }
  EXPECT_FALSE(ctx.failed());
}

}  // namespace
}  // namespace dsim
}  // namespace zun
