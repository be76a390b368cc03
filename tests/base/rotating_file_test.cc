// The rotating log writer against a temporary directory, with the size limit,
// the clock and file-system failures injected.
#include "base/rotating_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "base/logger.h"
#include "support/daemon.h"
#include "support/fakes.h"
#include "support/fault_fs.h"

namespace kestrel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr int64_t kLimit = 100;
constexpr char kName[] = "kestrel-relay.log";

using testing::FailOn;
using testing::FsCall;

// 2024-03-05T13:07:09.123456789Z, carried one hour east of UTC as the
// system clock would carry it.
Time StartTime() {
  return Time::FromUnix(Time::FromCivil({2024, 3, 5, 13, 7, 9, 0}, 0).unix_seconds(), 123456789,
                        3600);
}

std::string Line(size_t length, char c = 'x') { return std::string(length - 1, c) + "\n"; }

struct Inflated {
  bool ok = false;
  std::string data;
};

// Decodes exactly one complete gzip member that fills all of `gz`.
Inflated GunzipStrict(const std::string& gz) {
  Inflated result;
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return result;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  char buffer[4096];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buffer);
    zs.avail_out = sizeof(buffer);
    rc = inflate(&zs, Z_NO_FLUSH);
    result.data.append(buffer, sizeof(buffer) - zs.avail_out);
  } while (rc == Z_OK);
  result.ok = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  return result;
}

class RotatingFileTest : public ::testing::Test {
 protected:
  RotatingFileTest()
      : root_(testing::MakeTempDir()),
        dir_(root_ + "/var/logs"),
        path_(dir_ + "/" + kName),
        clock_(StartTime()) {}
  ~RotatingFileTest() override {
    writer_.reset();  // joins the cleaning worker before the files go
    testing::RemoveTree(root_);
  }

  RotatingFile& Writer(int64_t limit = kLimit) {
    RotatingFileOptions options;
    options.max_size = limit;
    options.clock = &clock_;
    options.fs = &fs_;
    writer_ = std::make_unique<RotatingFile>(path_, options);
    return *writer_;
  }

  // Writes and waits until the cleaning it started has finished.
  Status WriteAndClean(std::string_view line) {
    Status s = writer_->Write(line);
    writer_->WaitForCleaning();
    return s;
  }

  std::string In(const std::string& name) const { return dir_ + "/" + name; }
  static void WriteFile(const std::string& path, const std::string& contents) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
  static struct stat Stat(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
  }
  // Names in the log directory, sorted.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_, ec)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // The backup name for a rotation `offset` after StartTime().
  static std::string BackupAt(std::chrono::nanoseconds offset) {
    return BackupName("kestrel-relay-", ".log", StartTime().AddNanos(offset.count()));
  }

  std::string root_;
  std::string dir_;
  std::string path_;
  testing::FixedClock clock_;
  testing::FaultInjectingFileSystem fs_;
  std::unique_ptr<RotatingFile> writer_;
  testing::ScopedUmask umask_{022};
};

// --- names -----------------------------------------------------------------

TEST(BackupNameTest, UtcWithMillisecondsCut) {
  std::string prefix, ext;
  BackupNameParts(kName, &prefix, &ext);
  EXPECT_EQ(prefix, "kestrel-relay-");
  EXPECT_EQ(ext, ".log");
  // 14:07:09.123999 at +01:00 is 13:07:09.123 UTC: the fraction is cut.
  const Time t = Time::FromCivil({2024, 3, 5, 14, 7, 9, 123999999}, 3600);
  EXPECT_EQ(BackupName(prefix, ext, t), "kestrel-relay-2024-03-05T13-07-09.123.log");
}

