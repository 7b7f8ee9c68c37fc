// Killable callbacks.
//
// An object that hands out callbacks bound to itself derives from
// CallbackUtils and wraps each with getKillableCallback.  When the object is
// destroyed every wrapper it made turns into a no-op, so a late answer never
// reaches a destroyed object.  The flag is shared with the wrappers and lives
// as long as the last of them.
#ifndef ZUN_CALLBACK_UTILS_H
#define ZUN_CALLBACK_UTILS_H

#include <functional>
#include <memory>
#include <utility>

namespace zun {

class CallbackUtils {
 public:
  CallbackUtils() : killed_(std::make_shared<bool>(false)) {}
  CallbackUtils(const CallbackUtils&) = delete;
  CallbackUtils& operator=(const CallbackUtils&) = delete;
  virtual ~CallbackUtils() { *killed_ = true; }

  template <typename... Args, typename F>
  std::function<void(Args...)> getKillableCallback(const F& callable) {
    std::shared_ptr<bool> killed = killed_;
    return [killed, callable](Args... args) mutable {
      if (!*killed) callable(std::forward<Args>(args)...);
    };
  }

 private:
  std::shared_ptr<bool> killed_;
};

}  // namespace zun

#endif  // ZUN_CALLBACK_UTILS_H
