/*
 * Tests the metrics recorder, the health checker and the HTTP server that exposes both. The
 * fixture builds Metrics and Health on a fixed wall clock and a hand-moved monotonic clock, joins
 * them in a FanOutRecorder so each report reaches both, and starts a MetricsServer on a
 * kernel-chosen loopback port. Tests push reports through the Recorder interface, then read
 * /metrics, /healthz and /readyz with CurlTransport and parse the text exposition with Samples.
 * Other tests cover the listen-address check, bind errors, which methods and paths are served,
 * slow and oversized clients, concurrent reporting, and a promtool lint of the output.
 */
#include "metrics.h"
#include "metrics_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/fileutil.h"
#include "base/http.h"
#include "health.h"
#include "support/daemon.h"
#include "support/fakes.h"

namespace kestrel {
namespace {

using testing::At;
using testing::FixedClock;
using ::testing::HasSubstr;

// A monotonic clock that only moves when told. Thread-safe.
class FakeSteady {
 public:
  // The closure captures this, so a FakeSteady must outlive every Metrics or Health given its
  // fn(). The fixture declares steady_ before metrics_ and health_ for that reason.
  SteadyNow fn() {
    return [this] {
      return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns_.load()));
    };
  }
  // The add is atomic, so reads from server threads see either the old or the new time.
  void Advance(std::chrono::nanoseconds by) { ns_ += by.count(); }

 private:
  // The start value is 1,000,000,000,000 ns, which is 1000 s past the steady clock's epoch.
  std::atomic<int64_t> ns_{1'000'000'000'000};
};

// Five minutes is 300 s. That is the polling_interval_seconds sample, and twice it is the 600 s
// idle limit quoted by /healthz in HealthAnswersSayWhy.
constexpr auto kPeriod = std::chrono::minutes(5);

// Each sample of a text exposition, keyed by its name and labels as written
// ("kestrel_relay_skipped_objects_total{reason=\"corrupt\"}").
std::map<std::string, double> Samples(const std::string& text) {
  // Splits the text at newlines, skips blank lines and # comment lines, and splits each sample at
  // its last space. Labels that contain spaces therefore stay in the key. A name that appears
  // twice keeps its last value.
  std::map<std::string, double> samples;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    // When the text does not end in a newline, end is text.size(), so start passes the end and the
    // loop stops.
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.rfind(' ');
    samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return samples;
}

struct Answer {
  long status = 0;
  std::string body;
};

// A failed transport records a test failure and returns status 0 with an empty body. The caller's
// status check then fails as well, instead of reading an unset response.
Answer Get(int port, const std::string& path, const std::string& method = "GET") {
  CurlTransport transport;
  HttpRequest request;
  request.method = method;
  request.url = "http://127.0.0.1:" + std::to_string(port) + path;
  Result<HttpResponse> response = transport.Send(request);
  EXPECT_TRUE(response.ok()) << response.status().message();
  if (!response.ok()) return {};
  return {response->status, response->body};
}

// Runs `command` with `input` on its standard input; its exit status and
// what it printed.
std::pair<int, std::string> RunWithInput(const std::string& command, const std::string& input) {
  // The input goes through a file in a fresh temporary directory, and the shell redirects both
  // stdout and stderr into a second file. A command killed by a signal reports -1 instead of an
  // exit status.
  const std::string dir = testing::MakeTempDir();
  const std::string in = dir + "/in", out = dir + "/out";
  FILE* f = std::fopen(in.c_str(), "w");
  std::fwrite(input.data(), 1, input.size(), f);
  std::fclose(f);
  const int rc = std::system((command + " < " + in + " > " + out + " 2>&1").c_str());
  std::string printed;
  if (FILE* o = std::fopen(out.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), o)) > 0) printed.append(buffer, n);
    std::fclose(o);
  }
  testing::RemoveTree(dir);
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, printed};
}

class MetricsEndpoint : public ::testing::Test {
 protected:
  // Each test starts with default options; a test that needs others calls Start again.
  void SetUp() override { Start(MetricsServerOptions()); }

