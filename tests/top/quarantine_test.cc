// The quarantine: what its file holds and reads back as, that a file it did
// not write cannot hurt it, the back-off of one entry from its first try to
// its last, the bound, and that a save interrupted at any step leaves the old
// or the new file.
#include "quarantine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/env.h"
#include "checkpoint.h"
#include "support/daemon.h"
#include "support/fakes.h"
#include "support/fault_fs.h"
#include "support/files.h"
#include "test_only_settings.h"

namespace kestrel {
namespace {

using ::testing::AllOf;
using testing::At;
using testing::CaptureSink;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;
using namespace std::chrono_literals;

using testing::ReadText;
using testing::WriteText;

// The defaults give one fixed modification time and the ETag "\"e1\"". Calls that pass only a name
// therefore describe the same version and compare equal.
ObjectVersion Object(std::string name, const char* modified = "2024-03-05T10:00:00Z",
                     std::string etag = "\"e1\"") {
  return ObjectVersion{std::move(name), At(modified), std::move(etag)};
}

// Keeps the order Due returns, so a test can assert both which objects are due and in what order.
std::vector<std::string> Names(const std::vector<ObjectVersion>& objects) {
  std::vector<std::string> names;
  for (const ObjectVersion& o : objects) names.push_back(o.name);
  return names;
}

// A permanent failure reused as a reason. Its message appears verbatim at the end of file lines
// and log lines.
const Status kDenied = Status::Permanent("HTTP 403 Forbidden: AccessDenied");
constexpr int kHeaderLines = 3;  // comment lines at the top of every file

class QuarantineTest : public ::testing::Test {
 protected:
  // Each test gets its own temporary directory. The path is a checkpoint file name plus
  // kQuarantineSuffix, the name the quarantine is saved under.
  void SetUp() override {
    dir_ = testing::MakeTempDir();
    path_ = dir_ + "/checkpoint.yaml" + kQuarantineSuffix;
  }
  void TearDown() override { testing::RemoveTree(dir_); }

  // Times are stripped so whole log lines can be compared exactly.
  std::vector<std::string> Logged() const { return sink_->WithoutTime(); }

  std::string dir_;
  std::string path_;
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  // Members are built in declaration order, so sink_ exists before the capture that installs it.
  testing::ScopedLogCapture capture_{sink_};
};

// ---------------------------------------------------------------------------
// The file

TEST_F(QuarantineTest, WritesOneLineAnOperatorCanReadPerObject) {
  // b.log fails twice and a b.log fails once. The file must hold one line per object: b.log keeps
  // its first try (11:00:00) and takes the later try (11:05:00) as its last. b.log sorts first
  // because its first try is earlier than a b.log's 11:00:00.25.
  Quarantine q;
  q.Failed(Object("logs/b.log", "2024-03-05T10:00:02Z"), kDenied, At("2024-03-05T11:00:00Z"));
  q.Failed(Object("logs/a b.log", "2024-03-05T10:00:01.5Z", ""),
           Status::Permanent("line one\nline two 100%"), At("2024-03-05T11:00:00.25Z"));
  q.Failed(Object("logs/b.log", "2024-03-05T10:00:02Z"), kDenied, At("2024-03-05T11:05:00Z"));
  ASSERT_TRUE(q.Save(PosixFileSystem(), path_).ok());
  const std::string text = ReadText(path_).value_or("");
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Exactly the header plus one line per distinct object; the repeated failure adds no line.
  ASSERT_THAT(lines, SizeIs(kHeaderLines + 2));
  for (int i = 0; i < kHeaderLines; ++i) EXPECT_THAT(lines[i], StartsWith("# "));
  // Longest held first; a space in a name and a line break in a reason are
  // escaped, a space in a reason is not.
  EXPECT_EQ(lines[kHeaderLines],
            "logs/b.log \"e1\" 2024-03-05T10:00:02Z 2024-03-05T11:00:00Z 2024-03-05T11:05:00Z "
            "HTTP 403 Forbidden: AccessDenied");
  // The fields are name, ETag ("-" when empty), last modified, first try, last try and reason. The
  // space in the name becomes %20, the line feed %0A and the percent %25. Fractional seconds are
  // kept as written.
  EXPECT_EQ(lines[kHeaderLines + 1],
            "logs/a%20b.log - 2024-03-05T10:00:01.5Z 2024-03-05T11:00:00.25Z "
            "2024-03-05T11:00:00.25Z line one%0Aline two 100%25");
}

TEST_F(QuarantineTest, EveryNameVersionAndReasonReadsBackAsWritten) {
  struct Case {
    const char* what;
    std::string name;
    std::string etag;
    std::string reason;
  };
  // Each case targets something the line format could misread: spaces used as separators, a
  // leading "#" that could look like a comment, a "-" ETag that could look like an empty one,
  // control bytes, bytes that are not UTF-8, and long fields.
  const Case kCases[] = {
      {"plain", "logs/2024/03/05/a.log.gz", "\"9b2cf535f27731c9\"", "corrupt"},
      {"spaces and percent", " a  b %20 ", "v 1", " lead and trail "},
      {"control characters", "a\tb\rc\nd\x7f", "\x01", "\r\n\t"},
      {"hash at the start", "#not-a-comment", "#", "# reason"},
      {"version that is a dash", "dash", "-", "-"},
      {"no version, empty reason", "none", "", ""},
      {"UTF-8 and bytes that are not", "caf\xc3\xa9/\xff\xfe", "\xc3\xa9", "\xe2\x82\xac \xff"},
      {"long name", std::string(1024, 'n'), std::string(200, 'e'), std::string(1024, 'r')},
  };
  Quarantine q;
  // Try times one nanosecond apart give each entry a distinct order and check that nanoseconds
  // survive the round trip.
  Time now = At("2024-03-05T11:00:00Z");
  for (const Case& c : kCases) {
    q.Failed(ObjectVersion{c.name, At("2024-03-05T10:00:00.123456789Z"), c.etag},
             Status::Permanent(c.reason), now);
    now = now.AddNanos(1);
  }
  ASSERT_TRUE(q.Save(PosixFileSystem(), path_).ok());
  sink_->Clear();
  // A clean load logs nothing and starts unchanged. Together with the exact field checks below,
  // this means saving loses nothing.
  const Quarantine loaded = Quarantine::Load(PosixFileSystem(), path_);
  EXPECT_THAT(Logged(), IsEmpty());
  EXPECT_FALSE(loaded.changed());
  ASSERT_EQ(loaded.size(), std::size(kCases));
  now = At("2024-03-05T11:00:00Z");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const QuarantineEntry* e = loaded.Find(c.name);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->object.etag, c.etag);
    EXPECT_EQ(e->object.last_modified, At("2024-03-05T10:00:00.123456789Z"));
    EXPECT_EQ(e->reason, c.reason);
    EXPECT_EQ(e->first_try, now);
    EXPECT_EQ(e->last_try, now);
    now = now.AddNanos(1);
  }
  // Encoding what was loaded must reproduce the saved bytes exactly, so a load followed by a save
  // rewrites nothing.
  EXPECT_EQ(loaded.Encode(), ReadText(path_));
}

