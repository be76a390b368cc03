#include "base/in_flight.h"

#include <algorithm>
#include <memory>
#include <system_error>

namespace kestrel {

InFlight::InFlight(size_t limit) : limit_(std::max<size_t>(limit, 1)) {}

InFlight::~InFlight() {
  for (auto& [id, thread] : running_) thread.join();
}

void InFlight::Start(size_t id, std::function<Status()> task) {
  // Shared, so that the task is still here to run when no thread starts.
  auto shared = std::make_shared<std::function<Status()>>(std::move(task));
  if (limit_ > 1) {
    try {
      std::thread thread([this, id, shared] {
        Status status = (*shared)();
        MutexLock lock(&mu_);
        finished_.emplace_back(id, std::move(status));
        finished_cv_.notify_one();
      });
      running_.emplace(id, std::move(thread));
      return;
    } catch (const std::system_error&) {
      // No thread to be had right now: this one runs here.
    }
  }
  ready_.emplace_back(id, (*shared)());
}

std::vector<std::pair<size_t, Status>> InFlight::WaitForSome() {
  std::vector<std::pair<size_t, Status>> arrived = std::move(ready_);
  ready_.clear();
  if (arrived.empty() && !running_.empty()) {
    MutexLock lock(&mu_);
    while (finished_.empty()) mu_.Wait(finished_cv_);
    arrived.swap(finished_);
  }
  for (const auto& [id, status] : arrived) {
    auto thread = running_.find(id);
    if (thread == running_.end()) continue;
    thread->second.join();
    running_.erase(thread);
  }
  return arrived;
}

}  // namespace kestrel