  void Start(MetricsServerOptions options) {
    server_.reset();
    options.listen = "127.0.0.1:0";
    Result<std::unique_ptr<MetricsServer>> server =
        MetricsServer::Start(options, &metrics_, &health_);
    ASSERT_TRUE(server.ok()) << server.status().message();
    server_ = std::move(server).value();
    ASSERT_GT(server_->port(), 0);
  }

  std::map<std::string, double> Scrape() {
    Answer answer = Get(server_->port(), "/metrics");
    EXPECT_EQ(answer.status, 200);
    return Samples(answer.body);
  }

  // Both recorders hear every report, as the daemon's fan-out makes them.
  Recorder& recorder() { return fan_out_; }

  // Member order matters: both clocks exist before metrics_ and health_ use them, and fan_out_
  // comes after both. server_ is declared last, so it is destroyed first, while the objects it
  // reads still exist.
  FixedClock clock_{At("2024-03-05T10:00:00Z")};
  FakeSteady steady_;
  // The version and protocol given here show up as the build_info and receiver_info labels, and
  // kPeriod shows up as polling_interval_seconds.
  Metrics metrics_{MetricsOptions{&clock_, "1.2.3", "tcp", kPeriod, steady_.fn()}};
  Health health_{HealthOptions{kPeriod, kProgressWindow, steady_.fn()}};
  FanOutRecorder fan_out_{{&metrics_, &health_}};
  std::unique_ptr<MetricsServer> server_;
};

// Worked values: records 3+2=5, bytes 300+150=450, downloaded 1000+24=1024. The 7 s pass lands in
// the le="15" bucket but not the le="5" one. Checkpoint lag is 10:00 minus 09:00, which is 3600 s,
// and the quarantine age is 10:00 minus 08:00, which is 7200 s. The last complete pass is the
// fixed clock's 10:00.
TEST_F(MetricsEndpoint, EveryReportShowsInItsSample) {
  Recorder& r = recorder();
  r.PassStarted();
  r.CheckpointAt(At("2024-03-05T09:00:00Z"));
  r.StoreRequested(StoreRequest::kList);
  r.StoreRequested(StoreRequest::kDownload);
  r.StoreRequested(StoreRequest::kDownload);
  r.Downloaded(1000);
  r.Downloaded(24);
  r.ReceiverReached(true);
  r.Forwarded(3, 300);
  r.Forwarded(2, 150);
  r.ObjectForwarded();
  r.ObjectSkipped(SkipReason::kCorrupt);
  r.ObjectSkipped(SkipReason::kDeleted);
  r.ObjectSkipped(SkipReason::kDeleted);
  r.QuarantineHolds(2, At("2024-03-05T08:00:00Z"));
  steady_.Advance(std::chrono::seconds(7));
  r.PassEnded();

  const std::map<std::string, double> samples = Scrape();
  const struct {
    const char* sample;
    double value;
  } kExpected[] = {
      {"kestrel_relay_forwarded_records_total", 5},
      {"kestrel_relay_forwarded_bytes_total", 450},
      {"kestrel_relay_forwarded_objects_total", 1},
      {"kestrel_relay_skipped_objects_total{reason=\"corrupt\"}", 1},
      {"kestrel_relay_skipped_objects_total{reason=\"refused\"}", 0},
      {"kestrel_relay_skipped_objects_total{reason=\"deleted\"}", 2},
      {"kestrel_relay_pass_failures_total{class=\"store\"}", 0},
      {"kestrel_relay_pass_failures_total{class=\"receiver\"}", 0},
      {"kestrel_relay_pass_failures_total{class=\"checkpoint\"}", 0},
      {"kestrel_relay_store_requests_total{operation=\"list\"}", 1},
      {"kestrel_relay_store_requests_total{operation=\"download\"}", 2},
      {"kestrel_relay_downloaded_bytes_total", 1024},
      {"kestrel_relay_pass_duration_seconds_count", 1},
      {"kestrel_relay_pass_duration_seconds_sum", 7},
      {"kestrel_relay_pass_duration_seconds_bucket{le=\"5\"}", 0},
      {"kestrel_relay_pass_duration_seconds_bucket{le=\"15\"}", 1},
      {"kestrel_relay_last_complete_pass_timestamp_seconds",
       static_cast<double>(At("2024-03-05T10:00:00Z").unix_seconds())},
      {"kestrel_relay_checkpoint_timestamp_seconds",
       static_cast<double>(At("2024-03-05T09:00:00Z").unix_seconds())},
      {"kestrel_relay_checkpoint_lag_seconds", 3600},
      {"kestrel_relay_oldest_waiting_object_age_seconds", 0},
      {"kestrel_relay_receiver_up", 1},
      {"kestrel_relay_quarantined_objects", 2},
      {"kestrel_relay_quarantine_oldest_age_seconds", 7200},
      {"kestrel_relay_receiver_info{protocol=\"tcp\"}", 1},
      {"kestrel_relay_build_info{version=\"1.2.3\"}", 1},
      {"kestrel_relay_polling_interval_seconds", 300},
  };
  // A missing sample adds a failure and moves on, so one run names every absent sample instead of
  // stopping at the first.
  for (const auto& e : kExpected) {
    auto it = samples.find(e.sample);
    if (it == samples.end()) {
      ADD_FAILURE() << "no sample " << e.sample;
      continue;
    }
    EXPECT_DOUBLE_EQ(it->second, e.value) << e.sample;
  }
}

