// The rules both store passes share, against scripted listings and a
// recording forwarder: which objects are taken, in what order, how far the
// checkpoint moves, what failures mean, the look-back and its record.
#include "pass.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "store_kind.h"
#include "support/daemon.h"
#include "support/fakes.h"
#include "support/fault_fs.h"
#include "support/syslog_receiver.h"

namespace kestrel {
namespace {

using testing::At;

using testing::CaptureSink;
using ::testing::ElementsAre;
using testing::FixedClock;
using ::testing::HasSubstr;

// Builds a listed object version from a name, a time read by At (any RFC 3339 zone) and an etag
// that defaults to empty for tests that never tell two versions of one name apart.
ObjectVersion V(const char* name, const char* time, const char* etag = "") {
  return ObjectVersion{name, At(time), etag};
}

// Scripted pages stand in for the store and a forwarder that fails chosen names stands in for the
// receiver. The checkpoint and the record of what went out are written under a temporary root, so
// each test can read back what a pass saved and reload it as the next pass would.
class PassCoreTest : public ::testing::Test {
 protected:
  // Lists `pages` in turn; each page's marker is its index, "" after the last.
  PageLister Lister() {
    // An empty marker asks for page 0, and page i hands out marker i+1, so one listing walks
    // pages_ once in order. Every request counts in list_calls_, including one for a page past the
    // end, which fails as Unavailable.
    return [this](const std::string&, const std::string& marker) -> Result<ListedPage> {
      const size_t index = marker.empty() ? 0 : std::stoul(marker);
      ++list_calls_;
      if (index >= pages_.size()) return Status::Unavailable("no such page");
      ListedPage page;
      page.objects = pages_[index];
      if (index + 1 < pages_.size()) page.next_marker = std::to_string(index + 1);
      // A zero date_ leaves service_date unset, so selection has to take its limit from the host
      // clock instead.
      if (!date_.IsZero()) page.service_date = date_;
      return page;
    };
  }
  // forwarded_ is passed as the record of what already went out, so anything a test has loaded
  // into it is skipped. The defaults mean no look-back and the library's own bound.
  Result<Selection> Select(const Time& checkpoint, std::chrono::nanoseconds look_back = {},
                           size_t bound = kMaxSelectedObjects) {
    SelectOptions options;
    options.look_back = look_back;
    options.forwarded = &forwarded_;
    options.max_selected = bound;
    return SelectObjects(env_, checkpoint, options, Lister());
  }
  // Forwards the selection; objects named in `failures` fail with that status.
  Status Forward(const Selection& selection, const Time& loaded,
                 std::chrono::nanoseconds look_back = {}) {
    ForwardOptions options;
    // The record sits beside the checkpoint under the same name plus ".forwarded", the path the
    // tests later reload with ForwardedSet::Load.
    options.checkpoint_path = root_.path() + "/checkpoint.yaml";
    options.forwarded_path = root_.path() + "/checkpoint.yaml.forwarded";
    options.look_back = look_back;
    // The loaded checkpoint carries the file name "carried", so Saved can check that a save keeps
    // that field and does not write the time alone.
    return ForwardSelection(env_, selection, Checkpoint{loaded, "carried"}, &forwarded_, options,
                            [this](const ObjectVersion& object) {
                              auto failure = failures_.find(object.name);
                              if (failure != failures_.end()) return failure->second;
                              // Only successes are recorded, so across passes forwarded_names_
                              // lists every object that reached the receiver in order, and any
                              // repeat shows up as a duplicate.
                              forwarded_names_.push_back(object.name);
                              return Status::OK();
                            });
  }
  // Returns nothing while no pass has saved yet; otherwise the time is read back through
  // loadCheckpoint and the carried name is checked on the way.
  std::optional<Time> Saved() {
    if (!root_.ReadFile("checkpoint.yaml")) return std::nullopt;
    Checkpoint c =
        loadCheckpoint(root_.path() + "/checkpoint.yaml", 0, SystemClock(), PosixFileSystem());
    EXPECT_EQ(c.CheckpointFile, "carried");
    return c.LastReadTime;
  }
  static std::vector<std::string> Names(const Selection& s) {
    std::vector<std::string> out;
    for (const auto& o : s.objects) out.push_back(o.name);
    return out;
  }

