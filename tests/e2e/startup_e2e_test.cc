// End-to-end start-up: the real binary with a temporary installation root.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <tuple>

#include "base/encoding.h"
#include "base/http.h"
#include "base/timeutil.h"
#include "base/version.h"
#include "support/config_yaml.h"
#include "support/daemon.h"
#include "support/fault_http_server.h"
#include "support/metrics_endpoint.h"
#include "support/prometheus_server.h"

namespace kestrel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

constexpr auto kTimeout = std::chrono::seconds(20);
// One polling period of a minute, and time for the pass after it.
constexpr auto kNextPass = std::chrono::seconds(90);
constexpr int kConfigError = 78;
constexpr char kTime[] =
    R"re(time="[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[-+][0-9]{2}:[0-9]{2})")re";
constexpr char kConfigPath[] = "/opt/quillmarten/config/config.yaml";

std::string Line(const std::string& rest) { return std::string(kTime) + " " + rest; }

std::string VersionLine() {
  return Line(R"re(level=info msg="Starting kestrel-relay )re" + std::string(KestrelVersion()) +
              "\"");
}

std::vector<std::string> ErrorLines(const TempRoot& root) {
  std::vector<std::string> errors;
  for (const std::string& line : root.LogLines()) {
    if (line.find("level=error") != std::string::npos) errors.push_back(line);
  }
  return errors;
}

// Everything a pass needs, against an S3 endpoint that no test reaches
// before "Configuration validated successfully".
ConfigYaml RunnableAws() {
  return ConfigYaml::Aws("bucket")
      .Store("access_key_id", "AKIDEXAMPLE")
      .Store("secret_access_key", "not-a-real-secret")
      .Interval("1")
      .Set("initial_load_in_days", "");
}

// An S3 endpoint whose bucket is always empty, so a pass takes no time.
class EmptyBucket {
 public:
  EmptyBucket() {
    server_.SetFallback(
        CannedAnswer{200,
                     "OK",
                     {{"Date", FormatHttpDate(SystemClock().Now())}},
                     "<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>"});
  }
  std::vector<std::string> Env() const {
    return {"AWS_ENDPOINT_URL_S3=" + server_.url(), "KESTREL_TEST_ONLY_RETRY_DELAY_SCALE=0.001"};
  }

 private:
  FaultHttpServer server_;
};

TEST(StartupEndToEnd, NoConfigurationFileStopsWithInvalidCloud) {
  TempRoot root;
  DaemonResult result = RunDaemonToExit(root, kTimeout);
  EXPECT_EQ(result.exit_status, kConfigError);
  const std::string refusal =
      "Error validating configuration: invalid cloud selected: . Supported only aws & azure. "
      "Stopping the Connector";
  EXPECT_THAT(
      root.LogLines(),
      ElementsAre(
          MatchesRegex(VersionLine()),
          MatchesRegex(Line(
              R"re(level=error msg="Error reading configuration file: open /opt/quillmarten/config/config\.yaml: No such file or directory")re")),
          MatchesRegex(Line(R"re(level=info msg="Log Level is set to  ")re")),
          MatchesRegex(Line(
              R"re(level=warning msg="Level log_level is not found in configuration\. So will set to info level")re")),
          MatchesRegex(Line(R"re(level=error msg=")re" + refusal + "\""))));
  // The service manager shows what ended it, and why: the verdict alone
  // does not say that the file is missing.
  EXPECT_EQ(result.stderr_text, "Error reading configuration file: open " +
                                    std::string(kConfigPath) + ": No such file or directory\n" +
                                    refusal + "\n");
}

