// The Azure pass against a scripted storage service: selection, order,
// failures that end the pass, groups of equal times, blobs held back near
// the service's clock, paging, gzip content and the checkpoint left behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <numeric>
#include <regex>

#include "azure.h"
#include "base/logger.h"
#include "store_kind.h"
#include "support/daemon.h"
#include "support/fakes.h"
#include "support/fault_http_server.h"
#include "support/syslog_receiver.h"

namespace kestrel {
namespace {

using testing::At;
using testing::Gzip;
using testing::RecordingSleeper;

using testing::CannedAnswer;
using testing::CaptureSink;
using ::testing::ElementsAre;
using testing::FaultHttpServer;
using testing::FixedClock;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::RecordedRequest;
using ::testing::StartsWith;
using testing::SyslogReceiver;

// Each test drives processAzure against FakeService, which a FaultHttpServer calls for every
// request. The test then reads three outcomes: the log lines CaptureSink kept, the records the
// SyslogReceiver got, and the first line of the checkpoint file. FakeService answers listings as
// paged XML from a name-ordered map, with a Date header chosen per page, and answers Get Blob from
// the same map while recording each name asked for. A test writes a checkpoint, puts blobs, calls
// Pass one or more times and checks the results. Across those passes the service's blobs, gets and
// list_calls, the sink's lines, the receiver's messages and the checkpoint file all carry over.
constexpr char kKey[] = "c2VjcmV0LWtleS1ub3QtdG8tYmUtc2hvd24=";

// Formats a time as the HTTP date the listing's Last-Modified carries, always in UTC through
// gmtime_r: At("2024-03-05T10:01:00Z") gives "Tue, 05 Mar 2024 10:01:00 GMT".
std::string HttpDate(const Time& t) {
  const time_t secs = static_cast<time_t>(t.unix_seconds());
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// "level: message" of every line the sink kept.
std::vector<std::string> Entries(const CaptureSink& sink) {
  std::vector<std::string> out;
  // regex_search finds level and msg anywhere in a logfmt line; a line without a trailing newline
  // does not match and is skipped.
  static const std::regex kLine(R"re(level=(\w+) msg=(.*)\n)re");
  for (const std::string& line : sink.lines()) {
    std::smatch m;
    if (!std::regex_search(line, m, kLine)) continue;
    std::string msg = m[2];
    // A quoted message loses its outer quotes only; escapes inside it stay as they are.
    if (msg.size() >= 2 && msg.front() == '"') msg = msg.substr(1, msg.size() - 2);
    out.push_back(std::string(m[1]) + ": " + msg);
  }
  return out;
}

// One blob as the fake service holds it; last_modified is sent in listings through HttpDate, and
// content is returned byte for byte, gzip included.
struct FakeBlob {
  std::string name;
  Time last_modified;
  std::string content;
  int get_status = 200;  // what Get Blob answers
};

// A storage service of one container "logs" over the scripted server.
class FakeService {
 public:
  void Put(FakeBlob blob) {
    std::lock_guard<std::mutex> lock(mu);
    blobs[blob.name] = std::move(blob);
  }

  // Listing requests are told apart by their target prefix; every other target is taken as Get
  // Blob. The lock covers each answer, so downloads read ahead on other threads see a whole map.
  CannedAnswer Handle(const RecordedRequest& request) {
    std::lock_guard<std::mutex> lock(mu);
    const std::string list_prefix = "/mystorage01/logs?restype=container&comp=list";
    if (request.target.starts_with(list_prefix)) {
      size_t start = 0;
      const size_t marker = request.target.find("&marker=");
      // Markers are decimal offsets into the matching names; stoul stops at the following '&'.
      if (marker != std::string::npos) start = std::stoul(request.target.substr(marker + 8));
      std::string prefix;
      // The prefix runs to the next '&', or to the end when find gives npos, and is
      // percent-decoded before it is compared.
      if (const size_t p = request.target.find("&prefix="); p != std::string::npos) {
        prefix = testing::PercentDecode(
            request.target.substr(p + 8, request.target.find('&', p + 1) - p - 8));
      }
      // Every listing, on any page, advances list_calls, and that count picks the page's Date.
      const size_t page_index = list_calls++;
      std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><EnumerationResults><Blobs>";
      size_t i = 0;
      size_t next = 0;
      for (const auto& [name, blob] : blobs) {
        if (!name.starts_with(prefix)) continue;
        // Offsets count only names under the prefix, so a page of page_size holds the start-th
        // through (start+page_size-1)-th matching name.
        if (i >= start && i < start + page_size) {
          body += "<Blob><Name>" + name + "</Name><Properties><Last-Modified>" +
                  HttpDate(blob.last_modified) + "</Last-Modified></Properties></Blob>";
        }
        ++i;
      }
      // With page_size 2 and five blobs the pages start at 0, 2 and 4; the third gets an empty
      // NextMarker, which ends the listing. An offset of 0 is never a next page, so it can stand
      // for none.
      if (start + page_size < blobs.size()) next = start + page_size;
      body += "</Blobs><NextMarker>" + (next ? std::to_string(next) : "") +
              "</NextMarker></EnumerationResults>";
      CannedAnswer answer{200, "OK", {}, body};
      // Pages past the last entry of dates reuse that entry, and an empty entry sends no Date
      // header. dates must never be empty.
      const size_t d = std::min(page_index, dates.size() - 1);
      if (!dates[d].empty()) answer.headers.emplace_back("Date", dates[d]);
      return answer;
    }
    // The name is the rest of the path after the container; every download is recorded, failed
    // ones too, so tests can count retries.
    const std::string name = request.target.substr(std::string("/mystorage01/logs/").size());
    gets.push_back(name);
    auto it = blobs.find(name);
    // A listed blob can still answer 404, as if it was deleted after the listing.
    if (it == blobs.end() || it->second.get_status == 404) {
      return {404,
              "The specified blob does not exist.",
              {},
              "<Error><Code>BlobNotFound</Code><Message>gone</Message></Error>"};
    }
    // Any other non-200 status answers with that status and a Denied error body.
    if (it->second.get_status != 200) {
      return {it->second.get_status, "Forbidden", {}, "<Error><Code>Denied</Code></Error>"};
    }
    return {200, "OK", {}, it->second.content};
  }

  // Guards the fields below inside Put and Handle; tests also change blobs directly, between
  // passes, while no request is running.
  std::mutex mu;
  std::map<std::string, FakeBlob> blobs;
  // Larger than any test's blob count unless a test lowers it, so by default one page holds
  // everything.
  size_t page_size = 5000;
  std::vector<std::string> dates = {"Tue, 05 Mar 2024 11:00:00 GMT"};  // per listing page
  // Never reset, so tests read the total over all passes.
  size_t list_calls = 0;
  std::vector<std::string> gets;
};

class AzurePassTest : public ::testing::Test {
 protected:
  // The handler forwards every request to service_, so the endpoint's path must start with
  // /mystorage01 for listings to be recognized.
  void SetUp() override {
    root_ = testing::MakeTempDir() + "/";
    server_.SetHandler([this](const RecordedRequest& r) { return service_.Handle(r); });
    config_.SelectedCloud = "azure";
    config_.AzureConfig = {"mystorage01", kKey, "logs"};
    receiver_->Configure(&config_);
    // A first pass without a checkpoint reaches one day back from the clock, to
    // 2024-03-04T11:00:00Z here.
    config_.initial_load_days = 1;
    config_.CheckpointFile = "checkpoint.yaml";
    env_.root = root_;
    env_.clock = &clock_;
    env_.sleeper = &sleeper_;
    // The endpoint already carries the account as a path, which is how the fake service sees
    // "/mystorage01/logs".
    options_.endpoint = server_.url() + "/mystorage01";
  }
  void TearDown() override { testing::RemoveTree(root_); }

  // The file form the pass reads: last_read_time on the first line, then an empty checkpoint_file.
  void WriteCheckpoint(const std::string& time) {
    std::ofstream(root_ + "checkpoint.yaml")
        << "last_read_time: " << time << "\ncheckpoint_file: \"\"\n";
  }
  // Only the first line, whole, so tests compare "last_read_time: ..." as text; nullopt means no
  // file was written.
  std::optional<std::string> CheckpointTime() {
    std::ifstream in(root_ + "checkpoint.yaml");
    if (!in) return std::nullopt;
    std::string line;
    std::getline(in, line);
    return line;
  }
  void Pass() { processAzure(config_, env_, options_); }
  // The sink is never cleared by Pass, so this lists the files of every pass so far in order. The
  // prefix "info: Processing file  " has two spaces and is 23 characters long.
  std::vector<std::string> Processed() {
    std::vector<std::string> out;
    for (const std::string& e : Entries(*sink_)) {
      if (e.starts_with("info: Processing file  ")) out.push_back(e.substr(23));
    }
    return out;
  }
  // The records received so far, after waiting for `n` of them.
  std::vector<std::string> WaitRecords(size_t n) {
    receiver_->WaitForMessages(n);
    std::vector<std::string> records;
    for (const std::string& m : receiver_->Messages())
      records.push_back(m.substr(m.find("CEF:1|")));
    return records;
  }
  // Names sort x, y, z but times run y, z, x, so a forwarding order of y, z, x shows sorting by
  // time, not name.
  void PutXyz() {
    service_.Put({"x", At("2024-03-05T10:03:00Z"), "CEF:1|x\n"});
    service_.Put({"y", At("2024-03-05T10:01:00Z"), "CEF:1|y\n"});
    service_.Put({"z", At("2024-03-05T10:02:00Z"), "CEF:1|z\n"});
  }

  std::string root_;
  FakeService service_;
  FaultHttpServer server_;
  std::unique_ptr<SyslogReceiver> receiver_ = SyslogReceiver::Start(SyslogReceiver::Kind::kTcp);
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  // Declared after sink_ so the capture starts with a sink already built.
  testing::ScopedLogCapture capture_{sink_};
  // The same instant as the service's default Date, so either clock gives the same settle limit.
  FixedClock clock_{At("2024-03-05T11:00:00Z")};
  RecordingSleeper sleeper_;
  Config config_;
  Env env_ = Env::Default();
  PassOptions options_;
};

// The settle limit is the service's Date less two seconds: 11:00:00 gives 10:59:58. A blob equal
// to the checkpoint's time is not new.
TEST_F(AzurePassTest, NewBlobsAreForwardedOldestFirstAndTheCheckpointEndsAtTheNewest) {
  WriteCheckpoint("2024-03-05T10:00:00Z");
  PutXyz();
  service_.Put({"old", At("2024-03-05T09:00:00Z"), "CEF:1|old\n"});
  service_.Put({"same", At("2024-03-05T10:00:00Z"), "CEF:1|same\n"});  // equal: not new
  Pass();
  EXPECT_THAT(Processed(), ElementsAre("y", "z", "x"));
  EXPECT_THAT(WaitRecords(3), ElementsAre("CEF:1|y", "CEF:1|z", "CEF:1|x"));
  // Everything up to the service's clock less the settling time is done.
  EXPECT_EQ(CheckpointTime(), "last_read_time: 2024-03-05T10:59:58Z");
  // Downloads overlap (read ahead), so only the forwarding order is fixed.
  EXPECT_THAT(service_.gets, ::testing::UnorderedElementsAre("y", "z", "x"));
}

// Files go out oldest first, on a shared connection, to a receiver that
// takes one connection at a time: every record arrives in the pass's order,
// on far fewer connections than files, and the checkpoint ends at the
// settle limit.
TEST_F(AzurePassTest, FilesReachTheReceiverInOrderOnASharedConnection) {
  SyslogReceiver::Options one;
  // The receiver takes one connection at a time, so a second connection held open next to the
  // first would stall.
  one.one_at_a_time = true;
  receiver_ = SyslogReceiver::Start(SyslogReceiver::Kind::kTcp, one);
  receiver_->Configure(&config_);
  WriteCheckpoint("2024-03-05T10:00:00Z");
  constexpr int kFiles = 10;
  constexpr int kRecords = 300;
  for (int f = 0; f < kFiles; ++f) {
    std::string content;
    for (int r = 0; r < kRecords; ++r) content += fmt::format("x CEF:1|f{}|{}\n", f, r);
    // Two files to a second: a time is done only once both are.
    service_.Put({fmt::format("f{}", f), At("2024-03-05T10:01:00Z").AddNanos(f / 2 * 1000000000LL),
                  content});
  }
  Pass();
  const std::vector<std::string> records = WaitRecords(kFiles * kRecords);
  ASSERT_EQ(records.size(), static_cast<size_t>(kFiles * kRecords));
  std::map<std::string, std::vector<int>> per_file;
  for (const std::string& record : records) {
    // Every record begins with "CEF:1|", six characters, so "CEF:1|f3|42" gives file "f3" and
    // number 42.
    const size_t bar = record.find('|', 6);
    per_file[record.substr(6, bar - 6)].push_back(std::stoi(record.substr(bar + 1)));
  }
  ASSERT_EQ(per_file.size(), static_cast<size_t>(kFiles));
  std::vector<std::string> arrival;
  for (const std::string& record : records) {
    const std::string file = record.substr(6, record.find('|', 6) - 6);
    // Runs of one file collapse into one entry; files that interleaved would show a name twice and
    // fail the match below.
    if (arrival.empty() || arrival.back() != file) arrival.push_back(file);
  }
  EXPECT_THAT(arrival, ElementsAre("f0", "f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8", "f9"));
  std::vector<int> in_order(kRecords);
  std::iota(in_order.begin(), in_order.end(), 0);
  // Each file's 300 records must arrive as 0 through 299, with none missing or repeated.
  for (const auto& [file, numbers] : per_file) EXPECT_EQ(numbers, in_order) << file;
  // A probe and a connection per group: one group unless a download was slow.
  EXPECT_LE(receiver_->connections_accepted(), static_cast<size_t>(kFiles));
  EXPECT_EQ(CheckpointTime(), "last_read_time: 2024-03-05T10:59:58Z");
  EXPECT_THAT(Processed(), ::testing::SizeIs(kFiles));
}

// A blob whose download keeps failing is left for the next pass, where it
// arrives late; the blobs after it go on in order, once each, and the
// checkpoint waits before it.
TEST_F(AzurePassTest, TransientDownloadFailureLeavesTheBlobForTheNextPassAndTheRestGoOn) {
  // z at 10:02 keeps failing with 503. y and x still go out, and the checkpoint stops at y's
  // 10:01:00, the last time fully done.
  WriteCheckpoint("2024-03-05T10:00:00Z");
  PutXyz();
  service_.blobs["z"].get_status = 503;
  Pass();
  EXPECT_THAT(Processed(), ElementsAre("y", "x"));
  EXPECT_THAT(Entries(*sink_),
              ::testing::Contains(StartsWith("error: Error downloading blob z: storage: request "
                                             "failed after 5 attempts: storage: service returned "
                                             "error: StatusCode=503")));
  // Five downloads of z, the same count as the "5 attempts" in the log line.
  EXPECT_EQ(std::count(service_.gets.begin(), service_.gets.end(), "z"), 5);
  EXPECT_EQ(std::count(service_.gets.begin(), service_.gets.end(), "y"), 1);
  EXPECT_EQ(CheckpointTime(), "last_read_time: 2024-03-05T10:01:00Z");

  service_.blobs["z"].get_status = 200;
  // The second pass forwards z alone; x, already forwarded past z, is not sent again.
  Pass();
  EXPECT_THAT(Processed(), ElementsAre("y", "x", "z"));
  EXPECT_THAT(WaitRecords(3), ElementsAre("CEF:1|y", "CEF:1|x", "CEF:1|z"));
  EXPECT_EQ(CheckpointTime(), "last_read_time: 2024-03-05T10:59:58Z");
}

// Blobs that cannot be forwarded are named once and quarantined; the pass
// goes on, and the next pass tries them again, and only them.
TEST_F(AzurePassTest, BlobsThatCanNeverBeForwardedAreQuarantined) {
  WriteCheckpoint("2024-03-05T10:00:00Z");
  std::string corrupt = Gzip("CEF:1|lost\n");
  // Cutting the last six bytes truncates the gzip stream, so it starts like gzip but does not
  // decompress.
  corrupt.resize(corrupt.size() - 6);
  service_.Put({"y", At("2024-03-05T10:01:00Z"), "CEF:1|y\n"});
  service_.Put({"p", At("2024-03-05T10:02:00Z"), corrupt});
  // 403 is a failure that does not clear by retrying within the pass.
  service_.Put({"q", At("2024-03-05T10:02:30Z"), "CEF:1|q\n", 403});
  service_.Put({"x", At("2024-03-05T10:03:00Z"), "CEF:1|x\n"});
  Pass();
  EXPECT_THAT(WaitRecords(2), ElementsAre("CEF:1|y", "CEF:1|x"));
  std::vector<std::string> quarantined;
  for (const std::string& e : Entries(*sink_)) {
    if (e.find("Quarantining") != std::string::npos) quarantined.push_back(e);
  }
  EXPECT_THAT(quarantined,
              ElementsAre(StartsWith("error: Quarantining blob p (last modified "
                                     "2024-03-05T10:02:00Z) to try it again later: the blob looks "
                                     "gzip-compressed but does not decompress"),
                          StartsWith("error: Quarantining blob q (last modified "
                                     "2024-03-05T10:02:30Z) to try it again later: storage: "
                                     "service returned error: StatusCode=403")));
  // Quarantined blobs do not hold the checkpoint back, unlike the 503 case above.
  EXPECT_EQ(CheckpointTime(), "last_read_time: 2024-03-05T10:59:58Z");
  // Cleared so the next pass's downloads show that only the quarantined blobs are asked for.
  service_.gets.clear();
  Pass();
  EXPECT_THAT(service_.gets, ::testing::UnorderedElementsAre("p", "q"));
  // The count is the total over both passes, so nothing new was forwarded on the retry.
  EXPECT_THAT(WaitRecords(2), ElementsAre("CEF:1|y", "CEF:1|x"));
  // Each retry says how it ended.
  std::vector<std::string> retried;
  for (const std::string& e : Entries(*sink_)) {
    if (e.find("from the quarantine") != std::string::npos) retried.push_back(e);
  }
  EXPECT_THAT(retried, ::testing::UnorderedElementsAre(
                           StartsWith("warning: Retried blob p from the quarantine: it failed "
                                      "again and stays: the blob looks gzip-compressed"),
                           StartsWith("warning: Retried blob q from the quarantine: it failed "
                                      "again and stays: storage: service returned error: "
                                      "StatusCode=403")));
}

// No checkpoint is written, so the pass reaches back a day and selects all three blobs. Only y is
// reported before the failed probe stops forwarding.
TEST_F(AzurePassTest, UnreachableReceiverEndsThePassWithoutSaving) {
  PutXyz();
  config_.SyslogConfig.Port = 1;  // nothing listens there
  config_.initial_load_days = 1;
  Pass();
  EXPECT_THAT(Processed(), ElementsAre("y"));
  EXPECT_THAT(Entries(*sink_),
              ::testing::Contains(StartsWith("info: Error while writing to syslog----")));
  // One line for the failed probe and one for what waits, not one per blob.
  const std::vector<std::string> entries = Entries(*sink_);
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [](const std::string& e) {
                            return e.starts_with("error: Error Connecting to Syslog");
                          }),
            1);
  EXPECT_THAT(entries,
              ::testing::Contains("warning: 3 blobs of this pass wait for the receiver until the "
                                  "next pass"));
  // Where the first start began: a day back.
  EXPECT_EQ(CheckpointTime(), "last_read_time: 2024-03-04T11:00:00Z");
}

// A blob gone since the listing is logged and passed over; unlike a 503, it does not hold the
// checkpoint back.
TEST_F(AzurePassTest, BlobGoneSinceTheListingIsPassedOver) {
  WriteCheckpoint("2024-03-05T10:00:00Z");
  PutXyz();
  service_.blobs["y"].get_status = 404;
  Pass();
  EXPECT_THAT(Processed(), ElementsAre("z", "x"));
  EXPECT_THAT(Entries(*sink_), ::testing::Contains(StartsWith(
                                   "error: Error downloading blob y: storage: service returned "
                                   "error: StatusCode=404, ErrorCode=BlobNotFound")));
  EXPECT_EQ(CheckpointTime(), "last_read_time: 2024-03-05T10:59:58Z");
}

// a and b share 10:01:00, and b fails with 503, so that second is not done and the checkpoint
// stays at 10:00:00.
TEST_F(AzurePassTest, CheckpointPassesASecondOnlyWhenAllItsBlobsAreForwarded) {
  WriteCheckpoint("2024-03-05T10:00:00Z");
  service_.Put({"a", At("2024-03-05T10:01:00Z"), "CEF:1|a\n"});
  service_.Put({"b", At("2024-03-05T10:01:00Z"), "CEF:1|b\n", 503});
  service_.Put({"c", At("2024-03-05T10:02:00Z"), "CEF:1|c\n"});
  Pass();
  EXPECT_THAT(Processed(), ElementsAre("a", "c"));
  // a was forwarded but b of the same second was not: the file is not moved.
  EXPECT_EQ(CheckpointTime(), "last_read_time: 2024-03-05T10:00:00Z");

  service_.blobs["b"].get_status = 200;
  Pass();
  // c was recorded as forwarded past b: only a (of b's second) goes again.
  EXPECT_THAT(Processed(), ElementsAre("a", "c", "a", "b"));
  EXPECT_EQ(CheckpointTime(), "last_read_time: 2024-03-05T10:59:58Z");
}

// The service's Date 10:03:01 less two seconds gives 10:02:59. edge at exactly that limit is
// taken, and fresh at 10:03:00 waits. The saved time is the limit itself.
TEST_F(AzurePassTest, BlobsCloseToTheServiceClockWaitForTheNextPass) {
  WriteCheckpoint("2024-03-05T10:00:00Z");
  service_.Put({"settled", At("2024-03-05T10:02:58Z"), "CEF:1|settled\n"});
  service_.Put({"edge", At("2024-03-05T10:02:59Z"), "CEF:1|edge\n"});
  service_.Put({"fresh", At("2024-03-05T10:03:00Z"), "CEF:1|fresh\n"});
  service_.dates = {"Tue, 05 Mar 2024 10:03:01 GMT"};
  clock_.Set(At("2024-03-05T12:00:00Z"));  // the host's clock runs ahead: not used
  Pass();
  EXPECT_THAT(Processed(), ElementsAre("settled", "edge"));
  EXPECT_EQ(CheckpointTime(), "last_read_time: 2024-03-05T10:02:59Z");

  // The new Date gives a limit of 10:03:00, which takes fresh and is also the saved time.
  service_.dates = {"Tue, 05 Mar 2024 10:03:02 GMT"};
  Pass();
  EXPECT_THAT(Processed(), ElementsAre("settled", "edge", "fresh"));
  EXPECT_EQ(CheckpointTime(), "last_read_time: 2024-03-05T10:03:00Z");
}

// With no Date header the host clock is used: 10:03:00.5 less two seconds is 10:02:58.5, which
// takes a and leaves b.
TEST_F(AzurePassTest, WithoutADateTheHostClockStandsIn) {
  WriteCheckpoint("2024-03-05T10:00:00Z");
  service_.Put({"a", At("2024-03-05T10:02:58Z"), "CEF:1|a\n"});
  service_.Put({"b", At("2024-03-05T10:02:59Z"), "CEF:1|b\n"});
  service_.dates = {""};
  clock_.Set(At("2024-03-05T10:03:00.5Z"));
  Pass();
  EXPECT_THAT(Processed(), ElementsAre("a"));
}

// Names sort a to e, so the pages are [a,b], [c,d], [e]; the third reuses the second Date. The
// first page's 10:05:30 sets the limit at 10:05:28. c at 10:05 is taken, e at 10:06 waits, and a,
// b and d are older than the checkpoint.
TEST_F(AzurePassTest, EveryPageIsReadAndTheFirstPageDateHoldsBack) {
  WriteCheckpoint("2024-03-05T10:00:00Z");
  service_.page_size = 2;
  service_.Put({"a", At("2024-03-05T09:00:00Z"), "CEF:1|a\n"});
  service_.Put({"b", At("2024-03-05T09:00:00Z"), "CEF:1|b\n"});
  service_.Put({"c", At("2024-03-05T10:05:00Z"), "CEF:1|c\n"});
  service_.Put({"d", At("2024-03-05T09:00:00Z"), "CEF:1|d\n"});
  service_.Put({"e", At("2024-03-05T10:06:00Z"), "CEF:1|e\n"});  // after the first Date
  service_.dates = {"Tue, 05 Mar 2024 10:05:30 GMT", "Tue, 05 Mar 2024 11:00:00 GMT"};
  Pass();
  EXPECT_EQ(service_.list_calls, 3u);
  EXPECT_THAT(Processed(), ElementsAre("c"));
  EXPECT_EQ(CheckpointTime(), "last_read_time: 2024-03-05T10:05:28Z");
}

// With nothing new the checkpoint moves to the service's clock less the
// settling time; one ahead of that clock (a host clock that ran ahead, or a
// negative initial load) is held back to it, so nothing written until then
// is skipped. Without a service date the loaded time stays.
TEST_F(AzurePassTest, NothingNewMovesTheCheckpointToTheSettleLimitAndNeverBeyond) {
  // loaded is written as the checkpoint, and the log line quotes it exactly as written. saved is
  // the time expected back, always in UTC.
  struct Case {
    std::vector<FakeBlob> blobs;
    std::string loaded;
    std::string date;
    std::string saved;
  };
  // 10:00:00+01:00 is 09:00:00Z, so the blob "old" at 09:00:00Z equals the loaded time and is not
  // new. A loaded time a day ahead is held back to 10:59:58. Without a Date the loaded time is
  // kept, rewritten as 09:00:00Z.
  const Case kCases[] = {
      {{}, "2024-03-05T10:00:00+01:00", "Tue, 05 Mar 2024 11:00:00 GMT", "2024-03-05T10:59:58Z"},
      {{{"old", At("2024-03-05T09:00:00Z"), "CEF:1|old\n"}},
       "2024-03-05T10:00:00+01:00",
       "Tue, 05 Mar 2024 11:00:00 GMT",
       "2024-03-05T10:59:58Z"},
      {{}, "2024-03-06T12:00:00Z", "Tue, 05 Mar 2024 11:00:00 GMT", "2024-03-05T10:59:58Z"},
      {{}, "2024-03-05T10:00:00+01:00", "", "2024-03-05T09:00:00Z"},
  };
  for (const Case& c : kCases) {
    // gets is not cleared between cases, so it stays empty only if no case downloads anything.
    service_.blobs.clear();
    for (const FakeBlob& b : c.blobs) service_.Put(b);
    service_.dates = {c.date};
    WriteCheckpoint(c.loaded);
    // Cleared so the exact match below sees only this case's one line.
    sink_->Clear();
    Pass();
    EXPECT_THAT(Entries(*sink_),
                ElementsAre("info: No Files found in last duration modified after " + c.loaded));
    EXPECT_EQ(CheckpointTime(), "last_read_time: " + c.saved);
    EXPECT_THAT(service_.gets, IsEmpty());
  }
}

// Minus one day puts the first start an hour ahead of the clock. It is held back to the settle
// limit, 10:59:58, so "before" at 10:30 is skipped, yet blobs written later are still taken.
TEST_F(AzurePassTest, NegativeInitialLoadStillForwardsWhatIsWrittenAfterTheFirstPass) {
  config_.initial_load_days = -1;
  service_.Put({"before", At("2024-03-05T10:30:00Z"), "CEF:1|before\n"});
  Pass();
  EXPECT_THAT(Processed(), IsEmpty());
  EXPECT_EQ(CheckpointTime(), "last_read_time: 2024-03-05T10:59:58Z");

  service_.Put({"after", At("2024-03-05T11:10:00Z"), "CEF:1|after\n"});
  // The Date 11:20 gives a limit of 11:19:58, which takes "after" at 11:10.
  service_.dates = {"Tue, 05 Mar 2024 11:20:00 GMT"};
  clock_.Set(At("2024-03-05T11:20:00Z"));
  Pass();
  EXPECT_THAT(Processed(), ElementsAre("after"));
}

TEST_F(AzurePassTest, AMarkerThatComesBackEndsTheListingWithoutSaving) {
  WriteCheckpoint("2024-03-05T10:00:00Z");
  int pages = 0;
  // The names go on ascending; only the markers loop.
  server_.SetHandler([&pages](const RecordedRequest&) {
    ++pages;
    return CannedAnswer{
        200,
        "OK",
        {{"Date", "Tue, 05 Mar 2024 11:00:00 GMT"}},
        "<EnumerationResults><Blobs><Blob><Name>a" + std::to_string(pages) +
            "</Name><Properties>"
            "<Last-Modified>Tue, 05 Mar 2024 10:30:00 GMT</Last-Modified></Properties>"
            "</Blob></Blobs><NextMarker>" +
            std::string(pages % 2 ? "A" : "B") + "</NextMarker></EnumerationResults>"};
  });
  Pass();
  EXPECT_EQ(pages, 3);
  EXPECT_THAT(Entries(*sink_),
              ElementsAre(StartsWith("error: Error listing blobs: the listing gave the "
                                     "continuation marker A a second time")));
  // The checkpoint keeps its loaded time, since the listing never finished.
  EXPECT_EQ(CheckpointTime(), "last_read_time: 2024-03-05T10:00:00Z");
}

TEST_F(AzurePassTest, GzipContentIsDecompressedAndCorruptGzipFails) {
  WriteCheckpoint("2024-03-05T10:00:00Z");
  // The content is decompressed before it is split into lines; the record compared starts at
  // "CEF:1|", after its "host " prefix.
  service_.Put({"a.gz", At("2024-03-05T10:01:00Z"), Gzip("noise\nhost CEF:1|zipped\n")});
  std::string corrupt = Gzip("CEF:1|lost\n");
  corrupt.resize(corrupt.size() - 6);
  service_.Put({"b.gz", At("2024-03-05T10:02:00Z"), corrupt});
  Pass();
  EXPECT_THAT(WaitRecords(1), ElementsAre("CEF:1|zipped"));
  EXPECT_THAT(Entries(*sink_), ::testing::Contains(StartsWith(
                                   "error: Quarantining blob b.gz (last modified "
                                   "2024-03-05T10:02:00Z) to try it again later: the blob looks "
                                   "gzip-compressed")));
  // The corrupt b.gz is quarantined, so it does not stop the checkpoint reaching the limit.
  EXPECT_EQ(CheckpointTime(), "last_read_time: 2024-03-05T10:59:58Z");
}

TEST_F(AzurePassTest, ClientAndListingFailuresEndThePassWithoutSaving) {
  struct Case {
    std::string name;
    std::string key;
    std::string container;
    std::string logged;
  };
  // An uppercase account name and an undecodable key both fail before any request; an absent
  // container fails on the first listing.
  const Case kCases[] = {
      {"MyStorage", kKey, "logs",
       "error: Error creating Azure client: azure: account name is not valid: it must be between 3 "
       "and 24 characters, and only may contain numbers and lowercase letters: MyStorage"},
      {"mystorage01", "bad key!", "logs",
       "error: Error creating Azure client: azure: malformed storage account key: illegal base64 "
       "data at input byte 3"},
      {"mystorage01", kKey, "absent",
       "error: Error listing blobs: storage: service returned error: StatusCode=404, "},
  };
  // Every request answers 404 as if the container did not exist.
  server_.SetHandler([](const RecordedRequest&) {
    return CannedAnswer{404, "The specified container does not exist.", {}, ""};
  });
  for (const Case& c : kCases) {
    config_.AzureConfig = {c.name, c.key, c.container};
    sink_->Clear();
    const size_t before = server_.requests().size();
    Pass();
    auto entries = Entries(*sink_);
    ASSERT_FALSE(entries.empty());
    EXPECT_THAT(entries.back(), StartsWith(c.logged));
    // The listing's 404 is not retried: exactly one request, and none for the client failures.
    EXPECT_EQ(server_.requests().size() - before, c.container == "absent" ? 1u : 0u);
    // No checkpoint was written in SetUp and none is saved, so the file never appears.
    EXPECT_EQ(CheckpointTime(), std::nullopt);
  }
}

// Each case starts without a checkpoint, so the first pass reaches back ParseInitialLoadDays(days)
// days from 11:00.
TEST_F(AzurePassTest, FirstPassReachesBackTheInitialDays) {
  service_.Put({"recent", At("2024-03-05T10:30:00Z"), "CEF:1|recent\n"});
  struct Case {
    std::string days;
    std::vector<std::string> processed;
    std::string checkpoint;
  };
  // One day back takes recent at 10:30. With zero days the start, 11:00, is ahead of the limit and
  // held back to 10:59:58, so recent is older than the start.
  const Case kCases[] = {
      {"1", {"recent"}, "last_read_time: 2024-03-05T10:59:58Z"},
      {"abc", {}, "last_read_time: 2024-03-05T10:59:58Z"},  // 0 days: only what comes later
      {"", {}, "last_read_time: 2024-03-05T10:59:58Z"},
  };
  for (const Case& c : kCases) {
    std::remove((root_ + "checkpoint.yaml").c_str());
    sink_->Clear();
    config_.initial_load_days = ParseInitialLoadDays(c.days);
    Pass();
    EXPECT_EQ(Processed(), c.processed) << c.days;
    EXPECT_EQ(CheckpointTime(), c.checkpoint) << c.days;
    std::ifstream in(root_ + "checkpoint.yaml");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_THAT(text, ::testing::EndsWith("\ncheckpoint_file: \"\"\n"));
  }
}

// With page_size 1 the listing would take three pages, but the proof asks once, with
// maxresults=1000.
TEST_F(AzurePassTest, CredentialProofMakesOneListingRequest) {
  service_.page_size = 1;
  PutXyz();  // more than one page: the proof still asks once
  Config config = config_;
  // The proof takes only the config, so the fake endpoint goes into AzureConfig.
  config.AzureConfig.Endpoint = *options_.endpoint;
  bool no_source = true;
  EXPECT_TRUE(validateAzureCredentials(config, env_, &no_source).ok());
  EXPECT_FALSE(no_source);
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].target,
            "/mystorage01/logs?restype=container&comp=list&maxresults=1000");

  // The proof's own retries: five attempts, without the pass's wait after
  // the last one.
  server_.SetHandler([](const RecordedRequest&) {
    return CannedAnswer{503, "Service Unavailable", {}, ""};
  });
  Status busy = validateAzureCredentials(config, env_, &no_source);
  EXPECT_THAT(busy.message(), StartsWith("storage: request failed after 5 attempts: "));
  EXPECT_FALSE(no_source);
  // One request from the first proof plus five attempts from this one.
  EXPECT_EQ(server_.requests().size(), 6u);
  // Four waits between five attempts; none follows the last.
  EXPECT_EQ(sleeper_.sleeps(), 4);
}

