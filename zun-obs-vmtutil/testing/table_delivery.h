// Delivering a fake message through a routine table the way the main loop
// does: the table sees the message's own sender and size, and the message is
// freed afterwards unless a routine kept it, also when the dispatch throws.
#ifndef ZUN_TESTING_TABLE_DELIVERY_H
#define ZUN_TESTING_TABLE_DELIVERY_H

#include "fake_itc.h"
#include "zun/routine_table.h"

namespace zun {
namespace testing {

inline void dispatchAndFree(FakeItc& itc, RoutineTable& table, itc_msg* msg) {
  const size_t size = itc.size(msg);
  try {
    table.dispatch(itc.sender(msg), msg, size);
  } catch (...) {
    if (msg) itc.free(&msg);
    throw;
  }
  if (msg) itc.free(&msg);
}

}  // namespace testing
}  // namespace zun

#endif  // ZUN_TESTING_TABLE_DELIVERY_H
