/*
 * Checks that a real clock's UTC() repeats the reading stored by the last Now(), and that a manual
 * clock shows its set time plus whatever Advance() adds.
 */
#include "core/clock.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vmwp {
namespace {

using namespace std::chrono_literals;

TEST(RealClock, NowThenUTCIsTheSameInstant) {
  ClockPtr clock = NewRealClock();
  const Time before = Time::Now();
  const Time now = clock->Now();
  const Time utc = clock->UTC();
  EXPECT_TRUE(utc.Equal(now));
  EXPECT_EQ(utc.OffsetSeconds(), 0);
  EXPECT_FALSE(now.Before(before));
}

TEST(RealClock, UTCReadsTheClockOnlyWhenThereIsNoReading) {
  realClock clock;
  const Time first = clock.UTC();
  EXPECT_FALSE(first.IsZero());
  // Without a Now() in between, UTC() keeps returning the stored reading.
  const Time later = Time::Now().Add(1s);
  // The bound is about 1 ms after the time read above, so the loop spins until real time has moved
  // on; without that, the After() check below could meet an equal reading.
  while (Time::Now().Before(later.Add(-999ms))) {
  }
  EXPECT_TRUE(clock.UTC().Equal(first));
  EXPECT_TRUE(clock.Now().After(first));
}

TEST(ManualClock, ShowsTheTimeItWasSetTo) {
  const Time t = Time::FromUnix(1700000000, 5, 3600);
  ManualClock clock(t);
  EXPECT_TRUE(clock.Now().Equal(t));
  clock.Advance(90s);
  EXPECT_EQ(clock.UTC().Unix(), 1700000090);
  EXPECT_EQ(clock.UTC().OffsetSeconds(), 0);
}

}  // namespace
}  // namespace vmwp