TEST_F(QuarantineTest, LongReasonsAreCutWithoutSplittingACharacter) {
  Quarantine q;
  // A two-byte character straddles the bound.
  const std::string reason = std::string(kMaxQuarantineReasonBytes - 1, 'r') + "\xc3\xa9" + "tail";
  // The limit falls between the two bytes of the é. The whole character is dropped rather than
  // half of it, leaving exactly kMaxQuarantineReasonBytes - 1 bytes.
  q.Failed(Object("a"), Status::Permanent(reason), At("2024-03-05T11:00:00Z"));
  EXPECT_EQ(q.Find("a")->reason, std::string(kMaxQuarantineReasonBytes - 1, 'r'));
}

// Each line that does not read is skipped with one line naming it; the lines
// around it still count.
TEST_F(QuarantineTest, ABadLineIsSkippedWithOneLine) {
  const std::string good_a =
      "a - 2024-03-05T10:00:00Z 2024-03-05T11:00:00Z 2024-03-05T11:00:00Z reason a\n";
  const std::string good_b =
      "b \"e\" 2024-03-05T10:00:01Z 2024-03-05T11:00:01Z 2024-03-05T11:00:01Z reason b\n";
  struct Case {
    const char* what;
    std::string line;
    const char* why;  // in the logged line; null: the line reads
  };
  // The first five cases read without a log: blank and comment lines add nothing, and a trailing
  // carriage return, runs of spaces and a missing final line feed are tolerated. Every other case
  // names its fault in the log. The last case repeats a, and the first a must win.
  const Case kCases[] = {
      {"blank", "   \n", nullptr},
      {"comment", "# a note by hand\n", nullptr},
      {"carriage return",
       "c - 2024-03-05T10:00:00Z 2024-03-05T11:00:00Z 2024-03-05T11:00:00Z x\r\n", nullptr},
      {"runs of spaces", "c  -  2024-03-05T10:00:00Z  2024-03-05T11:00:00Z 2024-03-05T11:00:00Z\n",
       nullptr},
      {"no line feed at the end",
       "c - 2024-03-05T10:00:00Z 2024-03-05T11:00:00Z 2024-03-05T11:00:00Z", nullptr},
      {"name alone", "c\n", "fewer than five fields"},
      {"four fields", "c - 2024-03-05T10:00:00Z 2024-03-05T11:00:00Z\n", "fewer than five fields"},
      {"bad time", "c - yesterday 2024-03-05T11:00:00Z 2024-03-05T11:00:00Z x\n", "yesterday"},
      {"bad try time", "c - 2024-03-05T10:00:00Z 2024-03-05T25:00:00Z 2024-03-05T11:00:00Z x\n",
       "2024-03-05T25:00:00Z"},
      {"bad escape in the name",
       "c%2 - 2024-03-05T10:00:00Z 2024-03-05T11:00:00Z "
       "2024-03-05T11:00:00Z x\n",
       "the name does not read"},
      {"bad escape in the version",
       "c %zz 2024-03-05T10:00:00Z 2024-03-05T11:00:00Z "
       "2024-03-05T11:00:00Z x\n",
       "the ETag or version does not read"},
      {"bad escape in the reason",
       "c - 2024-03-05T10:00:00Z 2024-03-05T11:00:00Z "
       "2024-03-05T11:00:00Z 100%\n",
       "the reason does not read"},
      {"name too long",
       std::string(5000, 'n') + " - 2024-03-05T10:00:00Z 2024-03-05T11:00:00Z "
                                "2024-03-05T11:00:00Z x\n",
       "the name does not read"},
      {"line too long",
       "c - 2024-03-05T10:00:00Z 2024-03-05T11:00:00Z 2024-03-05T11:00:00Z " +
           std::string(kMaxQuarantineLineBytes, 'x') + "\n",
       "longer than 16384 bytes"},
      {"a name twice", good_a, "a is named a second time"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    sink_->Clear();
    WriteText(path_, good_a + good_b + c.line);
    const Quarantine q = Quarantine::Load(PosixFileSystem(), path_);
    ASSERT_TRUE(q.Contains("a"));
    ASSERT_TRUE(q.Contains("b"));
    EXPECT_EQ(q.Find("a")->reason, "reason a") << "the first of two lines is kept";
    EXPECT_EQ(q.Find("b")->object.etag, "\"e\"");
    if (c.why == nullptr) {
      EXPECT_THAT(Logged(), IsEmpty());
    } else {
      // A skipped line adds no entry, so only a and b remain.
      EXPECT_EQ(q.size(), 2u);
      EXPECT_THAT(Logged(), ElementsAre(AllOf(StartsWith("level=error msg=\"Skipping line 3 of "
                                                         "the quarantine " +
                                                         path_ + ": "),
                                              HasSubstr(c.why))));
    }
  }
}

TEST_F(QuarantineTest, AHostileFileIsReadWithinBoundsAndNamedInFewLines) {
  struct Case {
    const char* what;
    std::function<std::string()> contents;
    size_t entries;
    std::vector<std::string> logged;  // prefixes
  };
  // Each entry gets its own name and a first-try second of i % 60, so entries differ in how long
  // they have been held.
  auto entry = [](int i) {
    return fmt::format(
        "o{} - 2024-03-05T10:00:00Z 2024-03-05T11:00:{:02}Z 2024-03-05T11:00:00Z x\n", i, i % 60);
  };
  // A thousand bad lines give ten lines of their own and then one summary for the other 990.
  // 100000 NUL bytes with no line feed are one line and one log line. A file over
  // kMaxQuarantineFileBytes keeps the entry before the cut and logs a read error. Fifty entries
  // against a bound of five give one summary line for the 45 that go.
  const Case kCases[] = {
      {"a thousand bad lines",
       [] {
         std::string s;
         for (int i = 0; i < 1000; ++i) s += "garbage\n";
         return s;
       },
       0,
       [] {
         std::vector<std::string> v(10, "level=error msg=\"Skipping line ");
         v.push_back("level=error msg=\"Skipping 990 more lines of the quarantine ");
         return v;
       }()},
      {"binary noise",
       [] { return std::string(100000, '\0'); },
       0,
       {"level=error msg=\"Skipping line 1 of the quarantine "}},
      {"one line larger than the whole file may be",
       [&] { return entry(1) + std::string(kMaxQuarantineFileBytes, 'x'); },
       1,
       {"level=error msg=\"Error reading the quarantine: "}},
      {"far more entries than the bound",
       [&] {
         std::string s;
         for (int i = 0; i < 50; ++i) s += entry(i);
         return s;
       },
       5,
       {"level=error msg=\"Giving up the 45 longest-held entries of the quarantine "}},
  };
  QuarantineOptions options;
  // One bound for every case; only the last case has more entries than five.
  options.max_entries = 5;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    sink_->Clear();
    WriteText(path_, c.contents());
    const Quarantine q = Quarantine::Load(PosixFileSystem(), path_, options);
    EXPECT_EQ(q.size(), c.entries);
    const std::vector<std::string> logged = Logged();
    ASSERT_EQ(logged.size(), c.logged.size());
    for (size_t i = 0; i < logged.size(); ++i) EXPECT_THAT(logged[i], StartsWith(c.logged[i]));
  }
}

