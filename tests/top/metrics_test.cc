// The metrics the relay keeps, read back through a scrape: every report in
// its sample, the gauges that follow the clock, failures counted once per
// pass and class, labels from fixed sets, an exposition promtool accepts, and
// reports from many threads adding up; and the health verdicts.
#include "metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "health.h"
#include "metrics_server.h"
#include "support/daemon.h"
#include "support/fakes.h"
#include "support/metrics_endpoint.h"

namespace kestrel {
namespace {

using testing::Answer;
using testing::At;
using testing::FakeSteady;
using testing::FixedClock;
using testing::Get;
using ::testing::HasSubstr;
using testing::kPeriod;
using testing::MetricsEndpoint;
using testing::PromtoolCheckMetrics;

// The reports traced to the expected samples: 3+2 records, 300+150 bytes and 1000+24 downloaded
// bytes. The pass takes 7 s on the steady clock, so it falls in le="15" and not in le="5". With
// the wall clock at 10:00, the 09:00 checkpoint lags 3600 s and the 08:00 quarantine entry is 7200
// s old.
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
  // Keys as Scrape returns them: the family name with its label set.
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
  // A missing sample is reported and the loop goes on, so one run names every missing sample.
  for (const auto& e : kExpected) {
    auto it = samples.find(e.sample);
    if (it == samples.end()) {
      ADD_FAILURE() << "no sample " << e.sample;
      continue;
    }
    EXPECT_DOUBLE_EQ(it->second, e.value) << e.sample;
  }
}

// A scrape taken before any report.
TEST_F(MetricsEndpoint, UnknownStateIsLeftOutRatherThanShownAsZero) {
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
  // The lag is the wall clock minus the checkpoint, 10:00:00 − 09:59:00 = 60 s; the age is
  // 10:00:00 − 09:58:30 = 90 s.
  EXPECT_EQ(Scrape().at("kestrel_relay_checkpoint_lag_seconds"), 60);
  EXPECT_EQ(Scrape().at("kestrel_relay_oldest_waiting_object_age_seconds"), 90);

  // No report in between: a scrape reads the clock itself.
  clock_.Advance(std::chrono::seconds(30));
  // After 30 s more the values are 90 s and 120 s, with no report in between.
  EXPECT_EQ(Scrape().at("kestrel_relay_checkpoint_lag_seconds"), 90);
  EXPECT_EQ(Scrape().at("kestrel_relay_oldest_waiting_object_age_seconds"), 120);

  // nullopt clears the waiting object and the age reads 0.
  r.OldestWaiting(std::nullopt);
  EXPECT_EQ(Scrape().at("kestrel_relay_oldest_waiting_object_age_seconds"), 0);

  // What a pass leaves waiting is the next pass's to select again.
  r.OldestWaiting(At("2024-03-05T09:00:00Z"));
  r.CheckpointAt(At("2024-03-05T10:00:28Z"));
  // PassEnded sets the waiting age back to 0 despite the 09:00 report. The lag is then 10:00:30 −
  // 10:00:28 = 2 s.
  r.PassEnded();
  const std::map<std::string, double> after = Scrape();
  EXPECT_EQ(after.at("kestrel_relay_oldest_waiting_object_age_seconds"), 0);
  EXPECT_EQ(after.at("kestrel_relay_checkpoint_lag_seconds"), 2);
}

TEST_F(MetricsEndpoint, AFailedPassCountsOncePerClassAndIsNoCompletePass) {
  Recorder& r = recorder();
  r.PassStarted();
  r.PassEnded();
  // The first complete pass is stamped with the wall clock at its end, 10:00.
  const double first_complete = Scrape().at("kestrel_relay_last_complete_pass_timestamp_seconds");
  EXPECT_EQ(first_complete, At("2024-03-05T10:00:00Z").unix_seconds());

  clock_.Advance(std::chrono::minutes(5));
  r.PassStarted();
  r.PassFailed(PassFailure::kCheckpoint);
  // Two reports of the same class in one pass count once.
  r.PassFailed(PassFailure::kCheckpoint);  // every save of the pass failed
  r.PassFailed(PassFailure::kReceiver);
  r.PassEnded();
  std::map<std::string, double> samples = Scrape();
  EXPECT_EQ(samples.at("kestrel_relay_pass_failures_total{class=\"checkpoint\"}"), 1);
  EXPECT_EQ(samples.at("kestrel_relay_pass_failures_total{class=\"receiver\"}"), 1);
  EXPECT_EQ(samples.at("kestrel_relay_pass_failures_total{class=\"store\"}"), 0);
  // A pass with failures leaves the complete-pass time unchanged, yet its duration is still
  // counted, which gives 2.
  EXPECT_EQ(samples.at("kestrel_relay_last_complete_pass_timestamp_seconds"), first_complete);
  EXPECT_EQ(samples.at("kestrel_relay_pass_duration_seconds_count"), 2);

  // The next pass starts with a clean slate.
  clock_.Advance(std::chrono::minutes(5));
  r.PassStarted();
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
  // An empty version shows as "unknown" and an unrecognised receiver text as "other". The text
  // itself is never echoed, so nothing in it reaches the output.
  Metrics odd(MetricsOptions{&clock_, "", "carrier-pigeon://secret@host", kPeriod, steady_.fn()});
  Health health(HealthOptions{kPeriod, kProgressWindow, steady_.fn()});
  MetricsServerOptions options;
  options.listen = "127.0.0.1:0";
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
  // Gives promtool's exit status and its printed output.
  const auto [status, printed] = PromtoolCheckMetrics(answer.body);
  EXPECT_EQ(status, 0) << printed << "\n" << answer.body;
  // promtool names a lint problem per line; our own families must raise none.
  EXPECT_THAT(printed, ::testing::Not(HasSubstr("kestrel_relay"))) << printed;
  EXPECT_THAT(printed, ::testing::Not(HasSubstr("process_"))) << printed;
  // Objects counted as skipped are not lost: the help says where they went.
  EXPECT_THAT(answer.body, HasSubstr("go into the quarantine, which tries them again"));
  // The process's own, as every dashboard expects them.
  for (const char* family :
       {"# TYPE process_cpu_seconds_total counter", "# TYPE process_resident_memory_bytes gauge",
        "# TYPE process_virtual_memory_bytes gauge", "# TYPE process_open_fds gauge",
        "# TYPE process_max_fds gauge", "# TYPE process_start_time_seconds gauge"}) {
    EXPECT_THAT(answer.body, HasSubstr(family));
  }
}

// A section no pass can work with keeps the relay unready whatever the
// passes do, and names itself; once cleared, the passes decide again.
TEST(Health, AConfigurationProblemOutranksThePasses) {
  FakeSteady steady;
  Health health(HealthOptions{std::chrono::minutes(5), kProgressWindow, steady.fn()});
  // A non-empty problem makes Ready fail with that exact text; an empty string clears it.
  health.SetConfigProblem("the syslog section is invalid: x");
  EXPECT_EQ(health.Ready().reason, "the syslog section is invalid: x");
  health.PassStarted();
  health.PassEnded();
  EXPECT_FALSE(health.Ready().ok);
  EXPECT_EQ(health.Ready().reason, "the syslog section is invalid: x");
  EXPECT_TRUE(health.Alive().ok) << "a problem of the configuration holds no loop";
  health.SetConfigProblem("");
  EXPECT_TRUE(health.Ready().ok) << health.Ready().reason;
  health.PassStarted();
  health.PassFailed(PassFailure::kReceiver);
  health.PassEnded();
  health.SetConfigProblem("the syslog section is invalid: y");
  EXPECT_EQ(health.Ready().reason, "the syslog section is invalid: y");
  health.SetConfigProblem("");
  // Once the problem is cleared, readiness goes back to the last pass's outcome, the failed
  // receiver pass.
  EXPECT_EQ(health.Ready().reason, "the last pass failed (receiver)");
}

TEST(Health, AReloadedPeriodMovesTheIdleWindow) {
  FakeSteady steady;
  Health health(HealthOptions{std::chrono::minutes(5), kProgressWindow, steady.fn()});
  health.PassStarted();
  health.PassEnded();
  // 11 minutes exceed two 5-minute periods.
  steady.Advance(std::chrono::minutes(11));
  EXPECT_FALSE(health.Alive().ok);
  // An hourly period waits longer between passes: not a stopped loop.
  health.SetPeriod(std::chrono::hours(1));
  EXPECT_TRUE(health.Alive().ok);
  steady.Advance(std::chrono::minutes(110));
  EXPECT_FALSE(health.Alive().ok);
}

TEST_F(MetricsEndpoint, ReportsFromManyThreadsAddUpWhileScraped) {
  std::atomic<bool> done{false};
  // The scrapes run alongside the reporters and their answers are discarded; only the totals at
  // the end are checked.
  std::thread scraper([&] {
    while (!done.load()) (void)Get(server_->port(), "/metrics");
  });
  std::vector<std::thread> reporters;
  // 4 threads × 20000 iterations give 160000 records (2 each), 240000 bytes (3 each), 400000
  // downloaded bytes (5 each) and 80000 requests.
  for (int t = 0; t < 4; ++t) {
    reporters.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        recorder().Forwarded(2, 3);
        recorder().Downloaded(5);
        recorder().StoreRequested(StoreRequest::kDownload);
      }
    });
  }
  for (std::thread& t : reporters) t.join();
  done = true;
  scraper.join();
  const std::map<std::string, double> samples = Scrape();
  EXPECT_EQ(samples.at("kestrel_relay_forwarded_records_total"), 160000);
  EXPECT_EQ(samples.at("kestrel_relay_forwarded_bytes_total"), 240000);
  EXPECT_EQ(samples.at("kestrel_relay_downloaded_bytes_total"), 400000);
  EXPECT_EQ(samples.at("kestrel_relay_store_requests_total{operation=\"download\"}"), 80000);
  // health_ saw the same Forwarded reports, although only recorder() was called.
  EXPECT_EQ(health_.summary().records_total, 160000u);
}

}  // namespace
}  // namespace kestrel
