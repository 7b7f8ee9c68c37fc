// Owns every routine and routes each sub-message to the routine named in its
// header.
//
// Ids 0..1199.  Fixed ids are given by the caller; all others come from a
// FIFO of free ids that starts 1199, 1198, ..., 1, so a released id is reused
// only after every id ahead of it.  Routing is an index into a fixed vector:
// no search and no allocation on the dispatch path.
#ifndef ZUN_ROUTINE_TABLE_H
#define ZUN_ROUTINE_TABLE_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "itc.h"
#include "qel/itc_wrapper.h"
#include "zun/routine.h"
#include "zun/submessage.h"

namespace zun {

class RoutineTable {
 public:
  static constexpr size_t kMaxRoutines = 1200;

  struct Exception {
    template <unsigned N, class Base>
    class exc : public Base {
     public:
      explicit exc(const std::string& what) : Base(what) {}
    };
    using Base = exc<1u, std::runtime_error>;
    using RangeError = exc<3u, Base>;           // "Routine ID out of range", "No more room..."
    using AlreadyAllocated = exc<4u, Base>;     // "Routine ID is already allocated"
    using RoutingError = exc<5u, Base>;         // no routine for the destination
  };

  // Every routine reaches ITC through these; set by the constructor.
  static qel::ITCInterface* s_itcsys;
  static uint32_t s_baseSignalNo;

  RoutineTable(qel::ITCInterface& itc, uint32_t baseSignalNo);
  RoutineTable(const RoutineTable&) = delete;
  RoutineTable& operator=(const RoutineTable&) = delete;
  virtual ~RoutineTable();

  // Fixed-id registration.
  void addRoutine(std::unique_ptr<AbstractRoutine> routine, ZunObsRoutineId id);
  // Registration under the next free id, which is returned.
  ZunObsRoutineId addRoutine(std::unique_ptr<AbstractRoutine> routine);
  // Destroys the routine at id (if any) and queues the id as free.
  void removeRoutine(ZunObsRoutineId id);
  // Destroys the routine at id once the current dispatch is over.
  void scheduleRemoval(ZunObsRoutineId id);

  // Main-loop handler of the base signal number.  Scheduled removals happen
  // when the outermost dispatch returns.
  void dispatch(itc_mbox_id_t sender, itc_msg*& msg, size_t size);

  // Passes the event to every routine in id order.  Removals it causes
  // happen at once, or, when raised inside a dispatch, at its end.
  virtual void notifyAll(MailboxEvent event);

  AbstractRoutine* routine(ZunObsRoutineId id) const {
    return id < kMaxRoutines ? routines_[id].get() : nullptr;
  }
  size_t freeIdCount() const { return freeIds_.size(); }

 private:
  void processPendingRemovals();

  std::vector<std::unique_ptr<AbstractRoutine>> routines_;
  std::deque<ZunObsRoutineId> freeIds_;
  std::deque<ZunObsRoutineId> pendingRemovals_;
  unsigned dispatching_ = 0;  // dispatches under way (a handler may dispatch again)
};

static_assert(std::is_base_of<std::runtime_error, RoutineTable::Exception::Base>::value, "exc<1> is a runtime_error");
static_assert(std::is_same<RoutineTable::Exception::RangeError,
                           RoutineTable::Exception::exc<3u, RoutineTable::Exception::exc<1u, std::runtime_error>>>::value,
              "exc<3> derives from exc<1>");
static_assert(std::is_base_of<RoutineTable::Exception::Base, RoutineTable::Exception::AlreadyAllocated>::value,
              "exc<4> derives from exc<1>");
static_assert(std::is_base_of<RoutineTable::Exception::Base, RoutineTable::Exception::RoutingError>::value,
              "exc<5> derives from exc<1>");

}  // namespace zun

#endif  // ZUN_ROUTINE_TABLE_H
