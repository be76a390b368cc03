// Tells the service manager how the daemon is doing, through libsystemd's
// sd_notify: READY=1 once start-up is validated, a STATUS= line after each
// pass, STOPPING=1 when a stop begins, and WATCHDOG=1 while the polling
// loop is alive. A process that systemd did not start (no NOTIFY_SOCKET in
// its environment) sends nothing and runs no thread.
//
// The watchdog is fed from a thread of its own every half watchdog period
// (WATCHDOG_USEC), and only while `alive` holds, so a held loop stops the
// feeding and the service manager restarts the daemon; the loop itself
// never waits on the service manager.
//
// Thread-safe.
#ifndef KESTREL_NOTIFY_H_
#define KESTREL_NOTIFY_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "base/mutex.h"
#include "base/status.h"
#include "base/timeutil.h"
#include "health.h"

namespace kestrel {

class ServiceNotifier {
 public:
  // Starts feeding the watchdog when the service manager asked for one.
  // `alive` is asked from the watchdog's thread; it must be thread-safe and
  // outlive the notifier.
  explicit ServiceNotifier(std::function<bool()> alive);
  // Stops the watchdog's thread.
  ~ServiceNotifier();
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  // Each sends its message with `status` as the STATUS= line (none when
  // empty); OK also when nobody listens.
  Status Ready(std::string_view status);
  Status Stopping(std::string_view status);
  Status SetStatus(std::string_view status);

  // The period the watchdog is fed at; zero when there is no watchdog.
  std::chrono::microseconds feed_period() const { return feed_period_; }

 private:
  void FeedWatchdog();

  const std::function<bool()> alive_;
  std::chrono::microseconds feed_period_{0};

  Mutex mu_;
  std::condition_variable wake_;
  bool stopping_ GUARDED_BY(mu_) = false;
  // Declared last, so it starts once everything above is built.
  std::thread watchdog_;
};

// The STATUS= line after a pass: "Last pass at <time> forwarded <n> records;
// <total> since start" (or "Last pass at <time> failed; ..."), one line.
std::string PassStatusLine(const Health::Summary& summary, const Time& now);

}  // namespace kestrel

#endif  // KESTREL_NOTIFY_H_