// A store that is busy at first: start-up says each retry of its proof and
// the wait before it, then goes on as soon as the store answers, naming the
// endpoint it reached.
TEST(StartupEndToEnd, TheProofSaysEachRetryWhileTheStoreIsBusy) {
  FaultHttpServer store;
  store.Script(
      {CannedAnswer{503, "Service Unavailable"}, CannedAnswer{503, "Service Unavailable"}});
  store.SetFallback(
      CannedAnswer{200, "OK", {}, "<EnumerationResults><Blobs/></EnumerationResults>"});
  TempRoot root;
  root.WriteConfig(ConfigYaml::Azure("cef")
                       .Store("endpoint", store.url() + "/devstoreaccount1")
                       .Interval("1")
                       .Text());
  Daemon daemon(root, {"KESTREL_TEST_ONLY_RETRY_DELAY_SCALE=0.001"});
  ASSERT_TRUE(
      WaitFor([&] { return root.CountLogLines("Reading Azure Blob Storage") == 1; }, kTimeout))
      << daemon.Stderr();
  daemon.Kill();
  std::vector<std::string> said;
  for (const std::string& line : root.LogLines()) {
    if (line.find("Store not reachable yet") != std::string::npos ||
        line.find("Configuration validated successfully") != std::string::npos ||
        line.find("Reading Azure Blob Storage") != std::string::npos) {
      said.push_back(line.substr(line.find("level=")));
    }
  }
  ASSERT_EQ(said.size(), 4u) << ::testing::PrintToString(root.LogLines());
  const std::string kRetry =
      "level=info msg=\"Store not reachable yet (storage: service returned error: "
      "StatusCode=503, ErrorCode=Service Unavailable";
  EXPECT_THAT(said[0], StartsWith(kRetry));
  EXPECT_THAT(said[0], HasSubstr("); trying again in 1 s (attempt 2 of 5)\""));
  EXPECT_THAT(said[1], StartsWith(kRetry));
  EXPECT_THAT(said[1], HasSubstr("); trying again in 2 s (attempt 3 of 5)\""));
  EXPECT_EQ(said[2], "level=info msg=\"Configuration validated successfully\"");
  EXPECT_THAT(said[3], StartsWith("level=info msg=\"Reading Azure Blob Storage container cef at " +
                                  store.url() +
                                  "/devstoreaccount1 with shared key (account_key); "
                                  "forwarding to "));
}

