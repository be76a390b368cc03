// The S3 pass against an in-memory store behind a fake transport, with a
// fixed clock, a temporary root and a recording forwarder.
#include "aws.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <map>

#include "base/logger.h"
#include "checkpoint.h"
#include "store_kind.h"
#include "support/daemon.h"
#include "support/fakes.h"
#include "support/save_checkpoint.h"

namespace kestrel {
namespace {

using testing::At;
using testing::Gzip;
using testing::PercentDecode;
using testing::RecordingSleeper;
using testing::saveCheckpoint;

using testing::CaptureSink;
using ::testing::ElementsAre;
using testing::FixedClock;
using ::testing::HasSubstr;
using ::testing::Not;

// A bucket served path-style at http://s3.test/logs, `page_size` keys a page.
class FakeS3 : public HttpTransport {
 public:
  struct Object {
    Time last_modified;
    std::string content;
    long status = 200;  // anything else: the download fails with it
    std::string etag = "e1";
  };

  Result<HttpResponse> Send(const HttpRequest& request) override {
    const std::string base = "http://s3.test/" + bucket;
    std::string_view url = request.url;
    if (!url.starts_with(base)) return Status::Unavailable("unknown host");
    url.remove_prefix(base.size());
    HttpResponse r;
    if (date) r.headers.emplace_back("Date", *date);
    if (url.starts_with("?")) {
      if (list_status != 200)
        return Answer(list_status, "<Error><Code>AccessDenied</Code></Error>");
      size_t start = 0;
      if (const size_t t = url.find("continuation-token="); t != std::string_view::npos) {
        start = std::stoul(std::string(url.substr(t + 19)));
      }
      std::string prefix;
      if (const size_t p = url.find("prefix="); p != std::string_view::npos) {
        prefix = PercentDecode(url.substr(p + 7, url.find('&', p) - p - 7));
      }
      ++list_requests;
      listed_prefixes.push_back(prefix);
      std::vector<std::pair<std::string, Object>> under;
      for (const auto& entry : objects) {
        if (entry.first.starts_with(prefix)) under.push_back(entry);
      }
      if (reversed) std::reverse(under.begin(), under.end());
      r.status = 200;
      r.body = "<ListBucketResult>";
      size_t i = std::min(start, under.size());
      size_t n = 0;
      for (; i < under.size() && n < page_size; ++i, ++n) {
        r.body += "<Contents><Key>" + under[i].first + "</Key><LastModified>" +
                  FormatRFC3339Nano(under[i].second.last_modified.InUTC()) +
                  "</LastModified><ETag>&quot;" + under[i].second.etag + "&quot;</ETag></Contents>";
      }
      const bool more = i < under.size();
      r.body += more ? "<IsTruncated>true</IsTruncated><NextContinuationToken>" +
                           std::to_string(start + n) + "</NextContinuationToken>"
                     : "<IsTruncated>false</IsTruncated>";
      r.body += "</ListBucketResult>";
      return r;
    }
    const std::string key = PercentDecode(url.substr(1));
    downloads.push_back(key);
    auto found = objects.find(key);
    if (found == objects.end()) return Answer(404, "<Error><Code>NoSuchKey</Code></Error>");
    if (found->second.status != 200) {
      return Answer(found->second.status, "<Error><Code>AccessDenied</Code></Error>");
    }
    r.status = 200;
    r.body = found->second.content;
    return r;
  }

  static HttpResponse Answer(long status, std::string body) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }

