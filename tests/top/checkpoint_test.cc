// The checkpoint file: what each file loads as, what a save writes, and that a
// save interrupted at any step leaves the old or the new file, never a mix.
#include "checkpoint.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/logger.h"
#include "config.h"
#include "support/daemon.h"
#include "support/fakes.h"
#include "support/fault_fs.h"
#include "support/files.h"
#include "support/save_checkpoint.h"

namespace kestrel {
namespace {

using testing::CaptureSink;
using ::testing::ElementsAre;
using testing::FixedClock;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::saveCheckpoint;
using testing::ScopedTimeZone;
using testing::ScopedUmask;
using ::testing::StartsWith;

std::vector<std::string> ListDirectory(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* entry = readdir(d)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

using testing::ReadText;
using testing::WriteText;

// 2024-03-05T14:07:09.5+01:00.
Time ExampleTime() { return Time::FromCivil({2024, 3, 5, 14, 7, 9, 500000000}, 3600); }

class CheckpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::MakeTempDir();
    path_ = dir_ + "/checkpoint.yaml";
  }
  void TearDown() override { testing::RemoveTree(dir_); }

  std::vector<std::string> Logged() const { return sink_->WithoutTime(); }

  std::string dir_;
  std::string path_;
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  testing::ScopedLogCapture capture_{sink_};
};

// ---------------------------------------------------------------------------
// Loading

struct LoadCase {
  const char* name;
  std::string contents;
  std::string time;  // FormatRFC3339Nano of the loaded time: instant and zone
  std::string text;
  std::string message;  // prefix of the one logged line; empty when none
};

constexpr char kZero[] = "0001-01-01T00:00:00Z";
constexpr char kUnmarshal[] = "level=error msg=\"Error unmarshalling checkpoint: ";

const LoadCase kLoadCases[] = {
    {"as written, zone east",
     "last_read_time: 2024-03-05T14:07:09.123456789+01:00\n"
     "checkpoint_file: \"\"\n",
     "2024-03-05T14:07:09.123456789+01:00", "", ""},
    {"as written, UTC", "last_read_time: 2024-03-05T13:07:09Z\ncheckpoint_file: \"\"\n",
     "2024-03-05T13:07:09Z", "", ""},
    {"zone west", "last_read_time: 2024-03-05T03:07:09.5-10:00\n", "2024-03-05T03:07:09.5-10:00",
     "", ""},
    {"lower-case t", "last_read_time: 2024-03-05t13:07:09Z\n", "2024-03-05T13:07:09Z", "", ""},
    {"short fields with zone", "last_read_time: 2024-3-5T1:2:3+05:30\n",
     "2024-03-05T01:02:03+05:30", "", ""},
    {"date alone, short fields", "last_read_time: 2024-3-5\n", "2024-03-05T00:00:00Z", "", ""},
    {"date alone", "last_read_time: 2024-03-05\n", "2024-03-05T00:00:00Z", "", ""},
    {"space form is UTC", "last_read_time: 2024-03-05 14:07:09\n", "2024-03-05T14:07:09Z", "", ""},
    {"space form with fraction", "last_read_time: 2024-03-05 14:07:09.25\n",
     "2024-03-05T14:07:09.25Z", "", ""},
    {"comma fraction", "last_read_time: 2024-03-05T14:07:09,25-02:30\n",
     "2024-03-05T14:07:09.25-02:30", "", ""},
    {"first nine fraction digits count", "last_read_time: 2024-03-05T14:07:09.1234567899Z\n",
     "2024-03-05T14:07:09.123456789Z", "", ""},
    {"leap day", "last_read_time: 2024-02-29T23:59:59Z\n", "2024-02-29T23:59:59Z", "", ""},
    {"double-quoted RFC 3339", "last_read_time: \"2024-03-05T14:07:09+01:00\"\n",
     "2024-03-05T14:07:09+01:00", "", ""},
    {"single-quoted RFC 3339", "last_read_time: '2024-03-05T13:07:09.5Z'\n",
     "2024-03-05T13:07:09.5Z", "", ""},
    {"empty value", "last_read_time:\ncheckpoint_file: x\n", kZero, "x", ""},
    {"tilde", "last_read_time: ~\n", kZero, "", ""},
    {"null", "last_read_time: null\n", kZero, "", ""},
    {"Null", "last_read_time: Null\n", kZero, "", ""},
    {"NULL", "last_read_time: NULL\n", kZero, "", ""},
    {"no time key", "checkpoint_file: state\n", kZero, "state", ""},
    {"empty file", "", kZero, "", ""},
    {"comment only", "# nothing yet\n", kZero, "", ""},
    {"further keys", "other: 1\nlast_read_time: 2024-03-05T13:07:09Z\nlist: [a, b]\n",
     "2024-03-05T13:07:09Z", "", ""},
    {"number as text", "checkpoint_file: 123\n", kZero, "123", ""},
    {"null text", "checkpoint_file: ~\n", kZero, "", ""},
    {"quoted text", "checkpoint_file: 'a: b'\n", kZero, "a: b", ""},
    {"literal block text", "checkpoint_file: |\n  x\n  y\n", kZero, "x\ny\n", ""},
    {"quoted date alone", "last_read_time: \"2024-03-05\"\n", kZero, "", kUnmarshal},
    {"quoted space form", "last_read_time: '2024-03-05 14:07:09'\n", kZero, "", kUnmarshal},
    {"space form with zone", "last_read_time: 2024-03-05 14:07:09Z\n", kZero, "", kUnmarshal},
    {"two spaces", "last_read_time: 2024-03-05  14:07:09\n", kZero, "", kUnmarshal},
    {"T form without zone", "last_read_time: 2024-03-05T14:07:09\n", kZero, "", kUnmarshal},
    {"three-digit month", "last_read_time: 2024-003-05\n", kZero, "", kUnmarshal},
    {"month 13", "last_read_time: 2024-13-05\n", kZero, "", kUnmarshal},
    {"30 February", "last_read_time: 2024-02-30\n", kZero, "", kUnmarshal},
    {"hour 24", "last_read_time: 2024-03-05T24:00:00Z\n", kZero, "", kUnmarshal},
    {"second 60", "last_read_time: 2024-03-05T23:59:60Z\n", kZero, "", kUnmarshal},
    {"fraction without digits", "last_read_time: 2024-03-05T14:07:09.Z\n", kZero, "", kUnmarshal},
    {"a word", "last_read_time: yesterday\n", kZero, "", kUnmarshal},
    {"a number", "last_read_time: 1709644029\n", kZero, "", kUnmarshal},
    {"quoted empty", "last_read_time: \"\"\n", kZero, "", kUnmarshal},
    {"a sequence", "last_read_time: [2024-03-05]\n", kZero, "", kUnmarshal},
    {"text as a mapping", "checkpoint_file: {a: b}\n", kZero, "", kUnmarshal},
    {"not a mapping", "just some text\n", kZero, "", kUnmarshal},
    {"syntax error", "last_read_time: [2024-03-05\n", kZero, "", kUnmarshal},
    {"text before a bad time is kept", "checkpoint_file: kept\nlast_read_time: bad\n", kZero,
     "kept", kUnmarshal},
    {"text after a bad time stays empty", "last_read_time: bad\ncheckpoint_file: lost\n", kZero, "",
     kUnmarshal},
};

TEST_F(CheckpointTest, LoadsEachFileAsTheTableSays) {
  const FixedClock clock(ExampleTime());
  for (const LoadCase& c : kLoadCases) {
    SCOPED_TRACE(c.name);
    sink_->Clear();
    WriteText(path_, c.contents);
    const Checkpoint checkpoint = loadCheckpoint(path_, 7, clock, PosixFileSystem());
    EXPECT_EQ(FormatRFC3339Nano(checkpoint.LastReadTime), c.time);
    EXPECT_EQ(checkpoint.CheckpointFile, c.text);
    if (c.message.empty()) {
      EXPECT_THAT(Logged(), IsEmpty());
    } else {
      EXPECT_THAT(Logged(), ElementsAre(StartsWith(c.message)));
    }
    // A load never changes the file.
    EXPECT_EQ(ReadText(path_), c.contents);
  }
}

TEST_F(CheckpointTest, MissingFileStartsFromTheInitialWindow) {
  // The clock reads in the host's zone; an east zone shows that it is kept.
  ScopedTimeZone zone("XXX-1");
  const FixedClock clock(ExampleTime().InUTC());
  struct Case {
    const char* days;  // as the configuration gives it
    const char* time;
  };
  const Case kCases[] = {
      {"7", "2024-02-27T14:07:09.5+01:00"},   {"0", "2024-03-05T14:07:09.5+01:00"},
      {"abc", "2024-03-05T14:07:09.5+01:00"}, {"", "2024-03-05T14:07:09.5+01:00"},
      {"-1", "2024-03-06T14:07:09.5+01:00"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.days);
    sink_->Clear();
    const Checkpoint checkpoint =
        loadCheckpoint(path_, ParseDecimal(c.days).value_or(0), clock, PosixFileSystem());
    EXPECT_EQ(FormatRFC3339Nano(checkpoint.LastReadTime), c.time);
    EXPECT_EQ(checkpoint.CheckpointFile, "");
    EXPECT_THAT(Logged(),
                ElementsAre("level=info msg=\"Initializing Checkpoint for the first time\""));
    EXPECT_THAT(ListDirectory(dir_), IsEmpty()) << "a load writes nothing";
  }
}

TEST_F(CheckpointTest, HugeDayCountsStayWithinWritableYears) {
  ScopedTimeZone zone("XXX-14");
  const FixedClock clock(ExampleTime());
  for (const int64_t days : {std::numeric_limits<int64_t>::max(), int64_t{4000000},
                             std::numeric_limits<int64_t>::min(), int64_t{-4000000}}) {
    SCOPED_TRACE(days);
    const Time started = constructTimeString(days, clock);
    EXPECT_EQ(days > 0, started < ExampleTime());
    // It must still save and read back as the same instant.
    saveCheckpoint(path_, Checkpoint{started, ""});
    EXPECT_EQ(loadCheckpoint(path_, 0, clock, PosixFileSystem()).LastReadTime, started);
  }
  EXPECT_THAT(Logged(), IsEmpty());
}

TEST_F(CheckpointTest, PathThatIsADirectory) {
  const Checkpoint loaded = loadCheckpoint(dir_, 7, FixedClock(ExampleTime()), PosixFileSystem());
  EXPECT_TRUE(loaded.LastReadTime.IsZero());
  EXPECT_EQ(loaded.CheckpointFile, "");
  EXPECT_THAT(Logged(),
              ElementsAre(StartsWith("level=error msg=\"Error reading checkpoint file: ")));

  sink_->Clear();
  saveCheckpoint(dir_, Checkpoint{ExampleTime(), ""});
  EXPECT_THAT(Logged(),
              ElementsAre(StartsWith("level=error msg=\"Error writing checkpoint file: ")));
  EXPECT_THAT(ListDirectory(dir_), IsEmpty());
  EXPECT_FALSE(ReadText(dir_ + ".tmp").has_value());
}

TEST_F(CheckpointTest, MissingDirectory) {
  const std::string path = dir_ + "/state/checkpoint.yaml";
  const Checkpoint loaded = loadCheckpoint(path, 1, FixedClock(ExampleTime()), PosixFileSystem());
  EXPECT_EQ(loaded.LastReadTime, ExampleTime().AddNanos(-86400LL * 1000000000));
  EXPECT_THAT(Logged(),
              ElementsAre("level=info msg=\"Initializing Checkpoint for the first time\""));

  sink_->Clear();
  saveCheckpoint(path, Checkpoint{ExampleTime(), ""});
  EXPECT_THAT(Logged(),
              ElementsAre(StartsWith("level=error msg=\"Error writing checkpoint file: ")));
  EXPECT_THAT(ListDirectory(dir_), IsEmpty()) << "no directory is created";
}

// A read that fails part way still decodes what came before the failure.
TEST_F(CheckpointTest, ReadFailureDecodesTheBytesReadSoFar) {
  const std::string first_line = "last_read_time: 2024-03-05T13:07:09Z\n";
  WriteText(path_, first_line + "checkpoint_file: abcdefghijklmnop\n");
  testing::FaultInjectingFileSystem fs;
  int reads = 0;
  fs.SetHook([&](testing::FsCall& call) {
    if (call.op != "read") return Status::OK();
    // The first read stops after the first line, the next one fails.
    if (++reads == 1) {
      call.size = first_line.size();
      return Status::OK();
    }
    return Status::Error("read " + call.path + ": Input/output error");
  });
  const Checkpoint loaded = loadCheckpoint(path_, 7, SystemClock(), fs);
  EXPECT_EQ(FormatRFC3339Nano(loaded.LastReadTime), "2024-03-05T13:07:09Z");
  EXPECT_EQ(loaded.CheckpointFile, "");
  EXPECT_EQ(reads, 2);
  EXPECT_THAT(Logged(), ElementsAre("level=error msg=\"Error reading checkpoint file: read " +
                                    path_ + ": Input/output error\""));
}

// ---------------------------------------------------------------------------
// Saving

TEST_F(CheckpointTest, WritesExactlyTheTwoLines) {
  struct Case {
    Time time;
    const char* file;
  };
  const Time example = Time::FromCivil({2024, 3, 5, 14, 7, 9, 123456789}, 3600);
  const Case kCases[] = {
      {example, "last_read_time: 2024-03-05T14:07:09.123456789+01:00\ncheckpoint_file: \"\"\n"},
      {example.InUTC().TruncateToSecond(),
       "last_read_time: 2024-03-05T13:07:09Z\ncheckpoint_file: \"\"\n"},
      {ExampleTime(), "last_read_time: 2024-03-05T14:07:09.5+01:00\ncheckpoint_file: \"\"\n"},
      {Time::FromCivil({2024, 3, 5, 14, 7, 9, 0}, -(9 * 3600 + 30 * 60)),
       "last_read_time: 2024-03-05T14:07:09-09:30\ncheckpoint_file: \"\"\n"},
      {Time(), "last_read_time: 0001-01-01T00:00:00Z\ncheckpoint_file: \"\"\n"},
  };
  for (const Case& c : kCases) {
    saveCheckpoint(path_, Checkpoint{c.time, ""});
    EXPECT_EQ(ReadText(path_), c.file);
  }
  EXPECT_THAT(Logged(), IsEmpty());
}

TEST_F(CheckpointTest, TimesRoundTripToTheNanosecondInEveryZone) {
  // UTC, a zone east of UTC with a half-hour offset, and a zone west of UTC.
  for (const char* tz : {"UTC0", "IST-5:30", "HST10"}) {
    ScopedTimeZone zone(tz);
    for (const Time instant : {Time::FromUnix(1709644029, 123456789), Time::FromUnix(1709644029, 0),
                               Time::FromUnix(1709644029, 500000000), Time::FromUnix(-1, 1),
                               Time::FromUnix(253402257600, 999999999), Time()}) {
      for (const Time t : {instant.InLocal(), instant.InUTC()}) {
        SCOPED_TRACE(std::string(tz) + " " + FormatRFC3339Nano(t));
        saveCheckpoint(path_, Checkpoint{t, "carried"});
        EXPECT_THAT(ReadText(path_).value_or(""),
                    StartsWith("last_read_time: " + FormatRFC3339Nano(t) + "\n"));
        const Checkpoint loaded = loadCheckpoint(path_, 0, SystemClock(), PosixFileSystem());
        EXPECT_EQ(loaded.LastReadTime, t);
        EXPECT_EQ(loaded.LastReadTime.offset_seconds(), t.offset_seconds());
        EXPECT_EQ(loaded.CheckpointFile, "carried");
      }
    }
  }
  EXPECT_THAT(Logged(), IsEmpty());
}

TEST_F(CheckpointTest, TextsTakeTheYamlWritersQuotingAndReadBack) {
  struct Case {
    std::string text;
    std::string written;  // everything after "checkpoint_file: "
  };
  const Case kCases[] = {
      {"", "\"\"\n"},
      {"state.yaml", "state.yaml\n"},
      {"some path/with spaces", "some path/with spaces\n"},
      {"é-ü", "é-ü\n"},
      // Would read back as something other than a string.
      {"null", "\"null\"\n"},
      {"~", "\"~\"\n"},
      {"NULL", "\"NULL\"\n"},
      {"true", "\"true\"\n"},
      {"yes", "\"yes\"\n"},
      {"Off", "\"Off\"\n"},
      {"123", "\"123\"\n"},
      {"-0x1F", "\"-0x1F\"\n"},
      {"1_000", "\"1_000\"\n"},
      {"1.5", "\"1.5\"\n"},
      {"1e3", "\"1e3\"\n"},
      {".inf", "\".inf\"\n"},
      {".NaN", "\".NaN\"\n"},
      {"1:20", "\"1:20\"\n"},
      {"2024-03-05", "\"2024-03-05\"\n"},
      {"2024-3-5", "\"2024-3-5\"\n"},
      {"2024-03-05T14:07:09Z", "\"2024-03-05T14:07:09Z\"\n"},
      {"2024-03-05 14:07:09", "\"2024-03-05 14:07:09\"\n"},
      {"<<", "\"<<\"\n"},
      // Close to those, but strings when plain.
      {"nulls", "nulls\n"},
      {"1.2.3", "1.2.3\n"},
      {"2024-03-05x", "2024-03-05x\n"},
      // Characters that the plain style does not allow.
      {"a: b", "'a: b'\n"},
      {"#x", "'#x'\n"},
      {"x #y", "'x #y'\n"},
      {" lead", "' lead'\n"},
      {"trail ", "'trail '\n"},
      {"- x", "'- x'\n"},
      {"[a]", "'[a]'\n"},
      {"it's: x", "'it''s: x'\n"},
      {"\"q\"", "'\"q\"'\n"},
      // Characters that only double quotes can carry.
      {"a\tb", "\"a\\tb\"\n"},
      // Line feeds: a literal block.
      {"a\nb", "|-\n  a\n  b\n"},
      {"a\nb\n", "|\n  a\n  b\n"},
      {" a\nb", "|2-\n   a\n  b\n"},
      {"a\n\n", "|+\n  a\n\n...\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    saveCheckpoint(path_, Checkpoint{ExampleTime(), c.text});
    EXPECT_EQ(ReadText(path_),
              "last_read_time: 2024-03-05T14:07:09.5+01:00\ncheckpoint_file: " + c.written);
    const Checkpoint loaded = loadCheckpoint(path_, 0, SystemClock(), PosixFileSystem());
    EXPECT_EQ(loaded.CheckpointFile, c.text);
    EXPECT_EQ(loaded.LastReadTime, ExampleTime());
  }
  EXPECT_THAT(Logged(), IsEmpty());
}

TEST_F(CheckpointTest, FurtherKeysAreDroppedAndTheTextIsCarried) {
  WriteText(path_, "checkpoint_file: from elsewhere\nextra: 1\nlast_read_time: 2024-3-5\n");
  Checkpoint checkpoint = loadCheckpoint(path_, 0, SystemClock(), PosixFileSystem());
  checkpoint.LastReadTime = ExampleTime();
  saveCheckpoint(path_, checkpoint);
  EXPECT_EQ(ReadText(path_),
            "last_read_time: 2024-03-05T14:07:09.5+01:00\ncheckpoint_file: from elsewhere\n");
  EXPECT_THAT(Logged(), IsEmpty());
}

TEST_F(CheckpointTest, NewFileModeFollowsTheUmask) {
  for (const mode_t mask : {mode_t{022}, mode_t{027}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    ScopedUmask scoped(mask);
    unlink(path_.c_str());
    saveCheckpoint(path_, Checkpoint{ExampleTime(), ""});
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644 & ~mask);
  }
  EXPECT_THAT(ListDirectory(dir_), ElementsAre("checkpoint.yaml"));
}

TEST_F(CheckpointTest, ExistingFileKeepsModeAndOwner) {
  WriteText(path_, "last_read_time: 2024-3-5\n");
  ASSERT_EQ(chmod(path_.c_str(), 0600), 0);
  const bool can_chown = geteuid() == 0;
  if (can_chown) {
    ASSERT_EQ(chown(path_.c_str(), 1234, 5678), 0);
  }
  saveCheckpoint(path_, Checkpoint{ExampleTime(), ""});
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600);
  if (can_chown) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }
  EXPECT_EQ(ReadText(path_),
            "last_read_time: 2024-03-05T14:07:09.5+01:00\ncheckpoint_file: \"\"\n");
  EXPECT_THAT(Logged(), IsEmpty());
}

