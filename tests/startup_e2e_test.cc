// End-to-end start-up: the real binary with a temporary installation root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/daemon.h"
#include "support/fault_http_server.h"

namespace kestrel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The limit for each daemon run or wait in this file.
constexpr auto kTimeout = std::chrono::seconds(20);
// Matches the time field with either Z or a ±hh:mm offset, so the expectations hold under any
// local zone.
constexpr char kTime[] =
    R"re(time="[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[-+][0-9]{2}:[0-9]{2})")re";

// Prefixes the time pattern and one space to the rest of a log line.
std::string Line(const std::string& rest) { return std::string(kTime) + " " + rest; }

TEST(StartupEndToEnd, NoConfigurationFileStopsWithInvalidCloud) {
  TempRoot root;
  // With no configuration file, the level is empty (hence two spaces after "set to"). That brings
  // the warning, then the cloud error and exit status 1.
  DaemonResult result = RunDaemonToExit(root, kTimeout);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_THAT(
      root.LogLines(),
      ElementsAre(
          MatchesRegex(Line(R"re(level=info msg="Log Level is set to  ")re")),
          MatchesRegex(Line(
              R"re(level=warning msg="Level log_level is not found in configuration\. So will set to info level")re")),
          MatchesRegex(Line(
              R"re(level=error msg="Error validating configuration: invalid cloud selected: \. Supported only aws & azure\. Stopping the Connector")re"))));
}

TEST(StartupEndToEnd, UnreadableConfigurationsStopWithInvalidCloud) {
  const std::string kBadFiles[] = {
      std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\xfe", 18),
      std::string(100000, '[') + std::string(100000, ']'),
      "selected_cloud: aws\nsyslog:\n\tip: x\n",
      "- aws\n- azure\n",
  };
  // Each file gets a fresh root. Every case must end as an empty cloud in exactly three lines, the
  // same as having no file.
  for (const auto& contents : kBadFiles) {
    TempRoot root;
    root.WriteConfig(contents);
    DaemonResult result = RunDaemonToExit(root, kTimeout);
    EXPECT_EQ(result.exit_status, 1);
    const auto lines = root.LogLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[2], HasSubstr("level=error msg=\"Error validating configuration: invalid "
                                    "cloud selected: . Supported only aws & azure. Stopping the "
                                    "Connector\""));
  }
}

TEST(StartupEndToEnd, UpperCaseAwsIsAnInvalidCloud) {
  TempRoot root;
  // The cloud name is case-sensitive. With log_level present, no warning precedes the error, so
  // only two lines are logged.
  root.WriteConfig("selected_cloud: AWS\nlog_level: info\n");
  DaemonResult result = RunDaemonToExit(root, kTimeout);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_THAT(
      root.LogLines(),
      ElementsAre(
          MatchesRegex(Line(R"re(level=info msg="Log Level is set to  info")re")),
          MatchesRegex(Line(
              R"re(level=error msg="Error validating configuration: invalid cloud selected: AWS\. Supported only aws & azure\. Stopping the Connector")re"))));
}

TEST(StartupEndToEnd, FatalLevelSilencesTheValidationError) {
  TempRoot root;
  // At fatal level, the validation error is not written, yet the level line is and the exit status
  // is still 1.
  root.WriteConfig("selected_cloud: gcp\nlog_level: fatal\n");
  DaemonResult result = RunDaemonToExit(root, kTimeout);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_THAT(
      root.LogLines(),
      ElementsAre(MatchesRegex(Line(R"re(level=info msg="Log Level is set to  fatal")re"))));
}

TEST(StartupEndToEnd, QuotedPortFailsSyslogValidationButStartsThePass) {
  TempRoot root;
  root.WriteConfig(R"(selected_cloud: aws
aws:
  bucket_name: bucket
  region: us-east-1
  access_key_id: AKIDEXAMPLE
  secret_access_key: not-a-real-secret
syslog:
  ip: 127.0.0.1
  port: "514"
  protocol: tcp
interval_minutes: "5"
log_level: info
checkpoint_file: checkpoint.yaml
)");
  // Start-up proves the S3 settings with one listing: an empty bucket here.
  FaultHttpServer empty_store;
  // Every request the daemon makes to the fake gets this empty, untruncated listing.
  empty_store.SetFallback(CannedAnswer{
      200, "OK", {}, "<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>"});
  // The environment variable sends the daemon's S3 calls to the fake instead of the public
  // endpoint.
  Daemon daemon(root, {"AWS_ENDPOINT_URL_S3=" + empty_store.url()});
  // The daemon keeps running after validation, so the test waits for three lines and then kills
  // it.
  ASSERT_TRUE(WaitFor([&] { return root.LogLines().size() >= 3; }, kTimeout));
  daemon.Kill();
  const auto lines = root.LogLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_THAT(lines[0], MatchesRegex(Line(R"re(level=info msg="Log Level is set to  info")re")));
  EXPECT_THAT(lines[1], MatchesRegex(Line("level=error msg=.*")));
  // The quoted port is not taken as a number and reads as 0. The syslog error is logged, yet
  // validation still succeeds on the next line.
  EXPECT_THAT(lines[1], HasSubstr("invalid syslog configuration.  IP : 127.0.0.1, Port: 0"));
  EXPECT_THAT(lines[2],
              MatchesRegex(Line(R"re(level=info msg="Configuration validated successfully")re")));
}

}  // namespace
}  // namespace kestrel::testing