TEST_F(MetricsEndpoint, UnknownStateIsLeftOutRatherThanShownAsZero) {
  // No report has been made, so this scrape shows the server's initial state.
  const std::map<std::string, double> samples = Scrape();
  // Nothing is known of the checkpoint or the receiver before the first pass.
  EXPECT_EQ(samples.count("kestrel_relay_checkpoint_lag_seconds"), 0u);
  EXPECT_EQ(samples.count("kestrel_relay_checkpoint_timestamp_seconds"), 0u);
  EXPECT_EQ(samples.count("kestrel_relay_receiver_up"), 0u);
  // "Never" is 0, so an alert on its age fires when no pass completes.
  EXPECT_EQ(samples.at("kestrel_relay_last_complete_pass_timestamp_seconds"), 0);
  EXPECT_EQ(samples.at("kestrel_relay_oldest_waiting_object_age_seconds"), 0);
  EXPECT_EQ(samples.at("kestrel_relay_quarantined_objects"), 0);
  EXPECT_EQ(samples.at("kestrel_relay_quarantine_oldest_age_seconds"), 0);
  // Counters exist from the start, so rate() sees their first increase.
  EXPECT_EQ(samples.at("kestrel_relay_forwarded_records_total"), 0);
  EXPECT_EQ(samples.at("kestrel_relay_skipped_objects_total{reason=\"corrupt\"}"), 0);
}

TEST_F(MetricsEndpoint, LagAndAgeFollowTheClockBetweenReports) {
  Recorder& r = recorder();
  r.PassStarted();
  r.CheckpointAt(At("2024-03-05T09:59:00Z"));
  r.OldestWaiting(At("2024-03-05T09:58:30Z"));
  // Lag and age are measured from the fixed clock's 10:00:00: 09:59:00 gives 60 s and 09:58:30
  // gives 90 s.
  EXPECT_EQ(Scrape().at("kestrel_relay_checkpoint_lag_seconds"), 60);
  EXPECT_EQ(Scrape().at("kestrel_relay_oldest_waiting_object_age_seconds"), 90);

  // No report in between: a scrape reads the clock itself.
  clock_.Advance(std::chrono::seconds(30));
  // With the clock at 10:00:30 the same reports give 90 s and 120 s, so both values are computed
  // at scrape time.
  EXPECT_EQ(Scrape().at("kestrel_relay_checkpoint_lag_seconds"), 90);
  EXPECT_EQ(Scrape().at("kestrel_relay_oldest_waiting_object_age_seconds"), 120);

  r.OldestWaiting(std::nullopt);
  EXPECT_EQ(Scrape().at("kestrel_relay_oldest_waiting_object_age_seconds"), 0);

  // What a pass leaves waiting is the next pass's to select again.
  r.OldestWaiting(At("2024-03-05T09:00:00Z"));
  r.CheckpointAt(At("2024-03-05T10:00:28Z"));
  r.PassEnded();
  const std::map<std::string, double> after = Scrape();
  // PassEnded drops the waiting time reported during the pass, so the age reads 0. The lag is
  // 10:00:30 minus 10:00:28, which is 2 s.
  EXPECT_EQ(after.at("kestrel_relay_oldest_waiting_object_age_seconds"), 0);
  EXPECT_EQ(after.at("kestrel_relay_checkpoint_lag_seconds"), 2);
}

