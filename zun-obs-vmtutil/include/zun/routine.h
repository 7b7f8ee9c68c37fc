// Routines: small state machines that live in the routine table under a
// 16-bit id and talk in sub-messages.
//
// Life of a routine: constructed (no id, no table) -> moved into the table,
// which sets id and table -> may send and receive -> destroyed by the table.
// A routine ends itself with removeSelf(); the table destroys it once the
// current dispatch has returned, so the routine may still use its members
// until its handler returns.
#ifndef ZUN_ROUTINE_H
#define ZUN_ROUTINE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "itc.h"
#include "zun/submessage.h"

namespace zun {

class RoutineTable;

// A mailbox event passed to every routine by RoutineTable::notifyAll.
struct MailboxEvent {
  itc_mbox_id_t mbox;
};
static_assert(sizeof(MailboxEvent) == 4, "a mailbox event is one 32-bit mailbox id");

class AbstractRoutine {
 public:
  virtual void itc_message(itc_msg*& msg, size_t size) = 0;
  virtual void reserved(void* arg) = 0;
  virtual ~AbstractRoutine() = default;
  virtual void notify(MailboxEvent event) = 0;
  virtual void handleEvent(MailboxEvent event) = 0;
  virtual void setRoutineId(ZunObsRoutineId id) = 0;
  virtual void setRoutineTable(RoutineTable* table) = 0;
};

class Routine : public AbstractRoutine {
 public:
  Routine() = default;
  Routine(const Routine&) = delete;
  Routine& operator=(const Routine&) = delete;

  void itc_message(itc_msg*& msg, size_t size) override;
  void reserved(void*) override {}  // GCOVR_EXCL_LINE: a slot kept free; nothing calls it
  ~Routine() override = default;
  void notify(MailboxEvent event) override;
  void handleEvent(MailboxEvent event) override;
  void setRoutineId(ZunObsRoutineId id) override { id_ = id; }
  void setRoutineTable(RoutineTable* table) override { table_ = table; }

  ZunObsRoutineId getRoutineId() const { return id_; }
  RoutineTable* getRoutineTable() const { return table_; }

  // A message of size bytes (header included) carrying the table's base
  // signal number.  Throws qel::ITCException when allocation fails.
  itc_msg* allocSubMessage(size_t size);
  // Sends msg from the own mailbox; msg is null afterwards.
  void sendItc(itc_msg*& msg, itc_mbox_id_t to);
  // Writes the header fields in network order, then sendItc.
  void sendSubMessage(itc_msg*& msg, itc_mbox_id_t to, ZunObsRoutineId srcRoutine,
                      ZunObsRoutineId destRoutine, uint16_t submsgno);
  itc_monitor_id_t monitor(itc_mbox_id_t mbox, itc_msg** msg);
  void unmonitor(itc_monitor_id_t monitorId);
  void watchMailbox(MailboxEvent event);
  void unwatchMailbox(MailboxEvent event);
  // The table destroys this routine after the current dispatch.
  void removeSelf();

 private:
  ZunObsRoutineId id_ = 0;
  RoutineTable* table_ = nullptr;
  std::vector<itc_mbox_id_t> watched_;
};

}  // namespace zun

#endif  // ZUN_ROUTINE_H
