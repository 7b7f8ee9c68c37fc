// Once quiet, the daemon's own tables, read through the application's
// read-only view, against what the world knows: no session in the TSI
// proxy or handler, exactly the live controllers recorded and connected
// once each, no locate waiting, the live TSI UDP service in use, as many
// subscriptions at the name server as the name server keeps, and every
// remote unit's link active with its client connected to the live
// zun-diagns and subscribed there to what the daemon looks for.
#ifndef ZUN_DSIM_SIM_DAEMON_TABLES_H
#define ZUN_DSIM_SIM_DAEMON_TABLES_H

#include "DiagHandlerView.h"
#include "sim_context.h"
#include "sim_daemon_tally.h"
#include "sim_unit_peers.h"

namespace zun {
namespace dsim {

void checkQuietTables(SimContext& ctx, const UnitPeers& peers, const DaemonTally& tally, const DiagHandlerView& view);

}  // namespace dsim
}  // namespace zun

#endif  // ZUN_DSIM_SIM_DAEMON_TABLES_H