TEST_F(MetricsEndpoint, AFailedPassCountsOncePerClassAndIsNoCompletePass) {
  Recorder& r = recorder();
  r.PassStarted();
  r.PassEnded();
  const double first_complete = Scrape().at("kestrel_relay_last_complete_pass_timestamp_seconds");
  EXPECT_EQ(first_complete, At("2024-03-05T10:00:00Z").unix_seconds());

  clock_.Advance(std::chrono::minutes(5));
  r.PassStarted();
  r.PassFailed(PassFailure::kCheckpoint);
  // The two kCheckpoint failures in one pass count once. Per pass, each class counts at most once.
  r.PassFailed(PassFailure::kCheckpoint);  // every save of the pass failed
  r.PassFailed(PassFailure::kReceiver);
  r.PassEnded();
  std::map<std::string, double> samples = Scrape();
  EXPECT_EQ(samples.at("kestrel_relay_pass_failures_total{class=\"checkpoint\"}"), 1);
  EXPECT_EQ(samples.at("kestrel_relay_pass_failures_total{class=\"receiver\"}"), 1);
  EXPECT_EQ(samples.at("kestrel_relay_pass_failures_total{class=\"store\"}"), 0);
  // A pass with any failure leaves the last-complete time at the earlier 10:00, but it still
  // counts in the duration histogram, which gives a count of 2.
  EXPECT_EQ(samples.at("kestrel_relay_last_complete_pass_timestamp_seconds"), first_complete);
  EXPECT_EQ(samples.at("kestrel_relay_pass_duration_seconds_count"), 2);

  // The next pass starts with a clean slate.
  clock_.Advance(std::chrono::minutes(5));
  r.PassStarted();
  // This failed pass and the good pass after it both run at 10:10. The checkpoint class reaches 2,
  // and the good pass sets last complete to 10:10.
  r.PassFailed(PassFailure::kCheckpoint);
  r.PassEnded();
  r.PassStarted();
  r.PassEnded();
  samples = Scrape();
  EXPECT_EQ(samples.at("kestrel_relay_pass_failures_total{class=\"checkpoint\"}"), 2);
  EXPECT_EQ(samples.at("kestrel_relay_last_complete_pass_timestamp_seconds"),
            At("2024-03-05T10:10:00Z").unix_seconds());
}

TEST_F(MetricsEndpoint, LabelsComeFromFixedSets) {
  // An empty version and an unknown protocol string are mapped to fixed label values, "unknown"
  // and "other". The last check shows that no part of the given string reaches the output.
  Metrics odd(MetricsOptions{&clock_, "", "carrier-pigeon://secret@host", kPeriod, steady_.fn()});
  Health health(HealthOptions{kPeriod, kProgressWindow, steady_.fn()});
  MetricsServerOptions options;
  options.listen = "127.0.0.1:0";
  // The Result holding this server is declared after odd and health, so it is destroyed before
  // them.
  auto server = MetricsServer::Start(options, &odd, &health);
  ASSERT_TRUE(server.ok()) << server.status().message();
  Answer answer = Get((*server)->port(), "/metrics");
  EXPECT_THAT(answer.body, HasSubstr("kestrel_relay_receiver_info{protocol=\"other\"} 1"));
  EXPECT_THAT(answer.body, HasSubstr("kestrel_relay_build_info{version=\"unknown\"} 1"));
  EXPECT_THAT(answer.body, ::testing::Not(HasSubstr("secret")));
}