TEST_F(QuarantineTest, AFewEntriesOverTheBoundGiveWayOneLineEach) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    // The fourth field is the first try, so o0 through o3 entered at seconds 0 to 3 and o0 is the
    // longest held.
    text += fmt::format("o{} - 2024-03-05T10:00:00Z 2024-03-05T11:00:0{}Z 2024-03-05T11:00:00Z x\n",
                        i, i);
  }
  WriteText(path_, text);
  QuarantineOptions options;
  options.max_entries = 2;
  // Four entries against a bound of two. o0 and o1, the earliest first tries, are given up with
  // one log line each, unlike the single summary line when 45 go at once.
  const Quarantine q = Quarantine::Load(PosixFileSystem(), path_, options);
  EXPECT_TRUE(q.changed()) << "the next save must drop them from the file too";
  EXPECT_TRUE(q.Contains("o2"));
  EXPECT_TRUE(q.Contains("o3"));
  EXPECT_EQ(q.size(), 2u);
  EXPECT_THAT(Logged(), ElementsAre(StartsWith("level=error msg=\"Giving up object o0 (last "
                                               "modified 2024-03-05T10:00:00Z): the quarantine "
                                               "holds at most 2 entries: x"),
                                    StartsWith("level=error msg=\"Giving up object o1 ")));
}