  testing::TempRoot root_;
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  // Members are built in declaration order, so the capture starts with sink_ already made.
  testing::ScopedLogCapture capture_{sink_};
  // Fixed at 12:00:00, so when pages carry no date the limit taken from the host clock is
  // 11:59:58.
  FixedClock clock_{At("2024-03-05T12:00:00Z")};
  // Built by a lambda once clock_ exists, so the default environment reads the fixed clock and not
  // the system one.
  Env env_ = [this] {
    Env env = Env::Default();
    env.clock = &clock_;
    return env;
  }();
  std::vector<std::vector<ObjectVersion>> pages_;
  // The date every page reports. At 11:00:00 it puts the settle limit two seconds back, at
  // 10:59:58, which is where most complete passes below save the checkpoint.
  Time date_ = At("2024-03-05T11:00:00Z");
  int list_calls_ = 0;
  // Handed both to selection, which skips what it holds, and to forwarding; tests replace it from
  // the record file to stand for a fresh pass.
  ForwardedSet forwarded_;
  std::map<std::string, Status> failures_;
  std::vector<std::string> forwarded_names_;
};

TEST_F(PassCoreTest, SelectsAfterTheCheckpointUpToTheSettleLimitOldestFirst) {
  // The checkpoint 09:59:59.6 is cut to 09:59:59, so "at" (10:00:00) is new and "old" (09:00) is
  // not. y at 11:01+01:00 is 10:01Z. "edge" sits on the 10:59:58 limit and goes; "fresh", half a
  // second past it, waits.
  pages_ = {{V("x", "2024-03-05T10:03:00Z"), V("old", "2024-03-05T09:00:00Z"),
             V("y", "2024-03-05T11:01:00+01:00")},
            {V("z", "2024-03-05T10:02:00Z"), V("tie", "2024-03-05T10:01:00Z"),
             V("at", "2024-03-05T10:00:00Z"), V("edge", "2024-03-05T10:59:58Z"),
             V("fresh", "2024-03-05T10:59:58.5Z")}};
  // The checkpoint's fraction is cut: an object in its own second counts as new.
  Result<Selection> s = Select(At("2024-03-05T09:59:59.6Z"));
  ASSERT_TRUE(s.ok());
  // Two requests for two pages: the listing ends at the page that has no next marker.
  EXPECT_EQ(list_calls_, 2);
  // Equal times keep listing order; zones do not matter, instants do.
  EXPECT_THAT(Names(*s), ElementsAre("at", "y", "tie", "z", "x", "edge"));
  // The limit is the page's 11:00:00 less two seconds, and settle_from_service records that it
  // came from the page rather than the host clock.
  EXPECT_EQ(s->settle_limit, At("2024-03-05T10:59:58Z"));
  EXPECT_TRUE(s->settle_from_service);
}

TEST_F(PassCoreTest, WithoutAServiceDateTheHostClockSetsTheLimit) {
  // With no date on the pages, the limit is the fixed 12:00:00 less two seconds, 11:59:58. So a at
  // 11:59:57 is taken and b at 11:59:59 waits.
  date_ = Time();
  pages_ = {{V("a", "2024-03-05T11:59:57Z"), V("b", "2024-03-05T11:59:59Z")}};
  Result<Selection> s = Select(At("2024-03-05T11:00:00Z"));
  ASSERT_TRUE(s.ok());
  EXPECT_THAT(Names(*s), ElementsAre("a"));
  EXPECT_FALSE(s->settle_from_service);
}

TEST_F(PassCoreTest, ARepeatedMarkerEndsTheListingWithAnError) {
  std::vector<std::string> markers;
  Result<Selection> s =
      SelectObjects(env_, At("2024-03-05T10:00:00Z"), SelectOptions(),
                    [&](const std::string&, const std::string& marker) -> Result<ListedPage> {
                      markers.push_back(marker);
                      ListedPage page;
                      // The first reply names A, the reply to A names B and the reply to B names A
                      // again. That third request is where the listing notices the repeat, which
                      // is why exactly three markers are recorded.
                      page.next_marker = markers.size() % 2 ? "A" : "B";
                      return page;
                    });
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.status().message(), HasSubstr("marker A a second time"));
  EXPECT_THAT(markers, ElementsAre("", "A", "B"));
}

TEST_F(PassCoreTest, ACheckpointAheadOfTheServiceClockIsHeldBack) {
  pages_ = {{V("a", "2024-03-05T10:00:00Z")}};
  // The checkpoint is a day past the service's 10:59:58 limit, so nothing can be newer than it.
  Result<Selection> s = Select(At("2024-03-06T12:00:00Z"));  // a day ahead
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s->objects.empty());
  EXPECT_TRUE(Forward(*s, At("2024-03-06T12:00:00Z")).ok());
  // The empty pass saves the limit, not the loaded time, which brings the checkpoint back within
  // the service's clock.
  EXPECT_EQ(Saved(), At("2024-03-05T10:59:58Z"));

  // Written after that pass: the next one takes it.
  pages_ = {{V("a", "2024-03-05T10:00:00Z"), V("b", "2024-03-05T11:10:00Z")}};
  date_ = At("2024-03-05T11:20:00Z");
  // From 10:59:58, with a new date of 11:20 (limit 11:19:58), a at 10:00 is old and b at 11:10 is
  // new.
  s = Select(*Saved());
  ASSERT_TRUE(s.ok());
  EXPECT_THAT(Names(*s), ElementsAre("b"));
}

TEST_F(PassCoreTest, FailureClassesDecideWhereThePassStopsAndWhatIsSaved) {
  struct Case {
    const char* name;
    Status b_fails_with;
    bool pass_ok;
    std::vector<std::string> forwarded;
    const char* saved;
    const char* logged;  // a line that must be logged, or ""
  };
  // Each row gives how b fails, whether the pass reports success, what reached the receiver, the
  // saved time and any quarantine line. NotFound and Permanent let the pass go on to c and d and
  // save the full 10:59:58 limit; Unavailable and an authentication error end it after a.
  const Case kCases[] = {
      {"all go through", Status::OK(), true, {"a", "b", "c", "d"}, "2024-03-05T10:59:58Z", ""},
      {"gone since the listing",
       Status::NotFound("gone"),
       true,
       {"a", "c", "d"},
       "2024-03-05T10:59:58Z",
       ""},
      {"never forwardable",
       Status::Permanent("corrupt gzip"),
       true,
       {"a", "c", "d"},
       "2024-03-05T10:59:58Z",
       "Quarantining object b (last modified 2024-03-05T10:02:00Z) to try it again later: "
       "corrupt gzip"},
      // b shares its time with c: the checkpoint stays before both.
      {"transient", Status::Unavailable("receiver down"), false, {"a"}, "2024-03-05T10:01:00Z", ""},
      {"credentials",
       Status::Error("AuthenticationFailed"),
       false,
       {"a"},
       "2024-03-05T10:01:00Z",
       ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a checkpoint file, so Saved reads only what this case's pass wrote.
    std::remove((root_.path() + "/checkpoint.yaml").c_str());
    forwarded_names_.clear();
    sink_->Clear();
    failures_.clear();
    // Only b ever fails, so a shows the work done before a failure, and c and d show whether the
    // pass went past it.
    if (!c.b_fails_with.ok()) failures_.emplace("b", c.b_fails_with);
    pages_ = {{V("a", "2024-03-05T10:01:00Z"), V("b", "2024-03-05T10:02:00Z"),
               V("c", "2024-03-05T10:02:00Z"), V("d", "2024-03-05T10:03:00Z")}};
    Result<Selection> s = Select(At("2024-03-05T10:00:00Z"));
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(Forward(*s, At("2024-03-05T10:00:00Z")).ok(), c.pass_ok);
    EXPECT_EQ(forwarded_names_, c.forwarded);
    EXPECT_EQ(Saved(), At(c.saved));
    // Every Quarantining line must hold the case's text. An empty text matches any line, so the
    // count is what proves a case with no quarantine logged none.
    int skip_lines = 0;
    for (const std::string& line : sink_->lines()) {
      if (line.find("Quarantining") != std::string::npos) {
        ++skip_lines;
        EXPECT_THAT(line, HasSubstr(c.logged));
      }
    }
    EXPECT_EQ(skip_lines, *c.logged ? 1 : 0);
  }
}

// An object that becomes visible late, stamped before the saved checkpoint,
// is forwarded once by the look-back; neither it nor anything else of the
// window goes out again.
TEST_F(PassCoreTest, TheLookBackForwardsLateObjectsOnce) {
  const auto hour = std::chrono::hours(1);
  pages_ = {{V("a", "2024-03-05T10:30:00Z", "e1")}};
  // The first pass sends a (10:30) and saves 10:59:58.
  Result<Selection> s = Select(At("2024-03-05T10:00:00Z"), hour);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(Forward(*s, At("2024-03-05T10:00:00Z"), hour).ok());
  EXPECT_EQ(Saved(), At("2024-03-05T10:59:58Z"));

  // The next pass loads what the last one saved.
  forwarded_ = ForwardedSet::Load(PosixFileSystem(), root_.path() + "/checkpoint.yaml.forwarded");
  // The record saved by that pass holds a's version, one entry.
  EXPECT_EQ(forwarded_.size(), 1u);
  pages_ = {{V("a", "2024-03-05T10:30:00Z", "e1"), V("late", "2024-03-05T10:20:00Z", "e2"),
             V("too-late", "2024-03-05T09:58:00Z", "e3")}};
  date_ = At("2024-03-05T11:05:00Z");
  // The window now opens an hour before 10:59:58, at 09:59:58. a is in the record, late (10:20) is
  // inside the window and not recorded, and too-late (09:58) falls just before the window.
  s = Select(*Saved(), hour);
  ASSERT_TRUE(s.ok());
  EXPECT_THAT(Names(*s), ElementsAre("late"));  // too-late is older than the window
  ASSERT_TRUE(Forward(*s, *Saved(), hour).ok());
  // The 11:05 date puts the limit at 11:04:58.
  EXPECT_EQ(Saved(), At("2024-03-05T11:04:58Z"));

  forwarded_ = ForwardedSet::Load(PosixFileSystem(), root_.path() + "/checkpoint.yaml.forwarded");
  // From 11:04:58 the window opens at 10:04:58. Both a and late are recorded, so nothing is
  // selected.
  s = Select(*Saved(), hour);
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s->objects.empty());
  // A rewritten object is a new version: it goes out again.
  pages_[0][0].etag = "e9";
  s = Select(*Saved(), hour);
  ASSERT_TRUE(s.ok());
  EXPECT_THAT(Names(*s), ElementsAre("a"));
  // The last selection is never forwarded, so only the two earlier sends appear.
  EXPECT_THAT(forwarded_names_, ElementsAre("a", "late"));
}

