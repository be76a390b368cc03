// End to end under faults: the real binary, against both stores, while the
// receiver, the store, the file system or the operator misbehave.
//
// Every scenario puts objects of numbered CEF records and, once the fault is
// over, counts what reached the receivers by content: every record must have
// arrived, and a record may have arrived twice only when its object's
// forwarding failed. Retry waits are scaled down for the daemon so that a
// failing store costs milliseconds, not minutes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>

#include "base/encoding.h"
#include "base/timeutil.h"
#include "checkpoint.h"
#include "store/azure_client.h"
#include "store/s3_client.h"
#include "support/config_yaml.h"
#include "support/daemon.h"
#include "support/fakes.h"
#include "support/fault_http_server.h"
#include "support/local_s3.h"
#include "support/store_clients.h"
#include "support/syslog_receiver.h"

namespace kestrel::testing {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr auto kTimeout = std::chrono::seconds(20);
// How long a stopping daemon may take to end.
constexpr auto kStopLimit = std::chrono::seconds(2);
constexpr char kRetryScale[] = "KESTREL_TEST_ONLY_RETRY_DELAY_SCALE=0.001";

enum class Store { kS3, kAzure };

std::string StoreName(const ::testing::TestParamInfo<Store>& info) {
  return info.param == Store::kS3 ? "S3" : "Azure";
}

// The CEF records of every message, from "CEF:1|" on.
std::vector<std::string> RecordsOf(const SyslogReceiver& receiver) {
  std::vector<std::string> records;
  for (const std::string& m : receiver.Messages()) {
    const size_t at = m.find("CEF:1|");
    if (at != std::string::npos) records.push_back(m.substr(at));
  }
  return records;
}

// Counts completed writes (in place or by rename) of one file.
class FileWrites {
 public:
  FileWrites(const std::string& dir, std::string name)
      : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), name_(std::move(name)) {
    inotify_add_watch(fd_, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO);
  }
  ~FileWrites() { close(fd_); }
  FileWrites(const FileWrites&) = delete;
  FileWrites& operator=(const FileWrites&) = delete;
  int Count() {
    alignas(inotify_event) char buffer[8192];
    ssize_t n;
    while ((n = read(fd_, buffer, sizeof(buffer))) > 0) {
      for (char* p = buffer; p < buffer + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        if (e->len && name_ == e->name) ++count_;
        p += sizeof(inotify_event) + e->len;
      }
    }
    return count_;
  }

 private:
  int fd_;
  std::string name_;
  int count_ = 0;
};

// The objects a test put and the records in them, checked against what
// arrived.
class Ledger {
 public:
  // The text of an object of `count` records, each on a line of its own
  // behind some noise; remembers the records.
  std::string Object(const std::string& name, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
      const std::string record = fmt::format("CEF:1|Faults|{}|{}|record", name, i);
      text += "2024-03-05T14:07:09Z host " + record + "\n";
      object_of_[record] = name;
    }
    return text;
  }
  size_t size() const { return object_of_.size(); }

  // Every record arrived, and nothing else did. A record that arrived more
  // than once must belong to an object in `may_repeat` (nullopt: any object).
  void ExpectDelivered(const std::vector<std::string>& received,
                       const std::optional<std::set<std::string>>& may_repeat) const {
    std::map<std::string, int> count;
    for (const std::string& r : received) ++count[r];
    std::vector<std::string> missing, unknown;
    std::set<std::string> repeated;
    for (const auto& [record, object] : object_of_) {
      const int n = count.count(record) ? count.at(record) : 0;
      if (n == 0) missing.push_back(record);
      if (n > 1) repeated.insert(object);
    }
    for (const auto& [record, n] : count) {
      if (!object_of_.count(record)) unknown.push_back(record);
    }
    EXPECT_THAT(missing, IsEmpty())
        << missing.size() << " of " << object_of_.size() << " records never arrived";
    EXPECT_THAT(unknown, IsEmpty());
    if (may_repeat) {
      for (const std::string& object : repeated) {
        EXPECT_TRUE(may_repeat->count(object)) << "records of " << object << " arrived twice";
      }
    }
  }

 private:
  std::map<std::string, std::string> object_of_;
};

