// A Recorder that adds up every report, for tests that check what a module
// reports. Thread-safe.
#ifndef KESTREL_TESTS_SUPPORT_RECORDING_RECORDER_H_
#define KESTREL_TESTS_SUPPORT_RECORDING_RECORDER_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "base/recorder.h"

namespace kestrel::testing {

class RecordingRecorder : public Recorder {
 public:
  void PassStarted() override { ++passes_started; }
  void PassFailed(PassFailure failure) override { ++failures[static_cast<size_t>(failure)]; }
  void PassEnded() override { ++passes_ended; }
  void CheckpointAt(const Time& time) override {
    std::lock_guard<std::mutex> lock(mu_);
    checkpoints_.push_back(time);
  }
  void OldestWaiting(std::optional<Time> last_modified) override {
    std::lock_guard<std::mutex> lock(mu_);
    waiting_.push_back(last_modified);
  }
  void StoreRequested(StoreRequest request) override { ++requests[static_cast<size_t>(request)]; }
  void Downloaded(uint64_t bytes) override { downloaded += bytes; }
  void ReceiverReached(bool reachable) override { ++(reachable ? reached : unreachable); }
  void Forwarded(uint64_t n, uint64_t bytes) override {
    records += n;
    forwarded_bytes += bytes;
    ++writes;
  }
  void ObjectForwarded() override { ++objects; }
  void ObjectSkipped(SkipReason reason) override { ++skipped[static_cast<size_t>(reason)]; }
  void QuarantineHolds(size_t entries, std::optional<Time>) override { quarantined = entries; }

  // Every CheckpointAt and OldestWaiting, in order.
  std::vector<Time> checkpoints() const {
    std::lock_guard<std::mutex> lock(mu_);
    return checkpoints_;
  }
  std::vector<std::optional<Time>> waiting() const {
    std::lock_guard<std::mutex> lock(mu_);
    return waiting_;
  }

  std::atomic<int> passes_started{0};
  std::atomic<int> passes_ended{0};
  std::array<std::atomic<int>, 3> failures{};
  std::array<std::atomic<int>, 2> requests{};
  std::atomic<uint64_t> downloaded{0};
  std::atomic<int> reached{0};
  std::atomic<int> unreachable{0};
  std::atomic<uint64_t> records{0};
  std::atomic<uint64_t> forwarded_bytes{0};
  std::atomic<int> writes{0};
  std::atomic<int> objects{0};
  std::array<std::atomic<int>, 3> skipped{};
  std::atomic<size_t> quarantined{0};

 private:
  mutable std::mutex mu_;
  std::vector<Time> checkpoints_;             // guarded by mu_
  std::vector<std::optional<Time>> waiting_;  // guarded by mu_
};

}  // namespace kestrel::testing

#endif  // KESTREL_TESTS_SUPPORT_RECORDING_RECORDER_H_
