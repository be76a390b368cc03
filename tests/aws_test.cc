// The S3 pass against an in-memory store behind a fake transport, with a
// fixed clock, a temporary root and a recording forwarder.
#include "aws.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <zlib.h>

#include <map>

#include "checkpoint.h"
#include "logger.h"
#include "support/daemon.h"
#include "support/fakes.h"

namespace kestrel {
namespace {

using testing::CaptureSink;
using ::testing::ElementsAre;
using testing::FixedClock;
using ::testing::HasSubstr;
using ::testing::Not;

class NoSleep : public Sleeper {
 public:
  void Sleep(std::chrono::nanoseconds) override {}
};

std::string Decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string Gzip(std::string_view plain) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(plain.size() + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A bucket served path-style at http://s3.test/logs, `page_size` keys a page.
class FakeS3 : public HttpTransport {
 public:
  struct Object {
    Time last_modified;
    std::string content;
    long status = 200;  // anything else: the download fails with it
  };

  Result<HttpResponse> Send(const HttpRequest& request) override {
    constexpr std::string_view kBase = "http://s3.test/logs";
    std::string_view url = request.url;
    if (!url.starts_with(kBase)) return Status::Unavailable("unknown host");
    url.remove_prefix(kBase.size());
    HttpResponse r;
    if (date) r.headers.emplace_back("Date", *date);
    if (url.starts_with("?")) {
      if (list_status != 200)
        return Answer(list_status, "<Error><Code>AccessDenied</Code></Error>");
      size_t start = 0;
      if (const size_t t = url.find("continuation-token="); t != std::string_view::npos) {
        start = std::stoul(std::string(url.substr(t + 19)));
      }
      ++list_requests;
      r.status = 200;
      r.body = "<ListBucketResult>";
      auto it = objects.begin();
      std::advance(it, std::min(start, objects.size()));
      size_t n = 0;
      for (; it != objects.end() && n < page_size; ++it, ++n) {
        r.body += "<Contents><Key>" + it->first + "</Key><LastModified>" +
                  FormatRFC3339Nano(it->second.last_modified.InUTC()) +
                  "</LastModified></Contents>";
      }
      const bool more = it != objects.end();
      r.body += more ? "<IsTruncated>true</IsTruncated><NextContinuationToken>" +
                           std::to_string(start + n) + "</NextContinuationToken>"
                     : "<IsTruncated>false</IsTruncated>";
      r.body += "</ListBucketResult>";
      return r;
    }
    const std::string key = Decode(url.substr(1));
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

  std::map<std::string, Object> objects;  // key order, as S3 lists
  size_t page_size = 1000;
  std::optional<std::string> date;  // the Date header of every answer
  long list_status = 200;
  int list_requests = 0;
  std::vector<std::string> downloads;
};

Time At(const char* rfc3339) {
  Result<Time> t = ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.ok()) << rfc3339;
  return t.ok() ? *t : Time();
}

// Counts completed writes of files in a directory.
class WriteCounter {
 public:
  explicit WriteCounter(const std::string& dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    inotify_add_watch(fd_, dir.c_str(), IN_CLOSE_WRITE);
  }
  ~WriteCounter() { close(fd_); }
  int Count() {
    alignas(inotify_event) char buffer[4096];
    ssize_t n;
    while ((n = read(fd_, buffer, sizeof(buffer))) > 0) {
      for (char* p = buffer; p < buffer + n;) {
        ++count_;
        p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len;
      }
    }
    return count_;
  }

 private:
  int fd_;
  int count_ = 0;
};

class AwsPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.SelectedCloud = "aws";
    config_.AWSConfig = {"logs", "us-east-1", "AKIAIOSFODNN7EXAMPLE", "secret-never-logged"};
    config_.CheckpointFile = "checkpoint.yaml";
    config_.Interval = "05";
    config_.InitialLoadDays = "1";
    s3_.date = "Tue, 05 Mar 2024 10:00:00 GMT";
  }
  static void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