TEST_F(CheckpointTest, TextThatIsNotUtf8IsAMarshallingErrorAndTouchesNothing) {
  saveCheckpoint(path_, Checkpoint{ExampleTime(), ""});
  const auto before = ReadText(path_);
  saveCheckpoint(path_, Checkpoint{ExampleTime().AddNanos(1), "\xff"});
  EXPECT_EQ(ReadText(path_), before);
  EXPECT_THAT(Logged(),
              ElementsAre(StartsWith("level=error msg=\"Error marshalling checkpoint: ")));
}

// ---------------------------------------------------------------------------
// Crash safety

// Numbers every file-system call a save makes. At the chosen step it either
// fails that step (kFail: later steps run normally), or the process "dies"
// there (kKill): that step and every later one do nothing and fail, except
// that a write it dies in may have written half of its bytes.
class StepInterrupter {
 public:
  enum class Fault { kFail, kKill };

  StepInterrupter(int fault_step, Fault fault) : fault_step_(fault_step), fault_(fault) {}

  int steps() const { return steps_; }
  bool injected() const { return injected_; }
  const std::vector<std::string>& step_names() const { return names_; }

  Status operator()(testing::FsCall& call) {
    ++steps_;
    names_.emplace_back(call.op);
    if (killed_) return Status::Error("process is dead");
    if (steps_ != fault_step_) return Status::OK();
    injected_ = true;
    if (fault_ == Fault::kKill) {
      killed_ = true;
      if (call.op == "write") call.partial = call.size / 2;
    }
    return Status::Error(fmt::format("injected failure at step {} ({})", steps_, call.op));
  }