TEST_F(PassCoreTest, ObjectsDoneBeforeATransientFailureAreNotRepeated) {
  const auto hour = std::chrono::hours(1);
  pages_ = {{V("1", "2024-03-05T10:01:00Z"), V("2", "2024-03-05T10:02:00Z"),
             V("3", "2024-03-05T10:03:00Z"), V("4", "2024-03-05T10:04:00Z"),
             V("5", "2024-03-05T10:05:00Z")}};
  // Object 3 ends the pass, so 1 and 2 go out and the checkpoint waits at 2's time, 10:02.
  failures_.emplace("3", Status::Unavailable("receiver down"));
  Result<Selection> s = Select(At("2024-03-05T10:00:00Z"), hour);
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(Forward(*s, At("2024-03-05T10:00:00Z"), hour).ok());
  EXPECT_EQ(Saved(), At("2024-03-05T10:02:00Z"));

  failures_.clear();
  forwarded_ = ForwardedSet::Load(PosixFileSystem(), root_.path() + "/checkpoint.yaml.forwarded");
  // Inside the one-hour window the reloaded record skips 1 and 2, leaving 3, 4 and 5, so each name
  // goes out exactly once in total.
  s = Select(*Saved(), hour);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(Forward(*s, *Saved(), hour).ok());
  EXPECT_THAT(forwarded_names_, ElementsAre("1", "2", "3", "4", "5"));
}

TEST_F(PassCoreTest, AStopEndsThePassBetweenObjectsWithWhatIsDoneSaved) {
  StopSource stop;
  pages_ = {{V("a", "2024-03-05T10:01:00Z"), V("b", "2024-03-05T10:02:00Z")}};
  Result<Selection> s = Select(At("2024-03-05T10:00:00Z"));
  ASSERT_TRUE(s.ok());
  ForwardOptions options;
  options.checkpoint_path = root_.path() + "/checkpoint.yaml";
  Env env = env_;
  env.stop = &stop;
  std::vector<std::string> sent;
  // With no record and no record path, only the checkpoint is saved.
  Status status = ForwardSelection(env, *s, Checkpoint{At("2024-03-05T10:00:00Z"), "carried"},
                                   nullptr, options, [&](const ObjectVersion& object) {
                                     sent.push_back(object.name);
                                     // The stop is asked for while a is being sent, and the pass
                                     // sees it before starting b.
                                     stop.Request();
                                     return Status::OK();
                                   });
  // A stop reports Unavailable, the class of a transient failure, and a's 10:01 is saved.
  EXPECT_TRUE(status.IsUnavailable());
  EXPECT_THAT(sent, ElementsAre("a"));
  EXPECT_EQ(Saved(), At("2024-03-05T10:01:00Z"));
}

// Groups go in order, each proven as a whole: the checkpoint moves through
// every time a proven group completes, and a group that ends the pass (its
// proof failed) begins nothing after it and leaves the checkpoint before its
// first object.
TEST_F(PassCoreTest, GroupsMoveTheCheckpointAndAFailedProofEndsThePass) {
  pages_ = {{V("1", "2024-03-05T10:01:00Z"), V("2", "2024-03-05T10:02:00Z"),
             V("3", "2024-03-05T10:03:00Z"), V("4", "2024-03-05T10:04:00Z"),
             V("5", "2024-03-05T10:05:00Z"), V("6", "2024-03-05T10:06:00Z")}};
  Result<Selection> s = Select(At("2024-03-05T10:00:00Z"));
  ASSERT_TRUE(s.ok());
  ForwardOptions options;
  options.checkpoint_path = root_.path() + "/checkpoint.yaml";
  std::vector<size_t> firsts;
  std::vector<std::optional<Time>> saved_before;
  const Status status =
      ForwardSelection(env_, *s, Checkpoint{At("2024-03-05T10:00:00Z"), "carried"}, &forwarded_,
                       options, [&](size_t first) {
                         firsts.push_back(first);
                         // Read as each group begins, so the second entry shows what completing
                         // the first group saved.
                         saved_before.push_back(Saved());
                         GroupOutcome group;
                         if (first == 0) {
                           group.statuses.assign(3, Status::OK());  // 1, 2 and 3 proven together
                         } else {
                           // This group covers 4 and 5, and end_pass stops the pass after it, so 6
                           // is never offered.
                           group.statuses.assign(2, Status::Unavailable("the receiver reset"));
                           group.end_pass = true;
                         }
                         return group;
                       });
  EXPECT_TRUE(status.IsUnavailable()) << status.message();
  EXPECT_THAT(firsts, ElementsAre(0, 3));  // nothing began after the failed group
  EXPECT_EQ(saved_before[1], At("2024-03-05T10:03:00Z"));
  EXPECT_EQ(Saved(), At("2024-03-05T10:03:00Z"));
}