class Faults : public ::testing::TestWithParam<Store> {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    // Process ids come round again on a busy machine, and containers are
    // left behind: a random part keeps a later test out of an old one's.
    name_ = fmt::format("faults-{}-{}-{:08x}", getpid(), counter++, std::random_device{}());
    if (GetParam() == Store::kS3) {
      Result<LocalS3Bucket> s3 = MakeLocalS3Bucket("faults");
      if (s3.status().IsNotFound()) GTEST_SKIP() << s3.status().message();
      ASSERT_TRUE(s3.ok()) << s3.status().message();
      endpoint_ = s3->endpoint;
      s3_ = std::move(s3->client);
      name_ = s3->bucket;
    } else {
      const char* endpoint = getenv("KR_AZURITE_BLOB");
      if (!endpoint || !*endpoint) GTEST_SKIP() << "KR_AZURITE_BLOB is not set";
      // The daemon addresses the emulator account at its standard address.
      ASSERT_STREQ(endpoint, "http://127.0.0.1:10000");
      auto client = AzureBlobClient::Create(kDevAccount, kDevKey, testing::HostAzureOptions());
      ASSERT_TRUE(client.ok());
      azure_ = std::move(client).value();
      ASSERT_TRUE(azure_->CreateContainer(name_).ok());
    }
    UseReceiver(SyslogReceiver::Start(SyslogReceiver::Kind::kTcp));
  }

  void TearDown() override {
    if (!HasFailure()) return;
    for (const std::string& line : root_.LogLines()) std::cerr << "log: " << line << "\n";
  }

  std::string Config(uint16_t port) const {
    return (GetParam() == Store::kS3 ? ConfigYaml::Aws(name_) : ConfigYaml::Azure(name_))
        .SyslogTo(port)
        .CheckpointFile(checkpoint_file_)
        .Text();
  }

  // Sends from now on to `receiver`, keeping what the previous one got.
  void UseReceiver(std::unique_ptr<SyslogReceiver> receiver) {
    if (receiver_) {
      for (std::string& r : RecordsOf(*receiver_)) received_.push_back(std::move(r));
    }
    receiver_ = std::move(receiver);
    root_.WriteConfig(Config(receiver_->port()));
  }
  // Everything every receiver got.
  std::vector<std::string> Received() const {
    std::vector<std::string> all = received_;
    for (std::string& r : RecordsOf(*receiver_)) all.push_back(std::move(r));
    return all;
  }

  // Puts an object of `records` numbered records, gzip-compressed if asked.
  void Put(const std::string& name, int records, bool gzip = false) {
    std::string body = ledger_.Object(name, records);
    if (gzip) body = Gzip(body);
    if (s3_) {
      ASSERT_TRUE(s3_->PutObject(name_, name, body).ok()) << name;
    } else {
      ASSERT_TRUE(azure_->PutBlob(name_, name, std::move(body)).ok()) << name;
    }
    last_put_ = SystemClock().Now();
  }
  // Objects count once the service's clock has moved two seconds past them,
  // in whole seconds.
  static void LetObjectsSettle() { std::this_thread::sleep_for(std::chrono::milliseconds(3100)); }
  // Puts go into separate seconds, so separate time groups of a pass.
  static void NextSecond() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }

  std::unique_ptr<Daemon> Start(DaemonOptions options = {}) {
    if (s3_) options.env.push_back("AWS_ENDPOINT_URL_S3=" + endpoint_);
    options.env.push_back(kRetryScale);
    return std::make_unique<Daemon>(root_, std::move(options));
  }

  std::optional<std::string> SavedText() const { return root_.ReadFile(checkpoint_file_); }
  std::optional<Checkpoint> Saved() const {
    const std::optional<std::string> text = SavedText();
    if (!text) return std::nullopt;
    Checkpoint checkpoint;
    if (!DecodeCheckpoint(*text, &checkpoint).ok()) return std::nullopt;
    return checkpoint;
  }

  // Starts the daemon and waits for the end of its pass, then stops it. A
  // complete pass saves the checkpoint last at the service's clock less two
  // seconds, so after every object put; an S3 pass then writes its record
  // of forwarded objects.
  std::string RunPassToEnd(DaemonOptions options = {}) {
    const std::filesystem::path checkpoint = std::filesystem::path(root_.path()) / checkpoint_file_;
    FileWrites last_write(checkpoint.parent_path().string(),
                          checkpoint.filename().string() + (s3_ ? ".forwarded" : ""));
    auto daemon = Start(std::move(options));
    EXPECT_TRUE(WaitFor(
        [&] {
          if (last_write.Count() == 0) return false;
          const std::optional<Checkpoint> saved = Saved();
          return saved && last_put_ < saved->LastReadTime;
        },
        kTimeout))
        << daemon->Stderr();
    daemon->Kill();
    return daemon->Stderr();
  }

  // Waits until a pass has failed with `error` and, on S3, has recorded what
  // it forwarded before the failure (the last thing it does), then kills it.
  void KillAfterFailedPass(std::unique_ptr<Daemon> daemon, FileWrites* record,
                           std::string_view error) {
    ASSERT_TRUE(WaitFor([&] { return LogCount(error) >= 1; }, kTimeout)) << daemon->Stderr();
    if (s3_) {
      ASSERT_TRUE(WaitFor([&] { return record->Count() > 0; }, kTimeout));
    }
    daemon->Kill();
  }
  std::unique_ptr<FileWrites> WatchForwardedRecord() const {
    return std::make_unique<FileWrites>(root_.path(), checkpoint_file_ + ".forwarded");
  }

  int LogCount(std::string_view text) const { return root_.CountLogLines(text); }
  // The file-reading errors that a checkpoint or record broken by a crash
  // would cause at the next start.
  void ExpectSavedFilesAlwaysLoaded() const {
    for (const char* text : {"Error reading checkpoint file", "Error unmarshalling checkpoint",
                             "Error reading the record of forwarded objects"}) {
      EXPECT_EQ(LogCount(text), 0) << text;
    }
  }

  TempRoot root_;
  std::string name_;  // the bucket or container
  std::string endpoint_;
  std::unique_ptr<S3Client> s3_;
  std::unique_ptr<AzureBlobClient> azure_;
  std::string checkpoint_file_ = "checkpoint.yaml";
  std::unique_ptr<SyslogReceiver> receiver_;
  std::vector<std::string> received_;  // by receivers no longer in use
  Ledger ledger_;
  Time last_put_;
};

