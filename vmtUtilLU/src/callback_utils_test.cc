/*
 * Checks getKillableCallback through an owner class. Callbacks and their copies forward to the
 * owner's lambda only while the owner lives, and reference arguments reach the callable unchanged.
 */
#include "zun/callback_utils.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace zun {
namespace {

class Owner : public CallbackUtils {
 public:
  explicit Owner(std::string* log) : log_(log) {}
  std::function<void(int, std::string)> callback() {
    return getKillableCallback<int, std::string>(
        [this](int n, std::string s) { *log_ += std::to_string(n) + s; });
  }
  std::function<void(std::unique_ptr<int>&)> takingReference() {
    return getKillableCallback<std::unique_ptr<int>&>([](std::unique_ptr<int>& p) { p.reset(); });
  }

 private:
  std::string* log_;
};

TEST(CallbackUtilsTest, ForwardsWhileTheOwnerLivesAndSwallowsAfterwards) {
  std::string log;
  std::function<void(int, std::string)> cb, copy;
  {
    Owner owner(&log);
    cb = owner.callback();
    copy = cb;
    cb(1, "a");
    copy(2, "b");
  }
  // The owner was destroyed at the end of the block, so these calls do nothing and log keeps only
  // "1a2b".
  cb(3, "c");
  copy(4, "d");
  EXPECT_EQ(log, "1a2b");
}

TEST(CallbackUtilsTest, ReferenceArgumentsReachTheCallable) {
  std::string log;
  Owner owner(&log);
  auto cb = owner.takingReference();
  auto p = std::make_unique<int>(5);
  cb(p);
  EXPECT_EQ(p, nullptr);
}

}  // namespace
}  // namespace zun