// An object whose download failed is left for the next pass while the
// groups after it go on: what they prove is recorded, so the next pass
// sends exactly that object, and the checkpoint waits before it.
TEST_F(PassCoreTest, AFailedDownloadLetsTheLaterObjectsGoAndTheNextPassSendsOnlyIt) {
  pages_ = {{V("1", "2024-03-05T10:01:00Z"), V("2", "2024-03-05T10:02:00Z"),
             V("3", "2024-03-05T10:03:00Z"), V("4", "2024-03-05T10:04:00Z"),
             V("5", "2024-03-05T10:05:00Z")}};
  Result<Selection> s = Select(At("2024-03-05T10:00:00Z"));
  ASSERT_TRUE(s.ok());
  ForwardOptions options;
  options.checkpoint_path = root_.path() + "/checkpoint.yaml";
  options.forwarded_path = root_.path() + "/checkpoint.yaml.forwarded";
  options.save_empty_record = false;  // as for a store that does not look back
  std::vector<size_t> firsts;
  const Status status =
      ForwardSelection(env_, *s, Checkpoint{At("2024-03-05T10:00:00Z"), "carried"}, &forwarded_,
                       options, [&](size_t first) {
                         firsts.push_back(first);
                         GroupOutcome group;
                         // The group at index 1 covers object 2 alone and fails it without ending
                         // the pass. The next group starts at index 2 and proves 3, 4 and 5 in one
                         // go.
                         if (first == 1) {
                           group.statuses.push_back(Status::Unavailable("the body ended early"));
                         } else {
                           group.statuses.assign(first == 0 ? 1 : 3, Status::OK());
                         }
                         return group;
                       });
  EXPECT_TRUE(status.IsUnavailable()) << status.message();
  EXPECT_THAT(firsts, ElementsAre(0, 1, 2));
  // The checkpoint stops at 1's 10:01, before the failed 2, even though 3 to 5 went out.
  EXPECT_EQ(Saved(), At("2024-03-05T10:01:00Z"));

  forwarded_ = ForwardedSet::Load(PosixFileSystem(), options.forwarded_path);
  // Even without a look-back the record skips 3, 4 and 5 beyond the checkpoint, leaving only 2.
  s = Select(*Saved());
  ASSERT_TRUE(s.ok());
  EXPECT_THAT(Names(*s), ElementsAre("2"));
  ASSERT_TRUE(Forward(*s, *Saved()).ok());
  EXPECT_EQ(Saved(), At("2024-03-05T10:59:58Z"));
  // Once the checkpoint is past them, the record forgets what it held.
  EXPECT_EQ(ForwardedSet::Load(PosixFileSystem(), options.forwarded_path).size(), 0u);
}

TEST_F(PassCoreTest, TheBoundCutsAPassAndTheNextGoesOnWithoutRepeats) {
  // The bound (2) falls inside the 10:02 group and before the end of the pass.
  pages_ = {{V("a", "2024-03-05T10:01:00Z"), V("b", "2024-03-05T10:02:00Z")},
            {V("c", "2024-03-05T10:02:00Z"), V("d", "2024-03-05T10:03:00Z"),
             V("e", "2024-03-05T10:04:00Z")}};
  // A bound of 2 stops after b, although c, listed on the next page, shares b's 10:02.
  Result<Selection> s = Select(At("2024-03-05T10:00:00Z"), {}, 2);
  ASSERT_TRUE(s.ok());
  EXPECT_THAT(Names(*s), ElementsAre("a", "b"));
  ASSERT_TRUE(s->complete_before.has_value());
  // Everything listed before 10:02 is in the selection; from 10:02 on, some may be missing.
  EXPECT_EQ(*s->complete_before, At("2024-03-05T10:02:00Z"));
  ASSERT_TRUE(Forward(*s, At("2024-03-05T10:00:00Z")).ok());
  // b went out, but c of its second did not: the checkpoint stays before both.
  EXPECT_EQ(Saved(), At("2024-03-05T10:01:00Z"));

  // Four more passes with the same bound drain c, d and e. The reloaded record keeps b from going
  // out again while the checkpoint still sits at 10:01.
  for (int pass = 0; pass < 4; ++pass) {
    forwarded_ = ForwardedSet::Load(PosixFileSystem(), root_.path() + "/checkpoint.yaml.forwarded");
    s = Select(*Saved(), {}, 2);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(Forward(*s, *Saved()).ok());
  }
  EXPECT_THAT(forwarded_names_, ElementsAre("a", "b", "c", "d", "e"));
  EXPECT_EQ(Saved(), At("2024-03-05T10:59:58Z"));
}

TEST_F(PassCoreTest, AGroupLargerThanTheBoundStillMovesOn) {
  // A bulk copy: five objects in one second, with a bound of two.
  pages_ = {{V("1", "2024-03-05T10:02:00Z"), V("2", "2024-03-05T10:02:00Z"),
             V("3", "2024-03-05T10:02:00Z"), V("4", "2024-03-05T10:02:00Z"),
             V("5", "2024-03-05T10:02:00Z"), V("6", "2024-03-05T10:03:00Z")}};
  Time checkpoint = At("2024-03-05T10:00:00Z");
  std::vector<size_t> sizes;
  // Pass 1 takes 1 and 2, pass 2 takes 3 and 4 with 1 and 2 skipped through the record, and pass 3
  // takes 5 and 6. The two passes after that find nothing.
  for (int pass = 0; pass < 5; ++pass) {
    forwarded_ = ForwardedSet::Load(PosixFileSystem(), root_.path() + "/checkpoint.yaml.forwarded");
    Result<Selection> s = Select(checkpoint, {}, 2);
    ASSERT_TRUE(s.ok());
    sizes.push_back(s->objects.size());
    ASSERT_TRUE(Forward(*s, checkpoint).ok());
    // Each pass starts from what the last one saved, just as a restart would.
    checkpoint = *Saved();
  }
  EXPECT_THAT(sizes, ElementsAre(2, 2, 2, 0, 0));
  EXPECT_THAT(forwarded_names_, ElementsAre("1", "2", "3", "4", "5", "6"));
  EXPECT_EQ(checkpoint, At("2024-03-05T10:59:58Z"));
}