  std::string bucket = "logs";
  std::map<std::string, Object> objects;  // key order, as S3 lists
  bool reversed = false;                  // listed from the last key back
  size_t page_size = 1000;
  std::optional<std::string> date;  // the Date header of every answer
  long list_status = 200;
  int list_requests = 0;
  std::vector<std::string> listed_prefixes;  // each listing request's, "" for none
  std::vector<std::string> downloads;
};

// An object's records as the forwarder gets them, one line each.
std::string ReadAll(RecordSource* records) {
  std::string out;
  std::string_view record;
  while (records->Next(&record)) {
    if (!out.empty()) out += '\n';
    out += record;
  }
  return out;
}

class AwsPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.SelectedCloud = "aws";
    config_.AWSConfig = {"logs", "us-east-1", "AKIAIOSFODNN7EXAMPLE", "secret-never-logged"};
    config_.CheckpointFile = "checkpoint.yaml";
    config_.Interval = "05";
    config_.initial_load_days = 1;
    s3_.date = "Tue, 05 Mar 2024 10:00:00 GMT";
  }

  // The environment of a pass whose clock is `clock`: one download at a
  // time, all through the fake store.
  Env PassEnv(const FixedClock& clock) {
    Env env = Env::Default();
    env.root = dir_.path() + "/";
    env.clock = &clock;
    env.sleeper = &sleeper_;
    env.new_transport = [this] { return std::make_unique<testing::BorrowedTransport>(&s3_); };
    return env;
  }

  // Runs a pass whose clock reads `now`.
  void Pass(Time now) {
    FixedClock clock(now);
    PassOptions options;
    options.tuning.read_ahead = 0;
    options.endpoint = "http://s3.test";
    options.forward = [this](const Config&, const std::string&, RecordSource* records) {
      std::string content = ReadAll(records);
      // As the sender does: a download that failed is the file's failure.
      if (!records->status().ok()) return records->status();
      forwarded_.push_back(std::move(content));
      return receiver_up_ ? Status::OK() : Status::Unavailable("connection refused");
    };
    processAws(config_, PassEnv(clock), options);
  }
  void WriteCheckpoint(const Time& t, const std::string& carried = "") {
    saveCheckpoint(dir_.path() + "/checkpoint.yaml", Checkpoint{t, carried});
  }
  std::optional<Time> Saved() {
    if (!dir_.ReadFile("checkpoint.yaml")) return std::nullopt;
    return loadCheckpoint(dir_.path() + "/checkpoint.yaml", 0, SystemClock(), PosixFileSystem())
        .LastReadTime;
  }
  bool Logged(std::string_view text) const {
    for (const auto& line : sink_->lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  testing::ScopedTimeZone zone_{"UTC0"};
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  testing::ScopedLogCapture capture_{sink_};
  testing::TempRoot dir_;
  FakeS3 s3_;
  RecordingSleeper sleeper_;
  Config config_;
  std::vector<std::string> forwarded_;
  bool receiver_up_ = true;
};

TEST_F(AwsPassTest, ForwardsNewObjectsAndRecordsThemBesideTheCheckpoint) {
  WriteCheckpoint(At("2024-03-05T09:00:00Z"), "carried through");
  s3_.objects = {{"a", {At("2024-03-05T07:00:00Z"), "x CEF:1|a\n"}},  // long before: old
                 {"b", {At("2024-03-05T09:00:00.2Z"), "CEF:1|b\n"}}};
  Pass(At("2024-03-05T10:00:00.5Z"));
  EXPECT_THAT(forwarded_, ElementsAre("CEF:1|b"));
  EXPECT_THAT(s3_.downloads, ElementsAre("b"));
  // The service's clock less the settling time.
  EXPECT_EQ(Saved(), At("2024-03-05T09:59:58Z"));
  EXPECT_EQ(loadCheckpoint(dir_.path() + "/checkpoint.yaml", 0, SystemClock(), PosixFileSystem())
                .CheckpointFile,
            "carried through");
  EXPECT_EQ(dir_.ReadFile("checkpoint.yaml.forwarded"),
            "covers 2024-03-05T08:59:58Z\n2024-03-05T09:00:00.2Z %22e1%22 b\n");
  EXPECT_TRUE(Logged(R"(msg="Pulling list of files modified in the last 05 minutes")"));
  EXPECT_TRUE(Logged(R"(msg="processing log file b")"));
  for (const auto& line : sink_->lines()) EXPECT_THAT(line, Not(HasSubstr("secret-never-logged")));
}

// S3 lists an object only once its upload completes, stamped with the time
// the upload began: one that shows up after the checkpoint has passed its
// time goes out once, by the look-back, and never again.
TEST_F(AwsPassTest, AnObjectListedLateIsForwardedOnce) {
  WriteCheckpoint(At("2024-03-05T09:00:00Z"));
  s3_.objects = {{"a", {At("2024-03-05T09:30:00Z"), "CEF:1|a"}}};
  Pass(At("2024-03-05T10:00:00Z"));
  EXPECT_EQ(Saved(), At("2024-03-05T09:59:58Z"));

  s3_.objects["late"] = {At("2024-03-05T09:40:00Z"), "CEF:1|late"};
  s3_.date = "Tue, 05 Mar 2024 10:05:00 GMT";
  Pass(At("2024-03-05T10:05:00Z"));
  s3_.date = "Tue, 05 Mar 2024 10:10:00 GMT";
  Pass(At("2024-03-05T10:10:00Z"));
  EXPECT_THAT(forwarded_, ElementsAre("CEF:1|a", "CEF:1|late"));
  EXPECT_THAT(s3_.downloads, ElementsAre("a", "late"));
}

// Without a checkpoint file the first pass reaches back the initial days
// and no further; losing the record only repeats the window, never loses it.
TEST_F(AwsPassTest, TheLookBackNeitherWidensAFirstStartNorTrustsALostRecord) {
  config_.initial_load_days = ParseInitialLoadDays("abc");  // 0 days
  s3_.objects = {{"recent", {At("2024-03-05T09:40:00Z"), "CEF:1|recent"}}};
  Pass(At("2024-03-05T10:00:00Z"));
  EXPECT_TRUE(forwarded_.empty());
  EXPECT_EQ(Saved(), At("2024-03-05T09:59:58Z"));

  s3_.objects["new"] = {At("2024-03-05T10:01:00Z"), "CEF:1|new"};
  s3_.date = "Tue, 05 Mar 2024 10:05:00 GMT";
  Pass(At("2024-03-05T10:05:00Z"));
  EXPECT_THAT(forwarded_, ElementsAre("CEF:1|new"));

  dir_.WriteFile("checkpoint.yaml.forwarded", "not a record");
  s3_.date = "Tue, 05 Mar 2024 10:10:00 GMT";
  Pass(At("2024-03-05T10:10:00Z"));
  EXPECT_THAT(forwarded_, ElementsAre("CEF:1|new", "CEF:1|recent", "CEF:1|new"));
  EXPECT_TRUE(Logged("taking it as empty"));
}

TEST_F(AwsPassTest, ATransientFailureStopsThePassAndTheNextSendsOnlyWhatDidNotGo) {
  WriteCheckpoint(At("2024-03-05T09:00:00Z"));
  for (int i = 1; i <= 5; ++i) {
    const std::string time = "2024-03-05T09:0" + std::to_string(i) + ":00Z";
    s3_.objects["k" + std::to_string(i)] = {At(time.c_str()), "CEF:1|" + std::to_string(i)};
  }
  int sent = 0;
  // The receiver goes away after the second object.
  PassOptions options;
  options.tuning.read_ahead = 0;
  FixedClock clock(At("2024-03-05T10:00:00Z"));
  options.endpoint = "http://s3.test";
  options.forward = [&](const Config&, const std::string&, RecordSource* records) {
    std::string content = ReadAll(records);
    if (++sent > 2) return Status::Unavailable("connection refused");
    forwarded_.push_back(std::move(content));
    return Status::OK();
  };
  processAws(config_, PassEnv(clock), options);
  EXPECT_EQ(Saved(), At("2024-03-05T09:02:00Z"));
  EXPECT_THAT(s3_.downloads, ElementsAre("k1", "k2", "k3"));

  Pass(At("2024-03-05T10:00:00Z"));
  EXPECT_THAT(forwarded_, ElementsAre("CEF:1|1", "CEF:1|2", "CEF:1|3", "CEF:1|4", "CEF:1|5"));
  EXPECT_EQ(Saved(), At("2024-03-05T09:59:58Z"));
}

TEST_F(AwsPassTest, ObjectsThatCanNeverBeForwardedAreQuarantinedAndRetried) {
  WriteCheckpoint(At("2024-03-05T09:00:00Z"));
  std::string corrupt = Gzip("CEF:1|broken\n");
  corrupt.resize(corrupt.size() / 2);
  s3_.objects = {{"a.gz", {At("2024-03-05T09:10:00Z"), Gzip("CEF:1|zipped\n")}},
                 {"b.gz", {At("2024-03-05T09:20:00Z"), corrupt}},
                 {"c", {At("2024-03-05T09:25:00Z"), "CEF:1|c", 403}},
                 {"d", {At("2024-03-05T09:30:00Z"), "CEF:1|d"}}};
  Pass(At("2024-03-05T10:00:00Z"));
  EXPECT_THAT(forwarded_, ElementsAre("CEF:1|zipped", "CEF:1|d"));
  EXPECT_TRUE(
      Logged("Quarantining object b.gz (last modified 2024-03-05T09:20:00Z) to try it again "
             "later: object b.gz in bucket logs is not a readable gzip stream"));
  EXPECT_TRUE(
      Logged("Quarantining object c (last modified 2024-03-05T09:25:00Z) to try it again "
             "later: "));
  EXPECT_EQ(Saved(), At("2024-03-05T09:59:58Z"));
  // The next pass tries the two again, in their own time order, and nothing
  // else: the checkpoint has moved past them.
  s3_.downloads.clear();
  s3_.date = "Tue, 05 Mar 2024 10:05:00 GMT";
  Pass(At("2024-03-05T10:05:00Z"));
  EXPECT_THAT(s3_.downloads, ElementsAre("b.gz", "c"));
  EXPECT_THAT(forwarded_, ElementsAre("CEF:1|zipped", "CEF:1|d"));
  // Readable now: c goes out once and leaves.
  s3_.objects["c"].status = 200;
  s3_.downloads.clear();
  s3_.date = "Tue, 05 Mar 2024 10:10:00 GMT";
  Pass(At("2024-03-05T10:10:00Z"));
  EXPECT_THAT(s3_.downloads, ElementsAre("b.gz", "c"));
  EXPECT_THAT(forwarded_, ElementsAre("CEF:1|zipped", "CEF:1|d", "CEF:1|c"));
  EXPECT_TRUE(
      Logged("Forwarded object c (last modified 2024-03-05T09:25:00Z) from the "
             "quarantine"));
  s3_.downloads.clear();
  s3_.date = "Tue, 05 Mar 2024 10:15:00 GMT";
  Pass(At("2024-03-05T10:15:00Z"));
  EXPECT_THAT(s3_.downloads, ElementsAre("b.gz"));
}

TEST_F(AwsPassTest, ReadsEveryPageOfTheListing) {
  WriteCheckpoint(At("2024-03-05T09:00:00Z"));
  s3_.page_size = 2;
  for (int i = 0; i < 5; ++i) {
    s3_.objects["k" + std::to_string(i)] = {At("2024-03-05T09:30:00Z"),
                                            "CEF:1|" + std::to_string(i)};
  }
  Pass(At("2024-03-05T10:00:00Z"));
  EXPECT_EQ(s3_.list_requests, 3);
  EXPECT_THAT(forwarded_, ElementsAre("CEF:1|0", "CEF:1|1", "CEF:1|2", "CEF:1|3", "CEF:1|4"));
}

TEST_F(AwsPassTest, SessionOrListingFailureEndsThePassWithoutSaving) {
  WriteCheckpoint(At("2024-03-05T09:00:00Z"));
  config_.AWSConfig.Region = "";
  Pass(At("2024-03-05T10:00:00Z"));
  EXPECT_TRUE(Logged(R"(msg="Failed to create session: no region given for the S3 client")"));

  config_.AWSConfig.Region = "us-east-1";
  s3_.list_status = 403;
  Pass(At("2024-03-05T10:00:00Z"));
  EXPECT_TRUE(
      Logged("level=error msg=\"Error listing objects in bucket logs: ListObjectsV2 on "
             "bucket logs failed: HTTP 403: AccessDenied\""));
  EXPECT_FALSE(Logged("Pulling list"));
  EXPECT_EQ(Saved(), At("2024-03-05T09:00:00Z"));
  EXPECT_TRUE(forwarded_.empty());
}

// A dated prefix lists the folders from the day before the checkpoint less
// the look-back through the service's date, across the end of February in a
// leap year; a plain prefix beside it is listed whole, and nothing else is.
TEST_F(AwsPassTest, ADatedPrefixListsOnlyTheFoldersThatCanHoldSomethingNew) {
  config_.AWSConfig.Prefix = std::vector<std::string>{"logs/{yyyy}/{mm}/{dd}/", "other/"};
  WriteCheckpoint(At("2024-02-29T23:30:00Z"));
  s3_.date = "Fri, 01 Mar 2024 00:30:00 GMT";
  s3_.objects = {
      // New by its time, but in a folder that cannot hold anything new.
      {"logs/2024/02/27/stray", {At("2024-02-29T23:40:00Z"), "CEF:1|stray"}},
      {"logs/2024/02/29/a", {At("2024-02-29T23:45:00Z"), "CEF:1|a"}},
      {"logs/2024/03/01/b", {At("2024-03-01T00:10:00Z"), "CEF:1|b"}},
      {"other/c", {At("2024-03-01T00:05:00Z"), "CEF:1|c"}},
      {"elsewhere/d", {At("2024-03-01T00:06:00Z"), "CEF:1|d"}},
  };
  Pass(At("2024-03-01T00:30:00Z"));
  EXPECT_THAT(s3_.listed_prefixes,
              ElementsAre("logs/2024/02/28/", "logs/2024/02/29/", "logs/2024/03/01/", "other/"));
  EXPECT_THAT(forwarded_, ElementsAre("CEF:1|a", "CEF:1|c", "CEF:1|b"));
  EXPECT_EQ(Saved(), At("2024-03-01T00:29:58Z"));
}

// A directory bucket lists in no fixed order; a general purpose one that
// goes backwards has a broken listing: one line names it, nothing is saved.
TEST_F(AwsPassTest, OnlyADirectoryBucketMayListOutOfOrder) {
  WriteCheckpoint(At("2024-03-05T09:00:00Z"));
  s3_.page_size = 1;
  s3_.objects = {{"a", {At("2024-03-05T09:10:00Z"), "CEF:1|a"}},
                 {"b", {At("2024-03-05T09:20:00Z"), "CEF:1|b"}}};
  s3_.reversed = true;
  Pass(At("2024-03-05T10:00:00Z"));
  EXPECT_TRUE(
      Logged("level=error msg=\"Error listing objects in bucket logs: the listing of bucket "
             "logs went backwards on page 2: \\\"a\\\" came after \\\"b\\\"\""));
  EXPECT_EQ(Saved(), At("2024-03-05T09:00:00Z"));
  EXPECT_TRUE(forwarded_.empty());

  config_.AWSConfig.BucketName = "logs--usw2-az1--x-s3";
  s3_.bucket = config_.AWSConfig.BucketName;
  Pass(At("2024-03-05T10:00:00Z"));
  EXPECT_THAT(forwarded_, ElementsAre("CEF:1|a", "CEF:1|b"));
}

}  // namespace
}  // namespace kestrel