TEST(StartupEndToEnd, UnreadableConfigurationsStopWithInvalidCloud) {
  struct Case {
    std::string contents;
    const char* reason;  // after the file's name
  };
  const Case kCases[] = {
      {std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\xfe", 18), "yaml: "},
      {std::string(100000, '[') + std::string(100000, ']'), "yaml: exceeded max depth"},
      {"selected_cloud: aws\nsyslog:\n\tip: x\n", "yaml: line 3: "},
      {"- aws\n- azure\n", "yaml: unmarshal errors:"},
  };
  for (const Case& c : kCases) {
    TempRoot root;
    root.WriteConfig(c.contents);
    DaemonResult result = RunDaemonToExit(root, kTimeout);
    EXPECT_EQ(result.exit_status, kConfigError);
    const auto lines = root.LogLines();
    ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
    EXPECT_THAT(lines[1], HasSubstr(std::string("level=error msg=\"Error reading configuration "
                                                "file: ") +
                                    kConfigPath + ": " + c.reason));
    EXPECT_THAT(lines[4], HasSubstr("level=error msg=\"Error validating configuration: invalid "
                                    "cloud selected: . Supported only aws & azure. Stopping the "
                                    "Connector\""));
    // The reason is on standard error too, before the verdict.
    EXPECT_THAT(result.stderr_text, StartsWith(std::string("Error reading configuration file: ") +
                                               kConfigPath + ": " + c.reason));
    EXPECT_THAT(result.stderr_text,
                ::testing::EndsWith("\nError validating configuration: invalid cloud selected: . "
                                    "Supported only aws & azure. Stopping the Connector\n"));
  }
}

// Without CAP_DAC_OVERRIDE (as under the unit) a file of the wrong owner
// cannot be opened; a folder in its place is refused the same way by every
// user, root included.
TEST(StartupEndToEnd, AConfigurationThatCannotBeReadIsNamedWithItsReason) {
  TempRoot root;
  std::filesystem::create_directories(root.path() + "/config/config.yaml");
  DaemonResult result = RunDaemonToExit(root, kTimeout);
  EXPECT_EQ(result.exit_status, kConfigError);
  const auto errors = ErrorLines(root);
  ASSERT_EQ(errors.size(), 2u) << ::testing::PrintToString(root.LogLines());
  EXPECT_THAT(errors[0], HasSubstr(std::string("msg=\"Error reading configuration file: read ") +
                                   kConfigPath + ": Is a directory\""));
  EXPECT_THAT(errors[1], HasSubstr("invalid cloud selected: . Supported only aws & azure"));
}

TEST(StartupEndToEnd, UpperCaseAwsIsAnInvalidCloud) {
  TempRoot root;
  root.WriteConfig("selected_cloud: AWS\nlog_level: info\n");
  DaemonResult result = RunDaemonToExit(root, kTimeout);
  EXPECT_EQ(result.exit_status, kConfigError);
  EXPECT_THAT(
      root.LogLines(),
      ElementsAre(
          MatchesRegex(VersionLine()),
          MatchesRegex(Line(R"re(level=info msg="Log Level is set to  info")re")),
          MatchesRegex(Line(
              R"re(level=error msg="Error validating configuration: invalid cloud selected: AWS\. Supported only aws & azure\. Stopping the Connector")re"))));
}

TEST(StartupEndToEnd, FatalLevelSilencesTheValidationErrorButNotStandardError) {
  TempRoot root;
  root.WriteConfig("selected_cloud: gcp\nlog_level: fatal\n");
  DaemonResult result = RunDaemonToExit(root, kTimeout);
  EXPECT_EQ(result.exit_status, kConfigError);
  EXPECT_THAT(
      root.LogLines(),
      ElementsAre(MatchesRegex(VersionLine()),
                  MatchesRegex(Line(R"re(level=info msg="Log Level is set to  fatal")re"))));
  EXPECT_EQ(result.stderr_text,
            "Error validating configuration: invalid cloud selected: gcp. Supported only aws & "
            "azure. Stopping the Connector\n");
}

TEST(StartupEndToEnd, QuotedPortFailsSyslogValidationButStartsThePass) {
  TempRoot root;
  // The port on line 9.
  root.WriteConfig(RunnableAws().Syslog("port", "\"514\"").Interval("5").Text());
  ::chmod((root.path() + "/config/config.yaml").c_str(), 0600);
  // Start-up proves the S3 settings with one listing: an empty bucket here.
  EmptyBucket bucket;
  Daemon daemon(root, bucket.Env());
  ASSERT_TRUE(WaitFor([&] { return root.LogLines().size() >= 5; }, kTimeout));
  // Standard error, which the service manager shows, has the reason and the
  // verdict; the daemon goes on.
  const std::string err = daemon.Stderr();
  EXPECT_EQ(daemon.Wait(std::chrono::milliseconds(0)), std::nullopt);
  daemon.Kill();
  EXPECT_EQ(err, std::string("Error reading configuration file: ") + kConfigPath +
                     ": yaml: unmarshal errors:\n  line 9: cannot unmarshal `514` into int64\n"
                     "Error validating syslog configuration: invalid syslog configuration.  IP : "
                     "127.0.0.1, Port: 0\n");
  const auto lines = root.LogLines();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_THAT(lines[0], MatchesRegex(VersionLine()));
  // The value of the wrong type is named with its line.
  EXPECT_THAT(lines[1], MatchesRegex(Line("level=error msg=.*")));
  EXPECT_THAT(lines[1], HasSubstr("line 9: cannot unmarshal `514` into int64"));
  EXPECT_THAT(lines[2], MatchesRegex(Line(R"re(level=info msg="Log Level is set to  info")re")));
  EXPECT_THAT(lines[3], MatchesRegex(Line("level=error msg=.*")));
  EXPECT_THAT(lines[3], HasSubstr("invalid syslog configuration.  IP : 127.0.0.1, Port: 0"));
  EXPECT_THAT(lines[4],
              MatchesRegex(Line(R"re(level=info msg="Configuration validated successfully")re")));
}

// A syslog section that fails validation lets the passes run, but nothing
// could ever be forwarded with it: /readyz says so, naming the section, for
// as long as such a section is in use. A reload that mends or breaks it
// changes the answer at the next pass.
TEST(StartupEndToEnd, AnInvalidSyslogSectionKeepsTheRelayUnready) {
  TempRoot root;
  const int metrics_port = FreeLoopbackPort();
  const auto config = [&](const std::string& port) {
    return RunnableAws().Syslog("port", port).Metrics(fmt::format("127.0.0.1:{}", metrics_port));
  };
  const std::string kUnready =
      "the syslog section is invalid: invalid syslog configuration.  IP : 127.0.0.1, Port: 0\n";
  root.WriteConfig(config("\"514\"").Text());
  EmptyBucket bucket;
  Daemon daemon(root, bucket.Env());
  // The first pass has ended once it saved: it had no file to send.
  ASSERT_TRUE(WaitFor([&] { return root.ReadFile("checkpoint.yaml").has_value(); }, kTimeout))
      << ::testing::PrintToString(root.LogLines());
  Answer ready = Get(metrics_port, "/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, kUnready);
  EXPECT_EQ(Get(metrics_port, "/healthz").status, 200) << "an invalid section is not a held loop";

  struct Step {
    std::string port;
    int status;
    std::string body;
  };
  // Mended, then broken again; the empty bucket lets every pass succeed.
  const Step kSteps[] = {{"514", 200, "ok\n"}, {"0", 503, kUnready}};
  int passes = 1;
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.port);
    root.WriteConfig(config(step.port).Text());
    daemon.Signal(SIGHUP);
    ++passes;
    ASSERT_TRUE(WaitFor([&] { return root.CountLogLines("Pulling list") == passes; }, kNextPass))
        << ::testing::PrintToString(root.LogLines());
    ASSERT_TRUE(
        WaitFor([&] { return Get(metrics_port, "/readyz").status == step.status; }, kTimeout));
    ready = Get(metrics_port, "/readyz");
    EXPECT_EQ(ready.body, step.body);
  }
  EXPECT_EQ(root.CountLogLines("Configuration reloaded from"), 2);
  EXPECT_EQ(root.CountLogLines("level=error msg=\"Error validating syslog configuration: invalid "
                               "syslog configuration.  IP : 127.0.0.1, Port: 0\""),
            2);
  EXPECT_THAT(daemon.Stderr(),
              ::testing::EndsWith("\nError validating syslog configuration: invalid syslog "
                                  "configuration.  IP : 127.0.0.1, Port: 0\n"));
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(kTimeout), 0);
}

