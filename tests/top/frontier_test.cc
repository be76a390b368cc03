// Which time the checkpoint may take, what is recorded and what quarantined,
// for every order in which a pass's objects can finish.
#include "frontier.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kestrel {
namespace {

// Counts seconds from a fixed base of 1'700'000'000 Unix seconds so the table can use small
// numbers. The loop subtracts the same base to read times back, and negative seconds fall before
// the starting checkpoint At(0).
Time At(int64_t second) { return Time::FromUnix(1'700'000'000 + second, 0); }

// One report to the frontier: which object, by its index in the case's times, finished and how.
struct Arrival {
  size_t index;
  Outcome outcome;
};

struct Case {
  const char* what;
  // The index of each entry here is the index the arrivals and the expected sets use.
  std::vector<int64_t> times;  // the objects' seconds, in forwarding order
  FrontierOptions options;
  std::vector<Arrival> arrivals;
  // Expected: every checkpoint time the steps gave, in order; the objects
  // recorded and quarantined; where the pass leaves the checkpoint.
  std::vector<int64_t> saves;
  // A set, since the test checks only which objects were recorded, not the step that listed them.
  std::set<size_t> recorded;
  std::vector<size_t> quarantined;
  // Seconds of frontier.Final() once every arrival has been given.
  int64_t final;
  // The lowest index that ended kFailed. In "the earliest failure is the pass's", object 3 fails
  // before object 1, yet 1 is expected.
  std::optional<size_t> first_failure;
};

using O = Outcome;

// Each case feeds its arrivals to a fresh Frontier and compares the checkpoint times of every
// step, the union of recorded objects, the quarantine in order, the final checkpoint, the first
// failure and complete().
TEST(FrontierTest, TableOfArrivalOrdersAndOutcomes) {
  // Objects 0..3 at seconds 1, 2, 2, 3 unless a case says otherwise; the
  // checkpoint starts at second 0.
  const std::vector<int64_t> kTimes = {1, 2, 2, 3};
  // The start is second 0 and the other three fields are unset. The cases below set the second to
  // At(3) where they speak of a bound, and the fourth to At(9) where they speak of a settle limit.
  const FrontierOptions kPlain{At(0), std::nullopt, false, std::nullopt};
  // Traced for "a time is complete only with its last object". After object 0, second 1 has no
  // object left, so the checkpoint is 1. Object 2 then arrives while object 1 (also at second 2)
  // is in flight, so there is no save and object 2 is recorded. Object 1 completes second 2, and
  // object 3 completes second 3.
  const Case kCases[] = {
      {"in order, each time once complete",
       kTimes,
       kPlain,
       {{0, O::kForwarded}, {1, O::kForwarded}, {2, O::kForwarded}, {3, O::kForwarded}},
       {1, 2, 3},
       {},
       {},
       3,
       std::nullopt},
      {"a time is complete only with its last object",
       kTimes,
       kPlain,
       {{0, O::kForwarded}, {2, O::kForwarded}, {1, O::kForwarded}, {3, O::kForwarded}},
       {1, 2, 3},
       {2},
       {},
       3,
       std::nullopt},
      {"newest first: recorded early, then everything at once",
       kTimes,
       kPlain,
       {{3, O::kForwarded}, {2, O::kForwarded}, {1, O::kForwarded}, {0, O::kForwarded}},
       {3},
       {1, 2, 3},
       {},
       3,
       std::nullopt},
      {"a failure holds the checkpoint before it; later ones are recorded",
       kTimes,
       kPlain,
       {{0, O::kForwarded}, {1, O::kFailed}, {2, O::kForwarded}, {3, O::kForwarded}},
       {1},
       {2, 3},
       {},
       1,
       1},
      {"the earliest failure is the pass's",
       kTimes,
       kPlain,
       {{3, O::kFailed}, {1, O::kFailed}, {0, O::kForwarded}},
       {1},
       {},
       {},
       1,
       1},
      {"failed for good: quarantined as the frontier passes, in order",
       kTimes,
       kPlain,
       {{2, O::kFailedForGood}, {1, O::kFailedForGood}, {0, O::kForwarded}, {3, O::kForwarded}},
       {2, 3},
       {},
       {1, 2},
       3,
       std::nullopt},
      {"a quarantine entry waits behind an object still in flight",
       kTimes,
       kPlain,
       {{1, O::kFailedForGood}, {0, O::kFailed}},
       {},
       {},
       {},
       0,
       0},
      {"gone objects count as done and are never recorded",
       kTimes,
       FrontierOptions{At(0), std::nullopt, true, std::nullopt},
       {{0, O::kGone}, {1, O::kForwarded}, {2, O::kGone}, {3, O::kFailedForGood}},
       {1, 2, 3},
       {1, 3},
       {3},
       3,
       std::nullopt},
      {"the bound's time is never complete; its objects are recorded",
       kTimes,
       FrontierOptions{At(0), At(3), false, At(9)},
       {{0, O::kForwarded}, {1, O::kForwarded}, {2, O::kForwarded}, {3, O::kForwarded}},
       {1, 2},
       {3},
       {},
       2,
       std::nullopt},
      {"a whole, complete pass moves on to the settle limit",
       kTimes,
       FrontierOptions{At(0), std::nullopt, false, At(9)},
       {{0, O::kForwarded}, {1, O::kForwarded}, {2, O::kForwarded}, {3, O::kForwarded}},
       {1, 2, 3},
       {},
       {},
       9,
       std::nullopt},
      {"an incomplete pass never reaches the settle limit",
       kTimes,
       FrontierOptions{At(0), std::nullopt, false, At(9)},
       {{0, O::kForwarded}, {3, O::kForwarded}, {1, O::kFailed}},
       {1},
       {3},
       {},
       1,
       1},
      {"objects of the look-back leave the checkpoint where it is",
       {-5, -4, 2},
       FrontierOptions{At(0), std::nullopt, true, std::nullopt},
       {{0, O::kForwarded}, {1, O::kForwarded}, {2, O::kForwarded}},
       {2},
       {0, 1, 2},
       {},
       2,
       std::nullopt},
      {"nothing selected",
       {},
       FrontierOptions{At(0), std::nullopt, false, At(9)},
       {},
       {},
       {},
       {},
       9,
       std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // The objects are named o0, o1 and so on, and all share the same third field.
    std::vector<ObjectVersion> objects;
    for (size_t i = 0; i < c.times.size(); ++i) {
      objects.push_back({"o" + std::to_string(i), At(c.times[i]), "\"e\""});
    }
    Frontier frontier(objects, c.options);
    std::vector<int64_t> saves;
    std::set<size_t> recorded;
    std::vector<size_t> quarantined;
    for (const Arrival& arrival : c.arrivals) {
      const Frontier::Step step = frontier.Arrive(arrival.index, arrival.outcome);
      // Each step's records merge into one set, so an object listed by more than one step is
      // counted once.
      recorded.insert(step.record.begin(), step.record.end());
      // The quarantine is appended as a vector, so both the order across steps and any repeats are
      // checked.
      quarantined.insert(quarantined.end(), step.quarantine.begin(), step.quarantine.end());
      // Only steps that move the checkpoint carry one. Steps without one add nothing, which is why
      // "newest first" has the single save 3.
      if (step.checkpoint) saves.push_back(step.checkpoint->unix_seconds() - 1'700'000'000);
    }
    EXPECT_EQ(saves, c.saves);
    EXPECT_EQ(recorded, c.recorded);
    EXPECT_EQ(quarantined, c.quarantined);
    // Final() can differ from the last save. The settle-limit cases end at 9 with saves up to 3,
    // and "nothing selected" ends at 9 without a single step.
    EXPECT_EQ(frontier.Final().unix_seconds() - 1'700'000'000, c.final);
    EXPECT_EQ(frontier.first_failure(), c.first_failure);
    // complete() is expected only when no object failed and every object arrived. The
    // quarantine-wait case gives two of its four arrivals and so is incomplete.
    EXPECT_EQ(frontier.complete(), !c.first_failure && c.arrivals.size() == c.times.size());
  }
}

}  // namespace
}  // namespace kestrel
