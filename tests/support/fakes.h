// Small fakes shared by the unit tests: a clock that reads a set time, a log
// sink that keeps what it is given, a guard that lends Log() such a sink, and
// guards that set the host's time zone and the process umask.
#ifndef KESTREL_TESTS_SUPPORT_FAKES_H_
#define KESTREL_TESTS_SUPPORT_FAKES_H_

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "logger.h"
#include "status.h"
#include "timeutil.h"

namespace kestrel::testing {

// Reads the time it was given, or the one last set or advanced to; counts its
// reads and notes reads from other threads. Thread-safe.
class FixedClock : public Clock {
 public:
  explicit FixedClock(Time now) : now_(now) {}
  FixedClock(const FixedClock&) = delete;
  FixedClock& operator=(const FixedClock&) = delete;

  Time Now() const override {
    ++reads_;
    if (std::this_thread::get_id() != owner_) read_by_other_thread_ = true;
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }
  void Set(Time now) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ = now;
  }
  void Advance(std::chrono::nanoseconds by) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ = now_.AddNanos(by.count());
  }
  // How many times Now() was called.
  int reads() const { return reads_.load(); }
  // Whether Now() was called on a thread other than the one that made the
  // clock: code that promises to read the time on one side only breaks it.
  bool read_by_other_thread() const { return read_by_other_thread_.load(); }

 private:
  mutable std::mutex mu_;
  Time now_;  // guarded by mu_
  mutable std::atomic<int> reads_{0};
  const std::thread::id owner_ = std::this_thread::get_id();
  mutable std::atomic<bool> read_by_other_thread_{false};
};

// Keeps every line it is given, line feed included. Thread-safe.
class CaptureSink : public LogSink {
 public:
  Status Write(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!write_error_.empty()) return Status::Error(write_error_);
    lines_.emplace_back(line);
    return Status::OK();
  }

  // A copy of the lines kept so far.
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Each kept line's "level=... msg=..." part: without its time stamp and
  // without its line feed.
  std::vector<std::string> WithoutTime() const {
    std::vector<std::string> out;
    for (std::string line : lines()) {
      if (!line.empty() && line.back() == '\n') line.pop_back();
      const size_t level = line.find(" level=");
      out.push_back(level == std::string::npos ? line : line.substr(level + 1));
    }
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }
  // While `error` is not empty, every write fails with it and keeps nothing;
  // an empty `error` makes writes succeed again.
  void FailWrites(std::string error) {
    std::lock_guard<std::mutex> lock(mu_);
    write_error_ = std::move(error);
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
  std::string write_error_;         // guarded by mu_
};

// Points Log() at `sink`, at the info threshold, for its lifetime; afterwards
// Log() writes to standard error again, at the info threshold.
class ScopedLogCapture {
 public:
  explicit ScopedLogCapture(std::shared_ptr<LogSink> sink) {
    Log().SetThreshold(Level::kInfo);
    Log().SetOutput(std::move(sink));
  }
  ~ScopedLogCapture() {
    Log().SetOutput(std::make_shared<FdSink>(STDERR_FILENO));
    Log().SetThreshold(Level::kInfo);
  }
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;
};

// Sets the host's zone (TZ) for its lifetime and restores it afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

// Sets the process umask for its lifetime and restores the old one after.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  const mode_t old_;
};

}  // namespace kestrel::testing

#endif  // KESTREL_TESTS_SUPPORT_FAKES_H_
