// The model of a controller the daemon never connected: each of its setups
// rejected once, at the routine that asked, with the text the request earns,
// within the guard; never confirmed.
#include "sim_unconnected_controller.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "zun/peers/peer.h"
#include "zun/peers/trace_controller.h"

namespace zun {
namespace dsim {
namespace {

// The first two requests of a burst: cut or grown, then of a bad IP
// version; good ones follow.
constexpr uint16_t kMalformed = 0x100;
constexpr uint16_t kBadVersion = 0x101;
constexpr uint16_t kGood = 0x102;

Bytes reject(uint16_t to, const std::string& text) {
  peers::Image m = peers::subMessage(to, peers::tc::kTsiProxyRoutine, peers::tc::kSetupRej, 16 + text.size());
  m.be16(12, static_cast<uint16_t>(text.size())).text(14, text);
  return m.bytes();
}

struct Harness {
  Harness() : ctx(UnitConfig()), model(ctx) {
    ctx.daemon = ctx.world.create("daemon", nullptr);
    Random r(7);
    model.ask(r);
    for (uint16_t routine : {kMalformed, kBadVersion, kGood})
      model.daemonTook(peers::subMessage(peers::tc::kTsiProxyRoutine, routine, peers::tc::kSetupReq, 12).bytes());
  }
  SimContext ctx;
  UnconnectedController model;
};

TEST(UnconnectedControllerTest, RejectsOfTheRightTextsPass) {
  Harness h;
  h.model.daemonSent(reject(kMalformed, "Invalid TSI setup request"));
  h.model.daemonSent(reject(kGood, "Trace Controller not connected"));
  EXPECT_FALSE(h.ctx.failed()) << h.ctx.report.failure;
}

TEST(UnconnectedControllerTest, EachWrongAnswerFails) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> run;
  };
  const std::vector<Case> cases = {
      {"a confirm",
       [](Harness& t) {
         t.model.daemonSent(
             peers::subMessage(kGood, peers::tc::kTsiProxyRoutine, peers::tc::kSetupCfm, peers::tc::kSetupCfmSize)
                 .bytes());
       }},
      {"another text for a bad IP version",
       [](Harness& t) { t.model.daemonSent(reject(kBadVersion, "Trace Controller not connected")); }},
      {"an invalid request's text for a good one",
       [](Harness& t) { t.model.daemonSent(reject(kGood, "Invalid TSI setup request")); }},
      {"a second reject",
       [](Harness& t) {
         t.model.daemonSent(reject(kMalformed, "Invalid TSI setup request"));
         t.model.daemonSent(reject(kMalformed, "Invalid TSI setup request"));
       }},
      {"a reject without its NUL",
       [](Harness& t) {
         Bytes b = reject(kMalformed, "Invalid TSI setup request");
         b.pop_back();
         t.model.daemonSent(b);
       }},
      {"no answer within the guard",
       [](Harness& t) {
         t.ctx.world.at(10 * kSecond + 2 * kMs, [] {});
         while (t.ctx.world.step(INT64_MAX)) {
         }
         t.model.checkAnswered();
       }},
  };
  for (const Case& c : cases) {
    Harness t;
    c.run(t);
    EXPECT_TRUE(t.ctx.failed()) << c.name;
  }
}

}  // namespace
}  // namespace dsim
}  // namespace zun
