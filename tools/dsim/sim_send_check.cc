#include "sim_send_check.h"

#include <string>

#include "zun/peers/peer.h"
#include "zun/wire.h"

namespace zun {
namespace dsim {

void SendCheck::daemonSent(itc_mbox_id_t to, const Bytes& b) {
  if (ctx_.failed()) return;
  const std::string name = ctx_.world.nameEver(to);
  if (Controller* c = controllers_.byMailboxName(name)) {
    controllers_.daemonSent(*c, to, b);
    return;
  }
  if (Shell* s = shells_.byName(name)) {
    shells_.daemonSent(*s, to, b);
    return;
  }
  if (name == peers_.tsi->mailboxName()) {
    tsi_.daemonSent(to, b);
    return;
  }
  if (isServiceName(name)) return;
  ctx_.fail("every message the daemon sends goes to a peer that may be told it: mailbox " + std::to_string(to) +
            (name.empty() ? std::string(" (unnamed)") : " \"" + name + "\"") + " is sent " +
            (b.size() >= 4 ? peers::hexWord(wire::loadHost32(b.data())) : std::string("a runt")) + " of " +
            std::to_string(b.size()) + " bytes");
}

void SendCheck::daemonTook(itc_mbox_id_t from, const Bytes& b) {
  if (ctx_.failed()) return;
  const std::string name = ctx_.world.nameEver(from);
  if (Controller* c = controllers_.byMailboxName(name)) {
    controllers_.daemonTook(*c, from, b);
  } else if (name == peers_.tsi->mailboxName()) {
    tsi_.daemonTook(from, b);
  }
}

bool SendCheck::isServiceName(const std::string& name) const {
  if (name.empty()) return false;
  if (name == peers_.frurii->mailboxName()) return true;
  for (const auto& u : peers_.usi)
    if (name == u->mailboxName()) return true;
  for (const RemoteUnit& u : peers_.units)
    if (name == u.diagNs->mailboxName()) return true;
  return false;
}

}  // namespace dsim
}  // namespace zun
