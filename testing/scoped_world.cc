/*
 * Gives each test its own ITC world: a fresh name exported as ZUN_ITC_WORLD, a broker started with
 * --world for that name, and the prior value restored afterwards. The constructor waits up to ten
 * seconds for the broker's ready line naming the world.
 */
#include "zun/testing/scoped_world.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>

namespace zun::testing {

std::string ScopedWorld::default_broker_path() {
#ifdef ZUN_BROKER_PATH
  return ZUN_BROKER_PATH;
#else
  return "zun-itc-broker";
#endif
}

std::string ScopedWorld::unique_name() {
  // The atomic counter keeps names from different threads of one process distinct; the pid
  // separates processes.
  static std::atomic<unsigned> counter{0};
  return "t" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

ScopedWorld::ScopedWorld(const std::string &broker_path) : name_(unique_name()) {
  if (const char *old = std::getenv("ZUN_ITC_WORLD")) saved_env_ = old;
  // This is set before the spawn, so the broker inherits the variable as well as getting the
  // argument.
  setenv("ZUN_ITC_WORLD", name_.c_str(), 1);
  broker_ = ChildProcess::spawn({broker_path, "--world", name_}, true);
  auto line = broker_.read_line(std::chrono::seconds(10));
  // Any other first line, or none within ten seconds, means the broker is not serving this world;
  // the error carries whatever line it did print.
  if (!line || *line != "zun-itc-broker ready world=" + name_) {
    broker_.stop(SIGKILL, std::chrono::seconds(1));
    throw std::runtime_error("broker " + broker_path + " did not become ready" +
                             (line ? ": " + *line : std::string()));
  }
}

ScopedWorld::~ScopedWorld() {
  // SIGTERM gives the broker five seconds to end by itself before SIGKILL.
  broker_.stop(SIGTERM, std::chrono::seconds(5));
  if (saved_env_)
    setenv("ZUN_ITC_WORLD", saved_env_->c_str(), 1);
  else
    unsetenv("ZUN_ITC_WORLD");
}

}  // namespace zun::testing
