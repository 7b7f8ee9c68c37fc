#include "sim_diag_ns_model.h"

#include <set>
#include <sstream>
#include <utility>
#include <vector>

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

}  // namespace dsim
}  // namespace zun
