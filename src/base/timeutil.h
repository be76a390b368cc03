// Points in time that carry their zone, the wall clock, and sleeping.
//
// A Time is an instant with nanosecond precision plus the UTC offset of the
// zone it is shown in (UTC, or the host's local zone at that instant).
// Comparisons look at the instant only; formatting uses the carried offset.
#ifndef KESTREL_BASE_TIMEUTIL_H_
#define KESTREL_BASE_TIMEUTIL_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"

namespace kestrel {

// A broken-down date and time of day in some zone.
struct CivilTime {
  int64_t year = 1;
  int month = 1;   // 1..12
  int day = 1;     // 1..31
  int hour = 0;    // 0..23
  int minute = 0;  // 0..59
  int second = 0;  // 0..59
  int32_t nanos = 0;
};

class Time {
 public:
  // The zero time: 1 January of year 1, 00:00:00 UTC.
  Time() = default;

  // seconds since the Unix epoch, nanoseconds within the second (0..999999999),
  // and the UTC offset of the zone the time is carried in.
  static Time FromUnix(int64_t unix_seconds, int32_t nanos, int32_t offset_seconds = 0);
  // The instant that `civil` names in a zone `offset_seconds` east of UTC.
  static Time FromCivil(const CivilTime& civil, int32_t offset_seconds);

  int64_t unix_seconds() const { return unix_seconds_; }
  int32_t nanos() const { return nanos_; }
  int32_t offset_seconds() const { return offset_seconds_; }
  bool IsZero() const;

  // The same instant carried in UTC, or in the host's local zone.
  Time InUTC() const { return FromUnix(unix_seconds_, nanos_, 0); }
  Time InLocal() const;

  // The date and time of day as they read in the carried zone.
  CivilTime Civil() const;

  // Adds a signed count of nanoseconds; keeps the carried offset.
  Time AddNanos(int64_t nanos) const;
  // Drops the fraction of a second.
  Time TruncateToSecond() const { return FromUnix(unix_seconds_, 0, offset_seconds_); }

  friend bool operator==(const Time& a, const Time& b) {
    return a.unix_seconds_ == b.unix_seconds_ && a.nanos_ == b.nanos_;
  }
  friend auto operator<=>(const Time& a, const Time& b) {
    if (a.unix_seconds_ != b.unix_seconds_) return a.unix_seconds_ <=> b.unix_seconds_;
    return a.nanos_ <=> b.nanos_;
  }

 private:
  int64_t unix_seconds_ = -62135596800;  // 0001-01-01T00:00:00Z
  int32_t nanos_ = 0;
  int32_t offset_seconds_ = 0;
};

// The host's UTC offset, in seconds, at the given instant.
int32_t LocalOffsetAt(int64_t unix_seconds);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t year, int month, int day);
void CivilFromDays(int64_t days, int64_t* year, int* month, int* day);
bool IsValidDate(int64_t year, int month, int day);

// "2024-03-05T14:07:09+01:00": whole seconds, "Z" for a zero offset.
std::string FormatRFC3339(const Time& t);
// As FormatRFC3339 with ".fraction" (trailing zeros dropped) when non-zero.
std::string FormatRFC3339Nano(const Time& t);
// Strict RFC 3339: two-digit fields, upper-case "T", optional ".fraction",
// then "Z" or "+hh:mm"/"-hh:mm". The result carries the parsed offset.
Result<Time> ParseRFC3339(std::string_view text);
// The unquoted timestamp forms of a YAML document: "2024-03-05T14:07:09Z"
// (or "t", with an offset), "2024-03-05 14:07:09" (UTC) and "2024-03-05"
// (midnight UTC). The year has four digits, the other fields one or two; the
// optional fraction follows "." or "," and its first nine digits count.
Result<Time> ParseYamlTimestamp(std::string_view text);

// The wall clock. Now() is carried in the host's local zone.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};
const Clock& SystemClock();

// Waiting, behind an interface so that tests skip retry back-offs. The
// process's own (SystemSleeper(), shutdown.h) ends early on a stop.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void Sleep(std::chrono::nanoseconds duration) = 0;
};

}  // namespace kestrel

#endif  // KESTREL_BASE_TIMEUTIL_H_
