// End to end: the real binary stops cleanly on SIGTERM and SIGINT.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <regex>

#include "base/shutdown.h"
#include "checkpoint.h"
#include "store/s3_client.h"
#include "support/config_yaml.h"
#include "support/daemon.h"
#include "support/fakes.h"
#include "support/local_s3.h"
#include "support/service_manager.h"
#include "support/syslog_receiver.h"

namespace kestrel::testing {
namespace {

using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr auto kSetUpTimeout = std::chrono::seconds(60);
// How long an idle daemon may take to stop.
constexpr auto kStopLimit = std::chrono::seconds(2);

// Every file under `dir` whose name says it is a temporary file.
std::vector<std::string> TempFiles(const std::string& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (e.path().filename().string().find(".tmp") != std::string::npos) {
      found.push_back(e.path().string());
    }
  }
  return found;
}

class StopEndToEnd : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    Result<LocalS3Bucket> s3 = MakeLocalS3Bucket("product-stop");
    if (s3.status().IsNotFound()) GTEST_SKIP() << s3.status().message();
    ASSERT_TRUE(s3.ok()) << s3.status().message();
    endpoint_ = s3->endpoint;
    client_ = std::move(s3->client);
    bucket_ = s3->bucket;
    receiver_ = SyslogReceiver::Start(SyslogReceiver::Kind::kTcp);
    root_.WriteConfig(ConfigYaml::Aws(bucket_).SyslogTo(receiver_->port()).Text());
  }

  void TearDown() override {
    if (!HasFailure()) return;
    for (const std::string& line : root_.LogLines()) std::cerr << "log: " << line << "\n";
  }

  TempRoot root_;
  std::string endpoint_;
  std::unique_ptr<S3Client> client_;
  std::string bucket_;
  std::unique_ptr<SyslogReceiver> receiver_;
};

TEST_P(StopEndToEnd, IdleDaemonStopsAtOnceWithItsCheckpointWhole) {
  const int signal_number = GetParam();
  ASSERT_TRUE(client_->PutObject(bucket_, "a.log", "CEF:1|one\nnoise\nCEF:1|two\n").ok());
  // Objects count once the service's clock has moved two seconds past them.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));

  ServiceManagerSocket manager(std::nullopt, /*set_environment=*/false);
  Daemon daemon(root_, {"AWS_ENDPOINT_URL_S3=" + endpoint_, manager.Variable()});
  // The first pass forwards both records and saves the checkpoint more than
  // once; the loop tells the service manager how the pass went only once it
  // has ended, every save done. Then the daemon waits an hour for its next
  // tick.
  std::optional<std::string> message;
  do {
    message = manager.Next(kSetUpTimeout);
  } while (message.has_value() && !message->starts_with("STATUS=Last pass at "));
  ASSERT_TRUE(message.has_value()) << daemon.Stderr();
  ASSERT_TRUE(WaitFor(
      [&] {
        return root_.ReadFile("checkpoint.yaml.forwarded").has_value() &&
               receiver_->Messages().size() >= 2;
      },
      kSetUpTimeout))
      << daemon.Stderr();
  const std::optional<std::string> checkpoint = root_.ReadFile("checkpoint.yaml");

  daemon.Signal(signal_number);
  // Well above what stopping takes; a daemon that only ends at its next tick
  // (an hour away) or never fails here.
  const std::optional<int> status = daemon.Wait(kStopLimit);
  ASSERT_EQ(status, std::optional<int>(0)) << daemon.Stderr();

  const std::vector<std::string> lines = root_.LogLines();
  ASSERT_THAT(lines, SizeIs(::testing::Ge(2u)));
  EXPECT_THAT(lines[lines.size() - 2], HasSubstr("level=info msg=\"Received " +
                                                 StopSignalName(signal_number) + ", stopping\""));
  EXPECT_THAT(lines.back(), EndsWith("level=info msg=Stopped"));
  EXPECT_EQ(root_.ReadFile("checkpoint.yaml"), checkpoint);
  Checkpoint decoded;
  EXPECT_TRUE(DecodeCheckpoint(*checkpoint, &decoded).ok()) << *checkpoint;
  EXPECT_THAT(TempFiles(root_.path()), IsEmpty());
  EXPECT_THAT(daemon.Stderr(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(TermAndInt, StopEndToEnd, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return StopSignalName(info.param).substr(3); });

// A log file ten bytes short of the rotation limit makes the first line
// rotate it, so the cleaning worker is compressing a 10 MiB backup while the
// stop comes: the backup must survive whole, compressed or not (a plain one
// is compressed at the next start).
TEST(StopDuringCompression, BackupSurvivesWhole) {
  TempRoot root;
  std::string old_log;
  const std::string line = "time=\"2024-03-05T13:07:09Z\" level=info msg=\"Processing file  a\"\n";
  while (old_log.size() < 10485760 - 10) old_log += line;
  old_log.resize(10485760 - 10);
  root.WriteFile("logs/kestrel-relay.log", old_log);
  // Nothing listens on the discard port: the pass fails fast, the daemon
  // then waits for its next tick.
  root.WriteConfig(ConfigYaml::Aws("bucket")
                       .Store("access_key_id", "AKIDEXAMPLE")
                       .Store("secret_access_key", "not-a-real-secret")
                       .Set("initial_load_in_days", "")
                       .Text());
  Daemon daemon(root, {"AWS_ENDPOINT_URL_S3=http://127.0.0.1:9"});
  ASSERT_TRUE(WaitFor([&] { return !root.LogLines().empty(); }, kSetUpTimeout));
  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.Wait(kSetUpTimeout), std::optional<int>(0)) << daemon.Stderr();
  EXPECT_THAT(root.LogLines(), Contains(EndsWith("level=info msg=Stopped")));

  const std::regex backup_name(
      R"(kestrel-relay-[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}-[0-9]{2}-[0-9]{2}\.[0-9]{3}\.log(\.gz)?)");
  std::string plain, compressed;
  for (const auto& e : std::filesystem::directory_iterator(root.path() + "/logs")) {
    const std::string name = e.path().filename().string();
    if (!std::regex_match(name, backup_name)) continue;
    (name.ends_with(".gz") ? compressed : plain) = name;
  }
  if (!plain.empty()) {
    // A partial compressed copy may lie beside it; the plain one counts.
    EXPECT_TRUE(root.ReadFile("logs/" + plain) == old_log) << "uncompressed backup differs";
  } else {
    ASSERT_FALSE(compressed.empty()) << "no backup left";
    const std::optional<std::string> gz = root.ReadFile("logs/" + compressed);
    ASSERT_TRUE(gz.has_value());
    EXPECT_TRUE(Gunzip(*gz) == old_log) << "compressed backup differs";
  }
}

}  // namespace
}  // namespace kestrel::testing
