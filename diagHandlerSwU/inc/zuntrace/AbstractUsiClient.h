// What the FRU finder needs of a unit status client.
#ifndef ZUNTRACE_ABSTRACT_USI_CLIENT_H
#define ZUNTRACE_ABSTRACT_USI_CLIENT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "itc.h"

namespace zun {

// The status of one FRU's unit.
struct UnitInfo {
  std::string addressPrefix;
  std::string ldn;
  bool operational = false;
};

class AbstractUsiClient {
 public:
  using Callback = std::function<void(UnitInfo info)>;

  // Returns a handle for unsubscribe; handles are never reused.
  virtual uint64_t subscribe(const std::string& ldn, Callback callback) = 0;
  virtual void unsubscribe(uint64_t handle) = 0;
  // Whether the subscription still runs: neither unsubscribed nor ended by
  // its server's refusal.
  virtual bool subscribed(uint64_t handle) const = 0;
  virtual ~AbstractUsiClient() = default;
  // A received USI signal of size bytes; the message stays the caller's.
  virtual void handle(itc_msg* msg, size_t size) = 0;
};

}  // namespace zun

#endif  // ZUNTRACE_ABSTRACT_USI_CLIENT_H
