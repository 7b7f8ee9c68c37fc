/*
 * Sums pendingCount over every routine slot in the table that holds an AsyncLocateRoutine; slots
 * with another kind of routine, or a null one, add nothing.
 */
#include "DiagHandlerView.h"

#include "zun/async_locate_routine.h"

namespace zun {

size_t DiagHandlerView::waitingLocates() const {
  size_t n = 0;
  for (size_t id = 0; id < RoutineTable::kMaxRoutines; ++id) {
    const auto* locator = dynamic_cast<const AsyncLocateRoutine*>(table.routine(static_cast<ZunObsRoutineId>(id)));
    if (locator != nullptr) n += locator->pendingCount();
  }
  return n;
}

}  // namespace zun