TEST(BackupNameTest, ParsesOnlyTheExactLayout) {
  struct Case {
    const char* name;
    bool is_backup;
    bool compressed;
  };
  const Case kCases[] = {
      {"kestrel-relay-2024-03-05T13-07-09.123.log", true, false},
      {"kestrel-relay-2024-03-05T13-07-09.123.log.gz", true, true},
      {"kestrel-relay-2024-03-05T13-07-09.log", false, false},       // no milliseconds
      {"kestrel-relay-2024-03-05T13-07-09.1234.log", false, false},  // four digits
      {"kestrel-relay-2024-03-05T13:07:09.123.log", false, false},   // colons
      {"kestrel-relay-2024-02-30T13-07-09.123.log", false, false},   // no such day
      {"kestrel-relay-2024-03-05T24-07-09.123.log", false, false},   // hour 24
      {"kestrel-relay-2024-03-05T13-07-09.123.txt", false, false},
      {"kestrel-relay-2024-03-05T13-07-09.123.log.zip", false, false},
      {"other-2024-03-05T13-07-09.123.log", false, false},
      {"kestrel-relay.log", false, false},
  };
  for (const Case& c : kCases) {
    Time t;
    bool compressed = !c.compressed;
    EXPECT_EQ(ParseBackupName(c.name, "kestrel-relay-", ".log", &t, &compressed), c.is_backup)
        << c.name;
    if (c.is_backup) {
      EXPECT_EQ(compressed, c.compressed) << c.name;
      EXPECT_EQ(t, Time::FromCivil({2024, 3, 5, 13, 7, 9, 123000000}, 0)) << c.name;
    }
  }
}

// --- opening and appending ---------------------------------------------------

TEST_F(RotatingFileTest, NothingLoggedCreatesNothing) {
  Writer();
  writer_.reset();
  EXPECT_FALSE(Exists(root_ + "/var"));
}

TEST_F(RotatingFileTest, FirstWriteCreatesDirectoriesAndPrivateFile) {
  Writer();
  ASSERT_TRUE(WriteAndClean("one\n").ok());
  ASSERT_TRUE(WriteAndClean("two\n").ok());
  EXPECT_EQ(ReadFile(path_), "one\ntwo\n");
  EXPECT_EQ(Stat(root_ + "/var").st_mode & 07777, 0755u);
  EXPECT_EQ(Stat(dir_).st_mode & 07777, 0755u);
  EXPECT_EQ(Stat(path_).st_mode & 07777, 0600u);
  EXPECT_THAT(Names(), UnorderedElementsAre(kName));
}

TEST_F(RotatingFileTest, AppendsToExistingFileAndRotatesOnlyPastTheLimit) {
  WriteFile(path_, std::string(50, 'o'));
  chmod(path_.c_str(), 0640);
  ASSERT_EQ(chown(path_.c_str(), 1234, 5678), 0);
  Writer();
  ASSERT_TRUE(WriteAndClean(Line(10)).ok());
  EXPECT_EQ(ReadFile(path_), std::string(50, 'o') + Line(10));
  EXPECT_EQ(Stat(path_).st_mode & 07777, 0640u);
  EXPECT_EQ(Stat(path_).st_uid, 1234u);
  // Exactly the limit: still the same file.
  ASSERT_TRUE(WriteAndClean(Line(40)).ok());
  EXPECT_EQ(ReadFile(path_).size(), 100u);
  EXPECT_THAT(Names(), UnorderedElementsAre(kName));
  // One byte more rotates.
  ASSERT_TRUE(WriteAndClean("\n").ok());
  EXPECT_EQ(ReadFile(path_), "\n");
  const std::string backup = BackupAt({}) + ".gz";
  EXPECT_THAT(Names(), UnorderedElementsAre(kName, backup));
}

TEST_F(RotatingFileTest, FirstOpeningRotatesWhenTheLineWouldReachTheLimit) {
  struct Case {
    size_t existing;
    size_t line;
    bool rotates;
  };
  const Case kCases[] = {{90, 10, true}, {89, 10, false}, {95, 10, true}, {0, 100, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.existing << " + " << c.line);
    testing::RemoveTree(dir_);
    const std::string existing(c.existing, 'o');
    WriteFile(path_, existing);
    Writer();
    ASSERT_TRUE(WriteAndClean(Line(c.line)).ok());
    if (c.rotates) {
      EXPECT_EQ(ReadFile(path_), Line(c.line));
      const std::string backup = In(BackupAt({}) + ".gz");
      EXPECT_THAT(Names(), UnorderedElementsAre(kName, BackupAt({}) + ".gz"));
      EXPECT_EQ(GunzipStrict(ReadFile(backup)).data, existing);
    } else {
      EXPECT_EQ(ReadFile(path_), existing + Line(c.line));
      EXPECT_THAT(Names(), UnorderedElementsAre(kName));
    }
  }
}

