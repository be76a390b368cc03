// A Result's value read after a failure, and the lock wrapper that the
// thread-safety analysis follows.
#include "base/status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/mutex.h"

namespace kestrel {
namespace {

// An optimised build once read an empty optional here and went on with
// whatever the bytes held; the check must hold without assertions too.
TEST(ResultDeathTest, ValueOfAFailureEndsTheProcessNamingTheFailure) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Result<std::string> failed = Status::Unavailable("store away");
  EXPECT_DEATH((void)failed.value(), "Result::value\\(\\) on a failure: store away");
  Result<std::string> moved_from = Status::Error("bad key");
  EXPECT_DEATH((void)std::move(moved_from).value(), "on a failure: bad key");
  EXPECT_DEATH((void)failed->size(), "on a failure: store away");
}

TEST(ResultTest, AValueIsReadWhereItIs) {
  Result<std::string> held = std::string("listing");
  EXPECT_TRUE(held.ok());
  held->append(" page");
  EXPECT_EQ(*held, "listing page");
  EXPECT_EQ(std::move(held).value(), "listing page");
}

TEST(MutexTest, WaitForReleasesTheLockWhileItSleeps) {
  Mutex mu;
  std::condition_variable cv;
  bool set = false;
  std::thread setter([&] {
    MutexLock lock(&mu);  // only taken while the waiter sleeps
    set = true;
    cv.notify_all();
  });
  {
    MutexLock lock(&mu);
    // A wait that kept the lock would leave the setter blocked until after
    // this check.
    for (int i = 0; i < 100 && !set; ++i) mu.WaitFor(cv, std::chrono::milliseconds(50));
    EXPECT_TRUE(set);
  }
  setter.join();
}

}  // namespace
}  // namespace kestrel