// An installation root the daemon may not write in fails its lock: the line
// names the folder, on standard error always and in the log where the log
// can still be written (a logs folder mounted apart).
TEST(StartupEndToEnd, AnUnwritableRootIsNamedWhereTheLogCanBeWritten) {
  struct Case {
    const char* name;
    std::string setup;
    bool logged;
  };
  const Case kCases[] = {
      {"logs mounted apart",
       "mount --bind /opt/quillmarten/logs /opt/quillmarten/logs; "
       "mount -o remount,bind,ro /opt/quillmarten",
       true},
      {"everything read-only", "mount -o remount,bind,ro /opt/quillmarten", false},
  };
  const std::string kLine =
      "kestrel-relay cannot take its lock: open /opt/quillmarten/kestrel-relay.lock: Read-only "
      "file system; the folder /opt/quillmarten/ must be writable by the daemon";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    root.WriteConfig(RunnableAws().Text());
    root.WriteFile("logs/.keep", "");
    Daemon daemon(root, DaemonOptions{{}, c.setup});
    EXPECT_EQ(daemon.Wait(kTimeout), 1);
    EXPECT_EQ(daemon.Stderr(), kLine + "\n");
    if (c.logged) {
      EXPECT_THAT(root.LogLines(),
                  ElementsAre(MatchesRegex(Line("level=error msg=\"" + kLine + "\""))));
    } else {
      EXPECT_FALSE(root.ReadFile("logs/kestrel-relay.log").has_value());
    }
    EXPECT_FALSE(root.ReadFile("kestrel-relay.lock").has_value());
  }
}

// Each mistake that no pass could get past stops start-up with one error
// line, on standard error too, and the configuration error status, which
// the unit does not restart; no pass runs.
TEST(StartupEndToEnd, MistakesThatCanNeverWorkStopStartUp) {
  struct Case {
    const char* name;
    std::string more;   // read over the runnable configuration
    std::string setup;  // in the daemon's namespace before it starts
    std::string error;  // the one error line's message
  };
  const std::string kRoot = "/opt/quillmarten/";
  const Case kCases[] = {
      {"misspelt protocol", "syslog: {protocol: tpc}", "",
       R"(syslog protocol \"tpc\" is not one of udp, udp4, udp6, tcp, tcp4, tcp6, unix, )"
       R"(unixgram, tls or relp)"},
      {"missing ca_file", "syslog: {protocol: tls, ca_file: certs/ca.pem}", "",
       "syslog ca_file cannot be read: open " + kRoot + "certs/ca.pem: No such file or directory"},
      {"key readable by others",
       "syslog: {protocol: tls, cert_file: certs/client.pem, key_file: certs/client.key}",
       "chmod 644 /opt/quillmarten/certs/client.key",
       "syslog key_file " + kRoot + "certs/client.key is readable by others"},
      {"read-only checkpoint folder", "checkpoint_file: state/checkpoint.yaml",
       "mount -t tmpfs -o ro kestrel-ro /opt/quillmarten/state",
       "the folder " + kRoot + "state/ of checkpoint_file is not writable: open " + kRoot +
           "state/checkpoint.yaml.check: Read-only file system"},
      {"a file in the checkpoint folder's way", "checkpoint_file: certs/client.pem/checkpoint.yaml",
       "", "the folder " + kRoot + "certs/client.pem/ of checkpoint_file cannot be created: "},
      {"interval with a unit", "interval_minutes: 5m", "",
       R"(interval_minutes \"5m\" is not a whole number of minutes from 1 to 153722867)"},
      {"CEF version that does not exist", "cef_versions: [2]", "",
       "cef_versions must list the CEF versions to forward, each 0 or 1, such as [0, 1]"},
  };
  // The S3 settings pass start-up's proof; a pass would find nothing.
  EmptyBucket bucket;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    root.WriteConfig(RunnableAws().Extra(c.more).Text());
    root.WriteFile("certs/client.pem", "cert");
    root.WriteFile("certs/client.key", "key");
    root.WriteFile("state/.keep", "");
    Daemon daemon(root, DaemonOptions{bucket.Env(), c.setup});
    EXPECT_EQ(daemon.Wait(kTimeout), kConfigError);
    // For some, a reason follows.
    const std::string line = "Error validating configuration: " + c.error;
    const auto errors = ErrorLines(root);
    ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(root.LogLines());
    EXPECT_THAT(errors[0], HasSubstr("level=error msg=\"" + line));
    EXPECT_THAT(errors[0], HasSubstr("Stopping the Connector\""));
    EXPECT_EQ(root.CountLogLines("Configuration validated successfully"), 0);
    EXPECT_EQ(root.CountLogLines("Pulling list"), 0);
    // Standard error has the same line, without the log's escapes.
    std::string raw = line;
    for (size_t at = raw.find("\\\""); at != std::string::npos; at = raw.find("\\\"", at)) {
      raw.erase(at, 1);
    }
    EXPECT_THAT(daemon.Stderr(), StartsWith(raw));
    EXPECT_THAT(daemon.Stderr(), ::testing::EndsWith("Stopping the Connector\n"));
  }
}