 private:
  const int fault_step_;
  const Fault fault_;
  int steps_ = 0;
  bool injected_ = false;
  bool killed_ = false;
  std::vector<std::string> names_;
};

enum class Interruption { kFailure, kKill, kPowerLoss };

struct CrashCase {
  const char* name;
  Interruption interruption;
  bool file_exists;
};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.name; }

class CheckpointCrashTest : public CheckpointTest,
                            public ::testing::WithParamInterface<CrashCase> {};

TEST_P(CheckpointCrashTest, EveryStepLeavesTheOldOrTheNewFile) {
  const CrashCase& c = GetParam();
  const Checkpoint old_checkpoint{Time::FromUnix(1709644029, 123456789), "carried"};
  const Checkpoint new_checkpoint{Time::FromUnix(1709647629, 987654321), "carried"};
  const std::string new_text = EncodeCheckpoint(new_checkpoint).value();

  int steps_in_a_save = 0;
  for (int step = 1;; ++step) {
    SCOPED_TRACE(::testing::Message() << "interrupted at step " << step);
    testing::RemoveTree(dir_);
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
    std::optional<std::string> old_text;
    if (c.file_exists) {
      saveCheckpoint(path_, old_checkpoint);
      old_text = ReadText(path_);
      ASSERT_TRUE(old_text.has_value());
    }
    sink_->Clear();

    StepInterrupter interrupter(step, c.interruption == Interruption::kFailure
                                          ? StepInterrupter::Fault::kFail
                                          : StepInterrupter::Fault::kKill);
    testing::FaultInjectingFileSystem fs;
    fs.SetHook(std::ref(interrupter));
    saveCheckpoint(path_, new_checkpoint, fs);
    if (!interrupter.injected()) {
      // Every step has been interrupted once; this save ran to its end.
      steps_in_a_save = interrupter.steps();
      EXPECT_EQ(ReadText(path_), new_text);
      EXPECT_THAT(Logged(), IsEmpty());
      break;
    }
    if (c.interruption == Interruption::kPowerLoss) fs.PowerLoss();
    const std::string failed_step = interrupter.step_names()[step - 1];
    SCOPED_TRACE(failed_step);

    // The file is whole: the old contents or the new ones, never a mix.
    const std::optional<std::string> on_disk = ReadText(path_);
    EXPECT_TRUE(on_disk == old_text || on_disk == new_text)
        << "file holds: " << on_disk.value_or("(no file)");
    if (c.interruption == Interruption::kFailure) {
      // A failure is reported, the old file stays unless the rename is
      // done, and no temporary file is left behind.
      EXPECT_THAT(Logged(), ElementsAre("level=error msg=\"Error writing checkpoint file: "
                                        "injected failure at step " +
                                        std::to_string(step) + " (" + failed_step + ")\""));
      EXPECT_EQ(on_disk, failed_step == "sync directory" ? new_text : old_text);
      EXPECT_THAT(ListDirectory(dir_), on_disk ? std::vector<std::string>{"checkpoint.yaml"}
                                               : std::vector<std::string>{});
    }

    // The next process loads what is there without complaint and its save
    // succeeds, whatever the dead one left behind.
    sink_->Clear();
    const Checkpoint loaded = loadCheckpoint(path_, 0, SystemClock(), PosixFileSystem());
    if (on_disk) {
      EXPECT_EQ(loaded.LastReadTime,
                on_disk == new_text ? new_checkpoint.LastReadTime : old_checkpoint.LastReadTime);
      EXPECT_THAT(Logged(), IsEmpty());
    }
    sink_->Clear();
    saveCheckpoint(path_, new_checkpoint);
    EXPECT_THAT(Logged(), IsEmpty());
    EXPECT_EQ(ReadText(path_), new_text);
    EXPECT_THAT(ListDirectory(dir_), ElementsAre("checkpoint.yaml"));
  }
  // stat, open, [set mode and owner], write, sync, close, rename, sync directory.
  EXPECT_EQ(steps_in_a_save, c.file_exists ? 8 : 7);
}

INSTANTIATE_TEST_SUITE_P(
    Interruptions, CheckpointCrashTest,
    ::testing::Values(CrashCase{"FailureOverExistingFile", Interruption::kFailure, true},
                      CrashCase{"FailureOfFirstSave", Interruption::kFailure, false},
                      CrashCase{"KillOverExistingFile", Interruption::kKill, true},
                      CrashCase{"KillInFirstSave", Interruption::kKill, false},
                      CrashCase{"PowerLossOverExistingFile", Interruption::kPowerLoss, true},
                      CrashCase{"PowerLossInFirstSave", Interruption::kPowerLoss, false}),
    [](const ::testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrel
