#include "frontier.h"

#include <utility>

namespace kestrel {
namespace {

bool Settled(Outcome outcome) { return outcome != Outcome::kFailed; }

}  // namespace

Frontier::Frontier(std::span<const ObjectVersion> objects, FrontierOptions options)
    : objects_(objects),
      options_(std::move(options)),
      outcomes_(objects.size()),
      done_(options_.start) {}

Frontier::Step Frontier::Arrive(size_t i, Outcome outcome) {
  Step step;
  if (!Settled(outcome)) {
    if (!first_failure_ || i < *first_failure_) first_failure_ = i;
  } else if (outcome == Outcome::kForwarded && i > frontier_) {
    step.record.push_back(i);
  }
  outcomes_[i] = outcome;
  while (frontier_ < objects_.size() && outcomes_[frontier_] && Settled(*outcomes_[frontier_])) {
    Settle(frontier_, &step);
    ++frontier_;
  }
  return step;
}

void Frontier::Settle(size_t i, Step* step) {
  const ObjectVersion& object = objects_[i];
  const Outcome outcome = *outcomes_[i];
  ++step->settled;
  if (outcome == Outcome::kFailedForGood) step->quarantine.push_back(i);
  const bool cut = options_.complete_before.has_value();
  // The quarantine's objects count as done too: a look-back must not take
  // them as new again.
  const bool uncovered =
      options_.record_all || (cut && !(object.last_modified < *options_.complete_before));
  if (uncovered && outcome != Outcome::kGone) step->record.push_back(i);
  const bool last_of_its_time =
      i + 1 == objects_.size() || objects_[i + 1].last_modified != object.last_modified;
  // Objects before the checkpoint (the look-back) leave it where it is, and
  // a time some of whose objects were left out is not done.
  if (last_of_its_time && done_ < object.last_modified &&
      (!cut || object.last_modified < *options_.complete_before)) {
    done_ = object.last_modified;
    step->checkpoint = done_;
  }
}

Time Frontier::Final() const {
  if (complete() && !options_.complete_before && options_.settle_limit &&
      done_ < *options_.settle_limit) {
    return *options_.settle_limit;
  }
  return done_;
}

}  // namespace kestrel
