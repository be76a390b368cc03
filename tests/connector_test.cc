/*
 * Tests the connector's startup and loop pieces: parsing the polling period, the periodic timer,
 * RunConnector driven through ConnectorHooks, and the cloud and syslog validation.
 * RunConnectorTest writes a config under a temporary root, points an Env at an empty listing store
 * with no process environment, and lets RunConnector read, validate and run passes through
 * hooks.run_pass. Every log line goes to a capture sink whose lines are compared without their
 * time, and RunConnector's return value is its exit status: 0 after the passes, 1 when validation
 * or the interval stops it.
 */
#include "connector.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "support/daemon.h"
#include "support/fakes.h"
#include "util.h"

namespace kestrel {
namespace {

using std::chrono::milliseconds;
using testing::CaptureSink;

TEST(ParsePollingPeriod, AcceptsWholeMinutesInRange) {
  struct Case {
    const char* text;
    int64_t minutes;  // 0: rejected
  };
  // Digits with a leading zero or a plus sign are accepted; whitespace, a sign of minus, a
  // fraction, a unit, hex and digit separators are refused, and 153722867 is the largest count
  // accepted, 153722868 the first refused.
  const Case kCases[] = {
      {"1", 1},   {"5", 5},  {"05", 5},  {"+5", 5},        {"153722867", 153722867},
      {"", 0},    {"0", 0},  {"-5", 0},  {"2.5", 0},       {"5m", 0},
      {"0x5", 0}, {" 5", 0}, {"1_0", 0}, {"153722868", 0}, {"99999999999999999999", 0},
  };
  for (const auto& c : kCases) {
    auto period = ParsePollingPeriod(c.text);
    if (c.minutes == 0) {
      EXPECT_FALSE(period.has_value()) << c.text;
    } else {
      ASSERT_TRUE(period.has_value()) << c.text;
      EXPECT_EQ(*period, std::chrono::minutes(c.minutes)) << c.text;
      // Checks that an accepted count never comes out as a zero or negative period.
      EXPECT_GT(period->count(), 0) << c.text;
    }
  }
}

TEST(PeriodicTimer, RefusesNonPositivePeriods) {
  // Created without a stop source; zero and negative periods fail at creation rather than at the
  // first wait.
  EXPECT_FALSE(PeriodicTimer::Create(std::chrono::nanoseconds(0)).ok());
  EXPECT_FALSE(PeriodicTimer::Create(std::chrono::nanoseconds(-1)).ok());
}

TEST(PeriodicTimer, TicksMissedDuringALongPassCollapseIntoOne) {
  auto timer = PeriodicTimer::Create(milliseconds(100));
  ASSERT_TRUE(timer.ok());
  // A "pass" lasting three and a half periods.
  std::this_thread::sleep_for(milliseconds(350));
  auto first = timer->WaitTick();
  ASSERT_TRUE(first.ok());
  // With a 100 ms period, ticks fall at 100, 200 and 300 ms during the 350 ms sleep, so the first
  // wait returns at once with a count of at least 3.
  EXPECT_GE(*first, 3u);  // three ticks fell; the loop runs one pass for them
  // The next tick keeps to the grid instead of waiting a whole period.
  const auto before = std::chrono::steady_clock::now();
  auto second = timer->WaitTick();
  ASSERT_TRUE(second.ok());
  // The next tick is due at 400 ms on the grid, about 50 ms after the first wait, so it comes
  // within a period.
  EXPECT_LT(std::chrono::steady_clock::now() - before, milliseconds(100));
}

// An Env whose store is `store` and whose process environment is empty.
Env EnvWithStore(testing::EmptyListingStore* store) {
  Env env = Env::Default();
  // The lambda captures a raw pointer, so the store must outlive every transport made from this
  // Env; each call wraps the same store.
  env.new_transport = [store] { return std::make_unique<testing::BorrowedTransport>(store); };
  env.environment = FixedEnvironment({});
  return env;
}

class RunConnectorTest : public ::testing::Test {
 protected:
  // The daemon's environment under the temporary root, its store empty.
  Env env() {
    // Builds a fresh Env on each call, over the fixture's store and temporary root.
    Env env = EnvWithStore(&store_);
    env.root = root_.path() + "/";
    return env;
  }
  testing::EmptyListingStore store_;
  // Strips the time from each captured line, so whole lines can be compared exactly.
  std::vector<std::string> Messages() const { return sink_->WithoutTime(); }

