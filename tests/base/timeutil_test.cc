/*
 * Checks the Time value: the zero value, formatting in the UTC offset a Time carries, nanosecond
 * arithmetic across day and leap-day boundaries, strict RFC 3339 parsing, and conversion to the
 * local zone under a TZ that ScopedTimeZone sets only for its own block.
 */
#include "base/timeutil.h"

#include <gtest/gtest.h>

#include "support/fakes.h"

namespace kestrel {
namespace {

using testing::ScopedTimeZone;

TEST(Time, ZeroTimeIsYearOneUtc) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  // A default Time is year one in UTC, so it formats with a Z and sorts before the Unix epoch.
  EXPECT_EQ(FormatRFC3339Nano(zero), "0001-01-01T00:00:00Z");
  EXPECT_LT(zero, Time::FromUnix(0, 0));
}

TEST(Time, FormatsInTheCarriedZone) {
  // The civil fields are read as local to the 3600-second offset, which formats as +01:00.
  const Time t = Time::FromCivil({2024, 3, 5, 14, 7, 9, 123456789}, 3600);
  EXPECT_EQ(FormatRFC3339(t), "2024-03-05T14:07:09+01:00");
  EXPECT_EQ(FormatRFC3339Nano(t), "2024-03-05T14:07:09.123456789+01:00");
  // InUTC keeps the instant and moves the fields back by the hour, 14 to 13, with the nanoseconds
  // unchanged.
  EXPECT_EQ(FormatRFC3339Nano(t.InUTC()), "2024-03-05T13:07:09.123456789Z");
  // Nano formatting drops trailing zeros of the fraction, so 500000000 nanoseconds prints as .5,
  // while plain FormatRFC3339 prints no fraction at all.
  EXPECT_EQ(FormatRFC3339Nano(Time::FromCivil({2024, 3, 5, 14, 7, 9, 500000000}, 3600)),
            "2024-03-05T14:07:09.5+01:00");
  // A negative offset of -(5*3600 + 30*60) = -19800 seconds formats with a minus sign and
  // half-hour minutes as -05:30.
  EXPECT_EQ(FormatRFC3339(Time::FromCivil({2024, 3, 5, 8, 7, 9, 0}, -(5 * 3600 + 30 * 60))),
            "2024-03-05T08:07:09-05:30");
  // Same instant, different zones: equal.
  EXPECT_EQ(t, t.InUTC());
}

TEST(Time, ArithmeticAcrossDaysAndNegativeNanos) {
  const Time t = Time::FromCivil({2024, 3, 1, 0, 0, 0, 0}, 0);
  // 2024 is a leap year, so one nanosecond before 1 March lands on 29 February.
  EXPECT_EQ(FormatRFC3339Nano(t.AddNanos(-1)), "2024-02-29T23:59:59.999999999Z");
  // 7 * 86400000000000 nanoseconds is seven whole days, taking 1 March back to 23 February.
  EXPECT_EQ(FormatRFC3339(t.AddNanos(-7 * 86400000000000LL)), "2024-02-23T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(t.AddNanos(86400000000000LL)), "2024-03-02T00:00:00Z");
}

TEST(ParseRFC3339, StrictForms) {
  struct Case {
    const char* text;
    const char* formatted;  // nullptr: rejected
  };
  // A tenth fraction digit is cut, not rounded (…891 becomes …789); 29 February 2023, a lowercase
  // or space separator, a one-digit month, a missing offset, an empty fraction, hour 24 and an
  // offset without a colon are all refused.
  const Case kCases[] = {
      {"2024-03-05T14:07:09+01:00", "2024-03-05T14:07:09+01:00"},
      {"2024-03-05T13:07:09Z", "2024-03-05T13:07:09Z"},
      {"2024-03-05T13:07:09.000000001Z", "2024-03-05T13:07:09.000000001Z"},
      {"2024-03-05T13:07:09.1234567891Z", "2024-03-05T13:07:09.123456789Z"},
      {"2024-02-29T00:00:00-08:00", "2024-02-29T00:00:00-08:00"},
      {"2023-02-29T00:00:00Z", nullptr},
      {"2024-03-05t13:07:09Z", nullptr},
      {"2024-03-05 13:07:09Z", nullptr},
      {"2024-3-05T13:07:09Z", nullptr},
      {"2024-03-05T13:07:09", nullptr},
      {"2024-03-05T13:07:09.Z", nullptr},
      {"2024-03-05T24:00:00Z", nullptr},
      {"2024-03-05T13:07:09+0100", nullptr},
      {"2024-03-05", nullptr},
      {"", nullptr},
  };
  for (const auto& c : kCases) {
    auto parsed = ParseRFC3339(c.text);
    if (c.formatted == nullptr) {
      EXPECT_FALSE(parsed.ok()) << c.text;
    } else {
      ASSERT_TRUE(parsed.ok()) << c.text;
      // Accepted text is compared through formatting, which shows that the parsed offset is kept
      // rather than turned into UTC.
      EXPECT_EQ(FormatRFC3339Nano(*parsed), c.formatted);
    }
  }
}

TEST(Time, LocalZoneFollowsTz) {
  {
    ScopedTimeZone tz("UTC");
    EXPECT_EQ(FormatRFC3339(Time::FromUnix(1709644029, 0).InLocal()), "2024-03-05T13:07:09Z");
  }
  {
    ScopedTimeZone tz("Europe/Berlin");
    // The same zone gives +01:00 in March and +02:00 in July, so the offset comes from the
    // instant, not from the zone alone.
    EXPECT_EQ(FormatRFC3339(Time::FromUnix(1709644029, 0).InLocal()), "2024-03-05T14:07:09+01:00");
    // Summer time has another offset.
    EXPECT_EQ(FormatRFC3339(Time::FromUnix(1720184829, 0).InLocal()), "2024-07-05T15:07:09+02:00");
  }
  {
    ScopedTimeZone tz("America/New_York");
    // Only whole hours and a negative sign are checked, which holds for this zone in both standard
    // and summer time, whatever the current date.
    EXPECT_EQ(SystemClock().Now().offset_seconds() % 3600, 0);
    EXPECT_LT(SystemClock().Now().offset_seconds(), 0);
  }
}

}  // namespace
}  // namespace kestrel