TEST_F(MetricsEndpoint, ExpositionPassesPromtool) {
  Recorder& r = recorder();
  r.PassStarted();
  r.CheckpointAt(At("2024-03-05T09:00:00Z"));
  r.ReceiverReached(false);
  r.Forwarded(1, 100);
  r.PassFailed(PassFailure::kStore);
  r.PassEnded();
  const Answer answer = Get(server_->port(), "/metrics");
  ASSERT_EQ(answer.status, 200);
  // promtool must be on PATH. Without it the shell exits nonzero and the test fails rather than
  // skips. The failed store and unreachable receiver make sure failure samples are in the linted
  // text.
  const auto [status, printed] = RunWithInput("promtool check metrics", answer.body);
  EXPECT_EQ(status, 0) << printed << "\n" << answer.body;
  // promtool names a lint problem per line; our own families must raise none.
  EXPECT_THAT(printed, ::testing::Not(HasSubstr("kestrel_relay"))) << printed;
}

// What /healthz and /readyz answer after a sequence of reports and waits.
TEST_F(MetricsEndpoint, HealthChecksFollowTheLoop) {
  // kWaitPeriod moves the monotonic clock by one period. kWaitWindow moves it one second past
  // kProgressWindow.
  enum Step { kStart, kProgress, kFail, kEnd, kWaitPeriod, kWaitWindow };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int healthz;
    int readyz;
  };
  // Three kWaitPeriod steps are 900 s, past the 600 s two-period limit, while two periods or fewer
  // stay alive. Readiness needs a last pass that ended without failure. It survives idling and a
  // new running pass, but it is lost after a failed one.
  const Case kCases[] = {
      {"fresh start: alive, not ready", {}, 200, 503},
      {"one good pass: ready", {kStart, kProgress, kEnd}, 200, 200},
      {"idle within two periods", {kStart, kEnd, kWaitPeriod}, 200, 200},
      {"idle past two periods: the loop stopped ticking",
       {kStart, kEnd, kWaitPeriod, kWaitPeriod, kWaitPeriod},
       503,
       200},
      {"no first pass within two periods", {kWaitPeriod, kWaitPeriod, kWaitPeriod}, 503, 503},
      {"a long pass that keeps making progress",
       {kStart, kWaitPeriod, kProgress, kWaitPeriod, kProgress, kWaitPeriod, kProgress},
       200,
       503},
      {"a pass held past the progress window", {kStart, kProgress, kWaitWindow}, 503, 503},
      {"a held pass that moves again", {kStart, kWaitWindow, kProgress}, 200, 503},
      {"a failed pass: not ready", {kStart, kFail, kEnd}, 200, 503},
      {"a good pass after a failed one", {kStart, kFail, kEnd, kStart, kEnd}, 200, 200},
      {"a good pass then a failed one", {kStart, kEnd, kStart, kFail, kEnd}, 200, 503},
      {"a pass running after a good one stays ready", {kStart, kEnd, kStart}, 200, 200},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own clock and Health, so no state carries over between cases. Metrics and
    // the server are built only after the steps, because they just serve what Health holds.
    FakeSteady steady;
    Health health(HealthOptions{kPeriod, kProgressWindow, steady.fn()});
    for (Step step : c.steps) {
      switch (step) {
        case kStart:
          health.PassStarted();
          break;
        case kProgress:
          health.Forwarded(1, 10);
          break;
        case kFail:
          health.PassFailed(PassFailure::kReceiver);
          break;
        case kEnd:
          health.PassEnded();
          break;
        case kWaitPeriod:
          steady.Advance(kPeriod);
          break;
        case kWaitWindow:
          steady.Advance(kProgressWindow + std::chrono::seconds(1));
          break;
      }
    }
    Metrics metrics(MetricsOptions{&clock_, "1", "tcp", kPeriod, steady.fn()});
    MetricsServerOptions options;
    options.listen = "127.0.0.1:0";
    auto server = MetricsServer::Start(options, &metrics, &health);
    ASSERT_TRUE(server.ok()) << server.status().message();
    const Answer healthz = Get((*server)->port(), "/healthz");
    const Answer readyz = Get((*server)->port(), "/readyz");
    EXPECT_EQ(healthz.status, c.healthz) << healthz.body;
    EXPECT_EQ(readyz.status, c.readyz) << readyz.body;
    // The clock does not move between the HTTP reads and these calls, so the bodies must equal the
    // reasons Alive() and Ready() give now, plus a newline.
    EXPECT_EQ(healthz.body, health.Alive().reason + "\n");
    EXPECT_EQ(readyz.body, health.Ready().reason + "\n");
  }
}