TEST_F(PassCoreTest, AListingThatGoesBackwardsIsBroken) {
  struct Case {
    const char* name;
    std::vector<std::vector<ObjectVersion>> pages;
    bool ordered;
    const char* error;  // "": the listing is taken
  };
  // Names may follow plain byte order, where "logs-archive/" sorts before "logs/", or an order
  // that finishes a folder before a sibling sorting below '/'. A listing that follows one of them
  // and then breaks it is refused, even where the other order would allow the step. Equal names
  // are refused, and a store marked unordered is never checked.
  const Case kCases[] = {
      {"a page below the last",
       {{V("a", "2024-03-05T10:01:00Z"), V("c", "2024-03-05T10:01:00Z")},
        {V("b", "2024-03-05T10:01:00Z")}},
       true,
       "the listing of bucket logs went backwards on page 2: \"b\" came after \"c\""},
      {"the same names again",
       {{V("a", "2024-03-05T10:01:00Z")}, {V("a", "2024-03-05T10:01:00Z")}},
       true,
       "went backwards on page 2: \"a\" came after \"a\""},
      {"out of order within a page",
       {{V("b", "2024-03-05T10:01:00Z"), V("a", "2024-03-05T10:01:00Z")}},
       true,
       "went backwards on page 1"},
      {"in order", {{V("a", "2024-03-05T10:01:00Z")}, {V("b", "2024-03-05T10:01:00Z")}}, true, ""},
      {"byte order, a sibling below '/' first",
       {{V("logs-archive/b.log", "2024-03-05T10:01:00Z")},
        {V("logs/a.log", "2024-03-05T10:01:00Z"), V("logs/b/c.log", "2024-03-05T10:01:00Z")}},
       true,
       ""},
      {"depth first: a folder before a sibling below '/'",
       {{V("logs/a.log", "2024-03-05T10:01:00Z"), V("logs/b/c.log", "2024-03-05T10:01:00Z")},
        {V("logs-archive/b.log", "2024-03-05T10:01:00Z"),
         V("logs0/d.log", "2024-03-05T10:01:00Z")}},
       true,
       ""},
      {"a whole page again under a new marker",
       {{V("a", "2024-03-05T10:01:00Z"), V("b", "2024-03-05T10:01:00Z")},
        {V("a", "2024-03-05T10:01:00Z"), V("b", "2024-03-05T10:01:00Z")}},
       true,
       "went backwards on page 2: \"a\" came after \"b\""},
      {"a depth-first page again",
       {{V("logs/a.log", "2024-03-05T10:01:00Z"), V("logs-archive/b.log", "2024-03-05T10:01:00Z")},
        {V("logs/a.log", "2024-03-05T10:01:00Z")}},
       true,
       "went backwards on page 2: \"logs/a.log\" came after \"logs-archive/b.log\""},
      {"depth first, then byte order",
       {{V("logs/a.log", "2024-03-05T10:01:00Z"), V("logs-archive/b.log", "2024-03-05T10:01:00Z")},
        {V("logs/c.log", "2024-03-05T10:01:00Z")}},
       true,
       "went backwards on page 2: \"logs/c.log\" came after \"logs-archive/b.log\""},
      {"byte order, then depth first",
       {{V("logs-archive/b.log", "2024-03-05T10:01:00Z"), V("logs/a.log", "2024-03-05T10:01:00Z"),
         V("logs-archive/c.log", "2024-03-05T10:01:00Z")}},
       true,
       "went backwards on page 1: \"logs-archive/c.log\" came after \"logs/a.log\""},
      {"a store that lists in no order (an S3 directory bucket)",
       {{V("b", "2024-03-05T10:01:00Z")}, {V("a", "2024-03-05T10:01:00Z")}},
       false,
       ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    pages_ = c.pages;
    SelectOptions options;
    options.name_ordered = c.ordered;
    // The label is part of the error text, as the first case shows.
    options.store_label = "bucket logs";
    Result<Selection> s = SelectObjects(env_, At("2024-03-05T10:00:00Z"), options, Lister());
    // An empty error text means the listing must be taken.
    EXPECT_EQ(s.ok(), !*c.error);
    if (*c.error) {
      EXPECT_THAT(s.status().message(), HasSubstr(c.error));
    }
  }
}

// A listing that names the same objects again on every page, each time
// under a marker never seen before, ends at its second page, whichever
// order its pages keep.
TEST_F(PassCoreTest, NamesSeenAgainUnderNewMarkersEndTheListing) {
  int pages = 0;
  SelectOptions options;
  options.name_ordered = true;
  Result<Selection> s =
      SelectObjects(env_, At("2024-03-05T10:00:00Z"), options,
                    [&](const std::string&, const std::string&) -> Result<ListedPage> {
                      ListedPage page;
                      page.objects = {V("logs/a.log", "2024-03-05T10:01:00Z"),
                                      V("logs-archive/b.log", "2024-03-05T10:01:00Z")};
                      // Every marker is new, so only the order of names can catch the loop.
                      page.next_marker = std::to_string(++pages);
                      return page;
                    });
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.status().message(), HasSubstr("went backwards on page 2: \"logs/a.log\" came after "
                                              "\"logs-archive/b.log\""));
  EXPECT_EQ(pages, 2);
}

TEST_F(PassCoreTest, ALongListingSaysHowFarItGot) {
  // 2500 pages of one object each, all at 09:00, before the 10:00 checkpoint. Nothing is selected,
  // but every page is listed.
  pages_.assign(2500, {});
  for (size_t i = 0; i < pages_.size(); ++i) {
    pages_[i] = {V(fmt::format("{:05}", i).c_str(), "2024-03-05T09:00:00Z")};
  }
  Result<Selection> s = Select(At("2024-03-05T10:00:00Z"));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->pages, 2500u);
  std::vector<std::string> progress;
  for (const std::string& line : sink_->WithoutTime()) {
    if (line.find("Still listing") != std::string::npos) progress.push_back(line);
  }
  // Progress is logged after each 1000 pages, so 2500 pages give two lines, at 1000 and 2000.
  EXPECT_THAT(progress,
              ElementsAre("level=info msg=\"Still listing the store: 1000 pages and 1000 objects "
                          "so far, 0 of them selected\"",
                          "level=info msg=\"Still listing the store: 2000 pages and 2000 objects "
                          "so far, 0 of them selected\""));
}

