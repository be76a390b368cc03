/*
 * Converts between instants and civil dates and times, formats instants as RFC 3339 text, and
 * parses RFC 3339 and YAML timestamps. A Time holds Unix seconds, a nanosecond part kept in [0,
 * 1e9) and a UTC offset in seconds. Civil fields come from the Unix seconds plus that offset,
 * split into days by the day-count helpers. Each parser fills a CivilTime, checks its ranges and
 * hands it to FromCivil, which subtracts the offset to get the instant. SystemClock reads the
 * real-time clock and tags each reading with the local offset for that moment.
 */
#include "base/timeutil.h"

#include <time.h>

#include <cctype>

namespace kestrel {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

// Rounds toward negative infinity: FloorDiv(-1, 86400) is -1 where plain division gives 0, so a
// second before 1970 lands on 1969-12-31.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool ReadDigits(std::string_view text, size_t pos, size_t count, int* out) {
  // Reads exactly `count` digits and leaves *out untouched when the text is too short or any
  // character is not a digit.
  if (pos + count > text.size()) return false;
  int value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    value = value * 10 + (text[i] - '0');
  }
  *out = value;
  return true;
}

// Reads the digits of a fraction of a second at *pos: at least one, of which
// the first nine count.
bool ReadFraction(std::string_view text, size_t* pos, int32_t* nanos) {
  int32_t value = 0;
  size_t digits = 0;
  while (*pos < text.size() && std::isdigit(static_cast<unsigned char>(text[*pos]))) {
    // Digits past the ninth are consumed but dropped, so "1234567891" gives 123456789 ns.
    if (digits < 9) value = value * 10 + (text[*pos] - '0');
    ++digits;
    ++*pos;
  }
  if (digits == 0) return false;
  // Fewer than nine digits are scaled up: "5" becomes 500000000 ns.
  for (size_t i = digits; i < 9; ++i) value *= 10;
  *nanos = value;
  return true;
}

}  // namespace

// Howard Hinnant's days_from_civil / civil_from_days, valid far beyond the
// years 1..9999 that this system meets.
int64_t DaysFromCivil(int64_t year, int month, int day) {
  // Counting January and February with the previous year puts the leap day last, so months from
  // March follow the fixed (153*m+2)/5 pattern. For 1970-01-01 the year becomes 1969, era 4, yoe
  // 369, doy 306, doe 135080, and 4*146097+135080-719468 is 0.
  year -= month <= 2;
  const int64_t era = FloorDiv(year, 400);
  const int64_t yoe = year - era * 400;
  const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t days, int64_t* year, int* month, int* day) {
  // Moves the epoch to 0000-03-01, the inverse of the final shift in DaysFromCivil.
  days += 719468;
  const int64_t era = FloorDiv(days, 146097);
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = yoe + era * 400 + (*month <= 2);
}

bool IsValidDate(int64_t year, int month, int day) {
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 2000 is a leap year but 1900 is not.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int limit = (month == 2 && leap) ? 29 : kDays[month - 1];
  return day <= limit;
}

Time Time::FromUnix(int64_t unix_seconds, int32_t nanos, int32_t offset_seconds) {
  Time t;
  // Normalise so that 0 <= nanos < 1e9.
  unix_seconds += FloorDiv(nanos, kNanosPerSecond);
  // Carries whole seconds out of `nanos`: nanos -1 takes one second off and leaves 999999999.
  nanos = static_cast<int32_t>(nanos - FloorDiv(nanos, kNanosPerSecond) * kNanosPerSecond);
  t.unix_seconds_ = unix_seconds;
  t.nanos_ = nanos;
  t.offset_seconds_ = offset_seconds;
  return t;
}

Time Time::FromCivil(const CivilTime& c, int32_t offset_seconds) {
  const int64_t days = DaysFromCivil(c.year, c.month, c.day);
  // Reads the civil fields as if they were UTC, then subtracts the offset: 01:00 at +01:00 (offset
  // 3600) is 00:00 UTC.
  const int64_t local_seconds = days * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
  return FromUnix(local_seconds - offset_seconds, c.nanos, offset_seconds);
}

