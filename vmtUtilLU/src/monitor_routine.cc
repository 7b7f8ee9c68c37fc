/*
 * Watches ITC mailboxes and calls back once a watched mailbox is gone. startMonitor builds a
 * sub-message addressed to this routine, with the mailbox id at kMboxOffset, and hands it to the
 * ITC monitor. When that message comes back, the routine table passes it to itc_message, which
 * checks it and runs the callback. monitors_ maps each mailbox to its callback and library monitor
 * id. An entry leaves the map through stopMonitor, through its notification, or in the destructor.
 */
#include "zun/monitor_routine.h"

#include "zun/expected_sender.h"
#include "zun/log.h"
#include "zun/submessage.h"
#include "zun/wire.h"

namespace zun {

MonitorRoutine::MonitorRoutine(qel::ITCInterface& itc) : itc_(itc) {}

MonitorRoutine::~MonitorRoutine() {
  // Ends each library monitor still held, so no notice is left for a routine that no longer
  // exists.
  for (auto& entry : monitors_) itc_.unmonitor(entry.second.second);
  monitors_.clear();
}

void MonitorRoutine::startMonitor(itc_mbox_id_t mbox, Callback callback) {
  itc_msg* msg = allocSubMessage(kMessageSize);
  // The destination is this routine, the source is 0, and the sub-message number is 0, the only
  // number itc_message accepts.
  submsg::writeHeaderBe(msg, getRoutineId(), 0, 0);
  wire::storeHost32(wire::bytes(msg) + kMboxOffset, mbox);
  // operator[] reuses an existing entry. A second start for the same mailbox replaces the callback
  // and the stored monitor id, and the tests show the earlier library monitor then firing into the
  // new callback.
  auto& entry = monitors_[mbox];
  entry.first = std::move(callback);
  entry.second = itc_.monitor(mbox, &msg);
  ZUN_DEBUG("Monitor started for mbox %d", static_cast<int>(mbox));
}

void MonitorRoutine::stopMonitor(itc_mbox_id_t mbox) {
  auto it = monitors_.find(mbox);
  if (it == monitors_.end()) return;
  itc_.unmonitor(it->second.second);
  monitors_.erase(it);
}

void MonitorRoutine::itc_message(itc_msg*& msg, size_t size) {
  const uint16_t no = submsg::subMsgNo(msg);
  if (no != 0) {
    ZUN_ERROR("MonitorRoutine can not handle submsgno %u", static_cast<unsigned>(no));
    return;
  }
  handleNotification(msg, size);
}

void MonitorRoutine::handleNotification(itc_msg* msg, size_t size) {
  // Checked before the mailbox id at kMboxOffset is read, so a short message is never read past
  // its end.
  if (size < kMessageSize) {
    ZUN_ERROR("Dropped monitor notification of %u bytes, expected %u", static_cast<unsigned>(size),
              static_cast<unsigned>(kMessageSize));
    return;
  }
  const itc_mbox_id_t mbox = wire::loadHost32(wire::bytes(msg) + kMboxOffset);
  // ITC returns the notice on the dead mailbox's behalf; a copy from anybody
  // else would end a live connection.
  if (!fromExpected(itc_.sender(msg), mbox, "Monitor notification for mbox %u", static_cast<unsigned>(mbox))) {
    return;
  }
  ZUN_DEBUG("Monitor returned for mbox=%u", static_cast<unsigned>(mbox));
  auto it = monitors_.find(mbox);
  if (it == monitors_.end()) return;
  // The library's monitor is spent: no unmonitor.
  Callback callback = std::move(it->second.first);
  monitors_.erase(it);
  callback(mbox);
}

}  // namespace zun