TEST_F(QuarantineTest, AMissingFileIsEmptyAndUnreadableOnesAreSaid) {
  // A missing file is a normal empty start: no log and nothing to save.
  Quarantine missing = Quarantine::Load(PosixFileSystem(), path_);
  EXPECT_EQ(missing.size(), 0u);
  EXPECT_FALSE(missing.changed());
  EXPECT_THAT(Logged(), IsEmpty());

  // A directory where the file should be.
  const Quarantine directory = Quarantine::Load(PosixFileSystem(), dir_);
  // A directory at the path fails the read. That is logged once and gives an empty quarantine
  // rather than a failed load.
  EXPECT_EQ(directory.size(), 0u);
  EXPECT_THAT(Logged(), ElementsAre(StartsWith("level=error msg=\"Error reading the quarantine")));
}

// A read that fails part way keeps the whole lines before the failure, and
// not the line it cut.
TEST_F(QuarantineTest, AReadFailureKeepsTheWholeLinesBeforeIt) {
  const std::string first =
      "a - 2024-03-05T10:00:00Z 2024-03-05T11:00:00Z 2024-03-05T11:00:00Z reason a\n";
  WriteText(path_, first +
                       "b - 2024-03-05T10:00:00Z 2024-03-05T11:00:00Z 2024-03-05T11:00:00Z a "
                       "long reason that the failure cuts\n");
  testing::FaultInjectingFileSystem fs;
  int reads = 0;
  // Only reads are altered; open, stat and the rest go through unchanged.
  fs.SetHook([&](testing::FsCall& call) {
    if (call.op != "read") return Status::OK();
    if (++reads == 1) {
      // A short first read makes Load read again, and that second read fails. Line a is whole by
      // then, and line b is cut after 80 bytes.
      call.size = first.size() + 80;  // into the second line's reason
      return Status::OK();
    }
    return Status::Error("read " + call.path + ": Input/output error");
  });
  const Quarantine q = Quarantine::Load(fs, path_);
  EXPECT_TRUE(q.Contains("a"));
  EXPECT_FALSE(q.Contains("b"));
  EXPECT_THAT(Logged(), ElementsAre("level=error msg=\"Error reading the quarantine, keeping the "
                                    "lines read before: read " +
                                    path_ + ": Input/output error\""));
}

// ---------------------------------------------------------------------------
// The life of an entry

