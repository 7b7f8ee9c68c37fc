// The one policy for code that the main loop calls on its own (message
// handlers, timer callbacks): a std::exception that leaves it is logged at
// INFO as "Caught exception <what>" and the loop goes on.  Anything else
// passes through.
#ifndef ZUN_GUARDED_CALL_H
#define ZUN_GUARDED_CALL_H

#include <exception>
#include <utility>

namespace zun {

void logCaughtException(const std::exception& e);

// Calls fn(args...); false when a std::exception was caught and logged.
template <typename Fn, typename... Args>
bool callGuarded(Fn&& fn, Args&&... args) {
  try {
    std::forward<Fn>(fn)(std::forward<Args>(args)...);
    return true;
  } catch (const std::exception& e) {
    logCaughtException(e);
    return false;
  }
}

}  // namespace zun

#endif  // ZUN_GUARDED_CALL_H
