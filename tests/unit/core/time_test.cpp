/*
 * Checks Time as a value: its zero, RFC 3339 text in both directions, and arithmetic that carries
 * between nanoseconds and seconds.
 */
#include "core/time.h"

#include <gtest/gtest.h>

namespace vmwp {
namespace {

TEST(Time, ZeroTimeIsYearOne) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
}

TEST(Time, FormatsAndParsesRFC3339) {
  struct Case {
    const char* in;
    const char* nano;
    // Whole seconds, rounded down: half a second before the epoch is -1 plus 0.5 s, not 0. The
    // offset is taken off, so 17:30:05+05:30 equals 12:00:05Z, yet formatting keeps it.
    std::int64_t unix;
  };
  const Case cases[] = {
      {"2024-03-01T12:00:05.12Z", "2024-03-01T12:00:05.12Z", 1709294405},
      {"2024-03-01T12:00:05.000000001Z", "2024-03-01T12:00:05.000000001Z", 1709294405},
      {"2024-03-01T17:30:05+05:30", "2024-03-01T17:30:05+05:30", 1709294405},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.5Z", -1},
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z", 253402300799},
  };
  for (const auto& c : cases) {
    auto t = Time::ParseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(t->Unix(), c.unix) << c.in;
    EXPECT_EQ(t->FormatRFC3339Nano(), c.nano);
  }
  // Refused in turn: empty text, no time, month 13, no zone, and a point without digits.
  for (const char* bad :
       {"", "2024-03-01", "2024-13-01T00:00:00Z", "2024-03-01T12:00:05", "2024-03-01T12:00:05.Z"}) {
    EXPECT_FALSE(Time::ParseRFC3339(bad)) << bad;
  }
}

TEST(Time, ArithmeticAcrossSecondBoundaries) {
  Time t = Time::FromUnix(10, 900000000);
  // 10.9 s + 0.2 s carries into the seconds: 11 s and 100000000 ns.
  Time u = t.Add(std::chrono::milliseconds(200));
  EXPECT_EQ(u.Unix(), 11);
  EXPECT_EQ(u.Nanos(), 100000000);
  EXPECT_EQ(u.Sub(t), std::chrono::milliseconds(200));
  EXPECT_TRUE(t.Before(u));
  EXPECT_EQ(Time::FromUnix(0).Local().weekday, 4);
}

}  // namespace
}  // namespace vmwp
