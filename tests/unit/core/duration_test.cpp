/*
 * Table-driven checks of turning duration texts into signed 64-bit nanosecond counts and back.
 * Parsing yields a value or an error whose exact wording is compared, and formatting must produce
 * texts that parse to the same count. The tables concentrate on the limits of the 64-bit range,
 * where the negative side reaches one nanosecond further than the positive. DurationString adds a
 * fallback for texts that do not parse.
 */
#include "core/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace vmwp {
namespace {

using std::chrono::nanoseconds;
// Nanoseconds in a second, typed as 64-bit so that products such as 5400 * kS do not overflow an
// int.
constexpr std::int64_t kS = 1000'000'000;

struct ParseCase {
  const char* text;
  std::int64_t nanos;
};

TEST(ParseDuration, AcceptsTheDurationSyntax) {
  // Units may repeat downwards and add up: "1h1m1s1ms1us1ns" is 3661 s plus 1,001,001 ns. The long
  // fraction of an hour must give exactly 1200 s, where cutting off the exact product would give
  // one nanosecond less.
  const ParseCase cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"5s", 5 * kS},
      {"300s", 300 * kS},
      {"-5s", -5 * kS},
      {"+5s", 5 * kS},
      {"1.5h", 5400 * kS},
      {"1h30m", 5400 * kS},
      {"10m", 600 * kS},
      {"250ms", 250'000'000},
      {".5s", kS / 2},
      {"1.s", kS},
      {"1.004s", 1'004'000'000},
      {"100ns", 100},
      {"2us", 2000},
      {"2\xC2\xB5s", 2000},
      {"2\xCE\xBCs", 2000},
      {"1h1m1s1ms1us1ns", 3661 * kS + 1'001'001},
      {"3m0.5s", 180 * kS + kS / 2},
      {"0.3333333333333333333h", 1200 * kS},
      {"9223372036854775807ns", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<std::int64_t>::min()},
      {"9223372036.854775807s", std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.text);
    // Stops the test here on failure, since the next line dereferences the result.
    ASSERT_TRUE(r.ok()) << c.text << ": " << ErrorText(r.error());
    EXPECT_EQ(r->count(), c.nanos) << c.text;
  }
}

TEST(ParseDuration, RejectsMalformedTexts) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".", "time: invalid duration \".\""},
      {"-.", "time: invalid duration \"-.\""},
      {".s", "time: invalid duration \".s\""},
      {"+.s", "time: invalid duration \"+.s\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"10", "time: missing unit in duration \"10\""},
      {"1h30", "time: missing unit in duration \"1h30\""},
      {" 5s", "time: invalid duration \" 5s\""},
      {"5s ", "time: unknown unit \"s \" in duration \"5s \""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"9223372036854775809ns", "time: invalid duration \"9223372036854775809ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"9223372036s854775808ns", "time: invalid duration \"9223372036s854775808ns\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(ErrorText(r.error()), c.error);
  }
}

TEST(FormatDuration, WritesHoursMinutesAndFractionalSeconds) {
  const struct {
    std::int64_t nanos;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1100, "1.1\xC2\xB5s"},
      {1000, "1\xC2\xB5s"},
      {2'200'000, "2.2ms"},
      {100'000'000, "100ms"},
      {1'600'000'000, "1.6s"},
      {-5 * kS, "-5s"},
      {600 * kS, "10m0s"},
      {5400 * kS, "1h30m0s"},
      {3 * 3600 * kS + 4 * 60 * kS + 5 * kS + 6, "3h4m5.000000006s"},
      {std::numeric_limits<std::int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(nanoseconds{c.nanos}), c.text) << c.nanos;
  }
}

TEST(FormatDuration, RoundTripsThroughParse) {
  // The last value is 26h3m4s plus 5 ns, which puts hours and a nine-digit fraction in one text.
  for (std::int64_t n : {std::int64_t{7}, std::int64_t{123'456'789}, 93784 * kS + 5}) {
    auto r = ParseDuration(FormatDuration(nanoseconds{n}));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->count(), n);
  }
}

TEST(DurationString, DefaultAppliesOnlyWhenTheTextDoesNotParse) {
  const nanoseconds fallback{600 * kS};
  EXPECT_EQ(DurationString("5m").DurationDefault(fallback), nanoseconds{300 * kS});
  // Zero is a valid setting and must not be taken for a missing one, unlike the empty text below.
  EXPECT_EQ(DurationString("0").DurationDefault(fallback), nanoseconds{0});
  EXPECT_EQ(DurationString("").DurationDefault(fallback), fallback);
  EXPECT_EQ(DurationString("soon").DurationDefault(fallback), fallback);
  EXPECT_FALSE(DurationString().Duration().ok());
}

}  // namespace
}  // namespace vmwp