// A section no pass can work with keeps the relay unready whatever the
// passes do, and names itself; once cleared, the passes decide again.
TEST(Health, AConfigurationProblemOutranksThePasses) {
  FakeSteady steady;
  Health health(HealthOptions{std::chrono::minutes(5), kProgressWindow, steady.fn()});
  // The problem text becomes the readiness reason word for word.
  health.SetConfigProblem("the syslog section is invalid: x");
  EXPECT_EQ(health.Ready().reason, "the syslog section is invalid: x");
  health.PassStarted();
  health.PassEnded();
  EXPECT_FALSE(health.Ready().ok);
  EXPECT_EQ(health.Ready().reason, "the syslog section is invalid: x");
  // Only readiness is affected; liveness still follows the passes alone.
  EXPECT_TRUE(health.Alive().ok) << "a problem of the configuration holds no loop";
  health.SetConfigProblem("");
  EXPECT_TRUE(health.Ready().ok) << health.Ready().reason;
  health.PassStarted();
  health.PassFailed(PassFailure::kReceiver);
  health.PassEnded();
  health.SetConfigProblem("the syslog section is invalid: y");
  EXPECT_EQ(health.Ready().reason, "the syslog section is invalid: y");
  health.SetConfigProblem("");
  // Once the problem is cleared, readiness falls back to the last pass, which failed on the
  // receiver.
  EXPECT_EQ(health.Ready().reason, "the last pass failed (receiver)");
}

TEST(Health, AReloadedPeriodMovesTheIdleWindow) {
  FakeSteady steady;
  Health health(HealthOptions{std::chrono::minutes(5), kProgressWindow, steady.fn()});
  health.PassStarted();
  health.PassEnded();
  // 11 minutes is past the limit of two 5-minute periods (10 minutes).
  steady.Advance(std::chrono::minutes(11));
  EXPECT_FALSE(health.Alive().ok);
  // An hourly period waits longer between passes: not a stopped loop.
  health.SetPeriod(std::chrono::hours(1));
  // SetPeriod applies to the time already elapsed. With an hourly period the limit becomes 120
  // minutes, so 11 minutes is fine again, and 11+110=121 minutes is past it.
  EXPECT_TRUE(health.Alive().ok);
  steady.Advance(std::chrono::minutes(110));
  EXPECT_FALSE(health.Alive().ok);
}

TEST_F(MetricsEndpoint, HealthAnswersSayWhy) {
  Recorder& r = recorder();
  r.PassStarted();
  r.PassFailed(PassFailure::kStore);
  r.PassEnded();
  // The failure class appears in the reason in parentheses.
  EXPECT_EQ(Get(server_->port(), "/readyz").body, "the last pass failed (store)\n");
  r.PassStarted();
  // 400 s without a Forwarded report during a running pass is past the 300 s limit quoted in the
  // message.
  steady_.Advance(std::chrono::seconds(400));
  EXPECT_EQ(Get(server_->port(), "/healthz").body,
            "the running pass has shown no progress for 400 s (limit 300 s)\n");
  r.PassEnded();
  // After the pass ends, 601 s is one second past the 600 s limit, twice the 5-minute period.
  steady_.Advance(std::chrono::seconds(601));
  EXPECT_EQ(Get(server_->port(), "/healthz").body,
            "the polling loop has not ticked for 601 s (limit 600 s)\n");
}

