// Which messages of a service to the daemon a message-fault window may lose.
//
// The platform loses nothing between live mailboxes: a lost message stands
// for a service that never sent it, so only a message whose sender keeps
// nothing that counts on it being sent may go.
#ifndef ZUN_DSIM_SIM_MESSAGE_LOSS_H
#define ZUN_DSIM_SIM_MESSAGE_LOSS_H

#include <cstdint>

namespace zun {
namespace dsim {

enum class ServiceRole { Tsi, FruRii, UnitStatus, RemoteNameService };

// Whether a message of `from` to the daemon whose first word is `signal` may
// be lost.
bool mayLoseToDaemon(ServiceRole from, uint32_t signal);

}  // namespace dsim
}  // namespace zun

#endif  // ZUN_DSIM_SIM_MESSAGE_LOSS_H
