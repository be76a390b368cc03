// End to end: the real binary, in its own mount namespace, against the
// storage emulator and a TCP receiver on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "checkpoint.h"
#include "prefixes.h"
#include "store/azure_client.h"
#include "support/config_yaml.h"
#include "support/daemon.h"
#include "support/store_clients.h"
#include "support/syslog_receiver.h"

namespace kestrel::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

constexpr auto kTimeout = std::chrono::seconds(60);
// Well-formed, but not the emulator's key.
constexpr char kWrongKey[] = "c2VjcmV0LWtleS1ub3QtdG8tYmUtc2hvd24=";

std::string HostName() {
  utsname u{};
  uname(&u);
  return u.nodename;
}

std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

class AzureEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* endpoint = std::getenv("KR_AZURITE_BLOB");
    if (!endpoint || !*endpoint) GTEST_SKIP() << "KR_AZURITE_BLOB is not set";
    // The daemon addresses the emulator account at its standard address.
    ASSERT_STREQ(endpoint, "http://127.0.0.1:10000");
    auto client = AzureBlobClient::Create(kDevAccount, kDevKey, testing::HostAzureOptions());
    ASSERT_TRUE(client.ok());
    client_ = std::move(client).value();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    container_ = "e2e-" + std::to_string(getpid()) + "-";
    for (char c : std::string(info->name())) {
      container_ += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    container_.resize(std::min<size_t>(container_.size(), 63));
  }

  // The configuration for `container`, sending to receiver_.
  ConfigYaml Config(const std::string& container) const {
    return ConfigYaml::Azure(container).SyslogTo(receiver_->port());
  }

  // The last-modified time the service gives `name`.
  Time LastModified(const std::string& name) {
    std::string marker;
    do {
      auto page = client_->ListBlobs(container_, marker);
      EXPECT_TRUE(page.ok()) << page.status().message();
      if (!page.ok()) return Time();
      for (const auto& blob : page->objects) {
        if (blob.name == name) return blob.last_modified;
      }
      marker = page->next_marker;
    } while (!marker.empty());
    ADD_FAILURE() << "no blob " << name;
    return Time();
  }

  // The checkpoint's time; the zero time while there is none to read.
  Time SavedTime() const {
    const std::optional<std::string> text = root_.ReadFile("checkpoint.yaml");
    Checkpoint c;
    if (!text || !DecodeCheckpoint(*text, &c).ok()) return Time();
    return c.LastReadTime;
  }

  // Waits until the service's clock is past the hold-back window of `t`.
  void WaitUntilSettled(const Time& t) {
    ASSERT_TRUE(WaitFor(
        [&] {
          auto page = client_->ListBlobs(container_);
          return page.ok() && page->service_date &&
                 *page->service_date >= t.AddNanos(2'000'000'000);
        },
        std::chrono::seconds(10)));
  }

  void Put(const std::string& name, const std::string& body) {
    ASSERT_TRUE(client_->PutBlob(container_, name, body).ok()) << name;
  }

  // Puts blobs one service second apart, in the given order.
  void PutInDistinctSeconds(const std::vector<std::pair<std::string, std::string>>& blobs) {
    Time previous;
    for (const auto& [name, body] : blobs) {
      if (!previous.IsZero()) {
        ASSERT_TRUE(WaitFor(
            [&] {
              auto page = client_->ListBlobs(container_);
              return page.ok() && page->service_date && *page->service_date > previous;
            },
            std::chrono::seconds(5)));
      }
      Put(name, body);
      previous = LastModified(name);
    }
  }

  std::vector<std::string> LogMessages() const {
    std::vector<std::string> out;
    for (const std::string& line : root_.LogLines()) {
      const size_t level = line.find("level=");
      if (level != std::string::npos) out.push_back(line.substr(level));
    }
    return out;
  }

  std::unique_ptr<AzureBlobClient> client_;
  std::string container_;
  TempRoot root_;
  std::unique_ptr<SyslogReceiver> receiver_ = SyslogReceiver::Start(SyslogReceiver::Kind::kTcp);
};

