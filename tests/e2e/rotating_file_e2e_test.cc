// End-to-end rotation: the real binary finds a nearly full log file, rotates
// it before its first line and its cleaning worker compresses the backup.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <ctime>
#include <filesystem>
#include <regex>

#include "support/config_yaml.h"
#include "support/daemon.h"
#include "support/fakes.h"

namespace kestrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::SizeIs;

constexpr auto kTimeout = std::chrono::seconds(30);
constexpr size_t kLimit = 10485760;

std::vector<std::string> LogDirNames(const TempRoot& root) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(root.path() + "/logs", ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Ten bytes short of the limit: the first line cannot fit.
std::string NearlyFullLog() {
  std::string log;
  while (log.size() < kLimit - 10) {
    log += R"(time="2024-03-05T13:07:09Z" level=info msg="Processing file  logs/a.log")";
    log += '\n';
  }
  log.resize(kLimit - 10);
  return log;
}

TEST(RotatingFileEndToEnd, NearlyFullLogIsRotatedAtTheFirstLineAndCompressed) {
  TempRoot root;
  const std::string old_log = NearlyFullLog();
  root.WriteFile("logs/kestrel-relay.log", old_log);
  const std::string log_path = root.path() + "/logs/kestrel-relay.log";
  ASSERT_EQ(chmod(log_path.c_str(), 0640), 0);
  // A valid configuration keeps the daemon running after its first pass, so
  // its cleaning worker has time to finish.
  root.WriteConfig(ConfigYaml::Aws("bucket")
                       .Store("access_key_id", "AKIDEXAMPLE")
                       .Store("secret_access_key", "not-a-real-secret")
                       .SyslogTo(5514)
                       .Set("initial_load_in_days", "")
                       .Text());
  const auto started = std::chrono::system_clock::now();
  // A zone far from UTC shows that backup names are in UTC.
  Daemon daemon(root, {"AWS_ENDPOINT_URL_S3=http://127.0.0.1:9", "TZ=Asia/Kolkata"});

  // Done when only the new log file and one compressed backup are left.
  const std::regex gz_name(
      R"(kestrel-relay-[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}-[0-9]{2}-[0-9]{2}\.[0-9]{3}\.log\.gz)");
  const auto settled = [&] {
    const auto names = LogDirNames(root);
    return names.size() == 2 && std::regex_match(names[0], gz_name) &&
           names[1] == "kestrel-relay.log";
  };
  const bool done = WaitFor(settled, kTimeout);
  daemon.Kill();
  const auto ended = std::chrono::system_clock::now();
  ASSERT_TRUE(done) << ::testing::PrintToString(LogDirNames(root));

  const auto names = LogDirNames(root);
  // The name's time is the rotation's UTC time, between start and end.
  std::tm tm{};
  ASSERT_NE(strptime(names[0].c_str(), "kestrel-relay-%Y-%m-%dT%H-%M-%S", &tm), nullptr);
  const auto rotated = std::chrono::system_clock::from_time_t(timegm(&tm));
  EXPECT_LE(rotated, ended);
  EXPECT_GE(rotated, started - std::chrono::seconds(1));
  const std::string gz_path = root.path() + "/logs/" + names[0];
  const std::optional<std::string> gz = root.ReadFile("logs/" + names[0]);
  ASSERT_TRUE(gz.has_value());
  const std::optional<std::string> backup = Gunzip(*gz);
  ASSERT_TRUE(backup.has_value());
  EXPECT_TRUE(*backup == old_log) << "backup differs from the old log";
  // Header: deflate, no name/comment/extra, mtime 0, OS unknown.
  EXPECT_EQ(gz->substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));

  // The new file got the first lines and the old file's mode; so did the backup.
  const auto lines = root.LogLines();
  ASSERT_THAT(lines, ::testing::Not(::testing::IsEmpty()));
  EXPECT_THAT(lines[0], HasSubstr(R"(level=info msg="Starting kestrel-relay )"));
  EXPECT_THAT(lines[0], HasSubstr("+05:30\""));  // the zone did apply
  ASSERT_GE(lines.size(), 2u);
  EXPECT_THAT(lines[1], HasSubstr(R"(level=info msg="Log Level is set to  info")"));
  struct stat st {};
  ASSERT_EQ(stat(log_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(stat(gz_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Without a configuration the daemon stops right after its first lines, most
// likely while the worker is still compressing: the exit must stay clean and
// the backup must survive whole, in one form or the other.
TEST(RotatingFileEndToEnd, ExitDuringCompressionKeepsTheBackup) {
  TempRoot root;
  const std::string old_log = NearlyFullLog();
  root.WriteFile("logs/kestrel-relay.log", old_log);
  DaemonResult result = RunDaemonToExit(root, kTimeout);
  EXPECT_EQ(result.exit_status, 78);
  // The version, the missing file, the level, its warning and the refusal.
  EXPECT_THAT(root.LogLines(), SizeIs(5));
  const std::regex backup_name(
      R"(kestrel-relay-[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}-[0-9]{2}-[0-9]{2}\.[0-9]{3}\.log)");
  std::string plain;
  for (const std::string& name : LogDirNames(root)) {
    if (std::regex_match(name, backup_name)) plain = name;
  }
  if (!plain.empty()) {
    EXPECT_TRUE(root.ReadFile("logs/" + plain) == old_log) << "uncompressed backup differs";
  } else {
    const std::vector<std::string> names = LogDirNames(root);
    ASSERT_THAT(names, SizeIs(2));
    const std::optional<std::string> gz = root.ReadFile("logs/" + names[0]);
    ASSERT_TRUE(gz.has_value());
    EXPECT_TRUE(Gunzip(*gz) == old_log) << "compressed backup differs";
  }
}

}  // namespace
}  // namespace kestrel::testing
