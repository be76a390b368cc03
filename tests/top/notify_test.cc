#include "notify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <optional>
#include <string>

#include "support/fakes.h"
#include "support/service_manager.h"

namespace kestrel {
namespace {

using testing::At;
using testing::ServiceManagerSocket;

TEST(ServiceNotifier, TellsReadyStatusAndStopping) {
  ServiceManagerSocket manager;
  ServiceNotifier notifier([] { return true; });
  EXPECT_EQ(notifier.feed_period().count(), 0) << "no watchdog was asked for";

  ASSERT_TRUE(notifier.Ready("Forwarding to 10.0.0.5:514 over tcp").ok());
  EXPECT_EQ(manager.Next(), "READY=1\nSTATUS=Forwarding to 10.0.0.5:514 over tcp");
  ASSERT_TRUE(notifier.SetStatus("Last pass\nat noon").ok());
  EXPECT_EQ(manager.Next(), "STATUS=Last pass at noon") << "a line feed starts no new assignment";
  ASSERT_TRUE(notifier.Stopping("").ok());
  EXPECT_EQ(manager.Next(), "STOPPING=1");
  ASSERT_TRUE(notifier.SetStatus("").ok());
  EXPECT_EQ(manager.Next(std::chrono::milliseconds(100)), std::nullopt);
}

TEST(ServiceNotifier, FeedsTheWatchdogOnlyWhileTheLoopIsAlive) {
  ServiceManagerSocket manager(std::chrono::milliseconds(100));
  std::atomic<bool> alive{true};
  ServiceNotifier notifier([&] { return alive.load(); });
  EXPECT_EQ(notifier.feed_period(), std::chrono::milliseconds(50));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(manager.Next(), "WATCHDOG=1");

  alive = false;
  // A feed may have been on its way when the loop was held.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  manager.Drain();
  EXPECT_EQ(manager.Next(std::chrono::milliseconds(400)), std::nullopt)
      << "a held loop must let the service manager's watchdog fire";

  alive = true;
  EXPECT_EQ(manager.Next(), "WATCHDOG=1");
}

TEST(ServiceNotifier, SendsNothingWithoutAServiceManager) {
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  std::atomic<int> asked{0};
  {
    ServiceNotifier notifier([&] {
      ++asked;
      return true;
    });
    EXPECT_EQ(notifier.feed_period().count(), 0);
    EXPECT_TRUE(notifier.Ready("ready").ok());
    EXPECT_TRUE(notifier.Stopping("stopping").ok());
  }
  EXPECT_EQ(asked.load(), 0) << "no watchdog thread without a service manager";
}

TEST(PassStatusLine, SaysHowTheLastPassWentAndTheTotal) {
  Health::Summary summary;
  summary.passes_ended = 3;
  summary.records_last_pass = 120;
  summary.records_total = 3400;
  EXPECT_EQ(PassStatusLine(summary, At("2024-03-05T14:07:09Z")),
            "Last pass at 2024-03-05T14:07:09Z forwarded 120 records; 3400 since start");
  summary.last_failed = true;
  EXPECT_EQ(PassStatusLine(summary, At("2024-03-05T14:07:09Z")),
            "Last pass at 2024-03-05T14:07:09Z failed; 3400 records forwarded since start");
}

}  // namespace
}  // namespace kestrel
