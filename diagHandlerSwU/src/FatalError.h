// The line an error that ends the daemon writes to standard error.  Its log
// lines are trace events that nobody may be recording, so without this line
// a daemon that cannot start (no ITC world, its mailbox name taken) would
// exit 1 without a word, and a service manager's journal would not say why.
//
//   zun-diaghandler: <what failed>: <the error's text>[; check <what to check>]
//
// (a full stop that ends the error's text is left out before "; check").
//
// One line, written once, by the top level (runGuarded) only.
#ifndef ZUN_FATAL_ERROR_H
#define ZUN_FATAL_ERROR_H

#include <stdexcept>
#include <string>
#include <utility>

namespace zun {

// A start-up step that failed, named for the operator, with what to check
// where that helps.  what() is the cause's own text, as the trace reports it.
class StartupError : public std::runtime_error {
 public:
  StartupError(std::string failed, const std::string& text, std::string check = std::string())
      : std::runtime_error(text), failed_(std::move(failed)), check_(std::move(check)) {}

  const std::string& failed() const { return failed_; }
  const std::string& check() const { return check_; }

 private:
  std::string failed_;
  std::string check_;
};

// Runs make, the construction of one start-up step, and returns what it
// made (in place: the object need not be movable).  A std::runtime_error it
// throws goes on as a StartupError of failed and of the check checkFor gives
// for that error, with its text.
template <typename CheckFor, typename Make>
auto startupStepChecked(const std::string& failed, CheckFor checkFor, Make make) -> decltype(make()) {
  try {
    return make();
  } catch (const StartupError&) {
    throw;
  } catch (const std::runtime_error& e) {
    throw StartupError(failed, e.what(), checkFor(e));
  }
}

// The same with one check, whatever the error.
template <typename Make>
auto startupStep(const std::string& failed, const std::string& check, Make make) -> decltype(make()) {
  return startupStepChecked(failed, [&check](const std::runtime_error&) { return check; }, make);
}

// What to check when the ITC world cannot be joined, for the error that
// itc_init answered (qel::ITCException::error()): with EINVAL the world's
// name is wrong, else the platform may not run; the world's name where the
// environment gives it (the stand-in's ZUN_ITC_WORLD; the unit has none).
std::string itcWorldCheck(int initError);
std::string itcWorldCheck(const std::runtime_error& e);

// The line for e, newline included; any other runtime_error failed as a
// "fatal error".  Control characters become blanks, so it stays one line.
std::string fatalLine(const std::runtime_error& e);

// Writes fatalLine(e) to fd, all of it (a write may take only part, and a
// non-blocking fd may be full for a while); a failed write is not reported.
void writeFatalLine(int fd, const std::runtime_error& e);

}  // namespace zun

#endif  // ZUN_FATAL_ERROR_H