// One object that never reads, passes every five minutes for eight days:
// retried by every pass in its first hour, then hourly, given up after a week
// with one line.
TEST_F(QuarantineTest, BackOffFromTheFirstTryToTheLast) {
  // One object, one 5-minute pass after another, each pass observing the same version with a
  // complete listing.
  const Time entered = At("2024-03-05T10:00:00Z");
  const ObjectVersion object = Object("bad.gz");
  Quarantine q;
  q.Failed(object, Status::Permanent("not a readable gzip stream"), entered);
  std::vector<int64_t> retried_at;  // minutes after entering
  std::optional<int64_t> left_at;
  for (int64_t minute = 5; minute <= 8 * 24 * 60; minute += 5) {
    // 60'000'000'000 nanoseconds is one minute.
    const Time now = entered.AddNanos(minute * 60'000'000'000);
    q.Observe(object);
    const std::vector<ObjectVersion> due = q.Due(now, /*listing_complete=*/true);
    // Due removes an expired entry, so leaving is seen only by checking Contains after the call.
    if (!q.Contains("bad.gz")) {
      left_at = minute;
      break;
    }
    if (due.empty()) continue;
    ASSERT_THAT(Names(due), ElementsAre("bad.gz"));
    retried_at.push_back(minute);
    // Each failed retry moves the last try to now, and the hourly spacing counts from that moment.
    q.Failed(due[0], Status::Permanent("not a readable gzip stream"), now);
  }
  // Retries run at 5 through 55 minutes, then every 60. 55 + 60 × 167 = 10075, which is one week
  // (10080 minutes) minus five. At 10080 the entry is given up, a week after it entered and not
  // after its last try.
  ASSERT_GE(retried_at.size(), 11u);
  // Every pass through the first hour...
  EXPECT_EQ(std::vector<int64_t>(retried_at.begin(), retried_at.begin() + 11),
            (std::vector<int64_t>{5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55}));
  // ...then once an hour after the last try, until a week is up.
  for (size_t i = 11; i < retried_at.size(); ++i) {
    EXPECT_EQ(retried_at[i] - retried_at[i - 1], 60) << "retry " << i;
  }
  EXPECT_EQ(retried_at.back(), 7 * 24 * 60 - 5);
  EXPECT_EQ(left_at, 7 * 24 * 60);
  const std::vector<std::string> logged = Logged();
  // Retries that fail again log nothing; only entering and leaving are logged.
  ASSERT_THAT(logged, SizeIs(2)) << "one line in, one line out, none per retry";
  EXPECT_EQ(logged[0],
            "level=error msg=\"Quarantining object bad.gz (last modified 2024-03-05T10:00:00Z) to "
            "try it again later: not a readable gzip stream\"");
  EXPECT_EQ(logged[1],
            "level=error msg=\"Giving up object bad.gz (last modified 2024-03-05T10:00:00Z) after "
            "7 days in the quarantine: not a readable gzip stream\"");
}

TEST_F(QuarantineTest, TheScheduleFollowsTheOptions) {
  // Shortened times; the noun replaces "object" in every log line.
  QuarantineOptions options;
  options.every_pass_for = 2s;
  options.retry_every = 10s;
  options.keep_for = 30s;
  options.noun = "blob";
  Quarantine q(options);
  const Time entered = At("2024-03-05T10:00:00Z");
  q.Failed(Object("b"), kDenied, entered);
  struct Step {
    int64_t second;
    bool due;
  };
  // Every pass for two seconds, then ten seconds after the last try.
  const Step kSteps[] = {{1, true}, {2, false}, {10, false}, {11, true}, {20, false}, {21, true}};
  // Second 1 is inside the two-second window, so the entry is due. Second 2 is already past it,
  // and the last try at 1 makes 11 the next due time, then 21. At 30, keep_for from entering at 0
  // has passed, and the entry is dropped with one line.
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.second);
    const Time now = entered.AddNanos(step.second * 1'000'000'000);
    // A partial listing and no Observe: the entry stays, and only the schedule decides whether it
    // is due.
    const bool due = !q.Due(now, false).empty();
    EXPECT_EQ(due, step.due);
    if (due) q.Failed(Object("b"), kDenied, now);
  }
  sink_->Clear();
  EXPECT_THAT(q.Due(entered.AddNanos(30'000'000'000), false), IsEmpty());
  EXPECT_EQ(q.size(), 0u);
  EXPECT_THAT(Logged(), ElementsAre("level=error msg=\"Giving up blob b (last modified "
                                    "2024-03-05T10:00:00Z) after 30 seconds in the quarantine: "
                                    "HTTP 403 Forbidden: AccessDenied\""));
}

// What the listing shows decides before the back-off does.
TEST_F(QuarantineTest, RewrittenObjectsGoAtOnceAndDeletedOnesLeave) {
  const Time entered = At("2024-03-05T10:00:00Z");
  // Three hours in, and the last try is one nanosecond before later, so the hourly wait has just
  // begun and an unchanged object is not due.
  const Time later = entered.AddNanos(int64_t{3} * 3600 * 1'000'000'000);  // back-off running
  struct Case {
    const char* what;
    std::optional<ObjectVersion> listed;  // nullopt: not in the listing
    bool listing_complete;
    std::vector<std::string> due_etags;
    bool stays;
    const char* logged;  // prefix; null: nothing
  };
  // A new ETag or a new modification time makes the entry due at once, and Due returns the listed
  // version rather than the held one. Absence from a complete listing removes the entry with an
  // info line. Absence from a partial listing proves nothing, so the entry stays.
  const Case kCases[] = {
      {"unchanged, waiting", Object("x"), true, {}, true, nullptr},
      {"new ETag", Object("x", "2024-03-05T10:00:00Z", "\"e2\""), true, {"\"e2\""}, true, nullptr},
      {"new time", Object("x", "2024-03-05T12:00:00Z"), true, {"\"e1\""}, true, nullptr},
      {"not listed, complete listing",
       std::nullopt,
       true,
       {},
       false,
       "level=info msg=\"Removing object x (last modified 2024-03-05T10:00:00Z) from the "
       "quarantine: the store no longer holds it\""},
      {"not listed, partial listing", std::nullopt, false, {}, true, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Quarantine q;
    q.Failed(Object("x"), kDenied, entered);
    q.Failed(Object("x"), kDenied, later.AddNanos(-1));
    sink_->Clear();
    if (c.listed) {
      EXPECT_TRUE(q.Observe(*c.listed));
    }
    // Observe is true only for a held name. Any other object stays the selection's to handle.
    EXPECT_FALSE(q.Observe(Object("other"))) << "not quarantined: the selection's";
    const std::vector<ObjectVersion> due = q.Due(later, c.listing_complete);
    std::vector<std::string> etags;
    for (const ObjectVersion& o : due) etags.push_back(o.etag);
    EXPECT_EQ(etags, c.due_etags);
    EXPECT_EQ(q.Contains("x"), c.stays);
    if (c.logged == nullptr) {
      EXPECT_THAT(Logged(), IsEmpty());
    } else {
      EXPECT_THAT(Logged(), ElementsAre(c.logged));
    }
  }
}

TEST_F(QuarantineTest, ARetryThatWorksLeavesAndARewriteThatFailsEntersAfresh) {
  const Time entered = At("2024-03-05T10:00:00Z");
  // Two days in, past the first hour, with the last try at entering, so the unchanged "fixed" is
  // due by the hourly back-off.
  const Time later = entered.AddNanos(int64_t{2} * 86400 * 1'000'000'000);
  Quarantine q;
  q.Failed(Object("fixed"), kDenied, entered);
  q.Failed(Object("rewritten"), kDenied, entered);
  const ObjectVersion new_version = Object("rewritten", "2024-03-07T09:00:00Z", "\"e2\"");
  q.Observe(Object("fixed"));
  q.Observe(new_version);
  const std::vector<ObjectVersion> due = q.Due(later, true);
  // The two are ordered by their own modification times: 10:00 on the 5th, then 09:00 on the 7th.
  ASSERT_THAT(Names(due), ElementsAre("fixed", "rewritten")) << "in their own time order";
  sink_->Clear();
  q.Forwarded(due[0]);
  // A failure of a new version replaces the old entry and restarts its schedule from this try.
  q.Failed(due[1], Status::Permanent("still corrupt"), later);
  EXPECT_FALSE(q.Contains("fixed"));
  const QuarantineEntry* e = q.Find("rewritten");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->object.etag, "\"e2\"");
  EXPECT_EQ(e->first_try, later) << "a new version starts its own schedule";
  EXPECT_EQ(e->reason, "still corrupt");
  EXPECT_THAT(Logged(),
              ElementsAre("level=info msg=\"Forwarded object fixed (last modified "
                          "2024-03-05T10:00:00Z) from the quarantine\"",
                          "level=error msg=\"Quarantining object rewritten (last modified "
                          "2024-03-07T09:00:00Z) to try it again later: still corrupt\""));
  // Neither a second forward nor a gone object that is not in logs anything.
  sink_->Clear();
  // Forwarding an entry already gone and dropping a name not held are both silent no-ops.
  q.Forwarded(due[0]);
  q.Gone("fixed");
  EXPECT_THAT(Logged(), IsEmpty());
  q.Gone("rewritten");
  EXPECT_EQ(q.size(), 0u);
  EXPECT_THAT(Logged(), ElementsAre(StartsWith("level=info msg=\"Removing object rewritten ")));
}

// A clock that went back, or a file written by hand with times ahead, never
// leaves an entry waiting or keeps it beyond its bound.
TEST_F(QuarantineTest, TimesAheadOfTheClockDoNotStallAnEntry) {
  const Time now = At("2024-03-05T10:00:00Z");
  WriteText(path_,
            "ahead - 2024-03-05T09:00:00Z 2030-01-01T00:00:00Z 2030-01-01T00:00:00Z x\n"
            "tried-ahead - 2024-03-05T09:00:00Z 2024-03-01T00:00:00Z 2024-03-06T00:00:00Z x\n");
  // "ahead" has both tries in 2030. "tried-ahead" has its last try on the 6th, still ahead of now.
  Quarantine q = Quarantine::Load(PosixFileSystem(), path_);
  // Neither waits for a future time: both are due now, and the future first try of "ahead" is
  // reset to now. This rewrite is why the quarantine counts as changed.
  EXPECT_THAT(Names(q.Due(now, false)), ElementsAre("ahead", "tried-ahead"));
  EXPECT_TRUE(q.changed());
  EXPECT_EQ(q.Find("ahead")->first_try, now);
  // Still given up a week after that.
  EXPECT_THAT(q.Due(now.AddNanos(int64_t{7} * 86400 * 1'000'000'000), false), IsEmpty());
  EXPECT_EQ(q.size(), 0u);
}

TEST_F(QuarantineTest, TheBoundGivesWayLongestHeldFirstAndTheStatsShowIt) {
  QuarantineOptions options;
  options.max_entries = 3;
  Quarantine q(options);
  const Time start = At("2024-03-05T10:00:00Z");
  EXPECT_EQ(q.Stats(start).entries, 0u);
  EXPECT_EQ(q.Stats(start).oldest_age, 0ns);
  for (int i = 0; i < 5; ++i) {
    q.Failed(Object(fmt::format("o{}", i)), kDenied, start.AddNanos(i * 60'000'000'000LL));
    // As in a pass: the listing showed what is held, then new objects fail.
    if (i == 2) {
      // Both are held, so Observe reports them as quarantined; the bound below still weighs them
      // by first try.
      EXPECT_TRUE(q.Observe(Object("o0")));
      EXPECT_TRUE(q.Observe(Object("o1")));
    }
  }
  // A retry of a held entry neither grows it nor pushes another out.
  q.Failed(Object("o2"), kDenied, start.AddNanos(600'000'000'000LL));
  // o3 made four entries and pushed out o0; o4 then pushed out o1. The retry of o2 at minute 10 is
  // already held, so the size stays at three.
  EXPECT_EQ(q.size(), 3u);
  EXPECT_FALSE(q.Contains("o0"));
  EXPECT_FALSE(q.Contains("o1"));
  const std::vector<std::string> logged = Logged();
  // Seven lines: Quarantining o0, o1, o2, o3, then Giving up o0, Quarantining o4, Giving up o1.
  ASSERT_THAT(logged, SizeIs(7));
  EXPECT_EQ(logged[4],
            "level=error msg=\"Giving up object o0 (last modified 2024-03-05T10:00:00Z): the "
            "quarantine holds at most 3 entries: HTTP 403 Forbidden: AccessDenied\"");
  EXPECT_THAT(logged[6], StartsWith("level=error msg=\"Giving up object o1 "));
  // An hour after the start, the oldest held entry is o2, which entered at minute 2, so its age is
  // 58 minutes.
  const QuarantineStats stats = q.Stats(start.AddNanos(3'600'000'000'000LL));
  EXPECT_EQ(stats.entries, 3u);
  EXPECT_EQ(stats.oldest_age, 58min) << "o2 entered two minutes after the start";
  // Ages that nanoseconds cannot count stay large rather than wrap.
  EXPECT_GT(q.Stats(At("9999-12-31T00:00:00Z")).oldest_age, std::chrono::hours(24 * 365 * 250));
}

TEST_F(QuarantineTest, ChangedTellsWhetherASaveIsNeeded) {
  // changed() is set by a try and cleared by a successful Save. Observing an unchanged object and
  // finding it due do not set it. A new Failed does.
  Quarantine q;
  const Time now = At("2024-03-05T10:00:00Z");
  q.Failed(Object("a"), kDenied, now);
  EXPECT_TRUE(q.changed());
  ASSERT_TRUE(q.Save(PosixFileSystem(), path_).ok());
  EXPECT_FALSE(q.changed());
  Quarantine loaded = Quarantine::Load(PosixFileSystem(), path_);
  EXPECT_FALSE(loaded.changed());
  loaded.Observe(Object("a"));
  EXPECT_THAT(loaded.Due(now.AddNanos(1'000'000'000), true), SizeIs(1));
  EXPECT_FALSE(loaded.changed()) << "nothing left and nothing was tried yet";
  loaded.Failed(Object("a"), kDenied, now.AddNanos(1'000'000'000));
  EXPECT_TRUE(loaded.changed());
}

// ---------------------------------------------------------------------------
// Saving and setting aside

TEST_F(QuarantineTest, EveryStepOfASaveLeavesTheOldOrTheNewFile) {
  Quarantine old_q;
  old_q.Failed(Object("old"), kDenied, At("2024-03-05T10:00:00Z"));
  Quarantine new_q;
  new_q.Failed(Object("new"), kDenied, At("2024-03-05T11:00:00Z"));
  const std::string old_text = old_q.Encode();
  const std::string new_text = new_q.Encode();
  // The save is interrupted once at each step in turn. With power loss, every later call also
  // fails and unsynced data is dropped. For each step the file on disk must read as the old or the
  // new quarantine.
  for (const bool power_loss : {false, true}) {
    for (int step = 1;; ++step) {
      SCOPED_TRACE(::testing::Message() << "step " << step << (power_loss ? ", power loss" : ""));
      // Each step starts again from the old file on disk.
      ASSERT_TRUE(old_q.Save(PosixFileSystem(), path_).ok());
      testing::FaultInjectingFileSystem fs;
      int steps = 0;
      bool dead = false;
      fs.SetHook([&](testing::FsCall& call) {
        if (dead) return Status::Error("process is dead");
        if (++steps != step) return Status::OK();
        dead = power_loss;
        // A failing write stores half its bytes first, leaving a torn temporary file behind.
        if (call.op == "write") call.partial = call.size / 2;
        return Status::Error("injected");
      });
      // A copy per attempt keeps new_q unsaved, so each step tries the same save from the same
      // state.
      Quarantine attempt = new_q;
      const Status saved = attempt.Save(fs, path_);
      // The loop ends once the step number is past the calls the save makes; then the save
      // succeeds and the new text is on disk.
      if (steps < step) {
        ASSERT_TRUE(saved.ok());
        EXPECT_EQ(ReadText(path_), new_text);
        // stat, open, set mode and owner, write, sync, close, rename, sync directory.
        EXPECT_EQ(step, 9) << "every step was interrupted once";
        break;
      }
      EXPECT_THAT(saved.message(), StartsWith("Error writing the quarantine: "));
      EXPECT_TRUE(attempt.changed()) << "a failed save is tried again";
      if (power_loss) fs.PowerLoss();
      const std::optional<std::string> on_disk = ReadText(path_);
      // Neither a torn file nor a missing one is acceptable. Whichever whole file remains must
      // load without a log line and with its one entry.
      EXPECT_TRUE(on_disk == old_text || on_disk == new_text) << on_disk.value_or("(none)");
      sink_->Clear();
      const Quarantine loaded = Quarantine::Load(PosixFileSystem(), path_);
      EXPECT_THAT(Logged(), IsEmpty());
      EXPECT_EQ(loaded.size(), 1u);
    }
  }
}

TEST_F(QuarantineTest, SetAsideRenamesWithTheTimeAndNeverOverwrites) {
  testing::FaultInjectingFileSystem fs;
  // 13:07:09.5 at +01:00 is 12:07:09 UTC. The suffix is that UTC time to the second, with the
  // fraction dropped.
  const Time now = At("2024-03-05T13:07:09.5+01:00");
  const std::string stem = path_ + ".20240305T120709Z";
  // With no file to move, the call succeeds and returns an empty name.
  Result<std::string> none = SetAsideFile(fs, path_, now);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");
  for (const std::string& expected : {stem, stem + "-1", stem + "-2"}) {
    // Each new file holds its expected aside name as its text. Reading the aside back therefore
    // shows which file moved, and the earlier asides still present force the suffixes -1 and -2.
    WriteText(path_, expected);
    Result<std::string> aside = SetAsideFile(fs, path_, now);
    ASSERT_TRUE(aside.ok()) << aside.status().message();
    EXPECT_EQ(*aside, expected);
    EXPECT_EQ(ReadText(expected), expected);
    EXPECT_FALSE(ReadText(path_).has_value());
  }
  WriteText(path_, "x");
  fs.SetHook(testing::FailOn("rename"));
  // When the rename fails, the file stays in place and no -3 name is made.
  EXPECT_FALSE(SetAsideFile(fs, path_, now).ok());
  EXPECT_EQ(ReadText(path_), "x");
  EXPECT_FALSE(ReadText(stem + "-3").has_value());
}

// The end-to-end tests shorten the schedule through one variable that main
// reads; an unusable text changes nothing and is named.
TEST(QuarantineSettingTest, TheTestOnlyTextIsCheckedAndApplied) {
  // Without the variable, the tuning holds the built-in quarantine values.
  EXPECT_EQ(PassTuning().quarantine.keep_for, kQuarantineKeepFor);
  EXPECT_EQ(PassTuning().quarantine.max_entries, kMaxQuarantineEntries);
  struct Case {
    const char* text;
    bool usable;
  };
  // Four comma-separated numbers set every_pass_for, retry_every and keep_for in seconds, and then
  // max_entries. A wrong count, a zero first value, a non-number or an empty text are each
  // refused.
  const Case kCases[] = {{"1,2,3,4", true},  {"1,2,3", false},   {"1,2,3,4,5", false},
                         {"0,2,3,4", false}, {"1,2,x,4", false}, {"", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    std::vector<Status> problems;
    const TestOnlySettings settings = ReadTestOnlySettings(
        [&](const char* name) {
          // Only the quarantine variable has a value, so no other test-only setting changes the
          // tuning.
          return std::string_view(name) == kQuarantineVariable ? c.text : nullptr;
        },
        &problems);
    std::unique_ptr<ScaledSleeper> unused;
    // The call's result and the sleeper are ignored; only the tuning is checked.
    PassTuning tuning;
    (void)WithTestOnlySettings(Env::Default(), settings, &unused, &tuning);
    if (c.usable) {
      EXPECT_TRUE(problems.empty());
      EXPECT_EQ(tuning.quarantine.every_pass_for, 1s);
      EXPECT_EQ(tuning.quarantine.retry_every, 2s);
      EXPECT_EQ(tuning.quarantine.keep_for, 3s);
      EXPECT_EQ(tuning.quarantine.max_entries, 4u);
    } else {
      // A refused text gives exactly one problem naming the variable and leaves the defaults in
      // place.
      ASSERT_EQ(problems.size(), 1u);
      EXPECT_THAT(problems[0].message(), HasSubstr(kQuarantineVariable));
      EXPECT_EQ(tuning.quarantine.keep_for, kQuarantineKeepFor);
    }
  }
}

}  // namespace
}  // namespace kestrel
