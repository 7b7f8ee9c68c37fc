// Everything a test needs to run peers: the control channel with one start
// function per peer kind.
//
//   zun::testing::ScopedWorld world;
//   zun::peers::PeerControl peers;
//   auto tsi = peers.startTsiService();
//   tsi.setFailure(zun::peers::TsiStage::Register, 1);
//   ...
//   EXPECT_EQ(0u, tsi.heldStages());
#ifndef ZUN_PEERS_PEERS_H
#define ZUN_PEERS_PEERS_H

#include <string>

#include "zun/peers/diag_ns.h"
#include "zun/peers/frurii_server.h"
#include "zun/peers/peer_handle.h"
#include "zun/peers/trace_controller.h"
#include "zun/peers/tsi_service.h"
#include "zun/peers/usi_server.h"

namespace zun {
namespace peers {

class PeerControl : public ControlChannel {
 public:
  using ControlChannel::ControlChannel;

  TsiServiceHandle startTsiService(const TsiServiceConfig& config = TsiServiceConfig()) {
    return TsiServiceHandle(start<TsiService>(config));
  }
  TraceControllerHandle startTraceController(const TraceControllerConfig& config = TraceControllerConfig()) {
    return TraceControllerHandle(start<TraceController>(config));
  }
  // The controller of a remote unit: mailbox address + "/zun-tracecontroller".
  TraceControllerHandle startRemoteTraceController(const std::string& address) {
    return startTraceController(TraceControllerConfig::remote(address));
  }
  FruRiiServerHandle startFruRiiServer(const FruRiiServerConfig& config = FruRiiServerConfig()) {
    return FruRiiServerHandle(start<FruRiiServer>(config));
  }
  UsiServerHandle startUsiServer(const UsiServerConfig& config) { return UsiServerHandle(start<UsiServer>(config)); }
  DiagNsHandle startDiagNs(const DiagNsConfig& config) { return DiagNsHandle(start<DiagNs>(config)); }
};

}  // namespace peers
}  // namespace zun

#endif  // ZUN_PEERS_PEERS_H
