// The POSIX file system: what each call does to the disk, the texts and
// codes its failures carry, and the whole-file read on top of it.
#include "base/filesystem.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/fakes.h"
#include "support/fault_fs.h"
#include "support/files.h"
#include "syslog.h"

namespace kestrel {
namespace {

using ::testing::ElementsAre;
using testing::ReadText;
using ::testing::UnorderedElementsAre;
using testing::WriteText;

class FileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::MakeTempDir(); }
  void TearDown() override { testing::RemoveTree(dir_); }

  std::string In(const std::string& name) const { return dir_ + "/" + name; }
  static mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
  }

  FileSystem& fs_ = PosixFileSystem();
  std::string dir_;
  testing::ScopedUmask umask_{022};
};

TEST_F(FileSystemTest, FailuresNameTheCallAndAMissingPathIsNotFoundEverywhere) {
  const std::string missing = In("missing");
  const std::string file = In("file");
  WriteText(file, "x");
  constexpr char kNoEntry[] = ": No such file or directory";
  struct Case {
    const char* call;
    std::function<Status()> run;
    Status::Code code;
    std::string text;
  };
  const Case kCases[] = {
      {"stat", [&] { return fs_.Stat(missing).status(); }, Status::Code::kNotFound,
       "stat " + missing + kNoEntry},
      {"open for reading", [&] { return fs_.OpenForReading(missing).status(); },
       Status::Code::kNotFound, "open " + missing + kNoEntry},
      {"open to append",
       [&] { return fs_.OpenForWriting(missing, WriteMode::kAppendExisting, 0).status(); },
       Status::Code::kNotFound, "open " + missing + kNoEntry},
      {"create in a missing directory",
       [&] { return fs_.OpenForWriting(missing + "/f", WriteMode::kCreateFresh, 0644).status(); },
       Status::Code::kNotFound, "open " + missing + "/f" + kNoEntry},
      {"rename", [&] { return fs_.Rename(missing, file); }, Status::Code::kNotFound,
       "rename " + missing + " " + file + kNoEntry},
      {"rename into a missing directory", [&] { return fs_.Rename(file, missing + "/f"); },
       Status::Code::kNotFound, "rename " + file + " " + missing + "/f" + kNoEntry},
      {"remove", [&] { return fs_.Remove(missing); }, Status::Code::kNotFound,
       "remove " + missing + kNoEntry},
      {"chown", [&] { return fs_.Chown(missing, 0, 0); }, Status::Code::kNotFound,
       "chown " + missing + kNoEntry},
      {"list", [&] { return fs_.ListDirectory(missing).status(); }, Status::Code::kNotFound,
       "open " + missing + kNoEntry},
      {"sync directory", [&] { return fs_.SyncDirectory(missing); }, Status::Code::kNotFound,
       "open " + missing + kNoEntry},
      {"directories under a file", [&] { return fs_.MakeDirectories(file + "/sub", 0755); },
       Status::Code::kError, "mkdir " + file + ": Not a directory"},
      {"list a file", [&] { return fs_.ListDirectory(file).status(); }, Status::Code::kError,
       "open " + file + ": Not a directory"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.call);
    const Status s = c.run();
    EXPECT_EQ(s.code(), c.code);
    EXPECT_EQ(s.message(), c.text);
  }
  EXPECT_EQ(ReadText(file), "x") << "no failed call touched the file";
}

TEST_F(FileSystemTest, EachWriteModeTreatsAnExistingFileAsDocumented) {
  struct Case {
    const char* name;
    WriteMode how;
    bool exists;           // a file "old" with mode 0640 is there; 0600 asked for
    const char* contents;  // after writing "new"
    mode_t mode;           // permission bits afterwards
  };
  const Case kCases[] = {
      {"append to existing", WriteMode::kAppendExisting, true, "oldnew", 0640},
      {"truncate existing", WriteMode::kCreateOrTruncate, true, "new", 0640},
      {"create missing", WriteMode::kCreateOrTruncate, false, "new", 0600},
      {"fresh over a leftover", WriteMode::kCreateFresh, true, "new", 0600},
      {"fresh", WriteMode::kCreateFresh, false, "new", 0600},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = In("file");
    ::unlink(path.c_str());
    if (c.exists) {
      WriteText(path, "old");
      ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    }
    Result<std::unique_ptr<WritableFile>> file = fs_.OpenForWriting(path, c.how, 0600);
    ASSERT_TRUE(file.ok()) << file.status().message();
    size_t written = 0;
    ASSERT_TRUE((*file)->Append("new", &written).ok());
    EXPECT_EQ(written, 3u);
    ASSERT_TRUE((*file)->Sync().ok());
    ASSERT_TRUE((*file)->Close().ok());
    EXPECT_TRUE((*file)->Close().ok()) << "a second close does nothing";
    EXPECT_EQ(ReadText(path), c.contents);
    EXPECT_EQ(ModeOf(path) & 07777, c.mode);
  }
}

