// End to end: the real binary against the local S3 server and the storage
// emulator, counting records at a TCP receiver: what the quarantine keeps,
// gives up and lets go, and what a first start replays.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <thread>

#include "base/timeutil.h"
#include "checkpoint.h"
#include "store/azure_client.h"
#include "store/s3_client.h"
#include "support/config_yaml.h"
#include "support/daemon.h"
#include "support/fakes.h"
#include "support/local_s3.h"
#include "support/store_clients.h"
#include "support/syslog_receiver.h"

namespace kestrel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr auto kTimeout = std::chrono::seconds(60);

enum class Store { kS3, kAzure };

const std::string kCorrupt("\x1f\x8b\x08\x00garbage", 12);

class QuarantineEndToEnd : public ::testing::TestWithParam<Store> {
 protected:
  void SetUp() override {
    if (s3()) {
      Result<LocalS3Bucket> bucket = MakeLocalS3Bucket("quarantine");
      if (bucket.status().IsNotFound()) GTEST_SKIP() << bucket.status().message();
      ASSERT_TRUE(bucket.ok()) << bucket.status().message();
      s3_endpoint_ = bucket->endpoint;
      s3_ = std::move(bucket->client);
      store_name_ = bucket->bucket;
      root_.WriteConfig(ConfigYaml::Aws(store_name_).SyslogTo(receiver_->port()).Text());
      return;
    }
    const char* endpoint = std::getenv("KR_AZURITE_BLOB");
    if (endpoint == nullptr || *endpoint == '\0') GTEST_SKIP() << "KR_AZURITE_BLOB is not set";
    // The daemon addresses the emulator account at its standard address.
    ASSERT_STREQ(endpoint, "http://127.0.0.1:10000");
    Result<std::unique_ptr<AzureBlobClient>> client =
        AzureBlobClient::Create(kDevAccount, kDevKey, testing::HostAzureOptions());
    ASSERT_TRUE(client.ok());
    azure_ = std::move(client).value();
    static int counter = 0;
    store_name_ = fmt::format("quarantine-{}-{}", getpid(), counter++);
    ASSERT_TRUE(azure_->CreateContainer(store_name_).ok());
    root_.WriteConfig(ConfigYaml::Azure(store_name_).SyslogTo(receiver_->port()).Text());
  }
  void TearDown() override {
    if (!HasFailure()) return;
    for (const std::string& line : root_.LogLines()) std::cerr << "log: " << line << "\n";
  }

  bool s3() const { return GetParam() == Store::kS3; }
  const char* noun() const { return s3() ? "object" : "blob"; }

  // Uploads `name` and waits until the store's clock has moved past the
  // two seconds a pass holds new objects back.
  void Put(const std::string& name, const std::string& body) {
    const Status put =
        s3() ? s3_->PutObject(store_name_, name, body) : azure_->PutBlob(store_name_, name, body);
    ASSERT_TRUE(put.ok()) << name << ": " << put.message();
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  }