// The bound cuts a pass in the middle of a time group: every record arrives
// once over three passes, and the container keeps a record of forwarded
// blobs only once a group was cut.
TEST_F(AzurePassTest, TheBoundCarriesAPassOverIntoTheNextWithEveryRecordOnce) {
  // At most two blobs are selected per pass.
  options_.max_selected = 2;
  // Within the bound: no record of forwarded blobs.
  WriteCheckpoint("2024-03-05T10:00:00Z");
  service_.Put({"w", At("2024-03-05T10:00:30Z"), "CEF:1|w\n"});
  Pass();
  EXPECT_FALSE(std::ifstream(root_ + "checkpoint.yaml.forwarded").good());

  // After w the checkpoint is rewritten by hand. y plus s1 fill the bound, which cuts the 10:02:00
  // group, so the checkpoint stops at y's 10:01:00, and the .forwarded file records s1.
  WriteCheckpoint("2024-03-05T10:00:30Z");
  service_.Put({"y", At("2024-03-05T10:01:00Z"), "CEF:1|y\n"});
  service_.Put({"s1", At("2024-03-05T10:02:00Z"), "CEF:1|s1\n"});
  service_.Put({"s2", At("2024-03-05T10:02:00Z"), "CEF:1|s2\n"});
  service_.Put({"s3", At("2024-03-05T10:02:00Z"), "CEF:1|s3\n"});
  service_.Put({"x", At("2024-03-05T10:03:00Z"), "CEF:1|x\n"});
  Pass();
  EXPECT_THAT(Processed(), ElementsAre("w", "y", "s1"));
  // s1 went out, but s2 and s3 of its second did not.
  EXPECT_EQ(CheckpointTime(), "last_read_time: 2024-03-05T10:01:00Z");
  EXPECT_TRUE(std::ifstream(root_ + "checkpoint.yaml.forwarded").good());
  // This pass takes s2 and s3, skipping s1 as recorded, which finishes 10:02:00; the next pass
  // takes x and reaches the limit.
  Pass();
  EXPECT_EQ(CheckpointTime(), "last_read_time: 2024-03-05T10:02:00Z");
  Pass();
  EXPECT_THAT(Processed(), ElementsAre("w", "y", "s1", "s2", "s3", "x"));
  EXPECT_THAT(WaitRecords(6),
              ElementsAre("CEF:1|w", "CEF:1|y", "CEF:1|s1", "CEF:1|s2", "CEF:1|s3", "CEF:1|x"));
  EXPECT_EQ(CheckpointTime(), "last_read_time: 2024-03-05T10:59:58Z");
}

