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
#ifndef ZUN_TSI_PROXY_H
#define ZUN_TSI_PROXY_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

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

  struct Controller {
    uint32_t controllerRef;
    bool remote;
    std::string mailboxName;  // as located; for the operator only
  };
  using SessionMap = std::map<itc_mbox_id_t, std::map<uint32_t, uint32_t>>;  // mbox -> sessionRef -> procRef

  // handler and counters are not owned and outlive the routine.
  TsiProxy(TsiUdpHandlerInterface& handler, DiagHandlerCounters& counters);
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
  const std::set<uint32_t>& deferredReleases() const { return deferred_; }
  uint32_t nextClientRef() const { return nextClientRef_; }

 private:
  void setup(itc_msg* msg, size_t size, itc_mbox_id_t mbox, ZunObsRoutineId srcRoutine);
  void release(itc_msg* msg, size_t size, itc_mbox_id_t mbox);
  void onSuccess(uint32_t procRef, const TsiSessionRecord& record, itc_mbox_id_t mbox,
                 ZunObsRoutineId srcRoutine);
  void onError(uint32_t procRef, const std::string& text, itc_mbox_id_t mbox,
               ZunObsRoutineId srcRoutine);
  void reportError(const std::string& text, itc_mbox_id_t mbox, ZunObsRoutineId srcRoutine);
  void eraseSession(itc_mbox_id_t mbox, uint32_t procRef);

  TsiUdpHandlerInterface& handler_;
  DiagHandlerCounters& counters_;
  uint32_t nextClientRef_ = 0;
  std::map<uint32_t, std::pair<std::shared_ptr<TsiUdpHandlerInterface::SuccessCallback>,
                               std::shared_ptr<TsiUdpHandlerInterface::ErrorCallback>>>
      pending_;
  SessionMap sessions_;
  std::map<itc_mbox_id_t, Controller> controllers_;
  std::set<uint32_t> deferred_;
};

}  // namespace zun

#endif  // ZUN_TSI_PROXY_H