TEST_F(MetricsEndpoint, OnlyReadsAreServed) {
  EXPECT_EQ(Get(server_->port(), "/healthz", "POST").status, 405);
  EXPECT_EQ(Get(server_->port(), "/readyz", "DELETE").status, 405);
  // HEAD is treated as a read and answers like GET.
  EXPECT_EQ(Get(server_->port(), "/healthz", "HEAD").status, 200);
  EXPECT_EQ(Get(server_->port(), "/", "GET").status, 404);
  // Paths outside the served endpoints get 404, so the path is not looked up as a file.
  EXPECT_EQ(Get(server_->port(), "/etc/passwd", "GET").status, 404);
}

// Only a dotted IPv4 literal, a colon and a decimal port from 0 to 65535 pass. Host names, IPv6,
// signs, trailing characters and out-of-range ports fail, and every refusal uses the same message
// quoting the input.
TEST(MetricsListen, OnlyAnIPv4AddressAndPort) {
  struct Case {
    const char* listen;
    bool ok;
  } const kCases[] = {
      {"127.0.0.1:9464", true},
      {"0.0.0.0:9464", true},
      {"10.1.2.3:0", true},
      {"127.0.0.1:65535", true},
      {"127.0.0.1:65536", false},
      {"127.0.0.1", false},
      {"9464", false},
      {":9464", false},
      {"localhost:9464", false},
      {"[::1]:9464", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:94a", false},
      {"127.0.0.1:9464s", false},
      {"127.0.0.1:-1", false},
      {"127.0.0.1:123456", false},
      {"", false},
  };
  for (const Case& c : kCases) {
    const Status s = CheckMetricsListen(c.listen);
    EXPECT_EQ(s.ok(), c.ok) << c.listen << ": " << s.message();
    if (!c.ok) {
      EXPECT_EQ(s.message(), fmt::format("metrics listen \"{}\" is not an IPv4 address and port "
                                         "such as 127.0.0.1:9464",
                                         c.listen));
    }
  }
}

TEST_F(MetricsEndpoint, APortInUseIsOneClearError) {
  MetricsServerOptions options;
  options.listen = "127.0.0.1:" + std::to_string(server_->port());
  auto second = MetricsServer::Start(options, &metrics_, &health_);
  ASSERT_FALSE(second.ok());
  // The message gives errno's number and its text after the address. The second Start fails
  // without taking the first server down.
  EXPECT_EQ(second.status().message(),
            fmt::format("cannot bind to {}: 98 (Address already in use)", options.listen));
  // The first server is unharmed, health checks included.
  EXPECT_EQ(Get(server_->port(), "/healthz").status, 200);

  options.listen = "192.0.2.1:9464";  // an address this host does not have
  auto foreign = MetricsServer::Start(options, &metrics_, &health_);
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.status().message(),
            "cannot bind to 192.0.2.1:9464: 99 (Cannot assign requested address)");
}

// Counts the entries of /proc/self/task, one per thread of this process, skipping "." and "..". It
// returns -1 when the directory cannot be opened.
int ThreadCount() {
  int n = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n;
}

// A client that connects and then says nothing (or only part of a request).
UniqueFd ConnectQuietly(int port) {
  // The socket is non-blocking, so connect returns at once, usually before the handshake
  // completes, and its result is ignored. Callers that must write wait for POLLOUT first.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
  return fd;
}

