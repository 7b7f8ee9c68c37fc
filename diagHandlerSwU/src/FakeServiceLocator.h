// A service locator for tests: records locate requests; found() plays the
// locator reporting a mailbox for a service.
#ifndef DIAGHANDLER_FAKE_SERVICE_LOCATOR_H
#define DIAGHANDLER_FAKE_SERVICE_LOCATOR_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "zun/service_locator.h"

namespace zun {
namespace testing {

class FakeLocator : public ServiceLocator {
 public:
  void locate(const std::string& service, LocateCallback callback) override {
    located.push_back(service);
    callbacks[service] = std::move(callback);
  }
  void cancelLocate(const std::string& service) override {
    cancelled.push_back(service);
    callbacks.erase(service);
  }
  void found(const std::string& service, uint32_t mbox) {
    const LocateCallback callback = callbacks.at(service);
    callback(service, mbox, service, "");
  }

  std::vector<std::string> located;
  std::vector<std::string> cancelled;
  std::map<std::string, LocateCallback> callbacks;
};

}  // namespace testing
}  // namespace zun

#endif  // DIAGHANDLER_FAKE_SERVICE_LOCATOR_H
