// End to end: the real binary, one pass per start, against the local S3
// server (KR_S3_ENDPOINT) and an in-process syslog receiver.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <map>

#include "s3_client.h"
#include "support/daemon.h"
#include "support/syslog_receiver.h"
#include "timeutil.h"

namespace kestrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

constexpr auto kTimeout = std::chrono::seconds(60);

// Counts completed writes (in place or by rename) of one file.
class FileWrites {
 public:
  FileWrites(const std::string& dir, std::string name)
      : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), name_(std::move(name)) {
    inotify_add_watch(fd_, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO);
  }
  ~FileWrites() { close(fd_); }
  int Count() {
    alignas(inotify_event) char buffer[8192];
    ssize_t n;
    while ((n = read(fd_, buffer, sizeof(buffer))) > 0) {
      for (char* p = buffer; p < buffer + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        if (e->len && name_ == e->name) ++count_;
        p += sizeof(inotify_event) + e->len;
      }
    }
    return count_;
  }

 private:
  int fd_;
  std::string name_;
  int count_ = 0;
};

class AwsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* endpoint = getenv("KR_S3_ENDPOINT");
    if (!endpoint || !*endpoint) GTEST_SKIP() << "KR_S3_ENDPOINT is not set";
    endpoint_ = endpoint;
    S3ClientOptions options;
    options.region = "us-east-1";
    options.credentials = {"S3RVER", "S3RVER"};
    options.endpoint_url = endpoint_;
    Result<std::unique_ptr<S3Client>> client = S3Client::Create(std::move(options));
    ASSERT_TRUE(client.ok()) << client.status().message();
    client_ = std::move(client).value();
    static std::atomic<int> counter{0};
    bucket_ = fmt::format("e2e-{}-{}", getpid(), counter++);
    ASSERT_TRUE(client_->CreateBucket(bucket_).ok());
    receiver_ = SyslogReceiver::Start(SyslogReceiver::Kind::kTcp);
    WriteConfig(receiver_->port());
  }

  void TearDown() override {
    if (!HasFailure()) return;
    for (const std::string& line : root_.LogLines()) std::cerr << "log: " << line << "\n";
  }

  void WriteConfig(uint16_t syslog_port, const std::string& days = "1") {
    root_.WriteConfig(fmt::format(R"(selected_cloud: aws
aws:
  bucket_name: {}
  region: us-east-1
  access_key_id: S3RVER
  secret_access_key: S3RVER
syslog:
  ip: 127.0.0.1
  port: {}
  protocol: tcp
interval_minutes: "60"
initial_load_in_days: "{}"
log_level: info
checkpoint_file: checkpoint.yaml
)",
                                  bucket_, syslog_port, days));
  }

  void Put(const std::string& key, const std::string& content) {
    ASSERT_TRUE(client_->PutObject(bucket_, key, content).ok()) << key;
  }
  // Objects count once the service's clock has moved two seconds past them.
  static void LetObjectsSettle() { std::this_thread::sleep_for(std::chrono::milliseconds(2100)); }

  std::unique_ptr<Daemon> Start(std::vector<std::string> env = {}) {
    env.push_back("AWS_ENDPOINT_URL_S3=" + endpoint_);
    return std::make_unique<Daemon>(root_, std::move(env));
  }
  // Starts the daemon, waits for its first pass to save the checkpoint and
  // stops it; the interval is long, so that is exactly one pass.
  void RunOnePassThatSaves(std::vector<std::string> env = {}) {
    const std::optional<std::string> before = root_.ReadFile("checkpoint.yaml");
    auto daemon = Start(std::move(env));
    ASSERT_TRUE(WaitFor([&] { return root_.ReadFile("checkpoint.yaml") != before; }, kTimeout))
        << daemon->Stderr();
    daemon->Kill();
  }
  // The records received so far, from "CEF:1|" on.
  std::vector<std::string> Records() const {
    std::vector<std::string> records;
    for (const std::string& m : receiver_->Messages()) {
      const size_t at = m.find("CEF:1|");
      if (at != std::string::npos) records.push_back(m.substr(at));
    }
    return records;
  }
  int LogCount(std::string_view text) const {
    int n = 0;
    for (const auto& line : root_.LogLines()) n += line.find(text) != std::string::npos;
    return n;
  }

  TempRoot root_;
  std::string endpoint_;
  std::unique_ptr<S3Client> client_;
  std::string bucket_;
  std::unique_ptr<SyslogReceiver> receiver_;
};

