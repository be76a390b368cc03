#include "notify.h"

#include <string.h>
#include <systemd/sd-daemon.h>

#include <cstdint>

namespace kestrel {
namespace {

// Sends `assignment` ("READY=1"; none when empty) and, for a non-empty
// `status`, a STATUS= line.
Status Notify(std::string_view assignment, std::string_view status) {
  std::string message(assignment);
  if (!status.empty()) {
    if (!message.empty()) message += '\n';
    message += "STATUS=";
    // A line feed would start another assignment.
    for (char c : status) message += c == '\n' ? ' ' : c;
  }
  if (message.empty()) return Status::OK();
  const int r = sd_notify(0, message.c_str());
  if (r < 0) {
    return Status::Error(fmt::format("cannot notify the service manager: {}", strerror(-r)));
  }
  return Status::OK();
}

}  // namespace

ServiceNotifier::ServiceNotifier(std::function<bool()> alive) : alive_(std::move(alive)) {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    feed_period_ = std::chrono::microseconds(usec / 2);
    watchdog_ = std::thread([this] { FeedWatchdog(); });
  }
}

ServiceNotifier::~ServiceNotifier() {
  {
    MutexLock lock(&mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (watchdog_.joinable()) watchdog_.join();
}

Status ServiceNotifier::Ready(std::string_view status) { return Notify("READY=1", status); }

Status ServiceNotifier::Stopping(std::string_view status) { return Notify("STOPPING=1", status); }

Status ServiceNotifier::SetStatus(std::string_view status) { return Notify("", status); }

void ServiceNotifier::FeedWatchdog() {
  MutexLock lock(&mu_);
  for (;;) {
    // Fed at once too: the service manager counts from the process's start.
    if (alive_()) (void)sd_notify(0, "WATCHDOG=1");
    const auto fed_at = std::chrono::steady_clock::now();
    while (!stopping_) {
      const auto waited = std::chrono::steady_clock::now() - fed_at;
      if (waited >= feed_period_) break;
      mu_.WaitFor(wake_, feed_period_ - waited);
    }
    if (stopping_) return;
  }
}

std::string PassStatusLine(const Health::Summary& summary, const Time& now) {
  const std::string at = FormatRFC3339(now);
  if (summary.last_failed) {
    return fmt::format("Last pass at {} failed; {} records forwarded since start", at,
                       summary.records_total);
  }
  return fmt::format("Last pass at {} forwarded {} records; {} since start", at,
                     summary.records_last_pass, summary.records_total);
}

}  // namespace kestrel
