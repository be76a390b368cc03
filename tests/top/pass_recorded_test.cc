// What a pass reports as it goes: its requests to the store and the bytes
// that came down, what became of each object, the checkpoint as it moves,
// the oldest object waiting, and the class of whatever made it fail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "pass.h"
#include "support/daemon.h"
#include "support/fakes.h"
#include "support/fault_fs.h"
#include "support/recording_recorder.h"
#include "support/syslog_receiver.h"

namespace kestrel {
namespace {

using testing::At;
using ::testing::ElementsAre;
using testing::RecordingRecorder;
using testing::SyslogReceiver;

// A store of a few objects in memory: each answers with its body, or fails
// its download with the status it was given.
class ScriptedStore : public ObjectStore {
 public:
  struct Object {
    ObjectVersion version;
    std::string body;
    Status failure;
  };

  explicit ScriptedStore(std::vector<Object> objects, Status listing = Status::OK())
      : objects_(std::move(objects)), listing_(std::move(listing)) {}

  Result<ListedPage> ListPage(const std::string&, const std::string&) override {
    if (!listing_.ok()) return listing_;
    ListedPage page;
    for (const Object& o : objects_) page.objects.push_back(o.version);
    page.service_date = At("2024-03-05T12:00:00Z");
    return page;
  }
  Status Fetch(const ObjectVersion& object, BodySink& sink, const StreamingGetOptions&) override {
    for (const Object& o : objects_) {
      if (o.version.name != object.name) continue;
      if (!o.failure.ok()) return o.failure;
      HttpResponse head;
      head.status = 200;
      if (Status s = sink.Begin(head); !s.ok()) return s;
      return sink.Write(o.body);
    }
    return Status::NotFound("no such object");
  }

 private:
  const std::vector<Object> objects_;
  const Status listing_;
};

class PassRecordedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    receiver_ = SyslogReceiver::Start(SyslogReceiver::Kind::kTcp);
    receiver_->Configure(&config_);
    config_.CheckpointFile = "checkpoint.yaml";
    config_.initial_load_days = 1;
    env_.root = root_.path() + "/";
    env_.clock = &clock_;
    env_.recorder = &recorder_;
    env_.fs = &fs_;
    traits_.noun = "object";
    traits_.kind = "bucket";
    traits_.store = "b";
  }

  void Run(std::vector<ScriptedStore::Object> objects, Status listing = Status::OK()) {
    RunPass(config_, env_, options_, traits_, [&]() -> Result<std::unique_ptr<ObjectStore>> {
      return std::unique_ptr<ObjectStore>(
          std::make_unique<ScriptedStore>(std::move(objects), listing));
    });
  }

  testing::TempRoot root_;
  std::shared_ptr<testing::CaptureSink> sink_ = std::make_shared<testing::CaptureSink>();
  testing::ScopedLogCapture capture_{sink_};
  testing::FixedClock clock_{At("2024-03-05T12:00:00Z")};
  testing::FaultInjectingFileSystem fs_;
  RecordingRecorder recorder_;
  Env env_ = Env::Default();
  Config config_;
  StoreTraits traits_;
  PassOptions options_;
  std::unique_ptr<SyslogReceiver> receiver_;
};

