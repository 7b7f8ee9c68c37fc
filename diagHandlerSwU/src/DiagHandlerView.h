// What the daemon holds, read-only, in one place: the TSI sessions of the
// handler and the proxy, the controllers and their connections, the
// subscriptions at the local and the remote name services and the locates
// that wait.  The operator's status commands read it, and so does whatever
// holds the daemon's tables against what its peers know (the simulator).
//
// Nothing is owned: the view is the application object's and lives as long
// as it does; the state it shows changes as the main loop runs.
#ifndef ZUN_DIAG_HANDLER_VIEW_H
#define ZUN_DIAG_HANDLER_VIEW_H

#include <cstddef>
#include <set>
#include <utility>

#include "DiagHandlerCounters.h"
#include "RemoteServiceLocator.h"
#include "TsiCommand.h"
#include "TsiProxy.h"
#include "TsiUdpHandler.h"
#include "itc.h"
#include "zun/ns_handler.h"
#include "zun/routine_table.h"

namespace zun {

// The Trace Controllers that hold a live connection routine, by mailbox and
// road (true: remote).
using LiveControllers = std::set<std::pair<itc_mbox_id_t, bool>>;

struct DiagHandlerView {
  const TsiUdpHandler& handler;
  const TsiProxy& proxy;
  const RoutineTable& table;
  const DiagHandlerCounters& counters;
  const NsHandler& ns;
  const RemoteServiceLocator& remote;
  const LiveControllers& connections;
  const char* version;  // of the daemon, as its status names it

  TsiView tsi() const { return TsiView{handler, proxy, table, counters, version}; }
  // Locates that wait for their mailbox, over every async-locate routine in
  // the table (the application's own and the remote locator's).
  size_t waitingLocates() const;
};

}  // namespace zun

#endif  // ZUN_DIAG_HANDLER_VIEW_H