// Dated prefixes are listed from the unit before the checkpoint less the
// look-back through the service's date, across a month's and a year's end.
TEST_F(PassCoreTest, DatedPrefixesListOnlyTheFoldersThatCanHoldSomethingNew) {
  struct Case {
    std::vector<std::string> prefixes;
    const char* checkpoint;
    const char* service_date;
    std::chrono::nanoseconds look_back;
    std::vector<std::string> listed;
  };
  // Day units: 23:50 less an hour is 22:50 on the 29th, and one day earlier is the 28th, so the
  // list runs through the service's March 1 (a leap year). Hour units: 22:50 gives hour 22, one
  // earlier is 21, through 00 on March 1. Month units with no look-back: December gives November
  // through January 2025.
  const Case kCases[] = {
      {{"logs/{yyyy}/{mm}/{dd}/"},
       "2024-02-29T23:50:00Z",
       "2024-03-01T00:30:00Z",
       std::chrono::hours(1),
       {"logs/2024/02/28/", "logs/2024/02/29/", "logs/2024/03/01/"}},
      {{"h/{yyyy}{mm}{dd}{hh}/"},
       "2024-02-29T23:50:00Z",
       "2024-03-01T00:30:00Z",
       std::chrono::hours(1),
       {"h/2024022921/", "h/2024022922/", "h/2024022923/", "h/2024030100/"}},
      {{"y={yyyy}/m={mm}/"},
       "2024-12-31T23:30:00Z",
       "2025-01-01T00:10:00Z",
       std::chrono::nanoseconds(0),
       {"y=2024/m=11/", "y=2024/m=12/", "y=2025/m=01/"}},
      // Plain ones are listed whole; one under another is listed once.
      {{"b/", "a/", "a/x/", "a/{yyyy}/", "b/"},
       "2024-03-05T10:00:00Z",
       "2024-03-05T11:00:00Z",
       std::chrono::hours(1),
       {"b/", "a/"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.prefixes.front());
    // The clock and the pages carry the same date, whichever of them selection reads.
    clock_.Set(At(c.service_date));
    std::vector<std::string> listed;
    SelectOptions options;
    options.look_back = c.look_back;
    std::vector<PrefixTemplate> prefixes;
    for (const std::string& text : c.prefixes) {
      Result<PrefixTemplate> parsed = PrefixTemplate::Parse(text);
      ASSERT_TRUE(parsed.ok()) << parsed.status().message();
      prefixes.push_back(*parsed);
    }
    // The duplicate "b/" is dropped, and "a/x/" and "a/{yyyy}/" lie under "a/". That leaves "b/"
    // then "a/", in the order first given.
    options.prefixes = WithoutOverlaps(prefixes);
    Result<Selection> s =
        SelectObjects(env_, At(c.checkpoint), options,
                      [&](const std::string& prefix, const std::string&) -> Result<ListedPage> {
                        // Each request is for the first page of one prefix; the reply has no next
                        // marker, so each prefix is listed once.
                        listed.push_back(prefix);
                        ListedPage page;
                        page.service_date = At(c.service_date);
                        return page;
                      });
    ASSERT_TRUE(s.ok()) << s.status().message();
    EXPECT_EQ(listed, c.listed);
  }
}

// A flood of objects that all fail for good: the checkpoint is never saved
// past an object whose quarantine entry is not on disk, yet the quarantine
// is not rewritten whole for every object (about a hundred lines written
// per object at most).
TEST_F(PassCoreTest, TheCheckpointNeverGetsAheadOfTheQuarantineOnDisk) {
  constexpr int kObjects = 400;
  std::vector<ObjectVersion> objects;
  for (int i = 0; i < kObjects; ++i) {
    objects.push_back(ObjectVersion{fmt::format("o{:03}", i),
                                    At("2024-03-05T10:00:00Z").AddNanos(int64_t{i} * 1'000'000'000),
                                    "e"});
    // Every tenth goes through, the rest can never be read.
    if (i % 10 != 0) failures_.emplace(objects.back().name, Status::Permanent("corrupt"));
  }
  pages_ = {objects};
  date_ = At("2024-03-05T11:00:00Z");
  Result<Selection> s = Select(At("2024-03-05T09:00:00Z"));
  ASSERT_TRUE(s.ok());
  ASSERT_EQ(s->objects.size(), size_t{kObjects});

  const std::string checkpoint_path = root_.path() + "/checkpoint.yaml";
  const std::string quarantine_path = checkpoint_path + kQuarantineSuffix;
  int checkpoint_saves = 0;
  int quarantine_saves = 0;
  size_t quarantine_lines_written = 0;
  testing::FaultInjectingFileSystem fs;
  // The hook sees each rename before the new file takes the old one's place. So the checkpoint
  // about to be saved is checked against the quarantine already on disk.
  fs.SetHook([&](testing::FsCall& call) {
    if (call.op != "rename") return Status::OK();
    if (call.path == quarantine_path + ".tmp") {
      ++quarantine_saves;
      const std::string text = ReadWholeFile(PosixFileSystem(), call.path).data;
      quarantine_lines_written += std::count(text.begin(), text.end(), '\n');
    } else if (call.path == checkpoint_path + ".tmp") {
      ++checkpoint_saves;
      Checkpoint next;
      EXPECT_TRUE(DecodeCheckpoint(ReadWholeFile(PosixFileSystem(), call.path).data, &next).ok());
      const Quarantine on_disk = Quarantine::Load(PosixFileSystem(), quarantine_path);
      for (const ObjectVersion& o : objects) {
        // An object at or before the new checkpoint will not be selected again, so its quarantine
        // entry must already be saved.
        if (failures_.count(o.name) && !(next.LastReadTime < o.last_modified)) {
          EXPECT_TRUE(on_disk.Contains(o.name))
              << "checkpoint " << FormatRFC3339(next.LastReadTime) << " passes " << o.name;
        }
      }
    }
    return Status::OK();
  });
  Env env = env_;
  env.fs = &fs;
  Quarantine quarantine;
  ForwardOptions options;
  options.checkpoint_path = checkpoint_path;
  options.quarantine = &quarantine;
  options.quarantine_path = quarantine_path;
  const Status status =
      ForwardSelection(env, *s, Checkpoint{At("2024-03-05T09:00:00Z"), "carried"}, nullptr, options,
                       [&](const ObjectVersion& object) {
                         auto failure = failures_.find(object.name);
                         return failure != failures_.end() ? failure->second : Status::OK();
                       });
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(Saved(), At("2024-03-05T10:59:58Z"));
  // Every failing object ends up quarantined: 360 entries.
  EXPECT_EQ(Quarantine::Load(PosixFileSystem(), quarantine_path).size(), failures_.size());
  // More than 200 checkpoint saves, fewer than 300 quarantine saves and at most 40,400 quarantine
  // lines in all. Rewriting the whole quarantine after each of the 360 failures would write at
  // least 1 + 2 + ... + 360 = 64,980 lines.
  EXPECT_GT(checkpoint_saves, kObjects / 2);
  EXPECT_LT(quarantine_saves, kObjects * 3 / 4);
  EXPECT_LE(quarantine_lines_written, size_t{101} * kObjects);
}

// A store of a few objects on one listing page; a download fails with the
// status its object holds. Counts the downloads of each name. Thread-safe.
class CountingStore {
 public:
  // One entry per name; a non-OK failure is returned by every fetch of that object.
  struct Object {
    ObjectVersion version;
    std::string body;
    Status failure;
  };

  void Put(Object object) {
    std::lock_guard<std::mutex> lock(mu_);
    objects_[object.version.name] = std::move(object);
  }
  int downloads(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = downloads_.find(name);
    return it == downloads_.end() ? 0 : it->second;
  }
  StoreOpener Opener() {
    return [this]() -> Result<std::unique_ptr<ObjectStore>> {
      // Each open hands out a new View over the same store, so objects and counts outlive any one
      // pass.
      return std::unique_ptr<ObjectStore>(std::make_unique<View>(this));
    };
  }

 private:
  class View : public ObjectStore {
   public:
    explicit View(CountingStore* store) : store_(store) {}
    Result<ListedPage> ListPage(const std::string&, const std::string&) override {
      std::lock_guard<std::mutex> lock(store_->mu_);
      ListedPage page;
      // One page with no next marker. std::map order puts the names in byte order, which a
      // name-ordered listing accepts.
      for (const auto& [name, object] : store_->objects_) page.objects.push_back(object.version);
      page.service_date = At("2024-03-05T12:00:00Z");
      return page;
    }
    Status Fetch(const ObjectVersion& object, BodySink& sink, const StreamingGetOptions&) override {
      Object found;
      {
        std::lock_guard<std::mutex> lock(store_->mu_);
        // Counted before the lookup, so a missing or failing object still counts as a download.
        ++store_->downloads_[object.name];
        auto it = store_->objects_.find(object.name);
        if (it == store_->objects_.end()) return Status::NotFound("no such object");
        // Copied out so that the sink is written without holding mu_.
        found = it->second;
      }
      if (!found.failure.ok()) return found.failure;
      HttpResponse head;
      head.status = 200;
      if (Status s = sink.Begin(head); !s.ok()) return s;
      return sink.Write(found.body);
    }

   private:
    // Not owned: the CountingStore must outlive every View it hands out.
    CountingStore* const store_;
  };

  mutable std::mutex mu_;
  std::map<std::string, Object> objects_;  // guarded by mu_
  std::map<std::string, int> downloads_;   // guarded by mu_
};

// A first start whose oldest object keeps failing while the newer ones go
// out: the passes after it are no first starts, keep the record of what
// went out past the failing object and send none of it again, on a store
// that looks back (S3) and on one that does not (Azure). Once the object
// goes through, everything has arrived exactly once.
TEST(FirstStart, WhatWentOutPastAFailingOldestObjectGoesOutOnce) {
  // The same story runs once with an hour's look-back and once with none.
  for (const std::chrono::nanoseconds look_back : {std::chrono::hours(1), std::chrono::hours(0)}) {
    SCOPED_TRACE(look_back.count());
    testing::TempRoot root;
    auto sink = std::make_shared<CaptureSink>();
    testing::ScopedLogCapture capture(sink);
    FixedClock clock(At("2024-03-05T12:00:00Z"));
    std::unique_ptr<testing::SyslogReceiver> receiver =
        testing::SyslogReceiver::Start(testing::SyslogReceiver::Kind::kTcp);
    Config config;
    receiver->Configure(&config);
    config.CheckpointFile = "checkpoint.yaml";
    // With the clock at 12:00 and one day to load, the first checkpoint is 2024-03-04T12:00:00.
    config.initial_load_days = 1;
    Env env = Env::Default();
    env.root = root.path() + "/";
    env.clock = &clock;
    PassOptions options;
    StoreTraits traits;
    traits.store = "logs";
    traits.look_back = look_back;
    CountingStore store;
    store.Put(
        {V("a.log", "2024-03-05T10:00:00Z"), "", Status::Unavailable("the body ended early")});
    store.Put({V("b.log", "2024-03-05T10:01:00Z"), "CEF:1|b\n", {}});
    store.Put({V("c.log", "2024-03-05T10:02:00Z"), "CEF:1|c\n", {}});

    for (int pass = 1; pass <= 3; ++pass) {
      RunPass(config, env, options, traits, store.Opener());
      // a is tried once in each pass, while b and c, sent in pass 1, are never fetched again.
      EXPECT_EQ(store.downloads("a.log"), pass);
    }
    EXPECT_EQ(store.downloads("b.log"), 1);
    EXPECT_EQ(store.downloads("c.log"), 1);
    // The checkpoint stays where the first start began.
    EXPECT_EQ(loadCheckpoint(root.path() + "/checkpoint.yaml", 0, SystemClock(), PosixFileSystem())
                  .LastReadTime,
              At("2024-03-04T12:00:00Z"));
    int first_starts = 0;
    for (const std::string& line : sink->lines()) {
      first_starts += line.find("Initializing Checkpoint for the first time") != std::string::npos;
    }
    // Only pass 1 finds no checkpoint; the later passes load the one it saved.
    EXPECT_EQ(first_starts, 1);
    // No file has the record's name plus a further suffix: the record is kept in place and never
    // set aside.
    for (const auto& entry : std::filesystem::directory_iterator(root.path())) {
      EXPECT_THAT(entry.path().filename().string(),
                  ::testing::Not(::testing::StartsWith("checkpoint.yaml.forwarded.")))
          << "set aside";
    }

    // a now succeeds. The next pass sends only a and moves the checkpoint to the 12:00 service
    // date less two seconds.
    store.Put({V("a.log", "2024-03-05T10:00:00Z"), "CEF:1|a\n", {}});
    RunPass(config, env, options, traits, store.Opener());
    EXPECT_EQ(store.downloads("b.log"), 1);
    EXPECT_EQ(store.downloads("c.log"), 1);
    EXPECT_EQ(loadCheckpoint(root.path() + "/checkpoint.yaml", 0, SystemClock(), PosixFileSystem())
                  .LastReadTime,
              At("2024-03-05T11:59:58Z"));
    ASSERT_TRUE(receiver->WaitForMessages(3));
    std::vector<std::string> records = testing::CefRecordsOf(receiver->Messages());
    // Sorted because a arrives last, after b and c.
    std::sort(records.begin(), records.end());
    EXPECT_THAT(records, ElementsAre("CEF:1|a", "CEF:1|b", "CEF:1|c"));
  }
}

TEST(ForwardedSet, KeepsAnyNameThroughItsFileAndDropsWhatIsOutsideTheWindow) {
  ForwardedSet set;
  const std::vector<std::string> names = {
      "a/./b.log", "a/../c.log", "./d.log", "e/..", "with space+plus%25", "cr\r\nlf \"q\" 'q'", ""};
  for (size_t i = 0; i < names.size(); ++i) {
    set.Add(ObjectVersion{names[i], At("2024-03-05T10:00:00Z").AddNanos(int64_t(i) * 1000000000),
                          i % 2 ? "\"etag with space\"" : ""});
  }
  Result<ForwardedSet> back = ForwardedSet::Decode(set.Encode());
  ASSERT_TRUE(back.ok()) << back.status().message();
  // Decoding and encoding again gives the same text, so a saved record reloads unchanged.
  EXPECT_EQ(back->Encode(), set.Encode());
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_TRUE(back->Contains(
        ObjectVersion{names[i], At("2024-03-05T10:00:00Z").AddNanos(int64_t(i) * 1000000000),
                      i % 2 ? "\"etag with space\"" : ""}))
        << names[i];
  }
  // Entries at 10:00:00, :01 and :02 are at or before the cut, so three go and the window then
  // starts at the cut.
  back->DropUpTo(At("2024-03-05T10:00:02Z"));
  EXPECT_EQ(back->size(), names.size() - 3);
  EXPECT_EQ(back->covers_since(), At("2024-03-05T10:00:02Z"));

  back->set_covers_since(At("2024-03-05T09:00:00Z"));
  // A cut before the window's start moves it nowhere; covers_since never goes back.
  back->DropUpTo(At("2024-03-05T08:00:00Z"));
  EXPECT_EQ(back->covers_since(), At("2024-03-05T09:00:00Z"));
  EXPECT_THAT(back->Encode(), ::testing::StartsWith("covers 2024-03-05T09:00:00Z\n"));

  // Refused: an empty text, entries without a covers line, a covers time that does not parse, a
  // last entry with no newline, a bad entry time, an entry missing its separator and a malformed
  // escape.
  for (const char* bad : {"", "2024-03-05T10:00:00Z - a\n", "covers 1\n",
                          "covers 2024-03-05T10:00:00Z\n2024-03-05T10:00:00Z - a",
                          "covers 2024-03-05T10:00:00Z\nnonsense - a\n",
                          "covers 2024-03-05T10:00:00Z\n2024-03-05T10:00:00Z a\n",
                          "covers 2024-03-05T10:00:00Z\n2024-03-05T10:00:00Z %zz a\n"}) {
    EXPECT_FALSE(ForwardedSet::Decode(bad).ok()) << bad;
  }
}

TEST(ForwardedSet, AnUnusableFileCountsAsNothingKnown) {
  testing::TempRoot root;
  auto sink = std::make_shared<CaptureSink>();
  testing::ScopedLogCapture capture(sink);
  const std::string path = root.path() + "/f";
  // A missing file reads as empty with nothing logged.
  EXPECT_EQ(ForwardedSet::Load(PosixFileSystem(), path).size(), 0u);
  EXPECT_TRUE(sink->lines().empty());  // missing: nothing to say
  root.WriteFile("f", "garbage");
  // An unreadable file also reads as empty, but says so once.
  EXPECT_EQ(ForwardedSet::Load(PosixFileSystem(), path).size(), 0u);
  ASSERT_EQ(sink->lines().size(), 1u);
  EXPECT_THAT(sink->lines()[0], HasSubstr("taking it as empty"));
}

// Every text the two stores log through formats, with a store name that has
// braces of its own.
TEST(StoreTraitsTest, BothStoresTextsFormat) {
  Config config;
  // Braces in the store name must be taken as text when the name is put into a message, not read
  // as fields.
  config.AWSConfig.BucketName = "logs{1}";
  config.AzureConfig.Container = "logs{1}";
  for (const StoreKind* kind : {&S3StoreKind(), &AzureStoreKind()}) {
    SCOPED_TRACE(kind->cloud);
    // Each kind's own texts are checked with this config's names.
    const Status checked = CheckStoreTraits(kind->traits(config));
    EXPECT_TRUE(checked.ok()) << checked.message();
  }
}

// A text with an unknown field or a stray brace used to throw out of a log
// line in the middle of a pass; now the traits are refused before it begins.
TEST(StoreTraitsTest, TextsThatDoNotFormatAreRefusedNamingTheText) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The fields used here are name, why, checkpoint, interval and store. A misspelt field, an
  // unclosed or lone brace, and a positional field are all refused.
  const Case kCases[] = {
      {"Error downloading blob {name}: {why}", true},
      {"No Files found in last duration modified after {checkpoint}", true},
      {"Pulling list of files modified in the last {interval} minutes in {store}", true},
      {"", true},
      {"Error downloading {nmae}", false},
      {"Error downloading {name", false},
      {"a brace } alone", false},
      {"{7}", false},  // no such field
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    StoreTraits traits;
    traits.download_failed = c.text;
    const Status checked = CheckStoreTraits(traits);
    EXPECT_EQ(checked.ok(), c.ok) << checked.message();
    if (!c.ok) {
      // The refusal quotes the text, so the faulty text can be found from the message alone.
      EXPECT_THAT(checked.message(), ::testing::HasSubstr(c.text));
    }
  }
}

}  // namespace
}  // namespace kestrel
