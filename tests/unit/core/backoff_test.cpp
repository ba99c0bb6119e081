#include "core/backoff.h"

#include <gtest/gtest.h>

#include <limits>

namespace vmwp {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The heartbeat's extra wait (100 ms doubled per failed probe, at most 60 s) and the hosts
// service's reconnection wait: exact below the bound, the bound beyond it, for any count (the
// product 100 ms * 2^37 and beyond no longer fits in 64 bits of nanoseconds).
TEST(DoublingBackoff, DoublesUpToTheBoundForAnyCount) {
  constexpr nanoseconds kHuge = nanoseconds::max();
  const struct {
    std::int64_t attempts;
    nanoseconds max;
    nanoseconds want;
  } cases[] = {
      {0, seconds(60), milliseconds(100)},
      {1, seconds(60), milliseconds(200)},
      {9, seconds(60), milliseconds(51200)},
      {10, seconds(60), seconds(60)},
      {37, seconds(60), seconds(60)},
      {40, seconds(60), seconds(60)},
      {60, seconds(60), seconds(60)},
      {std::numeric_limits<std::int64_t>::max(), seconds(60), seconds(60)},
      {-5, seconds(60), milliseconds(100)},
      // A bound beyond every doubling: the largest doubling below it, never a wrapped value.
      {36, kHuge, milliseconds(100) * (std::int64_t{1} << 36)},
      {37, kHuge, kHuge},
      {40, kHuge, kHuge},
      {60, kHuge, kHuge},
      {20, hours(1), hours(1)},
      // A bound of zero or below waits nothing.
      {3, nanoseconds(0), nanoseconds(0)},
      {3, seconds(-1), nanoseconds(0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DoublingBackoff(milliseconds(100), c.attempts, c.max), c.want)
        << c.attempts << " attempts, bound " << c.max.count() << " ns";
  }
}

}  // namespace
}  // namespace vmwp