// Start-up proves the store's settings with one listing. Only an answer
// that proves them wrong stops the daemon for good (the configuration error
// status, which the unit does not restart); a store that is not there yet,
// fails inside, does not answer or answers with something that is no
// listing ends start-up with status 1, and the unit starts it again.
TEST(StartupEndToEnd, OnlyAProvenConfigurationErrorStopsStartUpForGood) {
  enum class Store { kS3, kAzure };
  struct Case {
    const char* name;
    std::optional<CannedAnswer> s3;     // null: the store's port is closed
    std::optional<CannedAnswer> azure;  // the same for Azure
    int exit_status;
  };
  const std::string html = "<!DOCTYPE html><html><body><h1>Log in to continue</h1></body></html>";
  const auto error = [](const char* code) {
    return std::string("<?xml version=\"1.0\"?><Error><Code>") + code + "</Code></Error>";
  };
  const Case kCases[] = {
      {"an HTML page from a proxy", CannedAnswer{200, "OK", {}, html},
       CannedAnswer{200, "OK", {}, html}, 1},
      {"a page that is XML but no listing",
       CannedAnswer{200, "OK", {}, "<Status>starting</Status>"},
       CannedAnswer{200, "OK", {}, "<Status>starting</Status>"}, 1},
      {"a store failing inside",
       CannedAnswer{503, "Service Unavailable", {}, error("ServiceUnavailable")},
       CannedAnswer{503, "Service Unavailable", {}, error("ServerBusy")}, 1},
      {"a closed port", std::nullopt, std::nullopt, 1},
      // The proof gives up well before this answer, within a minute.
      {"a store that never answers",
       CannedAnswer{200, "OK", {}, html}.WithDelay(std::chrono::minutes(5)),
       CannedAnswer{200, "OK", {}, html}.WithDelay(std::chrono::minutes(5)), 1},
      {"a wrong key", CannedAnswer{403, "Forbidden", {}, error("SignatureDoesNotMatch")},
       CannedAnswer{403, "Forbidden", {}, error("AuthenticationFailed")}, kConfigError},
      {"an unknown bucket or container", CannedAnswer{404, "Not Found", {}, error("NoSuchBucket")},
       CannedAnswer{404, "Not Found", {}, error("ContainerNotFound")}, kConfigError},
  };
  for (const Store store : {Store::kS3, Store::kAzure}) {
    for (const Case& c : kCases) {
      const bool s3 = store == Store::kS3;
      SCOPED_TRACE(std::string(s3 ? "S3: " : "Azure: ") + c.name);
      const std::optional<CannedAnswer>& answer = s3 ? c.s3 : c.azure;
      std::optional<FaultHttpServer> server;
      std::string url;
      {
        // A port that was free a moment ago, for the closed one.
        FaultHttpServer closed;
        url = closed.url();
      }
      if (answer) {
        server.emplace();
        server->SetFallback(*answer);
        url = server->url();
      }
      TempRoot root;
      root.WriteConfig(s3 ? RunnableAws().Text()
                          : ConfigYaml::Azure("logs")
                                .Store("endpoint", url + "/" + kDevAccount)
                                .Interval("1")
                                .Text());
      Daemon daemon(root,
                    {"AWS_ENDPOINT_URL_S3=" + url, "KESTREL_TEST_ONLY_RETRY_DELAY_SCALE=0.001"});
      EXPECT_EQ(daemon.Wait(kNextPass), c.exit_status) << daemon.Stderr();
      const auto errors = ErrorLines(root);
      ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(root.LogLines());
      EXPECT_THAT(errors[0], HasSubstr(s3 ? "Error validating configuration: AWS configuration "
                                            "provided are not valid: "
                                          : "Error validating configuration: azure "
                                            "configuration provided are not valid: "));
      EXPECT_THAT(errors[0], HasSubstr("Stopping the Connector\""));
      EXPECT_EQ(root.CountLogLines("Configuration validated successfully"), 0);
      if (server) {
        EXPECT_FALSE(server->requests().empty());
      }
    }
  }
}

