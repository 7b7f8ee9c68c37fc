// What the daemon has done since it started, counted where it happens and
// shown by bbts tsi status.  64 bits each, so none wraps in a unit's life,
// also on a 32-bit target; the one thread is the only writer.
#ifndef ZUN_DIAG_HANDLER_COUNTERS_H
#define ZUN_DIAG_HANDLER_COUNTERS_H

#include <array>
#include <cstddef>
#include <cstdint>

#include "zun/cmd_session.h"

namespace zun {

// Why a setup was rejected: each failure of the setup chain, the setup
// guard, the loss of the service, and what the TSI proxy refuses itself
// (the last four).
enum class TsiReject : size_t {
  ConnectionRejected,
  AssociationRejected,
  RegistrationRejected,
  NoRegistrationIndication,
  SessionSetupFailed,
  SessionMismatch,
  InvalidAnswer,
  ServiceDidNotAnswer,
  ServiceLost,
  InvalidRequest,
  ControllerNotConnected,
  TooManySetupsInFlight,  // ControllerLimits::setupsInFlight
  TooManySessionsHeld,    // ControllerLimits::sessionsHeld
};
constexpr size_t kTsiRejectKinds = static_cast<size_t>(TsiReject::TooManySessionsHeld) + 1;

struct DiagHandlerCounters {
  uint64_t setupsRequested = 0;  // every setup request, readable or not
  uint64_t setupsConfirmed = 0;
  std::array<uint64_t, kTsiRejectKinds> setupsRejected{};  // by TsiReject
  // Released, set up again under its sessionRef, or its controller gone
  // while the setup was under way, and then set up: nobody hears of it.
  // requested = confirmed + rejected + withdrawn + those in flight.
  uint64_t setupsWithdrawn = 0;
  uint64_t releasesRequested = 0;  // every release request
  uint64_t sessionsWalkedBack = 0;
  uint64_t sessionsForgottenUnanswered = 0;
  uint64_t sessionsForgottenServiceLost = 0;
  uint64_t serviceFound = 0;
  uint64_t serviceLost = 0;
  uint64_t localControllersConnected = 0;
  uint64_t localControllersLost = 0;
  uint64_t remoteControllersConnected = 0;
  uint64_t remoteControllersLost = 0;
  CmdCounters commands;

  void rejected(TsiReject reason) { ++setupsRejected[static_cast<size_t>(reason)]; }
  uint64_t rejectedCount(TsiReject reason) const { return setupsRejected[static_cast<size_t>(reason)]; }
};

}  // namespace zun

#endif  // ZUN_DIAG_HANDLER_COUNTERS_H