TEST_F(RotatingFileTest, OversizedLineIsRefusedWithoutRotating) {
  WriteFile(path_, "old\n");
  Writer();
  Status s = WriteAndClean(std::string(101, 'x'));
  EXPECT_EQ(s.message(), "write length 101 exceeds maximum file size 100");
  EXPECT_EQ(ReadFile(path_), "old\n");
  EXPECT_THAT(Names(), UnorderedElementsAre(kName));
  // A line of exactly the limit is fine (it rotates the non-empty file first).
  ASSERT_TRUE(WriteAndClean(Line(100)).ok());
  EXPECT_EQ(ReadFile(path_), Line(100));
}

TEST_F(RotatingFileTest, DefaultLimitIsTenMebibytes) {
  RotatingFile writer(path_);
  Status s = writer.Write(std::string(10485761, 'x'));
  EXPECT_EQ(s.message(), "write length 10485761 exceeds maximum file size 10485760");
  EXPECT_FALSE(Exists(dir_));
}

TEST_F(RotatingFileTest, ExistingFileThatCannotBeAppendedToIsMovedAside) {
  WriteFile(path_, "unusable\n");
  fs_.SetHook(FailOn("open", path_, WriteMode::kAppendExisting));
  Writer();
  ASSERT_TRUE(WriteAndClean("fresh\n").ok());
  EXPECT_EQ(ReadFile(path_), "fresh\n");
  EXPECT_THAT(Names(), UnorderedElementsAre(kName, BackupAt({}) + ".gz"));
  EXPECT_EQ(GunzipStrict(ReadFile(In(BackupAt({}) + ".gz"))).data, "unusable\n");
}

TEST_F(RotatingFileTest, DeletedFileKeepsReceivingLinesUntilTheLimit) {
  Writer();
  ASSERT_TRUE(WriteAndClean(Line(50)).ok());
  ASSERT_EQ(unlink(path_.c_str()), 0);
  ASSERT_TRUE(WriteAndClean(Line(50)).ok());  // into the deleted file: 100 bytes
  EXPECT_FALSE(Exists(path_));
  ASSERT_TRUE(WriteAndClean("next\n").ok());  // rotation finds nothing to rename
  EXPECT_EQ(ReadFile(path_), "next\n");
  EXPECT_EQ(Stat(path_).st_mode & 07777, 0600u);
  EXPECT_THAT(Names(), UnorderedElementsAre(kName));
}

TEST_F(RotatingFileTest, PartlyWrittenBytesCountTowardsTheSize) {
  Writer();
  ASSERT_TRUE(WriteAndClean(Line(10)).ok());
  // The next write stops after 20 bytes and fails.
  bool cut = false;
  fs_.SetHook([&](FsCall& call) {
    if (call.op != "write" || call.path != path_ || cut) return Status::OK();
    cut = true;
    call.partial = 20;
    return Status::Error("write " + call.path + ": injected");
  });
  EXPECT_EQ(WriteAndClean(Line(60)).message(), "write " + path_ + ": injected");
  // 30 bytes are in the file; 70 more reach the limit exactly, one more passes it.
  ASSERT_TRUE(WriteAndClean(Line(70)).ok());
  EXPECT_THAT(Names(), UnorderedElementsAre(kName));
  ASSERT_TRUE(WriteAndClean("\n").ok());
  EXPECT_THAT(Names(), UnorderedElementsAre(kName, BackupAt({}) + ".gz"));
}

// --- rotation ----------------------------------------------------------------

