// The handler's connection to one Trace Controller.
//
// connect() introduces the handler to the controller's routine 8 and
// monitors the controller's mailbox; the confirm records the controller, a
// disconnect or the mailbox's death releases what it set up and ends the
// routine.  Whatever ends it (also its removal from the table), the ended
// callback runs once as it goes.
//
// Sub-messages (payload big-endian):
//   0 connect request, to routine 8, 16 bytes: 12 u32 2
//   1 connect confirm: 12 controller reference, 16 name length N, 18 name (N bytes)
//   2 disconnect
//   3 controller lost: the prepared monitor message, 12 bytes, source routine 0
#ifndef ZUN_DIAG_HANDLER_CONNECTION_ROUTINE_H
#define ZUN_DIAG_HANDLER_CONNECTION_ROUTINE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "itc.h"
#include "zun/routine.h"

namespace zun {

class DiagHandlerConnectionRoutine : public Routine {
 public:
  using ConnectedCallback = std::function<void(uint32_t controllerRef, std::string name)>;
  using DisconnectedCallback = std::function<void()>;
  using EndedCallback = std::function<void()>;

  static constexpr ZunObsRoutineId kControllerRoutine = 8;
  static constexpr uint16_t kConnectRequest = 0;
  static constexpr uint16_t kConnectConfirm = 1;
  static constexpr uint16_t kDisconnect = 2;
  static constexpr uint16_t kControllerLost = 3;
  static constexpr size_t kConnectRequestSize = 16;
  static constexpr uint32_t kConnectWord = 2;
  static constexpr itc_monitor_id_t kNoMonitor = 0xFFFFFFFF;

  DiagHandlerConnectionRoutine(itc_mbox_id_t controller, ConnectedCallback connected,
                               DisconnectedCallback disconnected, EndedCallback ended = nullptr);
  // Cancels the monitor unless it has fired or was cancelled already, then
  // calls the ended callback.
  ~DiagHandlerConnectionRoutine() override;

  // Once, right after the routine has been added to the table.
  void connect();
  void itc_message(itc_msg*& msg, size_t size) override;

  itc_mbox_id_t controllerMailbox() const { return controller_; }
  itc_monitor_id_t monitorId() const { return monitorId_; }

 private:
  void handleConfirm(const itc_msg* msg, size_t size);

  itc_mbox_id_t controller_;
  ConnectedCallback connected_;
  DisconnectedCallback disconnected_;
  EndedCallback ended_;
  itc_monitor_id_t monitorId_ = kNoMonitor;
};

}  // namespace zun

#endif  // ZUN_DIAG_HANDLER_CONNECTION_ROUTINE_H
