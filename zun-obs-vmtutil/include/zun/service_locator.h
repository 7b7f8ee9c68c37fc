// Turning a service name into mailbox ids, wherever the service lives.
#ifndef ZUN_SERVICE_LOCATOR_H
#define ZUN_SERVICE_LOCATOR_H

#include <cstdint>
#include <functional>
#include <string>

namespace zun {

// Called once per instance found: the name given to locate, the located
// mailbox and huntpath, and the extra text the instance registered.
using LocateCallback = std::function<void(const std::string& service, uint32_t mbox,
                                          const std::string& huntpath, const std::string& extra)>;

class ServiceLocator {
 public:
  virtual ~ServiceLocator() = default;
  // A second locate of the same name replaces the callback.
  virtual void locate(const std::string& service, LocateCallback callback) = 0;
  virtual void cancelLocate(const std::string& service) = 0;
};

}  // namespace zun

#endif  // ZUN_SERVICE_LOCATOR_H
