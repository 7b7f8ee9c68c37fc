// An ITC world of its own for one test: a unique world name, set as
// ZUN_ITC_WORLD in this process (children inherit it), and a running
// zun-itc-broker for it.  The destructor stops the broker and restores the
// previous ZUN_ITC_WORLD.
#ifndef ZUN_TESTING_SCOPED_WORLD_H
#define ZUN_TESTING_SCOPED_WORLD_H

#include <optional>
#include <string>

#include "zun/testing/child_process.h"

namespace zun::testing {

class ScopedWorld {
 public:
  // The broker built with this tree.
  static std::string default_broker_path();
  // "t<pid>-<counter>": unique among the tests running on this machine.
  static std::string unique_name();

  // Throws std::runtime_error when the broker does not report ready.
  explicit ScopedWorld(const std::string &broker_path = default_broker_path());
  ~ScopedWorld();
  ScopedWorld(const ScopedWorld &) = delete;
  ScopedWorld &operator=(const ScopedWorld &) = delete;

  const std::string &name() const { return name_; }
  ChildProcess &broker() { return broker_; }

 private:
  std::string name_;
  std::optional<std::string> saved_env_;
  ChildProcess broker_;
};

}  // namespace zun::testing

#endif
