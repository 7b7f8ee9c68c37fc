#include "sim_send_check.h"

#include <string>

#include "zun/peers/peer.h"
#include "zun/wire.h"

namespace zun {
namespace dsim {

void SendCheck::daemonSent(itc_mbox_id_t to, const Bytes& b) {
  if (ctx_.failed()) return;
  const std::string name = ctx_.world.nameEver(to);
  if (Controller* c = models_.controllers.byMailboxName(name)) {
    models_.controllers.daemonSent(*c, to, b);
  } else if (Shell* s = models_.shells.byName(name)) {
    models_.shells.daemonSent(*s, to, b);
  } else if (name == peers_.tsi->mailboxName()) {
    models_.tsi.daemonSent(to, b);
  } else if (name == peers_.frurii->mailboxName()) {
    models_.fru.daemonSentToFruRii(to, b);
  } else if (isUsiName(name)) {
    models_.fru.daemonSentToUsi(to, b);
  } else if (isDiagNsName(name)) {
    models_.diagNs.daemonSent(to, b);
  } else {
    ctx_.fail("every message the daemon sends goes to a peer that may be told it: mailbox " + std::to_string(to) +
              (name.empty() ? std::string(" (unnamed)") : " \"" + name + "\"") + " is sent " +
              (b.size() >= 4 ? peers::hexWord(wire::loadHost32(b.data())) : std::string("a runt")) + " of " +
              std::to_string(b.size()) + " bytes");
  }
}

void SendCheck::daemonTook(itc_mbox_id_t from, const Bytes& b) {
  if (ctx_.failed()) return;
  const std::string name = ctx_.world.nameEver(from);
  if (Controller* c = models_.controllers.byMailboxName(name)) {
    models_.controllers.daemonTook(*c, from, b);
  } else if (models_.shells.byName(name) != nullptr) {
    models_.shells.daemonTook(from, b);
  } else if (name == peers_.tsi->mailboxName()) {
    models_.tsi.daemonTook(from, b);
  } else if (isDiagNsName(name)) {
    models_.diagNs.daemonTook(from, b);
  }
}

bool SendCheck::isUsiName(const std::string& name) const {
  for (const auto& u : peers_.usi)
    if (!name.empty() && name == u->mailboxName()) return true;
  return false;
}

bool SendCheck::isDiagNsName(const std::string& name) const {
  for (const RemoteUnit& u : peers_.units)
    if (!name.empty() && name == u.diagNs->mailboxName()) return true;
  return false;
}

}  // namespace dsim
}  // namespace zun