TEST_F(MetricsEndpoint, AFloodOfSlowClientsCostsNoThreadsAndPasses) {
  MetricsServerOptions options;
  // A 300 ms request limit lets the quiet clients be cut off well within the test's waits.
  options.request_timeout = std::chrono::milliseconds(300);
  Start(options);
  // The thread count is taken after the server has started, so the server's own threads are in the
  // baseline.
  const int threads_serving = ThreadCount();

  std::vector<UniqueFd> clients;
  for (int i = 0; i < 24; ++i) {
    clients.push_back(ConnectQuietly(server_->port()));
    // Even-numbered clients send part of a request line and odd ones send nothing, so both kinds
    // of stalled connection are covered.
    if (i % 2 == 0) {
      (void)::send(clients.back().get(), "GET /metr", 9, MSG_NOSIGNAL);  // never finished
    }
  }
  // Reports go on at full speed while every server thread is taken.
  std::thread reporter([&] {
    for (int i = 0; i < 100000; ++i) recorder().Forwarded(1, 10);
  });
  // The reporter is joined before counting, so its own thread is not in the second count.
  reporter.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(ThreadCount(), threads_serving) << "a thread per connection";

  // Once the slow clients are cut off at the request time limit, a scrape
  // gets through and counts every report.
  const std::map<std::string, double> samples = Scrape();
  // 100000 reports of one record each add up to exactly 100000 records, with none lost while the
  // server was busy.
  EXPECT_EQ(samples.at("kestrel_relay_forwarded_records_total"), 100000);
  EXPECT_EQ(ThreadCount(), threads_serving);
}

TEST_F(MetricsEndpoint, AnOverlongRequestIsRefused) {
  UniqueFd client = ConnectQuietly(server_->port());
  pollfd writable{client.get(), POLLOUT, 0};
  // Waits up to 5 s for the non-blocking connect to finish before sending.
  ASSERT_EQ(::poll(&writable, 1, 5000), 1);
  // The padding header alone is 64 KiB, so the whole request is far larger than the header size
  // the server is expected to accept.
  const std::string request =
      "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Padding: " + std::string(64 * 1024, 'a') + "\r\n\r\n";
  size_t sent = 0;
  while (sent < request.size()) {
    pollfd out{client.get(), POLLOUT, 0};
    if (::poll(&out, 1, 2000) != 1) break;
    const ssize_t n =
        ::send(client.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server gave up on it: refused either way
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  for (;;) {
    pollfd in{client.get(), POLLIN, 0};
    // Reads until the server closes the connection or stays silent for 5 s. Either way, the answer
    // must not be a 200 or carry metrics.
    if (::poll(&in, 1, 5000) != 1) break;
    char buffer[4096];
    const ssize_t n = ::recv(client.get(), buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_THAT(answer, ::testing::Not(HasSubstr(" 200 "))) << answer;
  EXPECT_THAT(answer, ::testing::Not(HasSubstr("kestrel_relay")));
  // And the server goes on serving.
  EXPECT_EQ(Get(server_->port(), "/metrics").status, 200);
}

TEST_F(MetricsEndpoint, ReportsFromManyThreadsAddUpWhileScraped) {
  std::atomic<bool> done{false};
  // The scraper keeps reading the metrics during the whole run, so reports and reads overlap.
  std::thread scraper([&] {
    while (!done.load()) (void)Get(server_->port(), "/metrics");
  });
  std::vector<std::thread> reporters;
  for (int t = 0; t < 4; ++t) {
    reporters.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        recorder().Forwarded(2, 3);
        recorder().Downloaded(5);
        recorder().StoreRequested(StoreRequest::kDownload);
      }
    });
  }
  // The reporters are joined before done is set, so the scraper runs for the whole reporting
  // phase. The final Scrape below comes after every report.
  for (std::thread& t : reporters) t.join();
  done = true;
  scraper.join();
  const std::map<std::string, double> samples = Scrape();
  // Four threads run 20000 iterations each, 80000 in all. That gives records 2×80000=160000, bytes
  // 3×80000=240000, downloaded 5×80000=400000 and 80000 download requests.
  EXPECT_EQ(samples.at("kestrel_relay_forwarded_records_total"), 160000);
  EXPECT_EQ(samples.at("kestrel_relay_forwarded_bytes_total"), 240000);
  EXPECT_EQ(samples.at("kestrel_relay_downloaded_bytes_total"), 400000);
  EXPECT_EQ(samples.at("kestrel_relay_store_requests_total{operation=\"download\"}"), 80000);
  // The fan-out delivered the same reports to health_, so its record total matches the metric.
  EXPECT_EQ(health_.summary().records_total, 160000u);
}

}  // namespace
}  // namespace kestrel
