// The retry loop and the two stores' policies on a recording sleeper, the
// test-only delay scale, the error document parser and the failure classes
// of answers.
#include "store/retry.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "base/env.h"
#include "base/shutdown.h"
#include "support/fakes.h"
#include "test_only_settings.h"

namespace kestrel {
namespace {

using testing::RecordingSleeper;

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using ::testing::ElementsAreArray;

// Runs the loop over attempts that fail with `failures` in turn and then
// succeed; returns the outcome and records the waits.
RetryOutcome<int> RunAttempts(const RetryPolicy& policy, const std::vector<Status>& failures,
                              Sleeper* sleeper, int* calls) {
  *calls = 0;
  return RetryLoop<int>(policy, *sleeper, [&]() -> Result<int> {
    const size_t i = static_cast<size_t>((*calls)++);
    if (i < failures.size()) return failures[i];
    return 42;
  });
}

TEST(RetryPolicy, EachStoreWaitsOnItsOwnSchedule) {
  const Status busy = Status::Unavailable("busy");
  struct Case {
    const char* name;
    RetryPolicy policy;
    int failures;  // Unavailable failures before a success
    int attempts;
    bool exhausted;
    std::vector<nanoseconds> waits;
  };
  const Case kCases[] = {
      // Five attempts; a wait after every failed one, the fifth included.
      {"azure, every attempt fails",
       AzureRetryPolicy(),
       9,
       5,
       true,
       {seconds(5), seconds(10), seconds(20), seconds(40), seconds(80)}},
      {"azure, third attempt passes", AzureRetryPolicy(), 2, 3, false, {seconds(5), seconds(10)}},
      {"azure, first attempt passes", AzureRetryPolicy(), 0, 1, false, {}},
      // At start-up: five attempts, no wait after the last; 15 s of waits.
      {"azure at start-up, every attempt fails",
       AzureStartupRetryPolicy(),
       9,
       5,
       true,
       {seconds(1), seconds(2), seconds(4), seconds(8)}},
      // Four attempts; full jitter (here half of each step); no wait after the last.
      {"s3, every attempt fails",
       S3RetryPolicy([] { return 0.5; }),
       9,
       4,
       true,
       {milliseconds(500), milliseconds(1000), milliseconds(2000)}},
      {"s3, second attempt passes",
       S3RetryPolicy([] { return 0.5; }),
       1,
       2,
       false,
       {milliseconds(500)}},
      // At the top of the jitter range: 1, 2, 4 s.
      {"s3, full draw",
       S3RetryPolicy([] { return 1.0; }),
       9,
       4,
       true,
       {seconds(1), seconds(2), seconds(4)}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RecordingSleeper sleeper;
    int calls = 0;
    RetryOutcome<int> outcome = RunAttempts(
        c.policy, std::vector<Status>(static_cast<size_t>(c.failures), busy), &sleeper, &calls);
    EXPECT_EQ(outcome.attempts, c.attempts);
    EXPECT_EQ(calls, c.attempts);
    EXPECT_EQ(outcome.exhausted, c.exhausted);
    EXPECT_EQ(outcome.result.ok(), !c.exhausted);
    if (c.exhausted) {
      EXPECT_EQ(outcome.result.status().message(), "busy");
    } else {
      EXPECT_EQ(*outcome.result, 42);
    }
    EXPECT_THAT(sleeper.waits, ElementsAreArray(c.waits));
  }
}

TEST(RetryPolicy, OnlyRetriedCodesAreTriedAgain) {
  const Status kNotRetried[] = {Status::Error("bad key"), Status::NotFound("gone"),
                                Status::Permanent("corrupt"), Status::Refused("no listener")};
  for (const RetryPolicy& policy : {AzureRetryPolicy(), S3RetryPolicy([] { return 1.0; })}) {
    for (const Status& failure : kNotRetried) {
      SCOPED_TRACE(failure.message());
      RecordingSleeper sleeper;
      int calls = 0;
      RetryOutcome<int> outcome = RunAttempts(policy, {failure, failure}, &sleeper, &calls);
      EXPECT_EQ(calls, 1);
      EXPECT_FALSE(outcome.exhausted);
      EXPECT_EQ(outcome.result.status().code(), failure.code());
      EXPECT_TRUE(sleeper.waits.empty());
    }
    // A transient failure followed by one that is not retried ends there.
    RecordingSleeper sleeper;
    int calls = 0;
    RetryOutcome<int> outcome = RunAttempts(
        policy, {Status::Unavailable("busy"), Status::Error("bad key")}, &sleeper, &calls);
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(outcome.exhausted);
    EXPECT_EQ(outcome.result.status().message(), "bad key");
    EXPECT_EQ(sleeper.waits.size(), 1u);
  }
}

// A sleeper whose waits raise a stop on a source of the test's own, as a
// signal arriving during a back-off would.
class StoppingSleeper : public RecordingSleeper {
 public:
  StoppingSleeper(StopSource* stop, size_t stop_at_wait) : stop_(stop), stop_at_(stop_at_wait) {}
  void Sleep(nanoseconds d) override {
    RecordingSleeper::Sleep(d);
    if (waits.size() == stop_at_) stop_->Request(15);
  }

 private:
  StopSource* stop_;
  size_t stop_at_;
};

TEST(RetryPolicy, AStopEndsTheLoopWithTheLastFailure) {
  struct Case {
    const char* name;
    bool stop_before;     // the stop is already asked for at the first attempt
    size_t stop_at_wait;  // else: asked for during this wait (1-based; 0 never)
    int failures;         // Unavailable failures before a success
    int attempts;
    size_t waits;
    bool stopped;
    bool exhausted;
  };
  const Case kCases[] = {
      {"stop before: one attempt, no wait", true, 0, 9, 1, 0, true, false},
      {"stop in the first wait", false, 1, 9, 1, 1, true, false},
      {"stop in the third wait", false, 3, 9, 3, 3, true, false},
      {"a success is given even when stopping", true, 0, 0, 1, 0, false, false},
      {"no stop: every attempt", false, 0, 9, 5, 5, false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StopSource stop;
    if (c.stop_before) stop.Request(15);
    RetryPolicy policy = AzureRetryPolicy();
    policy.stop = &stop;
    StoppingSleeper sleeper(&stop, c.stop_at_wait);
    int calls = 0;
    RetryOutcome<int> outcome = RetryLoop<int>(policy, sleeper, [&]() -> Result<int> {
      if (calls++ < c.failures) return Status::Unavailable(fmt::format("busy {}", calls));
      return 42;
    });
    EXPECT_EQ(calls, c.attempts);
    EXPECT_EQ(outcome.attempts, c.attempts);
    EXPECT_EQ(sleeper.waits.size(), c.waits);
    EXPECT_EQ(outcome.stopped, c.stopped);
    EXPECT_EQ(outcome.exhausted, c.exhausted);
    if (c.failures == 0) {
      EXPECT_EQ(*outcome.result, 42);
    } else {
      // The failure of the last attempt made, with its code.
      EXPECT_TRUE(outcome.result.status().IsUnavailable());
      EXPECT_EQ(outcome.result.status().message(), fmt::format("busy {}", c.attempts));
    }
  }
}

// The observer hears each failure that is tried again, before its wait and
// with the wait that is then slept; not the last failure, nor a success.
TEST(RetryPolicy, TheObserverHearsEachRetryWithItsWait) {
  struct Heard {
    std::string failure;
    int next_attempt;
    int max_attempts;
    nanoseconds wait;
    size_t slept_before;  // waits slept when it was told
  };
  struct Case {
    const char* name;
    RetryPolicy policy;
    int failures;
    size_t heard;
  };
  double draw = 0.0;
  const Case kCases[] = {
      {"azure, every attempt fails: four retries, none after the last", AzureRetryPolicy(), 9, 4},
      {"azure at start-up, third attempt passes", AzureStartupRetryPolicy(), 2, 2},
      {"S3 with jitter, every attempt fails", S3RetryPolicy([&draw] { return draw += 0.25; }), 9,
       kS3MaxAttempts - 1},
      {"first attempt passes", AzureRetryPolicy(), 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RetryPolicy policy = c.policy;
    RecordingSleeper sleeper;
    std::vector<Heard> heard;
    policy.on_retry = [&](const Status& failure, int next, int max, nanoseconds wait) {
      heard.push_back({failure.message(), next, max, wait, sleeper.waits.size()});
    };
    int calls = 0;
    std::vector<Status> failures;
    for (int i = 0; i < c.failures; ++i)
      failures.push_back(Status::Unavailable(fmt::format("busy {}", i + 1)));
    (void)RunAttempts(policy, failures, &sleeper, &calls);
    ASSERT_EQ(heard.size(), c.heard);
    for (size_t i = 0; i < heard.size(); ++i) {
      EXPECT_EQ(heard[i].failure, fmt::format("busy {}", i + 1));
      EXPECT_EQ(heard[i].next_attempt, static_cast<int>(i) + 2);
      EXPECT_EQ(heard[i].max_attempts, policy.max_attempts);
      EXPECT_EQ(heard[i].slept_before, i) << "told before its wait";
      ASSERT_LT(i, sleeper.waits.size());
      EXPECT_EQ(heard[i].wait, sleeper.waits[i]) << "the wait told is the wait slept";
    }
  }
}

TEST(RetryPolicy, WithoutAStopSourceNothingEndsTheLoopEarly) {
  RetryPolicy policy = S3RetryPolicy([] { return 0.0; });
  policy.stop = nullptr;
  RecordingSleeper sleeper;
  int calls = 0;
  RetryOutcome<int> outcome =
      RunAttempts(policy, std::vector<Status>(9, Status::Unavailable("busy")), &sleeper, &calls);
  EXPECT_EQ(calls, kS3MaxAttempts);
  EXPECT_TRUE(outcome.exhausted);
  EXPECT_FALSE(outcome.stopped);
}

TEST(RetryPolicy, DelaysDoubleUpToTheCapWithoutOverflow) {
  RetryPolicy policy = S3RetryPolicy([] { return 1.0; });
  EXPECT_EQ(policy.Delay(0), kS3BackoffBase);
  EXPECT_EQ(policy.Delay(4), milliseconds(16000));
  EXPECT_EQ(policy.Delay(5), kS3BackoffCap);
  EXPECT_EQ(policy.Delay(200), kS3BackoffCap);
  // A draw outside [0, 1] from a faulty source stays within the cap.
  policy.random = [] { return 7.0; };
  EXPECT_EQ(policy.Delay(5), kS3BackoffCap);
  policy.random = [] { return -1.0; };
  EXPECT_EQ(policy.Delay(5), nanoseconds(0));
  // The default source draws within the step.
  policy = S3RetryPolicy();
  for (int attempt = 0; attempt < 8; ++attempt) {
    EXPECT_GE(policy.Delay(attempt), nanoseconds(0));
    EXPECT_LE(policy.Delay(attempt),
              std::min<nanoseconds>(kS3BackoffBase * (1 << attempt), kS3BackoffCap));
  }
  EXPECT_EQ(AzureRetryPolicy().Delay(4), seconds(80));
  EXPECT_EQ(AzureRetryPolicy().Delay(60), std::chrono::hours(1));  // the default cap
}

// The scale reaches the retry loops as the Env's sleeper, the one every
// client waits on.
TEST(RetryPolicy, TestScaleShortensEveryWaitButNotTheAttempts) {
  struct Case {
    const char* scale;
    std::vector<nanoseconds> waits;
  };
  const Case kCases[] = {
      {"0.001",
       {milliseconds(5), milliseconds(10), milliseconds(20), milliseconds(40), milliseconds(80)}},
      {"0", {nanoseconds(0), nanoseconds(0), nanoseconds(0), nanoseconds(0), nanoseconds(0)}},
      // Unusable scales leave the schedule as it is.
      {"-1", {seconds(5), seconds(10), seconds(20), seconds(40), seconds(80)}},
      {"fast", {seconds(5), seconds(10), seconds(20), seconds(40), seconds(80)}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.scale);
    std::vector<Status> problems;
    const TestOnlySettings settings = ReadTestOnlySettings(
        [&](const char* name) {
          return std::string_view(name) == kRetryDelayScaleVariable ? c.scale : nullptr;
        },
        &problems);
    RecordingSleeper recording;
    Env base = Env::Default();
    base.sleeper = &recording;
    std::unique_ptr<ScaledSleeper> scaled;
    PassTuning tuning;
    const Env env = WithTestOnlySettings(base, settings, &scaled, &tuning);
    int calls = 0;
    RetryOutcome<int> outcome = RunAttempts(
        AzureRetryPolicy(), std::vector<Status>(9, Status::Unavailable("x")), env.sleeper, &calls);
    EXPECT_EQ(calls, 5);
    EXPECT_TRUE(outcome.exhausted);
    EXPECT_THAT(recording.waits, ElementsAreArray(c.waits));
  }
}

TEST(ParseServiceError, ReadsBothStoresDocuments) {
  struct Case {
    const char* body;
    bool parsed;
    const char* code;
    const char* message;
    const char* query_name;
    const char* query_value;
  };
  const Case kCases[] = {
      {"<?xml version=\"1.0\"?><Error><Code>NoSuchKey</Code><Message>gone</Message>"
       "<Key>a</Key></Error>",
       true, "NoSuchKey", "gone", "", ""},
      {"\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?><Error><Code>"
       "InvalidQueryParameterValue</Code><Message>bad</Message><QueryParameterName>comp"
       "</QueryParameterName><QueryParameterValue>lst</QueryParameterValue></Error>",
       true, "InvalidQueryParameterValue", "bad", "comp", "lst"},
      {"<Error></Error>", true, "", "", "", ""},
      {"", false, "", "", "", ""},
      {"<html>proxy</html>", false, "", "", "", ""},
      {"not xml <Error>", false, "", "", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    const ServiceError error = ParseServiceError(c.body);
    EXPECT_EQ(error.parsed, c.parsed);
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(error.query_parameter_name, c.query_name);
    EXPECT_EQ(error.query_parameter_value, c.query_value);
  }
}

TEST(ClassifyFailedAnswer, DecidesWhatThePassDoes) {
  using Code = Status::Code;
  struct Case {
    long status;
    bool credentials;
    bool download;
    Code want;
  };
  const Case kCases[] = {
      {404, false, true, Code::kNotFound},     {404, false, false, Code::kNotFound},
      {408, false, true, Code::kUnavailable},  {429, false, true, Code::kUnavailable},
      {500, false, false, Code::kUnavailable}, {503, true, true, Code::kUnavailable},
      {599, false, true, Code::kUnavailable},  {401, false, true, Code::kError},
      {403, true, true, Code::kError},         {403, false, true, Code::kPermanent},
      {409, false, true, Code::kPermanent},    {400, false, true, Code::kPermanent},
      {403, false, false, Code::kError},       {409, false, false, Code::kError},
      {304, false, true, Code::kError},        {301, false, false, Code::kError},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(ClassifyFailedAnswer(c.status, c.credentials, c.download), c.want)
        << c.status << " credentials=" << c.credentials << " download=" << c.download;
  }
}

}  // namespace
}  // namespace kestrel