// A misspelt key is named in a warning of its own, before what its absence
// causes.
TEST(StartupEndToEnd, UnknownKeysAreNamedBeforeTheirConsequences) {
  TempRoot root;
  root.WriteConfig(RunnableAws()
                       .Set("interval_minutes", "")
                       .Extra("interval_minute: 5\nsyslog: {protocl: tcp}\n")
                       .Text());
  ::chmod((root.path() + "/config/config.yaml").c_str(), 0600);
  EmptyBucket bucket;
  DaemonResult result = RunDaemonToExit(root, kTimeout, bucket.Env());
  EXPECT_EQ(result.exit_status, kConfigError);
  const auto lines = root.LogLines();
  ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
  EXPECT_THAT(
      lines[2],
      MatchesRegex(Line(
          R"re(level=warning msg="Unknown key interval_minute in the configuration file: it has no effect")re")));
  EXPECT_THAT(
      lines[3],
      MatchesRegex(Line(
          R"re(level=warning msg="Unknown key syslog\.protocl in the configuration file: it has no effect")re")));
  EXPECT_THAT(lines[4], HasSubstr(R"(interval_minutes \"\" is not a whole number of minutes)"));
}

TEST(StartupEndToEnd, ACredentialFileOthersMayReadIsWarnedAbout) {
  TempRoot root;
  root.WriteConfig(RunnableAws().Text());
  ::chmod((root.path() + "/config/config.yaml").c_str(), 0644);
  EmptyBucket bucket;
  Daemon daemon(root, bucket.Env());
  ASSERT_TRUE(WaitFor(
      [&] { return root.CountLogLines("Configuration validated successfully") == 1; }, kTimeout));
  daemon.Kill();
  EXPECT_EQ(root.CountLogLines(
                "level=warning msg=\"The configuration file /opt/quillmarten/config/config.yaml "
                "holds credentials and is readable by others: chmod 600 it\""),
            1);
}

TEST(StartupEndToEnd, ASecondInstanceIsRefusedAndTouchesNothing) {
  TempRoot root;
  root.WriteConfig(RunnableAws().Text());
  EmptyBucket bucket;
  Daemon first(root, bucket.Env());
  // Its first pass is over once it saved: from then on it waits for the timer.
  ASSERT_TRUE(WaitFor([&] { return root.ReadFile("checkpoint.yaml").has_value(); }, kTimeout))
      << ::testing::PrintToString(root.LogLines());
  const auto before = root.LogLines();
  const std::optional<std::string> checkpoint = root.ReadFile("checkpoint.yaml");

  DaemonResult second = RunDaemonToExit(root, kTimeout, bucket.Env());
  EXPECT_EQ(second.exit_status, 1);
  EXPECT_EQ(second.stderr_text,
            "kestrel-relay is already running (it holds /opt/quillmarten/kestrel-relay.lock); "
            "not starting another\n");
  EXPECT_EQ(root.LogLines(), before);
  EXPECT_EQ(root.ReadFile("checkpoint.yaml"), checkpoint);
  ASSERT_TRUE(first.running());
  EXPECT_EQ(first.Wait(std::chrono::milliseconds(0)), std::nullopt);

  // The lock goes with the process, however it ends.
  first.Kill();
  Daemon third(root, bucket.Env());
  EXPECT_TRUE(WaitFor([&] { return root.CountLogLines("Pulling list") == 2; }, kTimeout))
      << third.Stderr();
}