  // Runs a pass whose clock reads `now`.
  void Pass(Time now) {
    FixedClock clock(now);
    AwsPassEnv env;
    env.root = dir_.path() + "/";
    env.clock = &clock;
    env.transport = &s3_;
    env.sleeper = &sleeper_;
    env.endpoint_url = "http://s3.test";
    env.forward = [this](const Config&, std::string_view content) {
      forwarded_.emplace_back(content);
      return receiver_up_ ? Status::OK() : Status::Unavailable("connection refused");
    };
    processAws(config_, env);
  }
  void WriteCheckpoint(const Time& t, const std::string& carried = "") {
    saveCheckpoint(dir_.path() + "/checkpoint.yaml", Checkpoint{t, carried});
  }
  std::optional<Time> Saved() {
    if (!dir_.ReadFile("checkpoint.yaml")) return std::nullopt;
    return loadCheckpoint(dir_.path() + "/checkpoint.yaml", 0).LastReadTime;
  }
  bool Logged(std::string_view text) const {
    for (const auto& line : sink_->lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // UTC to start with; the host's own zone comes back after the test, SetZone or not.
  testing::ScopedTimeZone zone_{"UTC0"};
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  testing::ScopedLogCapture capture_{sink_};
  testing::TempRoot dir_;
  FakeS3 s3_;
  NoSleep sleeper_;
  Config config_;
  std::vector<std::string> forwarded_;
  bool receiver_up_ = true;
};

TEST_F(AwsPassTest, ForwardsNewObjectsAndSavesOnce) {
  WriteCheckpoint(At("2024-03-05T09:00:00.7Z"), "carried through");
  // The comparison instant is the checkpoint cut to its whole second.
  s3_.objects = {{"a", {At("2024-03-05T09:00:00Z"), "x CEF:1|a\n"}},  // at it: old
                 {"b", {At("2024-03-05T09:00:00.2Z"), "CEF:1|b\n"}},  // after it: new
                 {"c", {At("2024-03-05T08:00:00Z"), "CEF:1|c\n"}}};
  WriteCounter writes(dir_.path());
  Pass(At("2024-03-05T10:00:00.5Z"));
  EXPECT_THAT(forwarded_, ElementsAre("CEF:1|b\n"));
  EXPECT_THAT(s3_.downloads, ElementsAre("b"));
  EXPECT_EQ(writes.Count(), 1);
  // The service's clock less the settling time lies before the pass start.
  EXPECT_EQ(Saved(), At("2024-03-05T09:59:58Z"));
  EXPECT_EQ(loadCheckpoint(dir_.path() + "/checkpoint.yaml", 0).CheckpointFile, "carried through");
  EXPECT_TRUE(Logged(R"(msg="Pulling list of files modified in the last 05 minutes")"));
  EXPECT_TRUE(Logged(R"(msg="processing log file b")"));
  for (const auto& line : sink_->lines()) EXPECT_THAT(line, Not(HasSubstr("secret-never-logged")));
}

// The checkpoint is compared as an instant, whatever zone it carries: a
// pass start saved in a zone east or west of UTC neither skips nor repeats.
TEST_F(AwsPassTest, CheckpointZoneDoesNotShiftTheWindow) {
  struct Case {
    const char* tz;
    const char* checkpoint;  // 10:00:00.5 UTC as the host writes it
  };
  const Case kCases[] = {{"EET-2", "2024-03-05T12:00:00.5+02:00"},
                         {"EST5", "2024-03-05T05:00:00.5-05:00"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tz);
    SetZone(c.tz);
    forwarded_.clear();
    WriteCheckpoint(At(c.checkpoint));
    s3_.date = "Tue, 05 Mar 2024 10:30:00 GMT";
    s3_.objects = {{"before", {At("2024-03-05T09:30:00Z"), "CEF:1|before"}},
                   {"at", {At("2024-03-05T10:00:00Z"), "CEF:1|at"}},
                   {"after", {At("2024-03-05T10:00:01Z"), "CEF:1|after"}},
                   {"later", {At("2024-03-05T10:20:00Z"), "CEF:1|later"}}};
    Pass(At("2024-03-05T10:30:00.25Z").InLocal());
    EXPECT_THAT(forwarded_, ElementsAre("CEF:1|after", "CEF:1|later"));
    const std::optional<Time> saved = Saved();
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(*saved, At("2024-03-05T10:29:58Z"));
    EXPECT_EQ(saved->offset_seconds(), LocalOffsetAt(saved->unix_seconds()));
  }
}

TEST_F(AwsPassTest, AFailedObjectKeepsTheCheckpointButTheRestAreTried) {
  struct Case {
    const char* name;
    long b_status;
    bool receiver_up;
    std::vector<std::string> forwarded;
  };
  const Case kCases[] = {
      {"download fails", 403, true, {"CEF:1|c"}},
      {"receiver unreachable", 200, false, {"CEF:1|b", "CEF:1|c"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Time checkpoint = At("2024-03-05T09:00:00Z");
    WriteCheckpoint(checkpoint);
    forwarded_.clear();
    receiver_up_ = c.receiver_up;
    s3_.objects = {{"a", {At("2024-03-05T08:00:00Z"), "CEF:1|a"}},
                   {"b", {At("2024-03-05T09:10:00Z"), "CEF:1|b", c.b_status}},
                   {"c", {At("2024-03-05T09:20:00Z"), "CEF:1|c"}}};
    WriteCounter writes(dir_.path());
    Pass(At("2024-03-05T10:00:00Z"));
    EXPECT_EQ(forwarded_, c.forwarded);
    EXPECT_EQ(writes.Count(), 0);
    EXPECT_EQ(Saved(), checkpoint);
  }
  EXPECT_TRUE(
      Logged("error getting object contents: GetObject of b in bucket logs failed: HTTP 403"));
}

TEST_F(AwsPassTest, EmptyListingSavesLikeAnyOtherPass) {
  config_.InitialLoadDays = "abc";
  Pass(At("2024-03-05T10:00:00.5Z"));
  EXPECT_EQ(Saved(), At("2024-03-05T09:59:58Z"));
  EXPECT_TRUE(forwarded_.empty());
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

TEST_F(AwsPassTest, ObjectsTooCloseToTheServiceClockWaitForTheNextPass) {
  WriteCheckpoint(At("2024-03-05T09:00:00Z"));
  s3_.objects = {{"settled", {At("2024-03-05T09:59:57.9Z"), "CEF:1|settled"}},
                 {"edge", {At("2024-03-05T09:59:58Z"), "CEF:1|edge"}},
                 {"fresh", {At("2024-03-05T09:59:58.1Z"), "CEF:1|fresh"}}};
  // The host's clock runs ahead of the service's: the service's counts.
  Pass(At("2024-03-05T10:00:30Z"));
  EXPECT_THAT(forwarded_, ElementsAre("CEF:1|edge", "CEF:1|settled"));
  EXPECT_EQ(Saved(), At("2024-03-05T09:59:58Z"));

  forwarded_.clear();
  s3_.date = "Tue, 05 Mar 2024 10:05:00 GMT";
  Pass(At("2024-03-05T10:05:00Z"));
  EXPECT_THAT(forwarded_, ElementsAre("CEF:1|fresh"));
}

TEST_F(AwsPassTest, WithoutAServiceDateTheHostClockStandsIn) {
  WriteCheckpoint(At("2024-03-05T09:00:00Z"));
  s3_.date.reset();
  s3_.objects = {{"old", {At("2024-03-05T09:59:57Z"), "CEF:1|old"}},
                 {"fresh", {At("2024-03-05T09:59:59Z"), "CEF:1|fresh"}}};
  Pass(At("2024-03-05T10:00:00.5Z"));
  EXPECT_THAT(forwarded_, ElementsAre("CEF:1|old"));
  EXPECT_EQ(Saved(), At("2024-03-05T09:59:58.5Z"));
}

TEST_F(AwsPassTest, GzipObjectsAreDecompressedAndCorruptOnesFail) {
  WriteCheckpoint(At("2024-03-05T09:00:00Z"));
  std::string corrupt = Gzip("CEF:1|broken\n");
  corrupt.resize(corrupt.size() / 2);
  s3_.objects = {{"a.gz", {At("2024-03-05T09:10:00Z"), Gzip("CEF:1|zipped\n")}},
                 {"b.gz", {At("2024-03-05T09:20:00Z"), corrupt}}};
  Pass(At("2024-03-05T10:00:00Z"));
  EXPECT_THAT(forwarded_, ElementsAre("CEF:1|zipped\n"));
  EXPECT_TRUE(
      Logged("error getting object contents: object b.gz in bucket logs is not a readable"));
  EXPECT_EQ(Saved(), At("2024-03-05T09:00:00Z"));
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

}  // namespace
}  // namespace kestrel
