// Turns ITC's mailbox monitor into a callback.
//
// startMonitor prepares a sub-message addressed to this routine, carrying the
// watched mailbox, and arms an ITC monitor with it; when the mailbox goes,
// ITC delivers the message, the table routes it back here and the callback
// runs once.
//
// Monitor message, sub-message 0 (16 bytes):
//   0..11 header (destination = this routine)
//   12    u32 watched mailbox id (host order)
#ifndef ZUN_MONITOR_ROUTINE_H
#define ZUN_MONITOR_ROUTINE_H

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

#include "qel/itc_wrapper.h"
#include "zun/routine.h"

namespace zun {

class MonitorRoutine : public Routine {
 public:
  using Callback = std::function<void(itc_mbox_id_t)>;

  static constexpr size_t kMboxOffset = 12;
  static constexpr size_t kMessageSize = 16;

  explicit MonitorRoutine(qel::ITCInterface& itc);
  ~MonitorRoutine() override;

  void itc_message(itc_msg*& msg, size_t size) override;

  virtual void startMonitor(itc_mbox_id_t mbox, Callback callback);
  virtual void stopMonitor(itc_mbox_id_t mbox);

  size_t watchedCount() const { return monitors_.size(); }

 private:
  void handleNotification(itc_msg* msg, size_t size);

  qel::ITCInterface& itc_;
  std::map<itc_mbox_id_t, std::pair<Callback, itc_monitor_id_t>> monitors_;
};

}  // namespace zun

#endif  // ZUN_MONITOR_ROUTINE_H