  // Runs the daemon for one pass. Everything put so far is more than three
  // seconds old when it starts, so the only save that reaches its start
  // less three seconds is the pass's last, at the service's clock less two.
  void RunOnePass() {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const Time started = SystemClock().Now();
    std::vector<std::string> env = extra_env_;
    if (s3()) env.push_back("AWS_ENDPOINT_URL_S3=" + s3_endpoint_);
    Daemon daemon(root_, std::move(env));
    ASSERT_TRUE(WaitFor([&] { return SavedTime() >= started.AddNanos(-3'000'000'000); }, kTimeout))
        << daemon.Stderr();
    // The S3 record of forwarded objects follows at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    daemon.Kill();
  }
  // The checkpoint's time; the zero time while there is none to read.
  Time SavedTime() const {
    const std::optional<std::string> text = root_.ReadFile("checkpoint.yaml");
    Checkpoint c;
    if (!text || !DecodeCheckpoint(*text, &c).ok()) return Time();
    return c.LastReadTime;
  }

  // The quarantine file's entries, each line without its reason.
  std::vector<std::string> QuarantineLines() const {
    std::vector<std::string> lines;
    std::istringstream in(root_.ReadFile("checkpoint.yaml.quarantine").value_or(""));
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      size_t end = 0;
      for (int field = 0; field < 5 && end != std::string::npos; ++field) {
        end = line.find(' ', end + (field > 0 ? 1 : 0));
      }
      lines.push_back(line.substr(0, end));
    }
    return lines;
  }
  std::vector<std::string> QuarantinedNames() const {
    std::vector<std::string> names;
    for (const std::string& line : QuarantineLines())
      names.push_back(line.substr(0, line.find(' ')));
    return names;
  }
  // Files under the root whose names start with `prefix`.
  std::vector<std::string> FilesStartingWith(const std::string& prefix) const {
    std::vector<std::string> names;
    const Result<std::vector<DirEntry>> entries = PosixFileSystem().ListDirectory(root_.path());
    EXPECT_TRUE(entries.ok());
    if (!entries.ok()) return names;
    for (const DirEntry& entry : *entries) {
      if (entry.name.starts_with(prefix)) names.push_back(entry.name);
    }
    return names;
  }

  std::vector<std::string> Records() const { return CefRecordsOf(receiver_->Messages()); }
  int LogCount(std::string_view text) const { return root_.CountLogLines(text); }

  TempRoot root_;
  std::unique_ptr<SyslogReceiver> receiver_ = SyslogReceiver::Start(SyslogReceiver::Kind::kTcp);
  std::vector<std::string> extra_env_;
  std::string store_name_;
  std::string s3_endpoint_;
  std::unique_ptr<S3Client> s3_;
  std::unique_ptr<AzureBlobClient> azure_;
};

// A gzip stream that does not decode stays in the quarantine through the
// passes of its bound (here twelve seconds, retried every pass) and is given
// up after it with one line; the object beside it goes out once.
TEST_P(QuarantineEndToEnd, ACorruptObjectStaysUntilTheBoundAndThenLeaves) {
  extra_env_ = {"KESTREL_TEST_ONLY_QUARANTINE=1,1,12,100"};
  Put("corrupt.log.gz", kCorrupt);
  Put("good.log", "CEF:1|good\n");
  RunOnePass();
  // It entered before this.
  const auto entered = std::chrono::steady_clock::now();
  EXPECT_THAT(Records(), ElementsAre("CEF:1|good"));
  EXPECT_EQ(LogCount(fmt::format("Quarantining {} corrupt.log.gz (last modified ", noun())), 1);
  ASSERT_THAT(QuarantinedNames(), ElementsAre("corrupt.log.gz"));
  const std::vector<std::string> first = QuarantineLines();

  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  RunOnePass();
  // Tried again (its last try moved) and kept, without a line.
  ASSERT_THAT(QuarantinedNames(), ElementsAre("corrupt.log.gz"));
  EXPECT_NE(QuarantineLines(), first);
  EXPECT_EQ(LogCount("Quarantining "), 1);
  EXPECT_EQ(LogCount("Giving up "), 0);

  std::this_thread::sleep_until(entered + std::chrono::seconds(12));
  RunOnePass();
  EXPECT_THAT(QuarantinedNames(), IsEmpty());
  EXPECT_EQ(LogCount(fmt::format("Giving up {} corrupt.log.gz (last modified ", noun())), 1);
  EXPECT_EQ(LogCount("after 12 seconds in the quarantine: "), 1);
  EXPECT_THAT(Records(), ElementsAre("CEF:1|good"));
}

// A quarantined object that is written anew is tried at once, although its
// back-off (an hour after its first second) would keep the old version
// waiting: it arrives and leaves. The one beside it, unchanged, is not
// tried.
TEST_P(QuarantineEndToEnd, ARewrittenObjectLeavesAtOnce) {
  extra_env_ = {"KESTREL_TEST_ONLY_QUARANTINE=1,3600,604800,100"};
  Put("fixed.log.gz", kCorrupt);
  Put("still-corrupt.log.gz", kCorrupt);
  RunOnePass();
  ASSERT_THAT(QuarantinedNames(), UnorderedElementsAre("fixed.log.gz", "still-corrupt.log.gz"));
  const std::vector<std::string> first = QuarantineLines();

  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  Put("fixed.log.gz", Gzip("CEF:1|fixed\n"));
  RunOnePass();
  EXPECT_THAT(Records(), ElementsAre("CEF:1|fixed"));
  EXPECT_EQ(LogCount(fmt::format("Forwarded {} fixed.log.gz (last modified ", noun())), 1);
  EXPECT_THAT(QuarantinedNames(), ElementsAre("still-corrupt.log.gz"));
  // Its line is exactly as before: no try.
  for (const std::string& line : first) {
    if (line.starts_with("still-corrupt.log.gz ")) {
      EXPECT_THAT(QuarantineLines(), ElementsAre(line));
    }
  }
  RunOnePass();
  EXPECT_THAT(Records(), ElementsAre("CEF:1|fixed"));
}

// Deleting the checkpoint between two runs sends every object of the
// initial window again, once: the first start sets the old records aside
// (renamed, not deleted) instead of trusting them.
TEST_P(QuarantineEndToEnd, ADeletedCheckpointReplaysTheWindowOnce) {
  Put("a.log", "CEF:1|a\n");
  Put("b.log", "CEF:1|b\n");
  Put("c.log.gz", kCorrupt);
  RunOnePass();
  EXPECT_THAT(Records(), ElementsAre("CEF:1|a", "CEF:1|b"));
  ASSERT_THAT(QuarantinedNames(), ElementsAre("c.log.gz"));

  ASSERT_EQ(::unlink((root_.path() + "/checkpoint.yaml").c_str()), 0);
  RunOnePass();
  EXPECT_THAT(Records(), ElementsAre("CEF:1|a", "CEF:1|b", "CEF:1|a", "CEF:1|b"));
  EXPECT_EQ(LogCount("Initializing Checkpoint for the first time"), 2);
  // The corrupt object is taken afresh, as the others are.
  EXPECT_EQ(LogCount(fmt::format("Quarantining {} c.log.gz ", noun())), 2);
  EXPECT_THAT(FilesStartingWith("checkpoint.yaml.quarantine."), ::testing::SizeIs(1));
  if (s3()) {
    EXPECT_THAT(FilesStartingWith("checkpoint.yaml.forwarded."), ::testing::SizeIs(1));
  }

  RunOnePass();
  EXPECT_EQ(Records().size(), 4u) << "a checkpoint that stays replays nothing";
}

INSTANTIATE_TEST_SUITE_P(BothStores, QuarantineEndToEnd,
                         ::testing::Values(Store::kS3, Store::kAzure),
                         [](const ::testing::TestParamInfo<Store>& info) {
                           return info.param == Store::kS3 ? "S3" : "Azure";
                         });

}  // namespace
}  // namespace kestrel::testing
