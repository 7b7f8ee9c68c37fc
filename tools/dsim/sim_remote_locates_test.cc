// Remote locates against what the unit's name service told: a locate
// follows an added indication once, never a removed one.
#include "sim_remote_locates.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "zun/diagns/sdi.h"
#include "zun/peers/peer.h"

namespace zun {
namespace dsim {
namespace {

class RemoteLocatesTest : public ::testing::Test {
 protected:
  RemoteLocatesTest() : ctx(config()) {
    RemoteUnit u;
    u.address = "unitB";
    u.ldn = "unitB";
    u.diagNs = std::make_unique<SimDiagNs>(ctx.world, u.address, [](const std::string&) {});
    u.diagNs->start();
    peers.units.push_back(std::move(u));
  }
  static UnitConfig config() {
    UnitConfig c;
    c.seed = 7;
    return c;
  }
  // An indication of the unit's name service to the daemon's routine, as
  // the daemon takes it.
  Bytes indication(uint32_t kind, const std::string& huntpath, uint16_t routine = 1) const {
    peers::Image m = peers::subMessage(routine, 0, sdi::kSubscribeInd, sdi::kIndTextOffset + huntpath.size() + 2);
    m.be32(sdi::kIndKindOffset, kind);
    m.raw(sdi::kIndTextOffset, reinterpret_cast<const uint8_t*>(huntpath.data()), huntpath.size());
    return m.bytes();
  }

  SimContext ctx;
  UnitPeers peers;
};

TEST_F(RemoteLocatesTest, LocatesFollowAddedIndicationsOnly) {
  struct Step {
    char what;  // 'a' added, 'r' removed, 'l' the daemon locates
    const char* name;
  };
  struct Case {
    const char* title;
    std::vector<Step> steps;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"added, located", {{'a', "tc"}, {'l', "unitB/tc"}}, false},
      {"added twice, located twice", {{'a', "tc"}, {'a', "tc"}, {'l', "unitB/tc"}, {'l', "unitB/tc"}}, false},
      {"added, removed, located once", {{'a', "tc"}, {'r', "tc"}, {'l', "unitB/tc"}}, false},
      {"added, removed, located again", {{'a', "tc"}, {'l', "unitB/tc"}, {'r', "tc"}, {'l', "unitB/tc"}}, true},
      {"added once, located twice", {{'a', "tc"}, {'l', "unitB/tc"}, {'l', "unitB/tc"}}, true},
      {"a name no indication told of", {{'a', "tc"}, {'l', "unitB/zun-diagns"}}, false},
      {"told with no hunt path, the bare address located", {{'a', ""}, {'l', "unitB/"}}, true},
      {"the bare address located untold", {{'l', "unitB/"}}, true},
  };
  for (const Case& c : cases) {
    SimContext fresh(config());
    RemoteLocates locates(fresh, peers);
    const itc_mbox_id_t ns = peers.units[0].diagNs->mailbox();
    for (const Step& s : c.steps) {
      if (s.what == 'l') {
        locates.daemonLocates(s.name);
      } else {
        locates.daemonTook(ns, indication(s.what == 'r' ? sdi::kIndRemoved : sdi::kIndAdded, s.name));
      }
    }
    EXPECT_EQ(fresh.failed(), c.fails) << c.title << ": " << fresh.report.invariant;
  }
}

// The daemon subscribes to one service once per connection: an instance
// it subscribes at again from another routine holds a given-up subscription
// of it, and what that one is told is never looked for.
TEST_F(RemoteLocatesTest, GivenUpSubscriptionsEarnNoLocate) {
  struct Step {
    char what;  // 's' the daemon subscribes from the routine, 'a' added to it, 'l' the daemon locates
    uint16_t routine;
  };
  struct Case {
    const char* title;
    std::vector<Step> steps;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"told the live one", {{'s', 5}, {'a', 5}, {'l', 0}}, false},
      {"told the given-up one", {{'s', 5}, {'s', 6}, {'a', 5}, {'l', 0}}, true},
      {"told the new one", {{'s', 5}, {'s', 6}, {'a', 6}, {'l', 0}}, false},
      {"told before it was given up", {{'s', 5}, {'a', 5}, {'s', 6}, {'l', 0}}, false},
      {"told both, located once", {{'s', 5}, {'s', 6}, {'a', 5}, {'a', 6}, {'l', 0}}, false},
      {"told both, located twice", {{'s', 5}, {'s', 6}, {'a', 5}, {'a', 6}, {'l', 0}, {'l', 0}}, true},
      {"told before any request was seen", {{'a', 5}, {'l', 0}}, false},
  };
  const std::string service = "zun-tracecontroller";
  for (const Case& c : cases) {
    SimContext fresh(config());
    RemoteLocates locates(fresh, peers);
    const itc_mbox_id_t ns = peers.units[0].diagNs->mailbox();
    for (const Step& s : c.steps) {
      if (s.what == 's') {
        locates.daemonSent(ns, peers::subMessage(sdi::kServerRoutine, s.routine, sdi::kSubscribeReq,
                                                 sdi::kSubscribeReqSize + service.size())
                                   .bytes());
      } else if (s.what == 'a') {
        locates.daemonTook(ns, indication(sdi::kIndAdded, "tc", s.routine));
      } else {
        locates.daemonLocates("unitB/tc");
      }
    }
    EXPECT_EQ(fresh.failed(), c.fails) << c.title << ": " << fresh.report.invariant;
  }
}

}  // namespace
}  // namespace dsim
}  // namespace zun
