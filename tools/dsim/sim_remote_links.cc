/*
 * Cuts and restores the simulated links to remote units and sends unit status reports through
 * their status servers. A cut kills the unit's name service and the remote controllers on that
 * unit, then removes the link mailbox. A restore creates a new link mailbox, starts the name
 * service and restarts those controllers through the controller model. Cutting a link that is
 * already down, or restoring one that is already up, does nothing.
 */
#include "sim_remote_links.h"

#include "zun/peers/usi_server.h"

namespace zun {
namespace dsim {

void RemoteLinks::linkDown(RemoteUnit& u) {
  if (!u.linkUp) return;
  u.linkUp = false;
  ctx_.note("link to " + u.address + " cut");
  // Every mailbox reached through the link goes; those of the daemon's
  // unit go for the other side.
  u.diagNs->kill();
  for (Controller& c : peers_.controllers)
    if (c.remote && &peers_.units[static_cast<size_t>(c.unit)] == &u) c.peer->kill();
  ctx_.world.remove(u.linkMailbox);
  u.linkMailbox = ITC_NO_MBOX;
}

void RemoteLinks::linkUp(RemoteUnit& u) {
  if (u.linkUp) return;
  u.linkUp = true;
  ctx_.note("link to " + u.address + " restored");
  u.linkMailbox = ctx_.world.create("zun-itc-link:" + u.address, nullptr);
  u.diagNs->start();
  for (Controller& c : peers_.controllers)
    if (c.remote && &peers_.units[static_cast<size_t>(c.unit)] == &u) controllers_.restart(c);
}

void RemoteLinks::setUnitOperational(size_t unit, bool operational) {
  // A unit whose link is down is reported not operational even when asked for operational.
  const bool on = operational && peers_.units[unit].linkUp;
  ctx_.note("unit of " + peers_.usi[unit]->label() + (on ? " operational" : " not operational"));
  reportUnit(unit, on);
}

void RemoteLinks::reportUnit(size_t unit, bool on) {
  peers_.usi[unit]->command(peers::cmd::kUsiSendUnitInfo,
                            peers::Packer().u32(on ? 1 : 0).u32(0).text(peers_.units[unit].address).u32(0));
}

}  // namespace dsim
}  // namespace zun
