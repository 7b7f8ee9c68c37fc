#include "zun/routine_table.h"

#include <cstdio>
#include <utility>

#include "zun/log.h"

namespace zun {

qel::ITCInterface* RoutineTable::s_itcsys = nullptr;
uint32_t RoutineTable::s_baseSignalNo = 0;

RoutineTable::RoutineTable(qel::ITCInterface& itc, uint32_t baseSignalNo)
    : routines_(kMaxRoutines) {
  s_itcsys = &itc;
  s_baseSignalNo = baseSignalNo;
  for (size_t id = kMaxRoutines - 1; id >= 1; --id) {
    freeIds_.push_back(static_cast<ZunObsRoutineId>(id));
  }
}

RoutineTable::~RoutineTable() {
  for (auto& slot : routines_) slot.reset();
  freeIds_.clear();
  pendingRemovals_.clear();
}

void RoutineTable::addRoutine(std::unique_ptr<AbstractRoutine> routine, ZunObsRoutineId id) {
  if (id >= kMaxRoutines) throw Exception::RangeError("Routine ID out of range");
  if (routines_[id]) throw Exception::AlreadyAllocated("Routine ID is already allocated");
  routine->setRoutineId(id);
  routine->setRoutineTable(this);
  routines_[id] = std::move(routine);
}

ZunObsRoutineId RoutineTable::addRoutine(std::unique_ptr<AbstractRoutine> routine) {
  ZunObsRoutineId id;
  do {
    if (freeIds_.empty()) throw Exception::RangeError("No more room in routine table");
    id = freeIds_.front();
    freeIds_.pop_front();
  } while (routines_[id]);
  routine->setRoutineId(id);
  routine->setRoutineTable(this);
  routines_[id] = std::move(routine);
  return id;
}

void RoutineTable::removeRoutine(ZunObsRoutineId id) {
  std::unique_ptr<AbstractRoutine>& slot = routines_.at(id);
  if (!slot) return;
  // Empty the slot before the destructor runs: a routine that touches the
  // table while it dies must not find itself there.
  std::unique_ptr<AbstractRoutine> dying = std::move(slot);
  dying.reset();
  freeIds_.push_back(id);
}

void RoutineTable::scheduleRemoval(ZunObsRoutineId id) { pendingRemovals_.push_back(id); }

void RoutineTable::dispatch(itc_mbox_id_t sender, itc_msg*& msg, size_t size) {
  if (size < submsg::kHeaderSize) {
    ZUN_ERROR("RoutineTable dropped message from mbox=%u: %u bytes, shorter than the header",
              static_cast<unsigned>(sender), static_cast<unsigned>(size));
    return;
  }
  submsg::headerToHost(msg);
  const ZunObsRoutineId dst = submsg::destRoutine(msg);
  if (dst < kMaxRoutines && routines_[dst]) {
    ++dispatching_;
    try {
      routines_[dst]->itc_message(msg, size);
    } catch (...) {
      // A handler that throws after it ended its routine still ends it.
      if (--dispatching_ == 0) processPendingRemovals();
      throw;
    }
    --dispatching_;
    // A nested dispatch leaves the removals to the outermost one: the
    // routine whose handler dispatched may be among them.
    if (dispatching_ == 0) processPendingRemovals();
    return;
  }
  char text[256];
  std::snprintf(text, sizeof text,
                "RoutineTable failed to route message from mbox=%u: srcRoutineId=%u, dstRoutineId=%u, "
                "submsgno=%u",
                static_cast<unsigned>(sender), static_cast<unsigned>(submsg::srcRoutine(msg)),
                static_cast<unsigned>(dst), static_cast<unsigned>(submsg::subMsgNo(msg)));
  throw Exception::RoutingError(text);
}

void RoutineTable::notifyAll(MailboxEvent event) {
  for (auto& slot : routines_) {
    if (slot) slot->notify(event);
  }
  // Raised from inside a routine's handler, the removals wait for the end
  // of that dispatch: the routine on the stack may be among them.
  if (dispatching_ == 0) processPendingRemovals();
}

void RoutineTable::processPendingRemovals() {
  while (!pendingRemovals_.empty()) {
    removeRoutine(pendingRemovals_.front());
    pendingRemovals_.pop_front();
  }
}

}  // namespace zun