TEST_F(RotatingFileTest, NewFileAndCompressedBackupKeepModeAndOwner) {
  WriteFile(path_, "old\n");
  chmod(path_.c_str(), 0640);
  ASSERT_EQ(chown(path_.c_str(), 1234, 5678), 0);
  Writer();
  ASSERT_TRUE(WriteAndClean(Line(99)).ok());  // 4 + 99 > 100: rotates first
  for (const std::string& p : {path_, In(BackupAt({}) + ".gz")}) {
    const struct stat st = Stat(p);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << p;
    EXPECT_EQ(st.st_uid, 1234u) << p;
    EXPECT_EQ(st.st_gid, 5678u) << p;
  }
}

TEST_F(RotatingFileTest, FourRotationsLeaveThreeCompressedBackups) {
  Writer();
  std::vector<std::string> lines;
  for (char c = 'a'; c <= 'e'; ++c) {
    lines.push_back(Line(60, c));
    ASSERT_TRUE(writer_->Write(lines.back()).ok());
    clock_.Advance(std::chrono::seconds(1));
  }
  writer_->WaitForCleaning();
  // Rotations happened before lines b..e, at +1s..+4s; the oldest went.
  using std::chrono::seconds;
  EXPECT_THAT(Names(),
              UnorderedElementsAre(kName, BackupAt(seconds(2)) + ".gz",
                                   BackupAt(seconds(3)) + ".gz", BackupAt(seconds(4)) + ".gz"));
  EXPECT_EQ(ReadFile(path_), lines[4]);
  for (int i = 2; i <= 4; ++i) {
    const std::string gz = ReadFile(In(BackupAt(seconds(i)) + ".gz"));
    const Inflated inflated = GunzipStrict(gz);
    EXPECT_TRUE(inflated.ok) << i;
    EXPECT_EQ(inflated.data, lines[i - 1]) << i;
    // ID1 ID2 CM FLG MTIME(4) XFL OS: deflate, no flags, time 0, OS unknown.
    ASSERT_GE(gz.size(), 10u);
    EXPECT_EQ(gz.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
  }
  EXPECT_EQ(std::system(("gzip -t " + In(BackupAt(seconds(4)) + ".gz")).c_str()), 0);
  EXPECT_FALSE(clock_.read_by_other_thread());
}

TEST_F(RotatingFileTest, CompressionMatchesZlibDefaultLevel) {
  // Text that compresses differently at different levels.
  std::string text;
  for (int i = 0; i < 20000; ++i) text += fmt::format("line {} value {}\n", i, i * 7919 % 1000);
  WriteFile(In("kestrel-relay-2024-03-05T13-07-09.123.log"), text);
  ASSERT_TRUE(CompressBackup(fs_, In("kestrel-relay-2024-03-05T13-07-09.123.log"),
                             In("kestrel-relay-2024-03-05T13-07-09.123.log.gz"))
                  .ok());
  const std::string gz = ReadFile(In("kestrel-relay-2024-03-05T13-07-09.123.log.gz"));
  EXPECT_FALSE(Exists(In("kestrel-relay-2024-03-05T13-07-09.123.log")));
  // The deflate data equals zlib's own at level 6.
  std::string raw(compressBound(text.size()), '\0');
  z_stream zs{};
  ASSERT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(text.data());
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(raw.data());
  zs.avail_out = static_cast<uInt>(raw.size());
  ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  raw.resize(zs.total_out);
  deflateEnd(&zs);
  ASSERT_EQ(gz.size(), 10 + raw.size() + 8);
  EXPECT_EQ(gz.substr(10, raw.size()), raw);
  EXPECT_EQ(GunzipStrict(gz).data, text);
}

// --- cleaning ----------------------------------------------------------------

TEST_F(RotatingFileTest, ExpiredBackupsGoEvenBelowTheCount) {
  using std::chrono::hours;
  using std::chrono::milliseconds;
  // On a whole millisecond, so that a name can be exactly a day old.
  const Time now = Time::FromCivil({2024, 3, 5, 13, 7, 9, 123000000}, 0);
  clock_.Set(now);
  const auto name_at = [&](std::chrono::nanoseconds offset) {
    return BackupName("kestrel-relay-", ".log", now.AddNanos(offset.count()));
  };
  const std::string expired = name_at(-hours(24) - milliseconds(1));
  const std::string expired_gz = name_at(-hours(30)) + ".gz";
  const std::string exactly_a_day = name_at(-hours(24));
  for (const std::string& name : {expired, expired_gz, exactly_a_day}) {
    WriteFile(In(name), "backup " + name + "\n");
  }
  Writer();
  ASSERT_TRUE(WriteAndClean("line\n").ok());
  EXPECT_THAT(Names(), UnorderedElementsAre(exactly_a_day + ".gz", kName));
  EXPECT_EQ(GunzipStrict(ReadFile(In(exactly_a_day + ".gz"))).data,
            "backup " + exactly_a_day + "\n");
  EXPECT_FALSE(clock_.read_by_other_thread());
}

TEST_F(RotatingFileTest, BackupInBothFormsCountsOnce) {
  using std::chrono::seconds;
  const std::string both = BackupAt(-seconds(40));
  WriteFile(In(both), "plain\n");
  WriteFile(In(both + ".gz"), "left over from an earlier attempt");
  WriteFile(In(BackupAt(-seconds(30)) + ".gz"), "b");
  WriteFile(In(BackupAt(-seconds(20))), "c");
  Writer();
  // Four entries but three distinct backups: nothing goes, and the plain
  // form is compressed over the stale compressed one.
  ASSERT_TRUE(WriteAndClean("line\n").ok());
  EXPECT_THAT(Names(), UnorderedElementsAre(both + ".gz", BackupAt(-seconds(30)) + ".gz",
                                            BackupAt(-seconds(20)) + ".gz", kName));
  EXPECT_EQ(GunzipStrict(ReadFile(In(both + ".gz"))).data, "plain\n");

  // A newer fourth backup pushes out both forms of the oldest together.
  WriteFile(In(both), "plain again\n");
  WriteFile(In(BackupAt(-seconds(10))), "d");
  writer_.reset();
  Writer();
  ASSERT_TRUE(WriteAndClean("line\n").ok());
  EXPECT_THAT(Names(),
              UnorderedElementsAre(BackupAt(-seconds(10)) + ".gz", BackupAt(-seconds(30)) + ".gz",
                                   BackupAt(-seconds(20)) + ".gz", kName));
}

TEST_F(RotatingFileTest, EntriesThatAreNoBackupsAreNeverTouched) {
  const std::vector<std::string> others = {
      "other-2020-01-01T00-00-00.000.log",          // other prefix
      "kestrel-relay-2020-01-01T00-00-00.log",      // no milliseconds
      "kestrel-relay-2020-01-01T00-00-00.000.txt",  // other extension
      "kestrel-relay-2020-01-01T00-00-00.001.log.bz2",
  };
  for (const std::string& name : others) WriteFile(In(name), name);
  const std::string dir = "kestrel-relay-2020-01-01T00-00-00.002.log";  // a directory
  std::filesystem::create_directories(In(dir));
  // Enough real backups to put the count limit to work.
  for (int i = 1; i <= 4; ++i) WriteFile(In(BackupAt(-std::chrono::seconds(i))), "real");
  Writer();
  ASSERT_TRUE(WriteAndClean("line\n").ok());
  for (const std::string& name : others) EXPECT_EQ(ReadFile(In(name)), name);
  EXPECT_TRUE(std::filesystem::is_directory(In(dir)));
  EXPECT_FALSE(Exists(In(BackupAt(-std::chrono::seconds(4)))));
  EXPECT_TRUE(Exists(In(BackupAt(-std::chrono::seconds(3)) + ".gz")));
  EXPECT_EQ(Names().size(), others.size() + 1 + 3 + 1);
}

TEST_F(RotatingFileTest, FailedCompressionDeletesTargetAndKeepsBackup) {
  const std::string backup = In(BackupAt(-std::chrono::seconds(1)));
  WriteFile(backup, "keep me\n");
  fs_.SetHook(FailOn("write", backup + ".gz"));
  Writer();
  ASSERT_TRUE(WriteAndClean("line\n").ok());
  EXPECT_EQ(ReadFile(backup), "keep me\n");
  EXPECT_FALSE(Exists(backup + ".gz"));
  // The next pass (here: after a rotation) tries again.
  fs_.SetHook(nullptr);
  ASSERT_TRUE(WriteAndClean(Line(100)).ok());
  EXPECT_FALSE(Exists(backup));
  EXPECT_EQ(GunzipStrict(ReadFile(backup + ".gz")).data, "keep me\n");
}

TEST_F(RotatingFileTest, FailureBeforeWritingLeavesBackupAndEmptyTarget) {
  const std::string backup = In(BackupAt(-std::chrono::seconds(1)));
  WriteFile(backup, "keep me\n");
  fs_.SetHook(FailOn("chown", backup + ".gz"));
  Writer();
  ASSERT_TRUE(WriteAndClean("line\n").ok());
  EXPECT_EQ(ReadFile(backup), "keep me\n");
  EXPECT_EQ(ReadFile(backup + ".gz"), "");
}

TEST_F(RotatingFileTest, WritesNeverWaitForTheCleaningWorker) {
  // The worker gets stuck reading the first backup it compresses.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  bool first = true;
  fs_.SetHook([&](FsCall& call) {
    if (call.op == "read" && first) {
      first = false;
      entered.set_value();
      released.wait();
    }
    return Status::OK();
  });
  WriteFile(path_, Line(90));
  Writer();
  ASSERT_TRUE(writer_->Write(Line(20)).ok());  // rotates at first opening
  entered.get_future().wait();
  // Rotations and requests while the worker is stuck must all go through.
  auto writes = std::async(std::launch::async, [&] {
    for (int i = 0; i < 5; ++i) {
      clock_.Advance(std::chrono::seconds(1));
      if (!writer_->Write(Line(90)).ok()) return false;
    }
    return true;
  });
  ASSERT_EQ(writes.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(writes.get());
  release.set_value();
  writer_->WaitForCleaning();
  // The request posted during the stuck pass was served afterwards.
  using std::chrono::seconds;
  EXPECT_THAT(Names(),
              UnorderedElementsAre(kName, BackupAt(seconds(3)) + ".gz",
                                   BackupAt(seconds(4)) + ".gz", BackupAt(seconds(5)) + ".gz"));
}

// --- failures ----------------------------------------------------------------

TEST_F(RotatingFileTest, FailureTexts) {
  struct Case {
    const char* situation;
    bool existing_full_file;  // a 95-byte file forces a rotation at the first write
    std::string op;
    std::optional<WriteMode> how;  // for "open"
    std::string expected;
  };
  const std::string full = std::string(95, 'o');
  const Case kCases[] = {
      {"look-up", false, "stat", std::nullopt, "error getting log file info: injected"},
      {"directories", false, "mkdir", std::nullopt,
       "can't make directories for new logfile: injected"},
      {"rename", true, "rename", std::nullopt, "can't rename log file: injected"},
      {"empty new file", true, "open", WriteMode::kCreateOrTruncate, "injected"},
      {"owner", true, "chown", std::nullopt, "injected"},
      {"write", false, "write", std::nullopt, "injected"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.situation);
    testing::RemoveTree(dir_);
    if (c.existing_full_file) WriteFile(path_, full);
    fs_.SetHook(FailOn(c.op, c.op == "mkdir" ? dir_ : path_, c.how));
    Writer();
    EXPECT_EQ(WriteAndClean(Line(10)).message(), c.expected);
    writer_.reset();
    fs_.SetHook(nullptr);
  }
}

TEST_F(RotatingFileTest, FailureTextsCarryTheSystemError) {
  {
    // A regular file where a parent directory should be: the look-up fails.
    WriteFile(root_ + "/var", "not a directory");
    Writer();
    EXPECT_EQ(WriteAndClean("x\n").message(),
              "error getting log file info: stat " + path_ + ": Not a directory");
    writer_.reset();
    testing::RemoveTree(root_ + "/var");
  }
  {
    // A dangling link where the directory should be: the file does not
    // exist, but the directory cannot be made.
    std::filesystem::create_directories(root_ + "/var");
    std::filesystem::create_symlink(root_ + "/nowhere/logs", dir_);
    Writer();
    EXPECT_EQ(WriteAndClean("x\n").message(),
              "can't make directories for new logfile: mkdir " + dir_ + ": File exists");
  }
}

TEST_F(RotatingFileTest, NewFileThatCannotBeOpenedIsReported) {
  // The first open at the path (the empty file during rotation) works, the
  // second (the file to write) fails.
  WriteFile(path_, std::string(95, 'o'));
  int opens = 0;
  fs_.SetHook([&](FsCall& call) {
    if (call.op == "open" && call.path == path_ && call.how == WriteMode::kCreateOrTruncate &&
        ++opens == 2) {
      return Status::Error("open " + call.path + ": injected");
    }
    return Status::OK();
  });
  Writer();
  EXPECT_EQ(WriteAndClean(Line(10)).message(),
            "can't open new logfile: open " + path_ + ": injected");
  fs_.SetHook(nullptr);
  // The next write opens the (empty) new file and appends to it.
  ASSERT_TRUE(WriteAndClean(Line(10)).ok());
  EXPECT_EQ(ReadFile(path_), Line(10));
}

TEST_F(RotatingFileTest, CloseFailureDuringRotationIsReportedAndRetried) {
  Writer();
  ASSERT_TRUE(WriteAndClean(Line(95)).ok());
  fs_.SetHook(FailOn("close", path_));
  EXPECT_EQ(WriteAndClean(Line(10)).message(), "injected");
  fs_.SetHook(nullptr);
  // No file is open now; the next write finds the full file and rotates it.
  ASSERT_TRUE(WriteAndClean(Line(10)).ok());
  EXPECT_EQ(ReadFile(path_), Line(10));
  EXPECT_EQ(GunzipStrict(ReadFile(In(BackupAt({}) + ".gz"))).data, Line(95));
}

TEST_F(RotatingFileTest, FailedRenameIsRetriedAtTheNextWrite) {
  WriteFile(path_, std::string(95, 'o'));
  fs_.SetHook(FailOn("rename", path_));
  Writer();
  EXPECT_EQ(WriteAndClean(Line(10)).message(), "can't rename log file: injected");
  EXPECT_EQ(WriteAndClean(Line(10)).message(), "can't rename log file: injected");
  fs_.SetHook(nullptr);
  ASSERT_TRUE(WriteAndClean(Line(10)).ok());
  EXPECT_EQ(ReadFile(path_), Line(10));
  EXPECT_THAT(Names(), UnorderedElementsAre(kName, BackupAt({}) + ".gz"));
}

TEST_F(RotatingFileTest, LoggerReportsLostLines) {
  Logger logger;
  auto errors = std::make_shared<testing::CaptureSink>();
  RotatingFileOptions options;
  options.max_size = kLimit;
  options.clock = &clock_;
  options.fs = &fs_;
  auto writer = std::make_shared<RotatingFile>(path_, options);
  logger.SetOutput(writer);
  logger.SetErrorOutput(errors);
  logger.SetClock(&clock_);
  logger.Infof("{}", std::string(200, 'x'));
  logger.Infof("short");
  writer->WaitForCleaning();
  ASSERT_EQ(errors->lines().size(), 1u);
  EXPECT_THAT(errors->lines()[0],
              ::testing::MatchesRegex("Failed to write to log, write length 2[0-9][0-9] exceeds "
                                      "maximum file size 100\n"));
  EXPECT_EQ(ReadFile(path_), "time=\"2024-03-05T14:07:09+01:00\" level=info msg=short\n");
}

}  // namespace
}  // namespace kestrel
