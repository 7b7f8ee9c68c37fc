#include "sim_remote_locates.h"

#include "zun/diagns/sdi.h"
#include "zun/peers/peer.h"
#include "zun/wire.h"

namespace zun {
namespace dsim {

int RemoteLocates::unitOf(itc_mbox_id_t mbox) {
  for (size_t i = 0; i < peers_.units.size(); ++i) {
    const SimDiagNs& ns = *peers_.units[i].diagNs;
    if (ns.up() && ns.mailbox() == mbox) nameServices_[mbox] = static_cast<int>(i);
  }
  auto it = nameServices_.find(mbox);
  return it == nameServices_.end() ? -1 : it->second;
}

void RemoteLocates::daemonSent(itc_mbox_id_t to, const Bytes& b) {
  if (unitOf(to) < 0 || b.size() < sdi::kSubHeaderSize || wire::loadHost32(b.data()) != peers::kSubMessageSignal)
    return;
  const peers::SubHeader h = peers::subHeader(b.data());
  if (h.no == sdi::kSubscribeReq) latest_[to] = h.src;
}

void RemoteLocates::daemonTook(itc_mbox_id_t from, const Bytes& b) {
  if (b.size() < sdi::kIndTextOffset || wire::loadHost32(b.data()) != peers::kSubMessageSignal) return;
  const peers::SubHeader h = peers::subHeader(b.data());
  if (h.no != sdi::kSubscribeInd) return;
  const int unit = unitOf(from);
  if (unit < 0) return;
  const std::string huntpath(reinterpret_cast<const char*>(b.data() + sdi::kIndTextOffset),
                             wire::boundedStrlen(b.data() + sdi::kIndTextOffset, b.size() - sdi::kIndTextOffset));
  if (huntpath.empty()) return;  // names no instance: a broken indication
  Told& t = told_[peers_.units[static_cast<size_t>(unit)].address + "/" + huntpath];
  // Big-endian on the wire; whatever else the word says is an added
  // instance, as the daemon reads it.
  if (wire::loadBe32(b.data() + sdi::kIndKindOffset) == sdi::kIndRemoved) {
    ++t.removed;
    return;
  }
  // The daemon subscribes to one service once per connection: a later
  // request to the same instance means the earlier subscription was given
  // up, and it passes nothing on.
  auto latest = latest_.find(from);
  ++(latest != latest_.end() && latest->second != h.dest ? t.givenUp : t.added);
}

void RemoteLocates::daemonLocates(const std::string& name) {
  // The unit's address alone names no mailbox: such a locate waits for good.
  for (const RemoteUnit& u : peers_.units) {
    if (name == u.address + "/")
      ctx_.fail("a remote instance is located only when its name service tells of it added, once per telling: \"" +
                name + "\" names no instance");
  }
  auto it = told_.find(name);
  if (it == told_.end()) return;  // not an instance a name service tells of
  Told& t = it->second;
  if (++t.located > t.added)
    ctx_.fail("a remote instance is located only when its name service tells of it added, once per telling: \"" +
              name + "\" located " + std::to_string(t.located) + " times, told added " + std::to_string(t.added) +
              " times (and " + std::to_string(t.givenUp) + " times to a subscription given up) and removed " +
              std::to_string(t.removed) + " times");
}

}  // namespace dsim
}  // namespace zun