bool Time::IsZero() const { return *this == Time(); }

// Same instant; only the offset changes, to the system zone's offset at that instant.
Time Time::InLocal() const { return FromUnix(unix_seconds_, nanos_, LocalOffsetAt(unix_seconds_)); }

CivilTime Time::Civil() const {
  // The offset is applied before splitting into days, so a time at 23:30 UTC with offset +3600
  // falls on the next civil day.
  const int64_t local = unix_seconds_ + offset_seconds_;
  const int64_t days = FloorDiv(local, 86400);
  const int64_t secs = local - days * 86400;
  CivilTime c;
  CivilFromDays(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  c.nanos = nanos_;
  return c;
}

Time Time::AddNanos(int64_t nanos) const {
  const int64_t whole = FloorDiv(nanos, kNanosPerSecond);
  const int64_t rest = nanos - whole * kNanosPerSecond;
  // nanos_ + rest is below 2e9 and fits int32; FromUnix carries any excess second.
  return FromUnix(unix_seconds_ + whole, static_cast<int32_t>(nanos_ + rest), offset_seconds_);
}

int32_t LocalOffsetAt(int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm;
  // When the system cannot convert the time, the time is reported in UTC.
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

namespace {

std::string FormatWithFraction(const Time& t, bool with_fraction) {
  const CivilTime c = t.Civil();
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  // Trailing zeros are trimmed, so 120000000 ns prints ".12", and a zero fraction prints nothing.
  if (with_fraction && c.nanos != 0) {
    std::string frac = fmt::format("{:09d}", c.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  const int32_t offset = t.offset_seconds();
  if (offset == 0) {
    out += 'Z';
  } else {
    // Seconds of the offset are dropped: -19800 prints "-05:30".
    const int32_t magnitude = offset < 0 ? -offset : offset;
    out += fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', magnitude / 3600,
                       magnitude / 60 % 60);
  }
  return out;
}

}  // namespace

std::string FormatRFC3339(const Time& t) { return FormatWithFraction(t, false); }
std::string FormatRFC3339Nano(const Time& t) { return FormatWithFraction(t, true); }

Result<Time> ParseRFC3339(std::string_view text) {
  auto fail = [&] { return Status::Error(fmt::format("cannot parse \"{}\" as RFC 3339", text)); };
  CivilTime c;
  int year = 0;
  // Fixed positions: 19 characters of date and time plus at least "Z", hence the minimum of 20.
  if (!ReadDigits(text, 0, 4, &year) || text.size() < 20 || text[4] != '-' || text[7] != '-' ||
      text[10] != 'T' || text[13] != ':' || text[16] != ':') {
    return fail();
  }
  c.year = year;
  if (!ReadDigits(text, 5, 2, &c.month) || !ReadDigits(text, 8, 2, &c.day) ||
      !ReadDigits(text, 11, 2, &c.hour) || !ReadDigits(text, 14, 2, &c.minute) ||
      !ReadDigits(text, 17, 2, &c.second)) {
    return fail();
  }
  if (!IsValidDate(c.year, c.month, c.day) || c.hour > 23 || c.minute > 59 || c.second > 59) {
    return fail();
  }
  size_t pos = 19;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    if (!ReadFraction(text, &pos, &c.nanos)) return fail();
  }
  int32_t offset = 0;
  // Only an upper-case "Z" ending the text is accepted; a numeric offset must be exactly "+hh:mm"
  // or "-hh:mm" and end the text.
  if (pos < text.size() && text[pos] == 'Z' && pos + 1 == text.size()) {
    offset = 0;
  } else if (pos + 6 == text.size() && (text[pos] == '+' || text[pos] == '-') &&
             text[pos + 3] == ':') {
    int hours = 0;
    int minutes = 0;
    if (!ReadDigits(text, pos + 1, 2, &hours) || !ReadDigits(text, pos + 4, 2, &minutes) ||
        hours > 23 || minutes > 59) {
      return fail();
    }
    offset = (hours * 3600 + minutes * 60) * (text[pos] == '-' ? -1 : 1);
  } else {
    return fail();
  }
  // The parsed offset is kept, so formatting the result reproduces the text's zone.
  return Time::FromCivil(c, offset);
}

namespace {

// Reads between `min` and `max` digits at *pos and advances past them.
bool ReadNumber(std::string_view text, size_t* pos, size_t min, size_t max, int* out) {
  size_t n = 0;
  int value = 0;
  while (*pos + n < text.size() && n < max &&
         std::isdigit(static_cast<unsigned char>(text[*pos + n]))) {
    value = value * 10 + (text[*pos + n] - '0');
    ++n;
  }
  // On too few digits *pos stays where it was.
  if (n < min) return false;
  *pos += n;
  *out = value;
  return true;
}

bool Expect(std::string_view text, size_t* pos, char c) {
  if (*pos >= text.size() || text[*pos] != c) return false;
  ++*pos;
  return true;
}

}  // namespace

Result<Time> ParseYamlTimestamp(std::string_view text) {
  auto fail = [&] {
    return Status::Error(fmt::format("cannot parse \"{}\" as a YAML timestamp", text));
  };
  CivilTime c;
  int year = 0;
  size_t pos = 0;
  // The year takes exactly four digits, while month and day take one or two, so "2024-3-5" is
  // accepted.
  if (!ReadNumber(text, &pos, 4, 4, &year) || !Expect(text, &pos, '-') ||
      !ReadNumber(text, &pos, 1, 2, &c.month) || !Expect(text, &pos, '-') ||
      !ReadNumber(text, &pos, 1, 2, &c.day)) {
    return fail();
  }
  c.year = year;
  if (!IsValidDate(c.year, c.month, c.day)) return fail();
  // A bare date is midnight UTC.
  if (pos == text.size()) return Time::FromCivil(c, 0);

  // With "T" or "t" a zone must follow; after a single space none may.
  const bool zoned = text[pos] == 'T' || text[pos] == 't';
  // With the space form the offset stays 0, so the time counts as UTC.
  if (!zoned && text[pos] != ' ') return fail();
  ++pos;
  if (!ReadNumber(text, &pos, 1, 2, &c.hour) || !Expect(text, &pos, ':') ||
      !ReadNumber(text, &pos, 1, 2, &c.minute) || !Expect(text, &pos, ':') ||
      !ReadNumber(text, &pos, 1, 2, &c.second)) {
    return fail();
  }
  if (c.hour > 23 || c.minute > 59 || c.second > 59) return fail();
  if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
    ++pos;
    if (!ReadFraction(text, &pos, &c.nanos)) return fail();
  }
  int32_t offset = 0;
  if (zoned) {
    if (pos < text.size() && text[pos] == 'Z') {
      ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
      const int sign = text[pos] == '-' ? -1 : 1;
      ++pos;
      int hours = 0;
      int minutes = 0;
      if (!ReadNumber(text, &pos, 2, 2, &hours) || !Expect(text, &pos, ':') ||
          !ReadNumber(text, &pos, 2, 2, &minutes) || hours > 23 || minutes > 59) {
        return fail();
      }
      offset = sign * (hours * 3600 + minutes * 60);
    } else {
      return fail();
    }
  }
  // Any text left after the zone or the time makes the whole value invalid.
  if (pos != text.size()) return fail();
  return Time::FromCivil(c, offset);
}

namespace {

class RealClock : public Clock {
 public:
  Time Now() const override {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // The instant comes from the real-time clock, and the offset of the local zone at that second
    // is attached.
    return Time::FromUnix(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec), LocalOffsetAt(ts.tv_sec));
  }
};

}  // namespace

// Never destroyed: threads that outlive main() may still read the clock.
const Clock& SystemClock() {
  static const RealClock* clock = new RealClock();
  return *clock;
}

}  // namespace kestrel
