/*
 * Tests ServiceNotifier against a real Unix datagram socket standing in for the service manager.
 * ServiceManagerSocket binds that socket in a fresh temporary directory and publishes its path
 * through NOTIFY_SOCKET (and WATCHDOG_USEC when asked). A notifier built after it sends its
 * messages there, and Next reads them one at a time. The environment variables are process-wide
 * state: the socket's destructor unsets them, and the test without a manager unsets them itself
 * before building its notifier. PassStatusLine is tested on its own as a formatter of
 * Health::Summary.
 */
#include "notify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>

#include "base/fileutil.h"
#include "support/daemon.h"
#include "support/fakes.h"

namespace kestrel {
namespace {

using testing::At;

// A datagram socket where the service manager would listen, named by
// NOTIFY_SOCKET (and WATCHDOG_USEC when given) for the object's lifetime.
class ServiceManagerSocket {
 public:
  explicit ServiceManagerSocket(std::optional<std::chrono::microseconds> watchdog = std::nullopt)
      : dir_(testing::MakeTempDir()), path_(dir_ + "/notify") {
    fd_ = UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The value-initialised address is all zeros, and at most sizeof(sun_path) - 1 bytes are
    // copied, so sun_path always ends in a NUL even when the path is too long.
    path_.copy(address.sun_path, sizeof(address.sun_path) - 1);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
    // A 100 ms argument has already become 100000 microseconds by this point, so count() gives the
    // number of microseconds.
    if (watchdog) ::setenv("WATCHDOG_USEC", std::to_string(watchdog->count()).c_str(), 1);
  }
  ~ServiceManagerSocket() {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    // Resetting fd_ closes the socket before RemoveTree deletes the directory that holds its path.
    fd_ = UniqueFd();
    testing::RemoveTree(dir_);
  }

  // The next message, or nullopt when none comes within `timeout`.
  std::optional<std::string> Next(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    pollfd in{fd_.get(), POLLIN, 0};
    // A timeout (0) and a poll error (-1) both give nullopt. poll takes its timeout in
    // milliseconds as an int.
    if (::poll(&in, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    // A datagram longer than 4096 bytes would come back truncated by recv.
    char buffer[4096];
    const ssize_t n = ::recv(fd_.get(), buffer, sizeof(buffer), 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<size_t>(n));
  }

  // Drops whatever has arrived so far.
  void Drain() {
    // A zero timeout makes poll return at once, so the loop stops at the first moment nothing is
    // queued.
    while (Next(std::chrono::milliseconds(0))) {
    }
  }

 private:
  std::string dir_;
  std::string path_;
  UniqueFd fd_;
};

TEST(ServiceNotifier, TellsReadyStatusAndStopping) {
  ServiceManagerSocket manager;
  ServiceNotifier notifier([] { return true; });
  // Without WATCHDOG_USEC the feed period stays zero.
  EXPECT_EQ(notifier.feed_period().count(), 0) << "no watchdog was asked for";

  ASSERT_TRUE(notifier.Ready("Forwarding to 10.0.0.5:514 over tcp").ok());
  EXPECT_EQ(manager.Next(), "READY=1\nSTATUS=Forwarding to 10.0.0.5:514 over tcp");
  ASSERT_TRUE(notifier.SetStatus("Last pass\nat noon").ok());
  // The line feed inside the status arrives as a space.
  EXPECT_EQ(manager.Next(), "STATUS=Last pass at noon") << "a line feed starts no new assignment";
  ASSERT_TRUE(notifier.Stopping("").ok());
  EXPECT_EQ(manager.Next(), "STOPPING=1");
  ASSERT_TRUE(notifier.SetStatus("").ok());
  // An empty status sends no message, and 100 ms of silence is what shows it.
  EXPECT_EQ(manager.Next(std::chrono::milliseconds(100)), std::nullopt);
}

TEST(ServiceNotifier, FeedsTheWatchdogOnlyWhileTheLoopIsAlive) {
  ServiceManagerSocket manager(std::chrono::milliseconds(100));
  std::atomic<bool> alive{true};
  ServiceNotifier notifier([&] { return alive.load(); });
  // The feed period is half of WATCHDOG_USEC: 100 ms gives 50 ms.
  EXPECT_EQ(notifier.feed_period(), std::chrono::milliseconds(50));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(manager.Next(), "WATCHDOG=1");

  alive = false;
  // A feed may have been on its way when the loop was held.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  manager.Drain();
  // 400 ms is four watchdog periods, so any feed sent while the loop is held would show up here.
  EXPECT_EQ(manager.Next(std::chrono::milliseconds(400)), std::nullopt)
      << "a held loop must let the service manager's watchdog fire";

  alive = true;
  // Feeding resumes once the liveness callback returns true again.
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
  // The liveness callback is never called when no service manager is named.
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
