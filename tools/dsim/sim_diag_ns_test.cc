// A remote zun-diagns that holds its subscribe confirms back: what it tells
// of instances overtakes them, a release sends them in their order, and an
// instance that dies never sends them.
#include "sim_diag_ns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zun/diagns/sdi.h"
#include "zun/peers/peer.h"

namespace zun {
namespace dsim {
namespace {

class Client : public Endpoint {
 public:
  void deliver(itc_mbox_id_t, itc_mbox_id_t, const Bytes& bytes) override {
    got.push_back(peers::subHeader(bytes.data()).no);
    if (got.back() == sdi::kSubscribeCfm) confirmedIds.push_back(wire::loadBe64(bytes.data() + 12));
  }
  std::vector<uint16_t> got;  // sub-message numbers, in arrival order
  std::vector<uint64_t> confirmedIds;
};

class SimDiagNsTest : public ::testing::Test {
 protected:
  SimDiagNsTest() : ns(world, "unitB", [](const std::string&) {}) {
    ns.start();
    client = world.create("daemon", &me);
    // The unit's controller, on its own unit's name server.
    world.publish("zun-tracecontroller", "", world.create("unitB/zun-tracecontroller", nullptr), "unitB");
    connect();
    runAll();
  }
  void connect() {
    const std::string address = "unitA";
    world.send(client, ns.mailbox(),
               peers::subMessage(sdi::kServerRoutine, 3, sdi::kConnectReq, sdi::kConnectReqSize + address.size())
                   .be16(12, sdi::kVersion)
                   .be16(14, static_cast<uint16_t>(address.size()))
                   .text(16, address)
                   .bytes());
  }
  void subscribe(uint16_t routine) {
    const std::string service = "zun-tracecontroller";
    world.send(client, ns.mailbox(),
               peers::subMessage(sdi::kServerRoutine, routine, sdi::kSubscribeReq,
                                 sdi::kSubscribeReqSize + service.size())
                   .be16(20, static_cast<uint16_t>(service.size()))
                   .text(22, service)
                   .bytes());
  }
  void runAll() {
    while (world.step(INT64_MAX)) {
    }
  }

  SimWorld world{7};
  SimDiagNs ns;
  Client me;
  itc_mbox_id_t client = ITC_NO_MBOX;
};

TEST_F(SimDiagNsTest, HeldConfirmsAreOvertakenAndReleasedInOrder) {
  ASSERT_EQ(me.got, std::vector<uint16_t>{sdi::kConnectCfm});
  me.got.clear();
  ns.holdConfirms(false);
  subscribe(5);
  subscribe(6);
  runAll();
  // Each subscription is told of the controller; neither is confirmed yet.
  EXPECT_EQ(me.got, (std::vector<uint16_t>{sdi::kSubscribeInd, sdi::kSubscribeInd}));
  EXPECT_EQ(ns.heldConfirms(), 2u);
  ns.releaseConfirms();
  runAll();
  EXPECT_EQ(me.got, (std::vector<uint16_t>{sdi::kSubscribeInd, sdi::kSubscribeInd, sdi::kSubscribeCfm,
                                           sdi::kSubscribeCfm}));
  ASSERT_EQ(me.confirmedIds.size(), 2u);
  EXPECT_LT(me.confirmedIds[0], me.confirmedIds[1]);
  EXPECT_FALSE(ns.holding());
  // Held no more: the next one is confirmed at once.
  subscribe(7);
  runAll();
  EXPECT_EQ(me.got.at(4), sdi::kSubscribeCfm);
}

TEST_F(SimDiagNsTest, ConnectConfirmsAreHeldOnlyWhenAsked) {
  me.got.clear();
  ns.holdConfirms(true);
  connect();
  subscribe(5);
  runAll();
  EXPECT_EQ(me.got, std::vector<uint16_t>{sdi::kSubscribeInd});
  const std::vector<Bytes> held = ns.heldConfirmImages();
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(peers::subHeader(held[0].data()).no, sdi::kConnectCfm);
  EXPECT_EQ(peers::subHeader(held[1].data()).no, sdi::kSubscribeCfm);
  ns.releaseConfirms();
  runAll();
  EXPECT_EQ(me.got, (std::vector<uint16_t>{sdi::kSubscribeInd, sdi::kConnectCfm, sdi::kSubscribeCfm}));
}

TEST_F(SimDiagNsTest, AnInstanceThatDiesNeverSendsItsHeldConfirms) {
  ns.holdConfirms(false);
  subscribe(5);
  runAll();
  ns.kill();
  EXPECT_FALSE(ns.holding());
  EXPECT_EQ(ns.heldConfirms(), 0u);
  ns.start();
  ns.releaseConfirms();
  runAll();
  EXPECT_TRUE(me.confirmedIds.empty());
}

}  // namespace
}  // namespace dsim
}  // namespace zun
