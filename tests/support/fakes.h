// Small fakes shared by the tests: a clock that reads a set time, a sleeper
// that only notes its waits, a log sink that keeps what it is given, a guard
// that lends Log() such a sink, a transport lent by reference, guards that set the host's time zone
// and the process umask, and helpers for time literals, gzip data and encoded names.
#ifndef KESTREL_TESTS_SUPPORT_FAKES_H_
#define KESTREL_TESTS_SUPPORT_FAKES_H_

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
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

#include "base/http.h"
#include "base/logger.h"
#include "base/status.h"
#include "base/timeutil.h"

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

// A transport owned elsewhere, lent to code that wants one of its own (an
// Env's new_transport). `transport` must outlive it.
class BorrowedTransport : public HttpTransport {
 public:
  explicit BorrowedTransport(HttpTransport* transport) : transport_(transport) {}
  Result<HttpResponse> Send(const HttpRequest& request) override {
    return transport_->Send(request);
  }
  Result<HttpResponse> SendStreaming(const HttpRequest& request, BodySink& sink) override {
    return transport_->SendStreaming(request, sink);
  }

 private:
  HttpTransport* const transport_;
};

// A store that answers every request with an empty listing of either kind
// (S3 or Azure), so that the start-up proof of a configuration goes through
// without a network; notes the URLs asked. Not thread-safe.
class EmptyListingStore : public HttpTransport {
 public:
  Result<HttpResponse> Send(const HttpRequest& request) override {
    urls.push_back(request.url);
    HttpResponse response;
    response.status = 200;
    response.body = request.url.find("list-type=2") != std::string::npos
                        ? "<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>"
                        : "<EnumerationResults><Blobs/></EnumerationResults>";
    return response;
  }
  std::vector<std::string> urls;
};

// Notes every wait instead of sleeping. Not thread-safe.
class RecordingSleeper : public Sleeper {
 public:
  void Sleep(std::chrono::nanoseconds duration) override { waits.push_back(duration); }
  int sleeps() const { return static_cast<int>(waits.size()); }
  std::vector<std::chrono::nanoseconds> waits;
};

// A time literal in RFC 3339, e.g. At("2024-03-05T10:00:00Z").
// `n` lines, each "prefix " and a CEF record with its number in it, padded
// with 'x' to `width` bytes when shorter: the prefix is what extraction
// drops, the number what tells records apart at the receiver.
inline std::string NumberedCefLines(size_t n, size_t width = 0) {
  std::string content;
  for (size_t i = 0; i < n; ++i) {
    std::string record = "CEF:1|Acme|Gw|1|" + std::to_string(i) + "|";
    record.resize(std::max(record.size(), width), 'x');
    content += "prefix " + record + "\n";
  }
  return content;
}

inline Time At(const char* rfc3339) {
  Result<Time> t = ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.ok()) << rfc3339;
  return t.ok() ? *t : Time();
}

// `plain` as one gzip member.
inline std::string Gzip(std::string_view plain) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, plain.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Decodes one gzip member that must fill all of `gz`; nullopt when it does not.
inline std::optional<std::string> Gunzip(const std::string& gz) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buffer[1 << 16];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buffer);
    zs.avail_out = sizeof(buffer);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buffer, sizeof(buffer) - zs.avail_out);
  } while (rc == Z_OK);
  const bool ok = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  if (!ok) return std::nullopt;
  return out;
}

// Undoes %XX escapes, as a store does with a request path.
inline std::string PercentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace kestrel::testing

#endif  // KESTREL_TESTS_SUPPORT_FAKES_H_