TEST_F(FileSystemTest, FreshFileReplacesASymbolicLinkInsteadOfFollowingIt) {
  const std::string target = In("target");
  const std::string link = In("link");
  WriteText(target, "keep");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  Result<std::unique_ptr<WritableFile>> file =
      fs_.OpenForWriting(link, WriteMode::kCreateFresh, 0644);
  ASSERT_TRUE(file.ok()) << file.status().message();
  size_t written = 0;
  ASSERT_TRUE((*file)->Append("new", &written).ok());
  ASSERT_TRUE((*file)->Close().ok());
  EXPECT_TRUE(S_ISREG(ModeOf(link)));
  EXPECT_EQ(ReadText(link), "new");
  EXPECT_EQ(ReadText(target), "keep");
}

TEST_F(FileSystemTest, ListingMarksDirectoriesButNotLinksToThem) {
  WriteText(In("plain"), "");
  ASSERT_EQ(::mkdir(In("sub").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(In("sub").c_str(), In("link").c_str()), 0);
  Result<std::vector<DirEntry>> entries = fs_.ListDirectory(dir_);
  ASSERT_TRUE(entries.ok()) << entries.status().message();
  std::vector<std::string> described;
  for (const DirEntry& e : *entries) described.push_back(e.name + (e.is_directory ? "/" : ""));
  EXPECT_THAT(described, UnorderedElementsAre("plain", "sub/", "link"));
}

// The modification time names which version of a file was read; through a
// symbolic link it is the target's.
TEST_F(FileSystemTest, StatGivesTheModificationTimeToTheNanosecond) {
  WriteText(In("plain"), "x");
  ASSERT_EQ(::symlink(In("plain").c_str(), In("link").c_str()), 0);
  const timespec times[2] = {{0, UTIME_OMIT}, {1767323045, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, In("plain").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  for (const char* name : {"plain", "link"}) {
    Result<FileInfo> info = fs_.Stat(In(name));
    ASSERT_TRUE(info.ok()) << info.status().message();
    EXPECT_EQ(FormatRFC3339Nano(info->modified), "2026-01-02T03:04:05.123456789Z") << name;
  }
}

TEST_F(FileSystemTest, MakeDirectoriesCreatesEveryMissingParentOnce) {
  const std::string deep = In("a/b/c");
  ASSERT_TRUE(fs_.MakeDirectories(deep, 0750).ok());
  for (const std::string& d : {In("a"), In("a/b"), deep}) {
    EXPECT_TRUE(S_ISDIR(ModeOf(d))) << d;
    EXPECT_EQ(ModeOf(d) & 07777, 0750u) << d;
  }
  EXPECT_TRUE(fs_.MakeDirectories(deep, 0700).ok()) << "an existing directory is fine";
  EXPECT_EQ(ModeOf(deep) & 07777, 0750u);
}

TEST_F(FileSystemTest, ReadWholeFileTellsAFailedOpenFromAFailedRead) {
  std::string big;
  for (int i = 0; big.size() < 300000; ++i) big += std::to_string(i) + "\n";
  WriteText(In("big"), big);
  WriteText(In("empty"), "");
  struct Case {
    std::string path;
    bool opened;
    std::string data;
    std::string error;  // empty when the read succeeds
  };
  const Case kCases[] = {
      {In("big"), true, big, ""},
      {In("empty"), true, "", ""},
      {In("missing"), false, "", "open " + In("missing") + ": No such file or directory"},
      {dir_, true, "", "read " + dir_ + ": Is a directory"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    const ReadResult read = ReadWholeFile(fs_, c.path);
    EXPECT_EQ(read.opened, c.opened);
    EXPECT_TRUE(read.data == c.data) << read.data.size() << " bytes";
    EXPECT_EQ(read.status.message(), c.error);
  }
}

TEST(DirectoryOfTest, KeepsEverythingBeforeTheLastSlash) {
  struct Case {
    const char* path;
    const char* dir;
  };
  const Case kCases[] = {
      {"checkpoint.yaml", "."},
      {"/checkpoint.yaml", "/"},
      {"/opt/quillmarten/c.yaml", "/opt/quillmarten"},
      {"state/c.yaml", "state"},
      {"a/b/", "a/b"},
  };
  for (const Case& c : kCases) EXPECT_EQ(DirectoryOf(c.path), c.dir) << c.path;
}

// The host name's fallback file is read through the file system it is given,
// with one read of at most 512 bytes.
TEST_F(FileSystemTest, HostNameFileIsReadThroughTheGivenFileSystem) {
  const std::string proc = In("hostname");
  WriteText(proc, "from-proc\n");
  testing::FaultInjectingFileSystem fs;
  std::vector<std::string> calls;
  fs.SetHook([&](testing::FsCall& call) {
    calls.push_back(std::string(call.op) + (call.op == "read" ? std::to_string(call.size) : ""));
    return Status::OK();
  });
  EXPECT_EQ(ChooseHostName(std::nullopt, proc, fs), "from-proc");
  EXPECT_THAT(calls, ElementsAre("open", "read512"));

  calls.clear();
  EXPECT_EQ(ChooseHostName("relay01", proc, fs), "relay01");
  EXPECT_TRUE(calls.empty()) << "a usable node name needs no file";

  fs.SetHook(testing::FailOn("read"));
  EXPECT_EQ(ChooseHostName(std::nullopt, proc, fs), "");
}

}  // namespace
}  // namespace kestrel