  testing::TempRoot root_;
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  testing::ScopedLogCapture capture_{sink_};
};

TEST_F(RunConnectorTest, FailedValidationStopsBeforeAnyPass) {
  // The aws cloud is named without an aws section, so validation fails, RunConnector returns 1 and
  // no pass runs; the double space after "set to" is matched as written.
  root_.WriteConfig("selected_cloud: aws\nlog_level: info\n");
  int passes = 0;
  ConnectorHooks hooks;
  hooks.run_pass = [&](const Config&, const Env&) { ++passes; };
  EXPECT_EQ(RunConnector(env(), hooks), 1);
  EXPECT_EQ(passes, 0);
  EXPECT_EQ(Messages(),
            (std::vector<std::string>{
                "level=info msg=\"Log Level is set to  info\"",
                "level=error msg=\"Error validating configuration: AWS configuration parameters "
                "are missing or empty. Stopping the Connector\""}));
}

TEST_F(RunConnectorTest, BadSyslogSectionIsReportedAndPassesRun) {
  // Syslog port 0 is reported as an error, yet the passes still run, and max_passes = 1 ends the
  // loop after one pass with status 0.
  root_.WriteConfig(
      "selected_cloud: aws\naws: {bucket_name: b, region: r, access_key_id: a, "
      "secret_access_key: s}\nsyslog: {ip: 10.0.0.5, port: 0}\ninterval_minutes: 1\n"
      "log_level: error\n");
  std::vector<std::string> clouds;
  ConnectorHooks hooks;
  hooks.run_pass = [&](const Config& c, const Env&) { clouds.push_back(c.SelectedCloud); };
  hooks.max_passes = 1;
  EXPECT_EQ(RunConnector(env(), hooks), 0);
  EXPECT_EQ(clouds, std::vector<std::string>{"aws"});
  // The level line is expected at info even with log_level set to error.
  EXPECT_EQ(Messages(), (std::vector<std::string>{
                            "level=info msg=\"Log Level is set to  error\"",
                            "level=error msg=\"Error validating syslog configuration: invalid "
                            "syslog configuration.  IP : 10.0.0.5, Port: 0\""}));
}

TEST_F(RunConnectorTest, UnusableIntervalStopsAfterTheFirstPass) {
  // Each interval is quoted, so YAML reads it as a string; none of them parses, so one pass runs,
  // then RunConnector returns 1 and the last line is the interval error.
  for (const char* interval : {"0", "2.5", "5m", ""}) {
    // The sink is cleared each time round, so lines().back() belongs to this run.
    sink_->Clear();
    root_.WriteConfig(std::string("selected_cloud: aws\naws: {bucket_name: b, region: r, "
                                  "access_key_id: a, secret_access_key: s}\n"
                                  "syslog: {ip: h, port: 514}\ninterval_minutes: \"") +
                      interval + "\"\n");
    int passes = 0;
    ConnectorHooks hooks;
    hooks.run_pass = [&](const Config&, const Env&) { ++passes; };
    EXPECT_EQ(RunConnector(env(), hooks), 1) << interval;
    EXPECT_EQ(passes, 1) << interval;
    ASSERT_FALSE(sink_->lines().empty());
    EXPECT_NE(sink_->lines().back().find("level=error msg=\"Invalid interval_minutes"),
              std::string::npos)
        << sink_->lines().back();
  }
}

TEST(Validation, CloudSections) {
  struct Case {
    std::string yaml;
    std::string error;  // empty: valid
  };
  const std::string kAws =
      "aws: {bucket_name: b, region: r, access_key_id: a, secret_access_key: s}\n";
  // A later aws mapping replaces the earlier one and fails; a section without secret_access_key
  // fails, while whitespace-only values count as present; an azure section with only those two
  // keys is refused; the cloud name is matched exactly, without folding case or trimming, and a
  // missing name shows as empty in the message.
  const Case kCases[] = {
      {"selected_cloud: aws\n" + kAws, ""},
      {"selected_cloud: aws\n" + kAws + "aws: {region: \"\"}\n",
       "AWS configuration parameters are missing or empty"},
      {"selected_cloud: aws\naws: {bucket_name: b, region: r, access_key_id: a}\n",
       "AWS configuration parameters are missing or empty"},
      {"selected_cloud: aws\naws: {bucket_name: \" \", region: \" \", access_key_id: \" \", "
       "secret_access_key: \" \"}\n",
       ""},
      {"selected_cloud: azure\nazure: {account_name: a, account_key: k}\n" + kAws,
       "azure configuration parameters are missing or empty"},
      {"selected_cloud: Azure\n", "invalid cloud selected: Azure. Supported only aws & azure"},
      {"selected_cloud: gcp\n", "invalid cloud selected: gcp. Supported only aws & azure"},
      {"selected_cloud: \"aws \"\n" + kAws,
       "invalid cloud selected: aws . Supported only aws & azure"},
      {"log_level: info\n", "invalid cloud selected: . Supported only aws & azure"},
  };
  for (const auto& c : kCases) {
    Config config;
    ASSERT_TRUE(ParseConfig(c.yaml, &config).ok()) << c.yaml;
    testing::EmptyListingStore store;
    Status s = ValidateConfiguration(config, EnvWithStore(&store));
    // The empty listing store stands in for the cloud, and it records every request in urls.
    EXPECT_EQ(s.ok() ? "" : s.message(), c.error) << c.yaml;
    // Valid settings are proved with one listing; invalid ones ask nothing.
    EXPECT_EQ(store.urls.size(), c.error.empty() ? 1u : 0u) << c.yaml;
  }
}

TEST(Validation, SyslogSection) {
  struct Case {
    std::string ip;
    int64_t port;
    std::string error;
  };
  const Case kCases[] = {
      {"10.0.0.5", 514, ""},
      {"10.0.0.5", -1, ""},
      {"10.0.0.5", 70000, ""},
      {" ", 514, ""},
      {"", 514, "invalid syslog configuration.  IP : , Port: 514"},
      {"10.0.0.5", 0, "invalid syslog configuration.  IP : 10.0.0.5, Port: 0"},
  };
  // Only an empty IP or port 0 is refused; a whitespace IP and ports -1 and 70000 pass, and the
  // message keeps its double space before "IP".
  for (const auto& c : kCases) {
    Config config;
    config.SyslogConfig.IP = c.ip;
    config.SyslogConfig.Port = c.port;
    Status s = validateSysLog(config);
    EXPECT_EQ(s.ok() ? "" : s.message(), c.error) << c.ip << ":" << c.port;
  }
}

}  // namespace
}  // namespace kestrel
