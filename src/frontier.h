// How far a pass has got: given the forwarding order of its objects and each
// object's outcome as it arrives, in any order, which checkpoint time may be
// saved, which objects go into the record of forwarded objects and which
// into the quarantine.
//
// The frontier is the first object not yet settled; every object before it
// is forwarded, gone or failed for good. A time is complete once the
// frontier has passed the last object of that time: the checkpoint may move
// to it, but never to or past the oldest time the selection's bound left
// out, since objects of that time are still in the store. An object failed
// for good is quarantined as the frontier passes it, so the quarantine takes
// objects in the pass's order. An object forwarded while one before it is
// not settled is recorded at once: should the pass end before the frontier
// gets there, the record keeps the next pass from sending it again. Objects
// the checkpoint cannot cover (of the time the bound cut, or every settled
// one for a store that looks back) are recorded as the frontier passes them.
//
// No threads, files or clock: the driver feeds it and acts on its answers.
// Not thread-safe.
#ifndef KESTREL_FRONTIER_H_
#define KESTREL_FRONTIER_H_

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "base/timeutil.h"
#include "store/listing.h"

namespace kestrel {

// How one object's forwarding ended.
enum class Outcome {
  kForwarded,      // every record proven at the receiver
  kGone,           // deleted from the store meanwhile: nothing to send
  kFailedForGood,  // can never be forwarded: the quarantine's
  kFailed,         // may work next pass: the checkpoint stays before it
};

struct FrontierOptions {
  // Where the checkpoint stands when the pass begins.
  Time start;
  // The oldest time the bound left out of the selection, if any.
  std::optional<Time> complete_before;
  // Record every settled object, not only what the checkpoint cannot cover
  // (a store that looks back before the checkpoint).
  bool record_all = false;
  // Where the checkpoint goes when every object settled and nothing was left
  // out, when it is later than the last complete time (the service's clock
  // less the settle margin).
  std::optional<Time> settle_limit;
};

class Frontier {
 public:
  // What the driver does after one arrival; indices into the objects.
  struct Step {
    std::vector<size_t> record;      // into the record of forwarded objects
    std::vector<size_t> quarantine;  // failed for good, in forwarding order
    size_t settled = 0;              // objects the frontier passed
    // The latest time completed by this arrival, if any.
    std::optional<Time> checkpoint;
  };

  // `objects` in forwarding order (oldest first); it must outlive the
  // frontier.
  Frontier(std::span<const ObjectVersion> objects, FrontierOptions options);

  // Object `i` ended with `outcome`. REQUIRES: i < size(), once per object.
  Step Arrive(size_t i, Outcome outcome);

  size_t size() const { return objects_.size(); }
  // Every object settled and none failed.
  bool complete() const { return frontier_ == objects_.size(); }
  // The earliest object that failed, in forwarding order.
  std::optional<size_t> first_failure() const { return first_failure_; }
  // The latest complete time (the start when none).
  const Time& done() const { return done_; }
  // Where the checkpoint stands once the pass is over: done(), or the settle
  // limit when the pass was complete and the selection whole.
  Time Final() const;

 private:
  void Settle(size_t i, Step* step);

  const std::span<const ObjectVersion> objects_;
  const FrontierOptions options_;
  std::vector<std::optional<Outcome>> outcomes_;
  size_t frontier_ = 0;
  std::optional<size_t> first_failure_;
  Time done_;
};

}  // namespace kestrel

#endif  // KESTREL_FRONTIER_H_