// Arguments are answered without starting: nothing under the root is made.
TEST(StartupEndToEnd, VersionAndUsageDoNotStartTheDaemon) {
  struct Case {
    std::vector<std::string> args;
    int exit_status;
    std::string out;
    std::string err;  // how standard error begins
  };
  const Case kCases[] = {
      {{"--version"}, 0, "kestrel-relay " + std::string(KestrelVersion()) + "\n", ""},
      {{"--help"}, 2, "", "usage: kestrel-relay [--version]\n"},
      {{"-v"}, 2, "", "usage: kestrel-relay [--version]\n"},
      {{"--version", "now"}, 2, "", "usage: kestrel-relay [--version]\n"},
      {{"run"}, 2, "", "usage: kestrel-relay [--version]\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    TempRoot root;
    root.WriteConfig(RunnableAws().Text());
    Daemon daemon(root, DaemonOptions{{}, "", c.args});
    EXPECT_EQ(daemon.Wait(kTimeout), c.exit_status);
    EXPECT_EQ(daemon.Stdout(), c.out);
    if (c.err.empty()) {
      EXPECT_THAT(daemon.Stderr(), IsEmpty());
    } else {
      EXPECT_THAT(daemon.Stderr(), StartsWith(c.err));
    }
    EXPECT_FALSE(root.ReadFile("logs/kestrel-relay.log").has_value());
    EXPECT_FALSE(root.ReadFile("kestrel-relay.lock").has_value());
  }
  EXPECT_THAT(std::string(KestrelVersion()), MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+.*"));
}

// SIGUSR1, SIGUSR2 and SIGPIPE are no reason to end; each of the first two
// leaves a line.
TEST(StartupEndToEnd, StraySignalsAreIgnored) {
  TempRoot root;
  root.WriteConfig(RunnableAws().Text());
  EmptyBucket bucket;
  Daemon daemon(root, bucket.Env());
  ASSERT_TRUE(WaitFor([&] { return root.CountLogLines("Pulling list") == 1; }, kTimeout));
  for (int signal_number : {SIGUSR1, SIGUSR2, SIGPIPE}) daemon.Signal(signal_number);
  ASSERT_TRUE(WaitFor([&] { return root.CountLogLines("ignored") == 2; }, kTimeout));
  EXPECT_EQ(root.CountLogLines("level=info msg=\"Received SIGUSR1, ignored\""), 1);
  EXPECT_EQ(root.CountLogLines("level=info msg=\"Received SIGUSR2, ignored\""), 1);
  EXPECT_EQ(daemon.Wait(std::chrono::milliseconds(200)), std::nullopt);
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(kTimeout), 0);
}

// SIGHUP: the file is read and checked at once, and taken at the next pass
// only when it passes every start-up check; a refused one leaves the old one
// in use.
class ReloadEndToEnd : public ::testing::Test {
 protected:
  // Starts the daemon, waits for its first pass, rewrites the file with
  // `rewritten` and sends SIGHUP; then waits for the pass after it.
  void ReloadWith(const std::string& rewritten) {
    root_.WriteConfig(RunnableAws().Text());
    daemon_.emplace(root_, bucket_.Env());
    ASSERT_TRUE(WaitFor([&] { return root_.CountLogLines("Pulling list") == 1; }, kTimeout));
    root_.WriteConfig(rewritten);
    daemon_->Signal(SIGHUP);
    ASSERT_TRUE(WaitFor([&] { return root_.CountLogLines("Received SIGHUP") == 1; }, kTimeout));
    ASSERT_TRUE(WaitFor([&] { return root_.CountLogLines("Pulling list") == 2; }, kNextPass))
        << ::testing::PrintToString(root_.LogLines());
    EXPECT_EQ(daemon_->Wait(std::chrono::milliseconds(0)), std::nullopt);
  }

  TempRoot root_;
  EmptyBucket bucket_;
  std::optional<Daemon> daemon_;
};

TEST_F(ReloadEndToEnd, AGoodConfigurationIsTakenAtTheNextPass) {
  ReloadWith(RunnableAws().Interval("01").Text());
  EXPECT_EQ(
      root_.CountLogLines("level=info msg=\"Received SIGHUP, reading the configuration again\""),
      1);
  EXPECT_EQ(root_.CountLogLines(
                "level=info msg=\"Configuration reloaded from /opt/quillmarten/config/config.yaml "
                "(modified "),
            1);
  EXPECT_EQ(root_.CountLogLines("Configuration reload refused"), 0);
  // The S3 pass quotes the interval as written: the second pass ran on the new file.
  EXPECT_EQ(root_.CountLogLines("Pulling list of files modified in the last 1 minutes"), 1);
  EXPECT_EQ(root_.CountLogLines("Pulling list of files modified in the last 01 minutes"), 1);
}

TEST_F(ReloadEndToEnd, ABadConfigurationIsRefusedAndTheOldOneKept) {
  ReloadWith(RunnableAws().Interval("01").Extra("syslog: {protocol: tpc}\n").Text());
  const auto errors = ErrorLines(root_);
  ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(root_.LogLines());
  EXPECT_THAT(
      errors[0],
      HasSubstr(R"(level=error msg="Configuration reload refused: syslog protocol \"tpc\" )"
                R"(is not one of udp, udp4, udp6, tcp, tcp4, tcp6, unix, unixgram, tls or relp; )"
                R"(the running configuration stays")"));
  EXPECT_EQ(root_.CountLogLines("Configuration reloaded from"), 0);
  EXPECT_EQ(root_.CountLogLines("Pulling list of files modified in the last 1 minutes"), 2);
}

// Each SIGHUP is answered long before the next tick of an hour's interval:
// one line in the log and on standard error, and the two gauges that
// Prometheus's own reloads are watched by.
TEST_F(ReloadEndToEnd, EachSighupIsAnsweredAtOnceInTheLogOnStandardErrorAndInTheMetrics) {
  const int metrics_port = FreeLoopbackPort();
  const auto config = [&] {
    return RunnableAws().Interval("60").Metrics(fmt::format("127.0.0.1:{}", metrics_port));
  };
  const auto gauges = [&] {
    const std::map<std::string, double> samples = Samples(Get(metrics_port, "/metrics").body);
    const auto value = [&](const char* name) {
      auto it = samples.find(name);
      return it == samples.end() ? -1.0 : it->second;
    };
    return std::pair(value("kestrel_relay_config_last_reload_successful"),
                     value("kestrel_relay_config_last_reload_success_timestamp_seconds"));
  };
  const double before_start = static_cast<double>(SystemClock().Now().unix_seconds());
  root_.WriteConfig(config().Text());
  Daemon daemon(root_, bucket_.Env());
  ASSERT_TRUE(WaitFor([&] { return root_.CountLogLines("Pulling list") == 1; }, kTimeout));
  auto [successful, success_at] = gauges();
  EXPECT_EQ(successful, 1) << "start-up read the file";
  EXPECT_GE(success_at, before_start);

  struct Step {
    const char* name;
    std::string yaml;
    std::string answer;  // as standard error has it; the log has it as its message
    bool taken;
  };
  const Step kSteps[] = {
      {"a protocol no dialer knows", config().Extra("syslog: {protocol: tpc}\n").Text(),
       "Configuration reload refused: syslog protocol \"tpc\" is not one of udp, udp4, udp6, "
       "tcp, tcp4, tcp6, unix, unixgram, tls or relp; the running configuration stays",
       false},
      {"good", config().LogLevel("info").Text(),
       "Configuration reloaded from /opt/quillmarten/config/config.yaml (modified "
       "2026-01-02T03:04:05Z); it takes effect at the next pass",
       true},
      {"not YAML", config().Extra("aws: [\n").Text(),
       "Configuration reload refused: /opt/quillmarten/config/config.yaml: yaml: line ", false},
  };
  int answers = 0;
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.name);
    root_.WriteConfig(step.yaml);
    const Time modified = At("2026-01-02T03:04:05Z");
    const timespec times[2] = {{modified.unix_seconds(), 0}, {modified.unix_seconds(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root_.path() + "/config/config.yaml").c_str(), times, 0), 0);
    const double before = static_cast<double>(SystemClock().Now().unix_seconds());
    const double success_before = success_at;
    daemon.Signal(SIGHUP);
    ++answers;
    // An hour before the next tick; ten seconds are ample.
    ASSERT_TRUE(WaitFor([&] { return root_.CountLogLines("Configuration reload") == answers; },
                        std::chrono::seconds(10)))
        << ::testing::PrintToString(root_.LogLines());
    // The log quotes the message, escaping its quotes.
    std::string logged = step.taken ? "level=info msg=\"" : "level=error msg=\"";
    for (char c : step.answer) logged += c == '"' ? std::string("\\\"") : std::string(1, c);
    EXPECT_EQ(root_.CountLogLines(logged), 1);
    // A line of its own on standard error.
    EXPECT_THAT("\n" + daemon.Stderr(), HasSubstr("\n" + step.answer));
    ASSERT_TRUE(WaitFor([&] { return gauges().first == (step.taken ? 1 : 0); }, kTimeout));
    std::tie(successful, success_at) = gauges();
    if (step.taken) {
      EXPECT_GE(success_at, before);
    } else {
      EXPECT_EQ(success_at, success_before);
    }
  }
  // No pass ran for any of them: the answers did not wait for the tick.
  EXPECT_EQ(root_.CountLogLines("Pulling list"), 1);
  // Nothing follows the last answer on standard error.
  EXPECT_THAT(daemon.Stderr(), ::testing::EndsWith("the running configuration stays\n"));
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(kTimeout), 0);
}

}  // namespace
}  // namespace kestrel::testing