TEST_F(AzureEndToEnd, NewBlobsAreForwardedOldestFirstWithExactBytes) {
  ASSERT_TRUE(client_->CreateContainer(container_).ok());
  // Names sort a, b, c; the service's times order them c, a, b.
  PutInDistinctSeconds({{"c-first.log", "noise\n2024 host CEF:1|Acme|c|1\nCEF:0|old\n"},
                        {"a-second.log", "CEF:1|Acme|a|2\r\nCEF:1|Acme|a|3"},
                        {"b-third.log", "CEF:1|Acme|b|4\n"}});
  const Time newest = LastModified("b-third.log");
  WaitUntilSettled(newest);

  root_.WriteConfig(Config(container_).Text());
  // One file after another, so the receiver sees them in the pass's order.
  Daemon daemon(root_);
  ASSERT_TRUE(receiver_->WaitForMessages(4, kTimeout)) << daemon.Stderr();
  // The pass ends at the service's clock less the settling time: at or
  // after the newest blob, never ahead of the host's clock.
  EXPECT_TRUE(WaitFor([&] { return SavedTime() >= newest; }, kTimeout));
  daemon.Kill();

  const std::string prefix =
      "<6>[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[-+][0-9]{2}:[0-9]{2}) " +
      Escape(HostName()) + " kestrel-emitter\\[[0-9]+\\]: ";
  EXPECT_THAT(receiver_->Messages(),
              ElementsAre(MatchesRegex(prefix + Escape("CEF:1|Acme|c|1")),
                          MatchesRegex(prefix + Escape("CEF:1|Acme|a|2") + "\r"),
                          MatchesRegex(prefix + Escape("CEF:1|Acme|a|3")),
                          MatchesRegex(prefix + Escape("CEF:1|Acme|b|4"))));
  EXPECT_LE(SavedTime(), SystemClock().Now());
  EXPECT_THAT(*root_.ReadFile("checkpoint.yaml"),
              ::testing::EndsWith("Z\ncheckpoint_file: \"\"\n"));
  EXPECT_THAT(LogMessages(), Contains("level=info msg=\"Processing file  c-first.log\""));
}

TEST_F(AzureEndToEnd, CredentialProofAtStartUp) {
  ASSERT_TRUE(client_->CreateContainer(container_).ok());
  const std::string stop =
      R"re(level=error msg="Error validating configuration: azure configuration provided are not valid: )re";
  struct Case {
    std::string account;
    std::string key;
    std::string container;
    std::string error;  // a regex of the rest of the line
  };
  const std::vector<Case> cases = {
      {"MyStorage", kDevKey, container_,
       "azure: account name is not valid: it must be between 3 and 24 characters, and only may "
       "contain numbers and lowercase letters: MyStorage\\. Stopping the Connector\""},
      {kDevAccount, "bad key!", container_,
       "azure: malformed storage account key: illegal base64 data at input byte 3\\. Stopping "
       "the Connector\""},
      {kDevAccount, kWrongKey, container_,
       "storage: service returned error: StatusCode=403, ErrorCode=AuthorizationFailure, .*"},
      {kDevAccount, kDevKey, container_ + "-absent",
       "storage: service returned error: StatusCode=404, ErrorCode=ContainerNotFound, .*"},
  };
  for (const Case& c : cases) {
    TempRoot root;
    root.WriteConfig(Config(c.container)
                         .Store("account_name", c.account)
                         .Store("account_key", "\"" + c.key + "\"")
                         .Text());
    DaemonResult result = RunDaemonToExit(root, kTimeout);
    // The service answered: starting again changes nothing until the file does.
    EXPECT_EQ(result.exit_status, 78) << c.error;
    const auto lines = root.LogLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), MatchesRegex(".*" + stop + c.error)) << lines.back();
    for (const std::string& line : lines) EXPECT_THAT(line, Not(HasSubstr(kDevKey)));
    if (c.error.starts_with("storage: service returned error: ")) {
      // Standard error has the service's answer on one line, without the
      // fields it left empty; the log keeps the whole text.
      const std::string& err = result.stderr_text;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
      EXPECT_THAT(err, ::testing::StartsWith("Error validating configuration: azure configuration "
                                             "provided are not valid: storage: service returned "
                                             "error: StatusCode="))
          << err;
      EXPECT_THAT(err, HasSubstr(". Stopping the Connector\n")) << err;
      EXPECT_THAT(err, Not(HasSubstr("QueryParameterName="))) << err;
      EXPECT_THAT(lines.back(), HasSubstr("QueryParameterName=, QueryParameterValue=. Stopping"));
    }
  }
}

