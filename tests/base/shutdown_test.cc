// The stop facility: the flag, waits that a stop ends, the signals that raise
// it, and how the connector's loop leaves when asked.
#include "base/shutdown.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "connector.h"
#include "support/daemon.h"
#include "support/fakes.h"

namespace kestrel {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using Outcome = StopSource::WaitOutcome;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// A pipe whose read end can be made readable.
struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    read_end = UniqueFd(fds[0]);
    write_end = UniqueFd(fds[1]);
  }
  void Fill() { ASSERT_EQ(write(write_end.get(), "x", 1), 1); }
  UniqueFd read_end;
  UniqueFd write_end;
};

TEST(StopSource, KeepsTheFirstRequestAndItsSignal) {
  StopSource stop;
  ASSERT_GE(stop.fd(), 0);
  EXPECT_FALSE(stop.requested());
  EXPECT_EQ(stop.signal_number(), 0);
  stop.Request(SIGINT);
  stop.Request(SIGTERM);
  EXPECT_TRUE(stop.requested());
  EXPECT_EQ(stop.signal_number(), SIGINT);
  // The descriptor stays readable for every later waiter.
  for (int i = 0; i < 2; ++i) {
    pollfd p{stop.fd(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 1);
  }
}

TEST(StopSource, WaitTellsWhatEndedIt) {
  struct Case {
    const char* name;
    bool fd_ready;
    bool stopped;
    bool use_fd;
    Outcome expected;
  };
  const Case kCases[] = {
      {"descriptor ready", true, false, true, Outcome::kReady},
      {"time up", false, false, true, Outcome::kTimedOut},
      {"time up without a descriptor", false, false, false, Outcome::kTimedOut},
      {"stop wins over a ready descriptor", true, true, true, Outcome::kStopped},
      {"stop without a descriptor", false, true, false, Outcome::kStopped},
  };
  for (const Case& c : kCases) {
    StopSource stop;
    Pipe pipe;
    if (c.fd_ready) pipe.Fill();
    if (c.stopped) stop.Request();
    auto outcome = stop.Wait(c.use_fd ? pipe.read_end.get() : -1, POLLIN, milliseconds(1));
    ASSERT_TRUE(outcome.ok()) << c.name << ": " << outcome.status().ToString();
    EXPECT_EQ(*outcome, c.expected) << c.name;
  }
}

// Without the wake-up these waits would last an hour (and the test time out).
TEST(StopSource, RequestFromAnotherThreadEndsLongWaits) {
  StopSource stop;
  Pipe pipe;
  std::thread requester([&] {
    // Ask only once the waiter is (about to be) blocked; either order must work.
    std::this_thread::yield();
    stop.Request(SIGTERM);
  });
  auto outcome = stop.Wait(pipe.read_end.get(), POLLIN, StopSource::kForever);
  requester.join();
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(*outcome, Outcome::kStopped);
  EXPECT_FALSE(stop.SleepFor(hours(1)));
}

TEST(StopSource, SleepRunsItsCourseWithoutAStop) {
  StopSource stop;
  EXPECT_TRUE(stop.SleepFor(milliseconds(1)));
  EXPECT_TRUE(stop.SleepFor(milliseconds(0)));
  EXPECT_TRUE(stop.SleepFor(milliseconds(-5)));
}

TEST(StopSource, NamesTheStopSignals) {
  EXPECT_EQ(StopSignalName(SIGTERM), "SIGTERM");
  EXPECT_EQ(StopSignalName(SIGINT), "SIGINT");
  EXPECT_EQ(StopSignalName(SIGHUP), "SIGHUP");
  EXPECT_EQ(StopSignalName(SIGUSR1), "SIGUSR1");
  EXPECT_EQ(StopSignalName(SIGUSR2), "SIGUSR2");
  EXPECT_EQ(StopSignalName(SIGQUIT), "signal " + std::to_string(SIGQUIT));
}

TEST(PeriodicTimerStop, AStopEndsTheWaitWithoutATick) {
  StopSource stop;
  auto timer = PeriodicTimer::Create(hours(1), stop);
  ASSERT_TRUE(timer.ok());
  std::thread requester([&] { stop.Request(SIGTERM); });
  auto tick = timer->WaitTick();
  requester.join();
  ASSERT_TRUE(tick.ok());
  EXPECT_EQ(*tick, 0u);
}

TEST(StopSource, AWaitOverSeveralDescriptorsSaysWhichIsReady) {
  StopSource stop;
  Pipe quiet, ready;
  ready.Fill();
  pollfd fds[] = {
      {quiet.read_end.get(), POLLIN, 0}, {-1, POLLIN, 0}, {ready.read_end.get(), POLLIN, 0}};
  auto outcome = stop.Wait(std::span<pollfd>(fds), StopSource::kForever);
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(*outcome, Outcome::kReady);
  EXPECT_EQ(fds[0].revents, 0);
  EXPECT_EQ(fds[1].revents, 0);
  EXPECT_NE(fds[2].revents & POLLIN, 0);
  // Nothing ready but a negative entry: the time runs out.
  pollfd skipped[] = {{-1, POLLIN, 0}, {quiet.read_end.get(), POLLIN, 0}};
  outcome = stop.Wait(std::span<pollfd>(skipped), milliseconds(1));
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(*outcome, Outcome::kTimedOut);
}

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

TEST(ReloadSource, CountsEachRequestAndWakesUntilRearmed) {
  ReloadSource reload;
  ASSERT_GE(reload.fd(), 0);
  EXPECT_EQ(reload.count(), 0u);
  EXPECT_FALSE(Readable(reload.fd()));
  reload.Request();
  reload.Request();
  EXPECT_EQ(reload.count(), 2u);
  EXPECT_TRUE(Readable(reload.fd()));
  reload.Rearm();
  EXPECT_FALSE(Readable(reload.fd()));
  EXPECT_EQ(reload.count(), 2u) << "rearming is no answer to a request";
  reload.Rearm();  // an empty descriptor stays empty, without blocking
  EXPECT_FALSE(Readable(reload.fd()));
  reload.Request();
  EXPECT_TRUE(Readable(reload.fd()));
}

// The loop's wait: a reload not yet seen ends it at once, ahead of a tick
// that is due, which the next wait then takes; a stop wins over both.
TEST(PeriodicTimerEvent, AReloadEndsTheWaitAheadOfADueTickAndAStopAheadOfBoth) {
  using Event = PeriodicTimer::Event;
  struct Case {
    const char* name;
    bool tick_due;
    bool reload_unseen;
    bool stopped;
    std::vector<Event> events;  // what successive waits give
  };
  const Case kCases[] = {
      {"tick", true, false, false, {Event::kTick}},
      {"reload", false, true, false, {Event::kReload}},
      {"reload before the due tick", true, true, false, {Event::kReload, Event::kTick}},
      {"stop before both", true, true, true, {Event::kStop}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StopSource stop;
    ReloadSource reload;
    auto timer = PeriodicTimer::Create(c.tick_due ? milliseconds(1) : hours(1), stop);
    ASSERT_TRUE(timer.ok());
    if (c.tick_due) std::this_thread::sleep_for(milliseconds(5));
    if (c.reload_unseen) reload.Request();
    if (c.stopped) stop.Request();
    uint64_t seen = 0;
    for (Event expected : c.events) {
      auto event = timer->WaitEvent(&reload, seen);
      ASSERT_TRUE(event.ok());
      EXPECT_EQ(*event, expected);
      seen = reload.count();  // as the loop does once it has answered
    }
  }
}

// Without the wake-up the wait would last the hour of its period.
TEST(PeriodicTimerEvent, AReloadFromAnotherThreadEndsTheWait) {
  StopSource stop;
  ReloadSource reload;
  auto timer = PeriodicTimer::Create(hours(1), stop);
  ASSERT_TRUE(timer.ok());
  for (uint64_t seen = 0; seen < 3; ++seen) {
    std::thread requester([&] {
      std::this_thread::yield();
      reload.Request();
    });
    auto event = timer->WaitEvent(&reload, seen);
    requester.join();
    ASSERT_TRUE(event.ok());
    EXPECT_EQ(*event, PeriodicTimer::Event::kReload);
    EXPECT_EQ(reload.count(), seen + 1);
  }
  std::thread stopper([&] { stop.Request(SIGTERM); });
  auto event = timer->WaitEvent(&reload, reload.count());
  stopper.join();
  ASSERT_TRUE(event.ok());
  EXPECT_EQ(*event, PeriodicTimer::Event::kStop);
}

// Each signal in a child of its own: the signal mask, the process-wide
// source and the watcher thread must not leak into the other tests.
class StopSignalsDeathTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(StopSignalsDeathTest, SignalRequestsTheStopAndLogsIt) {
  const int signal_number = GetParam();
  EXPECT_EXIT(
      {
        if (!InstallStopSignals(&LogReceivedSignal).ok()) _exit(2);
        if (kill(getpid(), signal_number) != 0) _exit(3);
        // Ended by the watcher's request, else the test times out.
        auto outcome = ProcessStop().Wait(-1, 0, StopSource::kForever);
        if (!outcome.ok() || *outcome != Outcome::kStopped) _exit(4);
        if (ProcessStop().signal_number() != signal_number) _exit(5);
        // Retry back-offs end at once too.
        SystemSleeper().Sleep(hours(1));
        _exit(0);
      },
      ::testing::ExitedWithCode(0),
      "level=info msg=\"Received " + StopSignalName(signal_number) + ", stopping\"");
}

TEST_P(StopSignalsDeathTest, SecondSignalEndsTheProcessAtOnce) {
  const int signal_number = GetParam();
  EXPECT_EXIT(
      {
        if (!InstallStopSignals(&LogReceivedSignal).ok()) _exit(2);
        kill(getpid(), signal_number);
        (void)ProcessStop().Wait(-1, 0, StopSource::kForever);
        kill(getpid(), signal_number);
        // Only the default action ends this sleep.
        for (;;) pause();
      },
      ::testing::KilledBySignal(signal_number), "");
}

INSTANTIATE_TEST_SUITE_P(TermAndInt, StopSignalsDeathTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return StopSignalName(info.param).substr(3); });

class ConnectorStopTest : public ::testing::Test {
 protected:
  testing::TempRoot root_;
  std::shared_ptr<testing::CaptureSink> sink_ = std::make_shared<testing::CaptureSink>();
  testing::ScopedLogCapture capture_{sink_};
};

TEST_F(ConnectorStopTest, LeavesWithStatusZeroAndALastLineWhereverTheStopComes) {
  enum class When { kDuringValidation, kDuringFirstPass, kWhileWaiting };
  struct Case {
    const char* name;
    When when;
    int passes;
  };
  const Case kCases[] = {
      {"during validation", When::kDuringValidation, 0},
      {"during the first pass", When::kDuringFirstPass, 1},
      // An hour-long period: only the stop can end the wait.
      {"while waiting for the timer", When::kWhileWaiting, 1},
  };
  root_.WriteConfig(
      "selected_cloud: aws\naws: {bucket_name: b, region: r, access_key_id: a, "
      "secret_access_key: s}\nsyslog: {ip: 127.0.0.1, port: 514, protocol: udp}\n"
      "interval_minutes: 60\ncheckpoint_file: checkpoint.yaml\nlog_level: info\n");
  for (const Case& c : kCases) {
    sink_->Clear();
    StopSource stop;
    int passes = 0;
    std::thread requester;
    ConnectorHooks hooks;
    Env env = Env::Default();
    env.root = root_.path() + "/";
    env.stop = &stop;
    hooks.validate = [&](const Config&) {
      if (c.when == When::kDuringValidation) {
        stop.Request(SIGTERM);
        return Status::Error("listing cut short");
      }
      return Status::OK();
    };
    hooks.run_pass = [&](const Config&, const Env&, const PassTuning&) {
      ++passes;
      if (c.when == When::kDuringFirstPass) stop.Request(SIGTERM);
      if (c.when == When::kWhileWaiting) {
        requester = std::thread([&] { stop.Request(SIGINT); });
      }
    };
    EXPECT_EQ(RunConnector(env, {}, hooks), 0) << c.name;
    if (requester.joinable()) requester.join();
    EXPECT_EQ(passes, c.passes) << c.name;
    const std::vector<std::string> lines = sink_->WithoutTime();
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_EQ(lines.back(), "level=info msg=Stopped") << c.name;
    // A validation cut short by the stop is not reported as a bad configuration.
    EXPECT_THAT(lines, Not(Contains(HasSubstr("Error validating configuration")))) << c.name;
  }
}

}  // namespace
}  // namespace kestrel