TEST_F(PassRecordedTest, EachObjectIsReportedByWhatBecameOfIt) {
  const std::string corrupt("\x1f\x8b\x08\x00garbage", 12);
  Run({
      {{"a.log", At("2024-03-05T10:00:00Z"), "\"a\""}, "noise\nCEF:1|a|1\nCEF:1|a|2\n", {}},
      {{"b.log.gz", At("2024-03-05T10:00:01Z"), "\"b\""}, corrupt, {}},
      {{"c.log", At("2024-03-05T10:00:02Z"), "\"c\""}, "", Status::Permanent("HTTP 403")},
      {{"d.log", At("2024-03-05T10:00:03Z"), "\"d\""}, "", Status::NotFound("HTTP 404")},
      {{"e.log", At("2024-03-05T10:00:04Z"), "\"e\""}, "CEF:1|e|1\n", {}},
  });
  ASSERT_TRUE(receiver_->WaitForMessages(3));
  EXPECT_EQ(recorder_.objects.load(), 2);
  EXPECT_EQ(recorder_.skipped[static_cast<size_t>(SkipReason::kCorrupt)].load(), 1);
  EXPECT_EQ(recorder_.skipped[static_cast<size_t>(SkipReason::kRefused)].load(), 1);
  EXPECT_EQ(recorder_.skipped[static_cast<size_t>(SkipReason::kDeleted)].load(), 1);
  EXPECT_EQ(recorder_.records.load(), 3u);
  EXPECT_EQ(recorder_.forwarded_bytes.load(), receiver_->byte_count());
  for (int f = 0; f < 3; ++f) EXPECT_EQ(recorder_.failures[f].load(), 0) << f;
  EXPECT_EQ(recorder_.requests[static_cast<size_t>(StoreRequest::kList)].load(), 1);
  EXPECT_EQ(recorder_.requests[static_cast<size_t>(StoreRequest::kDownload)].load(), 5);
  EXPECT_EQ(recorder_.downloaded.load(),
            std::string("noise\nCEF:1|a|1\nCEF:1|a|2\n").size() + corrupt.size() + 10);
  EXPECT_EQ(recorder_.reached.load(), 2);
  // The corrupt and the refused object wait in the quarantine.
  EXPECT_EQ(recorder_.quarantined.load(), 2u);
  // Loaded a day back, saved after each time, then at the settle limit.
  EXPECT_THAT(recorder_.checkpoints(),
              ElementsAre(At("2024-03-04T12:00:00Z"), At("2024-03-05T10:00:00Z"),
                          At("2024-03-05T10:00:01Z"), At("2024-03-05T10:00:02Z"),
                          At("2024-03-05T10:00:03Z"), At("2024-03-05T10:00:04Z"),
                          At("2024-03-05T11:59:58Z")));
  // The oldest waiting: the first selected, then each as it is taken, then none.
  EXPECT_THAT(recorder_.waiting(),
              ElementsAre(At("2024-03-05T10:00:00Z"), At("2024-03-05T10:00:00Z"),
                          At("2024-03-05T10:00:01Z"), At("2024-03-05T10:00:02Z"),
                          At("2024-03-05T10:00:03Z"), At("2024-03-05T10:00:04Z"), std::nullopt));
}

TEST_F(PassRecordedTest, AFailureIsReportedByItsClass) {
  const std::vector<ScriptedStore::Object> kTwo = {
      {{"a.log", At("2024-03-05T10:00:00Z"), "\"a\""}, "CEF:1|a|1\n", {}},
      {{"b.log", At("2024-03-05T10:00:01Z"), "\"b\""}, "CEF:1|b|1\n", {}},
  };
  enum class Fault { kNone, kReceiverDown, kCheckpointUnwritable };
  struct Case {
    const char* name;
    Fault fault;
    std::vector<ScriptedStore::Object> objects;
    Status listing;
    PassFailure expected;
  };
  const Case kCases[] = {
      {"the listing fails", Fault::kNone, kTwo, Status::Unavailable("HTTP 503"),
       PassFailure::kStore},
      {"a download fails",
       Fault::kNone,
       {kTwo[0],
        {{"b.log", At("2024-03-05T10:00:01Z"), "\"b\""}, "", Status::Unavailable("reset")}},
       Status::OK(),
       PassFailure::kStore},
      {"the receiver is down", Fault::kReceiverDown, kTwo, Status::OK(), PassFailure::kReceiver},
      {"the checkpoint cannot be saved", Fault::kCheckpointUnwritable, kTwo, Status::OK(),
       PassFailure::kCheckpoint},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::RemoveTree(root_.path() + "/checkpoint.yaml");
    receiver_ = SyslogReceiver::Start(SyslogReceiver::Kind::kTcp);
    receiver_->Configure(&config_);
    RecordingRecorder recorder;
    env_.recorder = &recorder;
    fs_.SetHook(nullptr);
    if (c.fault == Fault::kReceiverDown) receiver_->StopAccepting();
    if (c.fault == Fault::kCheckpointUnwritable) fs_.SetHook(testing::FailOn("rename"));
    Run(c.objects, c.listing);
    fs_.SetHook(nullptr);
    // A pass may report its class more than once (every save fails alike);
    // the metrics count the pass once.
    for (PassFailure f : kAllPassFailures) {
      const int reported = recorder.failures[static_cast<size_t>(f)].load();
      if (f == c.expected) {
        EXPECT_GE(reported, 1) << PassFailureName(f);
      } else {
        EXPECT_EQ(reported, 0) << PassFailureName(f);
      }
    }
    if (c.fault == Fault::kReceiverDown) {
      EXPECT_EQ(recorder.unreachable.load(), 1);
    }
    if (c.fault == Fault::kCheckpointUnwritable) {
      // Every save failed, but the objects went out all the same.
      EXPECT_EQ(recorder.objects.load(), 2);
      EXPECT_THAT(recorder.checkpoints(), ElementsAre(At("2024-03-04T12:00:00Z")))
          << "only the loaded one";
    }
  }
}

}  // namespace
}  // namespace kestrel