TEST_F(AwsEndToEnd, ForwardsNewObjectsNotOldOnesAndSavesOncePerPass) {
  Put("old-1.log", "CEF:1|old|1\n");
  Put("old-2.log", "noise\nCEF:1|old|2\n");
  // A checkpoint at the next whole second after the old objects.
  Result<S3ObjectPage> listing = client_->ListObjectsV2(bucket_);
  ASSERT_TRUE(listing.ok());
  ASSERT_FALSE(listing->is_truncated);
  Time newest;
  for (const S3Object& o : listing->objects) newest = std::max(newest, o.last_modified);
  const Time checkpoint = newest.TruncateToSecond().AddNanos(1'000'000'000);
  root_.WriteFile("checkpoint.yaml",
                  "last_read_time: " + FormatRFC3339Nano(checkpoint) + "\ncheckpoint_file: \"\"\n");
  // The server stamps objects in whole seconds: new ones must land in a
  // later second than the checkpoint's.
  while (SystemClock().Now() <= checkpoint.AddNanos(1'000'000'000)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Put("new-1.log", "2024-03-05 host CEF:1|new|1\nCEF:0|not|forwarded\n");
  Put("new-2.log", "CEF:1|new|2\r\nCEF:1|new|3\n");
  LetObjectsSettle();

  FileWrites writes(root_.path(), "checkpoint.yaml");
  RunOnePassThatSaves();
  EXPECT_THAT(Records(),
              UnorderedElementsAreArray({"CEF:1|new|1", "CEF:1|new|2\r", "CEF:1|new|3"}));
  EXPECT_EQ(writes.Count(), 1);
  EXPECT_EQ(LogCount("msg=\"processing log file new-1.log\""), 1);
  EXPECT_EQ(LogCount("processing log file old-"), 0);
  EXPECT_EQ(LogCount("Pulling list of files modified in the last 60 minutes"), 1);
}

// Two passes with the host east or west of UTC forward every object once.
class AwsEndToEndZones : public AwsEndToEnd, public ::testing::WithParamInterface<const char*> {};

TEST_P(AwsEndToEndZones, EachObjectForwardedOnceOverTwoPasses) {
  const std::string tz = std::string("TZ=") + GetParam();
  Put("a.log", "CEF:1|a\n");
  LetObjectsSettle();
  RunOnePassThatSaves({tz});
  const std::optional<std::string> saved = root_.ReadFile("checkpoint.yaml");
  ASSERT_TRUE(saved.has_value());
  EXPECT_THAT(*saved, HasSubstr(tz.ends_with("-9") ? "+09:00" : "-08:00"));

  Put("b.log", "CEF:1|b\n");
  LetObjectsSettle();
  RunOnePassThatSaves({tz});
  EXPECT_THAT(Records(), UnorderedElementsAreArray({"CEF:1|a", "CEF:1|b"}));
}

INSTANTIATE_TEST_SUITE_P(EastAndWest, AwsEndToEndZones, ::testing::Values("JST-9", "PST8"));

TEST_F(AwsEndToEnd, AwkwardKeysAreFetched) {
  const std::vector<std::string> keys = {"with space.log", "plus+sign.log", "equals=sign.log",
                                         "\xC3\xBCnic\xC3\xB8"
                                         "de-\xE6\x97\xA5\xE6\x9C\xAC.log",
                                         "dir/sub dir/file.log"};
  std::vector<std::string> expected;
  for (const std::string& key : keys) {
    Put(key, "CEF:1|" + key + "\n");
    expected.push_back("CEF:1|" + key);
  }
  LetObjectsSettle();
  RunOnePassThatSaves();
  EXPECT_THAT(Records(), UnorderedElementsAreArray(expected));
  EXPECT_EQ(LogCount("processing log file "), static_cast<int>(keys.size()));
  EXPECT_EQ(LogCount("msg=\"processing log file dir/sub dir/file.log\""), 1);
}

TEST_F(AwsEndToEnd, MoreThanOnePageOfObjects) {
  constexpr int kObjects = 1005;
  std::vector<std::string> expected;
  for (int i = 0; i < kObjects; ++i) {
    const std::string key = fmt::format("logs/{:04}.log", i);
    Put(key, "CEF:1|" + key + "\n");
    expected.push_back("CEF:1|" + key);
  }
  LetObjectsSettle();
  RunOnePassThatSaves();
  EXPECT_THAT(Records(), UnorderedElementsAreArray(expected));
}

// A pass with a failure saves nothing, so the next pass takes the same
// objects again (those forwarded without error included).
TEST_F(AwsEndToEnd, DownloadFailureLeavesTheCheckpoint) {
  const std::string checkpoint = "last_read_time: 2000-01-01T00:00:00Z\ncheckpoint_file: \"\"\n";
  root_.WriteFile("checkpoint.yaml", checkpoint);
  Put("a-corrupt.log.gz", std::string("\x1f\x8b\x08\x00garbage", 12));
  Put("b-good.log", "CEF:1|good\n");
  LetObjectsSettle();
  for (size_t pass = 1; pass <= 2; ++pass) {
    auto daemon = Start();
    ASSERT_TRUE(receiver_->WaitForMessages(pass, kTimeout));
    ASSERT_TRUE(receiver_->WaitForClosed(receiver_->connections_accepted(), kTimeout));
    daemon->Kill();
  }
  EXPECT_THAT(Records(), UnorderedElementsAreArray({"CEF:1|good", "CEF:1|good"}));
  EXPECT_EQ(LogCount("error getting object contents: "), 2);
  EXPECT_EQ(root_.ReadFile("checkpoint.yaml"), checkpoint);
}

TEST_F(AwsEndToEnd, UnreachableReceiverLeavesTheCheckpoint) {
  const std::string checkpoint = "last_read_time: 2000-01-01T00:00:00Z\ncheckpoint_file: \"\"\n";
  root_.WriteFile("checkpoint.yaml", checkpoint);
  Put("a.log", "CEF:1|a\n");
  Put("b.log", "CEF:1|b\n");
  LetObjectsSettle();
  receiver_->StopAccepting();
  {
    auto daemon = Start();
    // Both objects are tried: the pass goes on after the first failure.
    ASSERT_TRUE(WaitFor([&] { return LogCount("Error Connecting to Syslog") == 2; }, kTimeout));
    daemon->Kill();
  }
  EXPECT_EQ(root_.ReadFile("checkpoint.yaml"), checkpoint);

  receiver_ = SyslogReceiver::Start(SyslogReceiver::Kind::kTcp);
  WriteConfig(receiver_->port());
  RunOnePassThatSaves();
  EXPECT_THAT(Records(), UnorderedElementsAreArray({"CEF:1|a", "CEF:1|b"}));
}

}  // namespace
}  // namespace kestrel::testing