TEST_F(AzurePassTest, APrefixListsOnlyTheNamesUnderIt) {
  WriteCheckpoint("2024-03-05T10:00:00Z");
  // The dated prefix is expanded to one prefix per day, each listed on its own, next to the plain
  // "audit/".
  config_.AzureConfig.Prefix = std::vector<std::string>{"app/{yyyy}-{mm}-{dd}/", "audit/"};
  service_.Put({"app/2024-03-05/a", At("2024-03-05T10:01:00Z"), "CEF:1|a\n"});
  service_.Put({"app/2024-03-01/old-folder", At("2024-03-05T10:01:00Z"), "CEF:1|no\n"});
  service_.Put({"audit/b", At("2024-03-05T10:02:00Z"), "CEF:1|b\n"});
  service_.Put({"other/c", At("2024-03-05T10:03:00Z"), "CEF:1|no\n"});
  Pass();
  EXPECT_THAT(Processed(), ElementsAre("app/2024-03-05/a", "audit/b"));
  std::vector<std::string> prefixes;
  for (const RecordedRequest& r : server_.requests()) {
    const size_t at = r.target.find("&prefix=");
    if (at != std::string::npos) {
      // The prefix runs to the next '&' or to the end of the target.
      prefixes.push_back(r.target.substr(at + 8, r.target.find('&', at + 8) - at - 8));
    }
  }
  // Prefixes are sent percent-encoded, "/" as %2F; the folder dated 03-01 and "other/" are never
  // listed.
  EXPECT_THAT(prefixes, ElementsAre("app%2F2024-03-04%2F", "app%2F2024-03-05%2F", "audit%2F"));
}

}  // namespace
}  // namespace kestrel
