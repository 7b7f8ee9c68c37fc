// The name server at its worst, held against the daemon's real name-server
// handler: every broken signal the simulator sends leaves the handler's
// subscriptions as they were and calls no callback (so a run's checks see
// only the daemon's own faults), and the seeds draw each way the name
// server treats the daemon's name.
#include "sim_ns_reach.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fake_itc.h"
#include "ns.h"
#include "zun/wire.h"

namespace zun {
namespace dsim {
namespace {

TEST(NameServerReach, BrokenSignalsChangeNothingTheHandlerHolds) {
  std::vector<uint32_t> unsubscribed;
  NsLibrary lib;
  lib.publish = [](const char*, const char*, itc_mbox_id_t, const char*) { return NS_OK; };
  lib.unpublish = lib.publish;
  lib.subscribe = [](const char*, const char*, uint64_t, itc_mbox_id_t) { return 0; };
  lib.unsubscribe = [&unsubscribed](uint32_t id, itc_mbox_id_t) {
    unsubscribed.push_back(id);
    return 0;
  };
  testing::FakeItc itc;
  NsHandler ns(0xFFF00000, itc, lib);
  std::vector<std::string> found;
  ns.subscribe("svc", [&found](Ns::NsEntryS e) { found.push_back(e.huntpath + "|" + e.extra); });
  auto deliver = [&ns, &itc](const Bytes& b) {
    itc_msg* msg = itc.makeMessage(b, ITC_NO_MBOX);
    ns.handleSignal(msg, b.size());
    itc.free(&msg);
  };
  Bytes rsp(NsHandler::kRspSize, 0);
  wire::storeHost32(rsp.data(), NsHandler::kSubscribeRsp);
  wire::storeHost32(rsp.data() + 4, 1);  // id 1 for client reference 0
  deliver(rsp);

  const std::vector<Bytes> broken = NameServerReach::brokenSignals();
  for (const Bytes& b : broken) deliver(b);
  EXPECT_TRUE(found.empty());
  // Only the complete response to a reference never given is ended, with
  // an id the name server never hands out.
  ASSERT_EQ(unsubscribed.size(), 1u);
  EXPECT_GT(unsubscribed[0], 0xFFFF0000u);
  EXPECT_EQ(ns.subscribedServices(), std::vector<std::string>{"svc"});

  // The subscription still works.
  Bytes added(NsHandler::kIndStringsOffset + 6, 0);
  wire::storeHost32(added.data(), NsHandler::kServiceAddedInd);
  wire::storeHost32(added.data() + 4, 1);
  wire::storeHost32(added.data() + 12, 3);
  std::memcpy(added.data() + NsHandler::kIndStringsOffset, "tc\0x\0", 5);
  deliver(added);
  EXPECT_EQ(found, std::vector<std::string>{"tc|x"});
}

TEST(NameServerReach, SeedsDrawEveryWayTheDaemonsNameIsTreated) {
  std::set<std::string> ways;
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    // A name server that holds a name once.
    std::set<std::string> names;
    NsLibrary lib;
    lib.publish = [&names](const char* name, const char*, itc_mbox_id_t, const char*) {
      return names.insert(name).second ? NS_OK : NS_ERR_EXISTS;
    };
    lib.unpublish = [&names](const char* name, const char*, itc_mbox_id_t, const char*) {
      return names.erase(name) == 1 ? NS_OK : NS_ERR_NOT_FOUND;
    };
    UnitConfig config;
    config.seed = seed;
    SimContext ctx(config);
    const NsLibrary wrapped = NameServerReach(ctx).wrap(lib);
    const int published = wrapped.publish("zun-diaghandler", "", 1, "");
    const int unpublished = wrapped.unpublish("zun-diaghandler", "", 1, "");
    const std::string way = published != NS_OK     ? "refused"
                            : unpublished != NS_OK ? "lost"
                                                   : "kept";
    ways.insert(way);
    // The same seed, the same way.
    SimContext again(config);
    names.clear();
    const NsLibrary replayed = NameServerReach(again).wrap(lib);
    EXPECT_EQ(replayed.publish("zun-diaghandler", "", 1, "") != NS_OK, published != NS_OK) << "seed " << seed;
  }
  EXPECT_EQ(ways, (std::set<std::string>{"kept", "lost", "refused"}));
}

}  // namespace
}  // namespace dsim
}  // namespace zun