TEST_P(Faults, ReceiverDownForAPassThenBack) {
  Put("a.log", 20);
  Put("b.log.gz", 20, /*gzip=*/true);
  Put("c.log", 20);
  LetObjectsSettle();
  receiver_->StopAccepting();
  {
    auto record = WatchForwardedRecord();
    KillAfterFailedPass(Start(), record.get(), "Error Connecting to Syslog");
  }
  EXPECT_THAT(Received(), IsEmpty());

  UseReceiver(SyslogReceiver::Start(SyslogReceiver::Kind::kTcp));
  RunPassToEnd();
  ledger_.ExpectDelivered(Received(), std::set<std::string>{});
  // A later start sends nothing again.
  RunPassToEnd();
  ledger_.ExpectDelivered(Received(), std::set<std::string>{});
}

TEST_P(Faults, ReceiverDropsTheConnectionInTheMiddleOfAFileThenIsRestarted) {
  // b.log is about 100 kB; every connection is dropped after 40 kB: a, b
  // and c go as one group, which fails however often it is tried, after a
  // arrived and before c did.
  Put("a.log", 20);
  NextSecond();
  Put("b.log", 2000);
  NextSecond();
  Put("c.log", 20);
  LetObjectsSettle();
  SyslogReceiver::Options dropping;
  dropping.close_after_bytes = 40000;
  UseReceiver(SyslogReceiver::Start(SyslogReceiver::Kind::kTcp, dropping));
  {
    auto record = WatchForwardedRecord();
    KillAfterFailedPass(Start({.env = {}, .setup = ""}), record.get(), "Error writing to syslog");
  }
  EXPECT_THAT(Received(), Contains("CEF:1|Faults|a.log|19|record"));
  EXPECT_THAT(Received(), Not(Contains(HasSubstr("|c.log|"))));

  UseReceiver(SyslogReceiver::Start(SyslogReceiver::Kind::kTcp));
  RunPassToEnd();
  // The group went again whole: a arrived twice, and what of b got through.
  ledger_.ExpectDelivered(Received(), std::set<std::string>{"a.log", "b.log"});
}

