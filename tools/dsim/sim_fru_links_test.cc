// The links a deleted FRU takes with it, as followed through what the
// daemon takes and sends: gone only when the FRU was created, its unit
// reported operational on the connection the daemon last confirmed, and no
// operator added the address meanwhile; back as soon as anything may bring
// the link again.
#include "sim_fru_links.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "zun/cmd_session.h"
#include "zun/peers/frurii_server.h"
#include "zun/peers/peer.h"
#include "zun/peers/usi_server.h"

namespace zun {
namespace dsim {
namespace {

namespace frurii = peers::frurii;
namespace usi = peers::usi;

// One remote unit, "unitB" with LDN "ldnB", a hosted FruRii server and one unit status server for
// it.
class FruLinksTest : public ::testing::Test {
 protected:
  FruLinksTest() : ctx(config()) {
    RemoteUnit u;
    u.address = "unitB";
    u.ldn = "ldnB";
    u.diagNs = std::make_unique<SimDiagNs>(ctx.world, u.address, [](const std::string&) {});
    peers.units.push_back(std::move(u));
    peers.frurii = std::make_unique<HostedPeer>(ctx.world, "frurii", [] {
      return std::make_unique<peers::FruRiiServer>(peers::FruRiiServerConfig());
    });
    peers.usi.push_back(std::make_unique<HostedPeer>(ctx.world, "usi unitB", [] {
      peers::UsiServerConfig c;
      c.ldn = "ldnB";
      return std::make_unique<peers::UsiServer>(c);
    }));
    // Both peers are started so their mailboxes are up; otherwise FruLinks ignores every create,
    // delete and report.
    peers.frurii->start();
    peers.usi[0]->start();
    shells = std::make_unique<ShellModel>(ctx, peers, [] { return size_t{0}; });
  }
  static UnitConfig config() {
    UnitConfig c;
    c.seed = 7;
    return c;
  }
  itc_mbox_id_t fru() const { return peers.frurii->mailbox(); }
  itc_mbox_id_t unitStatus() const { return peers.usi[0]->mailbox(); }

  // Puts procedureRef big-endian at 4 and the LDN at 44, the offsets FruLinks reads; the four LDN
  // bytes carry no terminator.
  Bytes createRequest(uint32_t ref) const {
    peers::Image m(frurii::kCreateRreq, frurii::kCreateRreqSize);
    m.be32(4, ref);
    m.raw(44, reinterpret_cast<const uint8_t*>("ldnB"), 4);
    return m.bytes();
  }
  // The same ref at 4 pairs the confirm with its request, and the identifier at 12 becomes the
  // delete key.
  Bytes createConfirm(uint32_t ref, uint32_t id) const {
    return peers::Image(frurii::kCreateRcfm, frurii::kRcfmSize).be32(4, ref).be32(12, id).bytes();
  }
  Bytes deleteForward(uint32_t id) const {
    return peers::Image(frurii::kDeleteRfwd, frurii::kRfwdSize).be32(12, id).bytes();
  }
  // 12 bytes is the least received() accepts; the connection sits at 8 in host order.
  Bytes connectConfirm(uint32_t connection) const {
    return peers::Image(usi::kConnEstablishCfm, 12).host32(8, connection).bytes();
  }
  // The size leaves bytes past kAddressPrefixOffset, as received() requires of a report.
  Bytes report(uint32_t connection, bool operational) const {
    return peers::Image(usi::kUnitInfoUpdateInd, usi::kAddressPrefixOffset + 6)
        .host32(8, connection)
        .host32(usi::kOperationalStateOffset, operational ? 1 : 0)
        .raw(usi::kAddressPrefixOffset, reinterpret_cast<const uint8_t*>("unitB"), 5)
        .bytes();
  }
  Bytes operatorAdds() const {
    // The explicit length keeps the embedded NULs, which separate the command's words.
    const std::string area("fru\0add\0unitB", 13);
    peers::Image m = peers::subMessage(1, 7, kesh::kCmdReq, kesh::kReqAreaOffset + area.size() + 1);
    m.raw(kesh::kReqAreaOffset, reinterpret_cast<const uint8_t*>(area.data()), area.size());
    return m.bytes();
  }

  SimContext ctx;
  UnitPeers peers;
  std::unique_ptr<ShellModel> shells;
};

TEST_F(FruLinksTest, ADeletedFrusLinkIsGoneUntilSomethingMayBringItBack) {
  enum Step { Create, Connect, Report, ReportElsewhere, ReportDown, OperatorAdd, Delete };
  struct Case {
    const char* title;
    std::vector<Step> steps;
    bool gone;
  };
  // "created again": the second Create's confirm clears gone in sent(). In the last case that
  // Create resets reported, and the next Report sets it again because the connection from the
  // first Connect is still confirmed, so the second Delete leaves the unit gone.
  const std::vector<Case> cases = {
      {"created, reported, deleted", {Create, Connect, Report, Delete}, true},
      {"never reported", {Create, Connect, Delete}, false},
      {"reported not operational", {Create, Connect, ReportDown, Delete}, false},
      {"reported on another connection", {Create, Connect, ReportElsewhere, Delete}, false},
      {"an operator added it meanwhile", {Create, Connect, OperatorAdd, Report, Delete}, false},
      {"an operator adds it after", {Create, Connect, Report, Delete, OperatorAdd}, false},
      {"reported after", {Create, Connect, Report, Delete, Report}, false},
      {"created again", {Create, Connect, Report, Delete, Create}, false},
      {"deleted again after being created again and reported",
       {Create, Connect, Report, Delete, Create, Report, Delete},
       true},
  };
  // Each case gets a fresh FruLinks, but shares the fixture's peers and shells.
  for (const Case& c : cases) {
    FruLinks links(ctx, peers, *shells);
    // Pre-incremented, so the first Create uses ref 11 and id 101 and a second one ref 12 and id
    // 102; Delete targets the latest id.
    uint32_t ref = 10, id = 100;
    for (Step s : c.steps) {
      switch (s) {
        case Create:
          links.received(fru(), createRequest(++ref));
          links.sent(fru(), createConfirm(ref, ++id));
          break;
        case Connect: links.received(unitStatus(), connectConfirm(77)); break;
        case Report: links.received(unitStatus(), report(77, true)); break;
        case ReportElsewhere: links.received(unitStatus(), report(78, true)); break;
        case ReportDown: links.received(unitStatus(), report(77, false)); break;
        // Sent from no mailbox, which received() accepts because sub-messages are handled before
        // any sender check.
        case OperatorAdd: links.received(ITC_NO_MBOX, operatorAdds()); break;
        case Delete: links.received(fru(), deleteForward(id)); break;
      }
    }
    // Only the "created, reported, deleted" pattern with nothing after it may list unitB.
    EXPECT_EQ(links.gone(), c.gone ? std::set<std::string>{"unitB"} : std::set<std::string>{}) << c.title;
  }
}

}  // namespace
}  // namespace dsim
}  // namespace zun
