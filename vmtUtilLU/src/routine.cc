#include "zun/routine.h"

#include <algorithm>
#include <cstring>

#include "zun/log.h"
#include "zun/routine_table.h"
#include "zun/wire.h"

namespace zun {

// GCOVR_EXCL_START: every routine of the daemon that gets messages overrides it
void Routine::itc_message(itc_msg*& /*msg*/, size_t /*size*/) {
  ZUN_ERROR("Routine does %u not handle itc messages.", static_cast<unsigned>(id_));
}
// GCOVR_EXCL_STOP

void Routine::notify(MailboxEvent event) {
  if (std::find(watched_.begin(), watched_.end(), event.mbox) != watched_.end()) {
    handleEvent(event);
  }
}

// GCOVR_EXCL_START: every routine of the daemon that watches a mailbox overrides it
void Routine::handleEvent(MailboxEvent /*event*/) { ZUN_ERROR("Unhandled event"); }
// GCOVR_EXCL_STOP

itc_msg* Routine::allocSubMessage(size_t size) {
  itc_msg* msg = RoutineTable::s_itcsys->alloc(size, RoutineTable::s_baseSignalNo);
  // Bytes a sender leaves unwritten (the reserved header bytes, padding)
  // must not carry old heap contents to another process.
  if (size > 4) std::memset(wire::bytes(msg) + 4, 0, size - 4);
  return msg;
}

void Routine::sendItc(itc_msg*& msg, itc_mbox_id_t to) {
  ZUN_DEBUG("Routine %u send itc signal %u", static_cast<unsigned>(id_),
            static_cast<unsigned>(wire::loadHost32(wire::bytes(msg))));
  RoutineTable::s_itcsys->send(&msg, to, ITC_OWN_MBOX);
}

void Routine::sendSubMessage(itc_msg*& msg, itc_mbox_id_t to, ZunObsRoutineId srcRoutine,
                             ZunObsRoutineId destRoutine, uint16_t submsgno) {
  ZUN_DEBUG("Routine %u send obs signal. srcRoutine = %u, destRoutine = %u, submsgno = %u",
            static_cast<unsigned>(id_), static_cast<unsigned>(srcRoutine),
            static_cast<unsigned>(destRoutine), static_cast<unsigned>(submsgno));
  uint8_t* p = wire::bytes(msg);
  wire::storeBe16(p + submsg::kDestOffset, destRoutine);
  wire::storeBe16(p + submsg::kSrcOffset, srcRoutine);
  wire::storeBe16(p + submsg::kSubMsgNoOffset, submsgno);
  sendItc(msg, to);
}

itc_monitor_id_t Routine::monitor(itc_mbox_id_t mbox, itc_msg** msg) {
  return RoutineTable::s_itcsys->monitor(mbox, msg);
}

void Routine::unmonitor(itc_monitor_id_t monitorId) { RoutineTable::s_itcsys->unmonitor(monitorId); }

void Routine::watchMailbox(MailboxEvent event) {
  if (std::find(watched_.begin(), watched_.end(), event.mbox) == watched_.end()) {
    watched_.push_back(event.mbox);
  }
}

// GCOVR_EXCL_START: nothing unwatches: a watch ends with its routine
void Routine::unwatchMailbox(MailboxEvent event) {
  auto it = std::find(watched_.begin(), watched_.end(), event.mbox);
  if (it != watched_.end()) watched_.erase(it);
}
// GCOVR_EXCL_STOP

void Routine::removeSelf() { table_->scheduleRemoval(id_); }

}  // namespace zun