TEST_P(Faults, KilledAtRandomMomentsOfItsPassesLosesNothing) {
  // 2000 records to begin with, 100 more before every start, so that every
  // start has a pass to be killed in.
  for (int i = 0; i < 20; ++i) Put(fmt::format("batch/{:02}.log", i), 100);
  LetObjectsSettle();
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    Put(fmt::format("round/{:02}.log", round), 100);
    const uint64_t before = receiver_->message_count();
    auto daemon = Start();
    if (random() % 2) {
      // In the middle of forwarding...
      const uint64_t more = 1 + random() % 400;
      // (A pass left with fewer records than that ends the wait early.)
      WaitFor([&] { return receiver_->message_count() >= before + more; },
              std::chrono::milliseconds(1500));
    } else {
      // ...or anywhere from start-up to the end of the pass.
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 1500));
    }
    daemon->Kill();
    if (const std::optional<std::string> text = SavedText()) {
      Checkpoint checkpoint;
      EXPECT_TRUE(DecodeCheckpoint(*text, &checkpoint).ok()) << *text;
    }
    if (const std::optional<std::string> record = root_.ReadFile(checkpoint_file_ + ".forwarded")) {
      EXPECT_TRUE(record->starts_with("covers ")) << *record;
      EXPECT_TRUE(record->ends_with("\n")) << *record;
    }
  }
  LetObjectsSettle();
  RunPassToEnd();
  ledger_.ExpectDelivered(Received(), std::nullopt);
  ExpectSavedFilesAlwaysLoaded();
}

TEST_P(Faults, StoppedAtRandomMomentsExitsCleanlyAndLosesNothing) {
  for (int i = 0; i < 10; ++i) Put(fmt::format("batch/{:02}.log", i), 100);
  LetObjectsSettle();
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    Put(fmt::format("round/{:02}.log", round), 200);
    const size_t lines = root_.LogLines().size();
    auto daemon = Start();
    // Until its first line the daemon's stop signals keep their default.
    ASSERT_TRUE(WaitFor([&] { return root_.LogLines().size() > lines; }, kTimeout));
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 600));
    daemon->Signal(SIGTERM);
    const std::optional<int> status = daemon->Wait(kStopLimit);
    daemon->Kill();
    const std::vector<std::string> log = root_.LogLines();
    EXPECT_EQ(status, 0) << "this start's log:\n"
                         << ::testing::PrintToString(std::vector<std::string>(
                                log.begin() + static_cast<std::ptrdiff_t>(lines), log.end()));
    ASSERT_FALSE(log.empty());
    EXPECT_THAT(log.back(), HasSubstr("msg=Stopped"));
    EXPECT_EQ(LogCount("Received SIGTERM, stopping"), round + 1);
  }
  LetObjectsSettle();
  RunPassToEnd();
  ledger_.ExpectDelivered(Received(), std::nullopt);
  ExpectSavedFilesAlwaysLoaded();
}

// Lines of `text` that hold `part`.
std::vector<std::string> LinesWith(const std::string& text, std::string_view part) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(part) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

