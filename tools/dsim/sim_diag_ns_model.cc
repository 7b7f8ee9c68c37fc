#include "sim_diag_ns_model.h"

#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "zun/diagns/sdi.h"
#include "zun/wire.h"

namespace zun {
namespace dsim {

void DiagNsModel::checkQuietSubscriptions(const std::string& fruStatus) {
  // The daemon's active links, as it lists them.
  std::set<std::string> active;
  std::istringstream in(fruStatus);
  bool inActive = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "Active links:") {
      inActive = true;
    } else if (line.empty() || line == "Inactive links:") {
      inActive = false;
    } else if (inActive) {
      active.insert(line);
    }
  }
  // A remote unit's name service serves the daemon's live link to it with one
  // subscription per service it looks for there, and a unit whose link is
  // gone or inactive with none: one more is a subscription the daemon lost.
  for (const RemoteUnit& u : peers_.units) {
    std::vector<std::pair<itc_mbox_id_t, std::string>> expected;
    if (active.count(u.address) != 0) expected.emplace_back(ctx_.daemon, kRemoteService);
    const auto held = u.diagNs->held();
    if (held == expected) continue;
    std::string text;
    for (const auto& h : held) text += " \"" + h.second + "\" of " + std::to_string(h.first);
    ctx_.fail("once quiet, a remote name service holds exactly the subscriptions of the daemon's live link to it: " +
              u.diagNs->label() + " holds" + (text.empty() ? " none" : text) + ", the daemon's link is " +
              (active.count(u.address) != 0 ? "active" : "not active") + "\n" + fruStatus);
    return;
  }
}

void DiagNsModel::daemonTook(itc_mbox_id_t from, const Bytes& b) {
  if (b.size() < sdi::kSubHeaderSize || wire::loadHost32(b.data()) != sdi::kSubMessageSignal) return;
  const uint16_t no = wire::loadBe16(b.data() + 8);
  // Only what a name service sent comes here: a stranger's copy confirms
  // nothing, nor does the answer to a connect request given up since.
  if (no == sdi::kConnectCfm && b.size() >= sdi::kConnectAnswerSize) {
    auto c = connecting_.find(from);
    if (c != connecting_.end() && c->second == wire::loadBe16(b.data() + 4)) connected_.insert(from);
  }
  if (no != sdi::kSubscribeCfm || b.size() < sdi::kSubscribeCfmSize) return;
  confirmed_[{from, wire::loadBe64(b.data() + 12)}] = wire::loadBe16(b.data() + 6);
}

void DiagNsModel::daemonSent(itc_mbox_id_t to, const Bytes& b) {
  auto who = [this, to] { return ctx_.world.nameEver(to) + " (mailbox " + std::to_string(to) + ")"; };
  if (b.size() < sdi::kSubHeaderSize || wire::loadHost32(b.data()) != sdi::kSubMessageSignal) {
    ctx_.fail("the daemon sends a remote name service only sub-messages: " + who() + " is sent " +
              std::to_string(b.size()) + " bytes");
    return;
  }
  const uint16_t dest = wire::loadBe16(b.data() + 4);
  const uint16_t no = wire::loadBe16(b.data() + 8);
  auto what = [&] {
    return "sub-message " + std::to_string(no) + " to routine " + std::to_string(dest) + ", " +
           std::to_string(b.size()) + " bytes";
  };
  bool right = false;
  if (no == sdi::kConnectReq) {
    right = dest == sdi::kServerRoutine && b.size() >= sdi::kConnectReqSize &&
            b.size() == sdi::kConnectReqSize + wire::loadBe16(b.data() + 14);
    // A new connection: subscribe requests wait for its confirm.
    connecting_[to] = wire::loadBe16(b.data() + 6);
    connected_.erase(to);
  } else if (no == sdi::kSubscribeReq) {
    right = dest == sdi::kServerRoutine && b.size() > sdi::kSubscribeReqSize &&
            b.size() == sdi::kSubscribeReqSize + wire::loadBe16(b.data() + 20) && connected_.count(to) != 0;
  } else if (no == sdi::kUnsubscribeReq && b.size() == sdi::kUnsubscribeReqSize) {
    // Only an id this instance confirmed, to the routine that confirmed it.
    auto it = confirmed_.find({to, wire::loadBe64(b.data() + 12)});
    right = it != confirmed_.end() && it->second == dest;
  }
  if (!right)
    ctx_.fail("the daemon sends a remote name service connect and subscribe requests to its routine 0, the "
              "latter once it confirmed the latest connection asked for, and unsubscribes of the ids it "
              "confirmed to their routines: " +
              who() + " is sent " + what());
}

}  // namespace dsim
}  // namespace zun
