// Routine 0: Trace Controllers set up and release UDP trace sessions here.
//
// Sub-messages (header big-endian, payload big-endian, offsets from the
// start of the message):
//   0 setup request, 562 bytes: 12 sessionRef, 16 LDN (512), 528 IP version,
//     530 IP address (16), 546 param16, 548 param8 (low byte), 550 PCEP
//     number, 554 PCEP sub-number, 556 MAC (6)
//   1 setup confirm, 36 bytes: 12 sessionHandle, 16 PCEP number, 20 PCEP
//     sub-number, 22 MAC, 28 770 or 0, 32 10 or 0 (remote or local controller)
//   2 setup reject, text length + 16 bytes: 12 length N, 14 text and NUL
//   3 release request: 12 sessionRef; never answered
//
// A controller mailbox has at most ControllerLimits::setupsInFlight setups
// waiting for their result and ControllerLimits::sessionsHeld sessions
// (being set up or set up, not released); a setup beyond either is rejected
// at once with kTooManySetupsInFlight or kTooManySessionsHeld, and nothing
// else of that controller or any other changes.
#ifndef ZUN_TSI_PROXY_H
#define ZUN_TSI_PROXY_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "ControllerLimits.h"
#include "DiagHandlerCounters.h"
#include "TsiUdpHandler.h"
#include "itc.h"
#include "zun/callback_utils.h"
#include "zun/routine.h"

namespace zun {

class TsiProxy : public Routine, public CallbackUtils {
 public:
  static constexpr ZunObsRoutineId kRoutineId = 0;

  static constexpr uint16_t kSetupRequest = 0;
  static constexpr uint16_t kSetupConfirm = 1;
  static constexpr uint16_t kSetupReject = 2;
  static constexpr uint16_t kReleaseRequest = 3;

  static constexpr size_t kSetupRequestSize = 562;
  static constexpr size_t kSetupConfirmSize = 36;
  static constexpr size_t kReleaseRequestSize = 16;
  static constexpr size_t kRejectOverhead = 16;

  static constexpr const char* kTooManySetupsInFlight = "Too many setups in flight";
  static constexpr const char* kTooManySessionsHeld = "Too many sessions held";

  struct Controller {
    uint32_t controllerRef;
    bool remote;
    std::string mailboxName;  // as located; for the operator only
  };
  using SessionMap = std::map<itc_mbox_id_t, std::map<uint32_t, uint32_t>>;  // mbox -> sessionRef -> procRef

  // handler and counters are not owned and outlive the routine.
  TsiProxy(TsiUdpHandlerInterface& handler, DiagHandlerCounters& counters,
           const ControllerLimits& limits = ControllerLimits());
  // Drops the tables; releases nothing.
  ~TsiProxy() override;

  void itc_message(itc_msg*& msg, size_t size) override;

  // Connected callback of a controller connection; replaces an earlier record.
  void recordController(itc_mbox_id_t mbox, uint32_t controllerRef, bool remote,
                        const std::string& mailboxName = std::string());
  // Disconnected callback: releases every session of the mailbox.
  void forgetController(itc_mbox_id_t mbox);

  const SessionMap& sessionMap() const { return sessions_; }
  const std::map<itc_mbox_id_t, Controller>& controllers() const { return controllers_; }
  size_t pendingCount() const { return pending_.size(); }
  // Setups of the mailbox waiting for their result.
  uint32_t inFlight(itc_mbox_id_t mbox) const;
  const ControllerLimits& limits() const { return limits_; }
  const std::set<uint32_t>& deferredReleases() const { return deferred_; }
  uint32_t nextClientRef() const { return nextClientRef_; }

 private:
  // Where a setup's result goes.
  struct PendingSetup {
    itc_mbox_id_t mbox;
    ZunObsRoutineId srcRoutine;
  };
  // Per controller mailbox while it has setups in flight: their number and
  // the one pair of result callbacks they all share (a pair per setup would
  // cost every session two allocations).
  struct ControllerSetups {
    uint32_t inFlight = 0;
    std::shared_ptr<TsiUdpHandlerInterface::SuccessCallback> onSuccess;
    std::shared_ptr<TsiUdpHandlerInterface::ErrorCallback> onError;
  };

  void setup(itc_msg* msg, size_t size, itc_mbox_id_t mbox, ZunObsRoutineId srcRoutine);
  // The reject text when the controller is at one of its bounds, else null.
  const char* overLimit(itc_mbox_id_t mbox, uint32_t sessionRef);
  ControllerSetups& setupsOf(itc_mbox_id_t mbox);
  // Ends the wait of procRef; false when it was not waiting (from mbox).
  bool settle(uint32_t procRef, itc_mbox_id_t mbox, PendingSetup& setup);
  void release(itc_msg* msg, size_t size, itc_mbox_id_t mbox);
  void onSuccess(uint32_t procRef, const TsiSessionRecord& record, itc_mbox_id_t mbox);
  void onError(uint32_t procRef, const std::string& text, itc_mbox_id_t mbox);
  void reportError(const std::string& text, itc_mbox_id_t mbox, ZunObsRoutineId srcRoutine);
  void eraseSession(itc_mbox_id_t mbox, uint32_t procRef);

  TsiUdpHandlerInterface& handler_;
  DiagHandlerCounters& counters_;
  const ControllerLimits limits_;
  uint32_t nextClientRef_ = 0;
  std::map<uint32_t, PendingSetup> pending_;  // procRef -> where its result goes
  std::map<itc_mbox_id_t, ControllerSetups> setups_;
  SessionMap sessions_;
  std::map<itc_mbox_id_t, Controller> controllers_;
  std::set<uint32_t> deferred_;
};

}  // namespace zun

#endif  // ZUN_TSI_PROXY_H