TEST_P(Faults, LogFileSystemFullForwardingGoesOn) {
  Put("a.log", 20);
  NextSecond();
  Put("b.log", 20);
  LetObjectsSettle();
  std::filesystem::create_directories(root_.path() + "/logs");
  // A full file system in the daemon's view only; the test's stays as it is.
  DaemonOptions full;
  full.setup =
      "mount -t tmpfs -o size=16k kestrel-full /opt/quillmarten/logs; "
      "head -c 1048576 /dev/zero > /opt/quillmarten/logs/filler 2>/dev/null || true";
  const std::string stderr_text = RunPassToEnd(std::move(full));
  ledger_.ExpectDelivered(Received(), std::set<std::string>{});
  // Nothing reached the log file; what could not be logged is said on
  // standard error, where the service manager keeps it.
  EXPECT_THAT(root_.LogLines(), IsEmpty());
  EXPECT_THAT(LinesWith(stderr_text, "Failed to write to log"), Not(IsEmpty())) << stderr_text;

  // Once there is room again, the log is written and nothing goes twice.
  RunPassToEnd();
  EXPECT_EQ(LogCount("Configuration validated successfully"), 1);
  ledger_.ExpectDelivered(Received(), std::set<std::string>{});
}

// A read-only checkpoint folder that start-up's check does not see (as one
// that turns read-only while the daemon runs; one read-only at start-up
// stops it there): the folder is mounted read-only, and only the file that
// start-up probes is a writable mount of its own.
DaemonOptions SavesFailReadOnly(const TempRoot& root) {
  root.WriteFile("state/checkpoint.yaml.check", "");
  root.WriteFile("writable-check", "");
  DaemonOptions options;
  options.setup =
      "mount --bind /opt/quillmarten/state /opt/quillmarten/state; "
      "mount -o remount,bind,ro /opt/quillmarten/state; "
      "mount --bind /opt/quillmarten/writable-check /opt/quillmarten/state/checkpoint.yaml.check";
  return options;
}

TEST_P(Faults, ReadOnlyCheckpointDirectoryForwardingGoesOn) {
  checkpoint_file_ = "state/checkpoint.yaml";
  std::filesystem::create_directories(root_.path() + "/state");
  root_.WriteConfig(Config(receiver_->port()));
  Put("a.log", 20);
  NextSecond();
  Put("b.log", 20);
  LetObjectsSettle();
  {
    auto daemon = Start(SavesFailReadOnly(root_));
    ASSERT_TRUE(receiver_->WaitForMessages(ledger_.size(), kTimeout)) << daemon->Stderr();
    ASSERT_TRUE(WaitFor([&] { return LogCount("Error writing checkpoint file") >= 1; }, kTimeout));
    // The rest of the pass (its last save) fails alike.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    daemon->Kill();
  }
  ledger_.ExpectDelivered(Received(), std::set<std::string>{});
  EXPECT_EQ(SavedText(), std::nullopt);
  // Every error names the file it could not write and why.
  for (const std::string& line : root_.LogLines()) {
    if (line.find("level=error") == std::string::npos) continue;
    EXPECT_THAT(line, AllOf(HasSubstr("/opt/quillmarten/state/checkpoint.yaml"),
                            HasSubstr("Read-only file system")));
  }

  // Writable again: what could not be recorded goes again, nothing is lost.
  RunPassToEnd();
  ledger_.ExpectDelivered(Received(), std::set<std::string>{"a.log", "b.log"});
}

// What an operator should see of a checkpoint folder that cannot be written:
// one error line per pass. Today every save of the pass (one per time group,
// and the S3 record of forwarded objects) logs its own, so a pass over many
// objects floods the log; enable once saves that fail alike are reported once.
TEST_P(Faults, ReadOnlyCheckpointDirectoryGivesOneErrorLine) {
  checkpoint_file_ = "state/checkpoint.yaml";
  std::filesystem::create_directories(root_.path() + "/state");
  root_.WriteConfig(Config(receiver_->port()));
  for (int i = 0; i < 3; ++i) {
    Put(fmt::format("{}.log", i), 5);
    NextSecond();
  }
  LetObjectsSettle();
  auto daemon = Start(SavesFailReadOnly(root_));
  ASSERT_TRUE(receiver_->WaitForMessages(ledger_.size(), kTimeout));
  ASSERT_TRUE(WaitFor([&] { return LogCount("Error writing checkpoint file") >= 1; }, kTimeout));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  daemon->Kill();
  EXPECT_EQ(LogCount("level=error"), 1);
}