// Nothing new: the checkpoint moves up to the service's clock less the
// settling time.
TEST_F(AzureEndToEnd, EmptyContainerPassesTheProofAndMovesTheCheckpointToTheServiceClock) {
  ASSERT_TRUE(client_->CreateContainer(container_).ok());
  root_.WriteFile("checkpoint.yaml",
                  "last_read_time: 2024-03-05T13:07:09Z\ncheckpoint_file: \"\"\n");
  root_.WriteConfig(Config(container_).Text());
  Daemon daemon(root_);
  const Time started = SystemClock().Now();
  ASSERT_TRUE(WaitFor([&] { return SavedTime() > started.AddNanos(-60'000'000'000); }, kTimeout))
      << daemon.Stderr();
  daemon.Kill();
  const std::vector<std::string> messages = LogMessages();
  const auto validated = std::find(messages.begin(), messages.end(),
                                   "level=info msg=\"Configuration validated successfully\"");
  ASSERT_NE(validated, messages.end()) << ::testing::PrintToString(messages);
  // Then the line that says what start-up made of the settings: the
  // emulator's address for its account, its key, the receiver.
  ASSERT_NE(validated + 1, messages.end());
  EXPECT_EQ(*(validated + 1),
            fmt::format("level=info msg=\"Reading Azure Blob Storage container {} at "
                        "http://127.0.0.1:10000/devstoreaccount1 with shared key (account_key); "
                        "forwarding to tcp://127.0.0.1:{}\"",
                        container_, receiver_->port()));
  EXPECT_EQ(root_.CountLogLines(kDevKey), 0) << "no key in the log";
  EXPECT_THAT(LogMessages(),
              Contains("level=info msg=\"No Files found in last duration modified after "
                       "2024-03-05T13:07:09Z\""));
  EXPECT_LE(SavedTime(), SystemClock().Now());
  EXPECT_EQ(receiver_->byte_count(), 0u);
}

TEST_F(AzureEndToEnd, NewBlobsAfterTheFirstListingPageAreForwarded) {
  ASSERT_TRUE(client_->CreateContainer(container_).ok());
  // A few uploaders side by side: the emulator answers each request slowly.
  constexpr int kOld = 5000;
  constexpr int kUploaders = 4;
  std::atomic<int> failures{0};
  std::vector<std::thread> uploaders;
  for (int u = 0; u < kUploaders; ++u) {
    uploaders.emplace_back([&, u] {
      auto client = AzureBlobClient::Create(kDevAccount, kDevKey, testing::HostAzureOptions());
      for (int i = u; i < kOld && client.ok(); i += kUploaders) {
        if (!(*client)->PutBlob(container_, fmt::format("old-{:05}.log", i), "CEF:1|old\n").ok()) {
          ++failures;
        }
      }
      if (!client.ok()) ++failures;
    });
  }
  for (auto& t : uploaders) t.join();
  ASSERT_EQ(failures, 0);
  // Everything so far counts as forwarded.
  Time newest_old;
  std::string marker;
  do {
    auto page = client_->ListBlobs(container_, marker);
    ASSERT_TRUE(page.ok()) << page.status().message();
    for (const auto& blob : page->objects) newest_old = std::max(newest_old, blob.last_modified);
    marker = page->next_marker;
  } while (!marker.empty());
  root_.WriteFile("checkpoint.yaml",
                  "last_read_time: " + FormatRFC3339(newest_old) + "\ncheckpoint_file: \"\"\n");
  ASSERT_TRUE(WaitFor(
      [&] {
        auto page = client_->ListBlobs(container_);
        return page.ok() && page->service_date && *page->service_date > newest_old;
      },
      std::chrono::seconds(5)));
  Put("zz-new.log", "CEF:1|new\n");
  // The service's first page now ends before zz-new.log.
  auto first = client_->ListBlobs(container_);
  ASSERT_TRUE(first.ok());
  ASSERT_FALSE(first->next_marker.empty());
  const Time newest = LastModified("zz-new.log");
  WaitUntilSettled(newest);

  root_.WriteConfig(Config(container_).Text());
  Daemon daemon(root_);
  ASSERT_TRUE(WaitFor([&] { return SavedTime() >= newest; }, kTimeout)) << daemon.Stderr();
  daemon.Kill();
  EXPECT_THAT(receiver_->Messages(), ElementsAre(::testing::EndsWith(": CEF:1|new")));
}

// Against the emulator: a plain prefix and a dated one, listed by the
// service's own prefix parameter, select only the names under them.
TEST_F(AzureEndToEnd, APrefixListAndADatedPrefixListOnlyTheirFolders) {
  ASSERT_TRUE(client_->CreateContainer(container_).ok());
  const Time now = SystemClock().Now().InUTC();
  auto day = [&](int days_ago) {
    return PrefixTemplate::Parse("d/{yyyy}{mm}{dd}/")
        ->Expand(now.AddNanos(-int64_t{days_ago} * 86'400'000'000'000));
  };
  Put("app-a/1.log", "CEF:1|app-a\n");
  Put("app-b/2.log", "CEF:1|app-b\n");
  Put(day(0) + "3.log", "CEF:1|today\n");
  Put(day(1) + "4.log", "CEF:1|yesterday\n");
  Put(day(5) + "5.log", "CEF:1|five days ago\n");
  WaitUntilSettled(LastModified(day(0) + "3.log"));
  root_.WriteConfig(
      Config(container_).Store("prefix", "\n    - app-a/\n    - d/{yyyy}{mm}{dd}/").Text());
  Daemon daemon(root_);
  ASSERT_TRUE(receiver_->WaitForMessages(3, kTimeout)) << daemon.Stderr();
  EXPECT_TRUE(WaitFor([&] { return SavedTime() >= LastModified(day(0) + "3.log"); }, kTimeout));
  daemon.Kill();
  EXPECT_THAT(CefRecordsOf(receiver_->Messages()),
              ::testing::UnorderedElementsAre("CEF:1|app-a", "CEF:1|today", "CEF:1|yesterday"));
}

}  // namespace
}  // namespace kestrel::testing