INSTANTIATE_TEST_SUITE_P(BothStores, Faults, ::testing::Values(Store::kS3, Store::kAzure),
                         StoreName);

}  // namespace
}  // namespace kestrel::testing

namespace kestrel::testing {
namespace {

// A stand-in for S3 on the fault server, reached instead of the real store:
// three objects ten seconds apart, and failures scripted per request target.
TEST(StoreFaults, S3ServerErrorsAndATimeOutAreRetriedAndNothingIsLost) {
  constexpr char kBucket[] = "faults-bucket";
  FaultHttpServer server;
  Ledger ledger;
  struct Object {
    std::string key;
    Time modified;
    std::string body;
  };
  const Time now = SystemClock().Now().InUTC().TruncateToSecond();
  std::vector<Object> objects;
  for (int i = 0; i < 3; ++i) {
    const std::string key = fmt::format("{}.log", static_cast<char>('a' + i));
    objects.push_back(
        {key, now.AddNanos(-int64_t{10'000'000'000} * (3 - i)), ledger.Object(key, 10)});
  }
  std::string listing = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult>";
  for (const Object& o : objects) {
    listing += fmt::format(
        "<Contents><Key>{}</Key><LastModified>{}</LastModified><ETag>\"{}\"</ETag>"
        "<Size>{}</Size></Contents>",
        o.key, FormatRFC3339(o.modified), o.key, o.body.size());
  }
  listing += "<IsTruncated>false</IsTruncated></ListBucketResult>";
  const std::string list_target = fmt::format("/{}?", kBucket);
  const CannedAnswer kTimedOut =
      CannedAnswer{200, "OK", {}, listing}.WithDelay(std::chrono::seconds(5));
  // What each target answers first, in order, before it answers right: the
  // listing succeeds at the last of its four attempts, b at its third; c
  // fails every attempt of the first pass.
  const std::map<std::string, std::vector<CannedAnswer>> failures = {
      {list_target, {{500, "Internal Server Error"}, {503, "Slow Down"}, kTimedOut}},
      {fmt::format("/{}/b.log", kBucket), {{503, "Slow Down"}, {500, "Internal Server Error"}}},
      {fmt::format("/{}/c.log", kBucket), std::vector<CannedAnswer>(4, {503, "Slow Down"})},
  };
  std::mutex mu;
  std::map<std::string, size_t> asked;
  server.SetHandler([&](const RecordedRequest& request) -> CannedAnswer {
    const std::string target =
        request.target.starts_with(list_target) ? list_target : request.target;
    // The start-up proof's listing of one object is not the pass's.
    if (target == list_target && request.target.find("max-keys=1") != std::string::npos) {
      return {200, "OK", {{"Date", FormatHttpDate(SystemClock().Now())}}, listing};
    }
    size_t n;
    {
      std::lock_guard<std::mutex> lock(mu);
      n = asked[target]++;
    }
    if (auto f = failures.find(target); f != failures.end() && n < f->second.size()) {
      return f->second[n];
    }
    const std::pair<std::string, std::string> date{"Date", FormatHttpDate(SystemClock().Now())};
    if (target == list_target) return {200, "OK", {date}, listing};
    for (const Object& o : objects) {
      if (target == fmt::format("/{}/{}", kBucket, o.key)) {
        return {200, "OK", {date, {"ETag", "\"" + o.key + "\""}}, o.body};
      }
    }
    return {404, "Not Found", {date}, "<Error><Code>NoSuchKey</Code></Error>"};
  });
  auto receiver = SyslogReceiver::Start(SyslogReceiver::Kind::kTcp);
  TempRoot root;
  root.WriteConfig(ConfigYaml::Aws(kBucket)
                       .Store("access_key_id", "AKIDEXAMPLE")
                       .Store("secret_access_key", "not-a-real-secret")
                       .SyslogTo(receiver->port())
                       .Text());
  DaemonOptions options;
  options.env = {"AWS_ENDPOINT_URL_S3=" + server.url(), kRetryScale,
                 // A stalled answer fails after 2 s instead of minutes.
                 "KESTREL_TEST_ONLY_HTTP_TIMINGS=2000,1024,2"};
  const auto log_count = [&](std::string_view text) {
    int n = 0;
    for (const auto& line : root.LogLines()) n += line.find(text) != std::string::npos;
    return n;
  };
  {
    // The failed pass records what it forwarded as the last thing it does.
    FileWrites forwarded(root.path(), "checkpoint.yaml.forwarded");
    Daemon daemon(root, options);
    ASSERT_TRUE(WaitFor([&] { return log_count("error getting object contents") >= 1; }, kTimeout))
        << daemon.Stderr();
    ASSERT_TRUE(WaitFor([&] { return forwarded.Count() > 0; }, kTimeout));
    daemon.Kill();
  }
  // a and b went through their failures; c is left for the next pass.
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(asked[list_target], 4u);
    EXPECT_EQ(asked[fmt::format("/{}/b.log", kBucket)], 3u);
    EXPECT_EQ(asked[fmt::format("/{}/c.log", kBucket)], 4u);
  }
  EXPECT_THAT(RecordsOf(*receiver), Not(Contains(HasSubstr("|c.log|"))));
  {
    FileWrites forwarded(root.path(), "checkpoint.yaml.forwarded");
    Daemon daemon(root, options);
    ASSERT_TRUE(WaitFor(
        [&] {
          if (forwarded.Count() == 0) return false;
          Checkpoint saved;
          const std::optional<std::string> text = root.ReadFile("checkpoint.yaml");
          return text && DecodeCheckpoint(*text, &saved).ok() &&
                 objects.back().modified < saved.LastReadTime;
        },
        kTimeout))
        << daemon.Stderr();
    daemon.Kill();
  }
  ledger.ExpectDelivered(RecordsOf(*receiver), std::set<std::string>{});
  if (::testing::Test::HasFailure()) {
    for (const std::string& line : root.LogLines()) std::cerr << "log: " << line << "\n";
  }
}

// Each configuration stops start-up with the configuration error status and
// one error line that says what is wrong, after one naming the file when it
// could not be read whole. None of them needs a store or runs a pass.
TEST(MalformedConfigurations, EachStopsWithOneClearErrorLine) {
  const std::string syslog = "syslog:\n  ip: 127.0.0.1\n  port: 9\n  protocol: tcp\n";
  const std::string aws =
      "selected_cloud: aws\naws:\n  bucket_name: b\n  region: us-east-1\n"
      "  access_key_id: AKIDEXAMPLE\n  secret_access_key: not-a-real-secret\n";
  struct Case {
    const char* name;
    std::string yaml;
    const char* error;    // part of the refusal line
    const char* reading;  // part of the line naming the file; null: it read well
    // The line after the refusal that names the missing keys; null: none.
    const char* missing = nullptr;
  };
  const Case kCases[] = {
      {"broken YAML", "selected_cloud: aws\naws: [bucket_name: b\n" + syslog,
       "invalid cloud selected: . Supported only aws & azure", "config.yaml: yaml: line "},
      {"a tab in the indentation", "selected_cloud: aws\naws:\n\tbucket_name: b\n",
       "invalid cloud selected: . Supported only aws & azure", "config.yaml: yaml: line 3: "},
      {"unknown cloud", "selected_cloud: gcp\ngcp:\n  bucket_name: b\n" + syslog,
       "invalid cloud selected: gcp. Supported only aws & azure", nullptr},
      {"aws without a bucket",
       "selected_cloud: aws\naws:\n  region: us-east-1\n  access_key_id: A\n"
       "  secret_access_key: S\n" +
           syslog,
       "AWS configuration parameters are missing or empty", nullptr,
       "Missing or empty: aws.bucket_name"},
      {"aws with an empty secret",
       "selected_cloud: aws\naws:\n  bucket_name: b\n  region: us-east-1\n"
       "  access_key_id: A\n  secret_access_key: \"\"\n" +
           syslog,
       "AWS configuration parameters are missing or empty", nullptr,
       "Missing or empty: aws.secret_access_key"},
      {"aws section as a list", "selected_cloud: aws\naws:\n  - bucket_name: b\n" + syslog,
       "AWS configuration parameters are missing or empty",
       "config.yaml: yaml: unmarshal errors:\\n  line 3: cannot unmarshal !!seq into section",
       "Missing or empty: aws.region, aws.bucket_name"},
      {"azure without a container",
       "selected_cloud: azure\nazure:\n  account_name: devstoreaccount1\n"
       "  account_key: a2V5\n" +
           syslog,
       "azure configuration parameters are missing or empty", nullptr,
       "Missing or empty: azure.container"},
      {"azure key that is not base64",
       "selected_cloud: azure\nazure:\n  account_name: devstoreaccount1\n"
       "  account_key: \"not base64!\"\n  container: c\n" +
           syslog,
       "azure configuration provided are not valid", nullptr},
      {"interval of zero minutes", aws + syslog + "interval_minutes: \"0\"\n",
       R"(interval_minutes \"0\" is not a whole number of minutes)", nullptr},
      {"interval that is not a number", aws + syslog + "interval_minutes: five\n",
       R"(interval_minutes \"five\" is not a whole number of minutes)", nullptr},
      {"interval past the timer's range", aws + syslog + "interval_minutes: \"153722868\"\n",
       R"(interval_minutes \"153722868\" is not a whole number of minutes)", nullptr},
  };

  // Start-up proves S3 settings against an empty bucket on loopback.
  FaultHttpServer empty_store;
  empty_store.SetFallback(
      CannedAnswer{200,
                   "OK",
                   {{"Date", FormatHttpDate(SystemClock().Now())}},
                   "<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>"});
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    root.WriteConfig(c.yaml + "log_level: info\ncheckpoint_file: checkpoint.yaml\n");
    const DaemonResult result =
        RunDaemonToExit(root, kTimeout, {"AWS_ENDPOINT_URL_S3=" + empty_store.url()});
    EXPECT_EQ(result.exit_status, 78) << result.stderr_text;
    std::vector<std::string> errors;
    for (const std::string& line : root.LogLines()) {
      if (line.find("level=error") != std::string::npos) errors.push_back(line);
    }
    const size_t expected = 1u + (c.reading ? 1u : 0u) + (c.missing ? 1u : 0u);
    ASSERT_EQ(errors.size(), expected) << ::testing::PrintToString(root.LogLines());
    if (c.reading) {
      EXPECT_THAT(errors[0], HasSubstr("msg=\"Error reading configuration file: "));
      EXPECT_THAT(errors[0], HasSubstr(c.reading));
    }
    const std::string& refusal = errors[c.reading ? 1 : 0];
    EXPECT_THAT(refusal, HasSubstr("msg=\"Error validating configuration: "));
    EXPECT_THAT(refusal, HasSubstr(c.error));
    if (c.missing) {
      // Right after the refusal, in the log and on standard error alike.
      EXPECT_THAT(errors.back(), HasSubstr(fmt::format("msg=\"{}\"", c.missing)));
      EXPECT_THAT(result.stderr_text,
                  HasSubstr(fmt::format(". Stopping the Connector\n{}\n", c.missing)));
    }
    EXPECT_EQ(root.CountLogLines("Pulling list"), 0);
    // At most start-up's proof of the S3 settings, a listing of one key.
    for (const RecordedRequest& request : empty_store.requests()) {
      EXPECT_THAT(request.target, HasSubstr("max-keys=1"));
    }
  }
}

}  // namespace
}  // namespace kestrel::testing
