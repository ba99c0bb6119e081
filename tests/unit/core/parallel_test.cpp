#include "core/parallel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace vmwp {
namespace {

using namespace std::chrono_literals;

TEST(RunBounded, RunsEveryItemOnceAndReachesItsLimit) {
  struct Case {
    std::size_t n, limit, expectPeak;
  };
  for (const Case c :
       {Case{0, 4, 0}, Case{1, 4, 1}, Case{10, 3, 3}, Case{3, 8, 3}, Case{5, 0, 1}}) {
    SCOPED_TRACE(testing::Message() << c.n << " items, limit " << c.limit);
    std::vector<int> runs(c.n, 0);
    std::mutex mu;
    std::condition_variable cv;
    std::size_t inside = 0, peak = 0;
    RunBounded(c.n, c.limit, [&](std::size_t i) {
      std::unique_lock lock(mu);
      ++runs[i];
      peak = std::max(peak, ++inside);
      cv.notify_all();
      // Each item waits (with a generous bound) until the expected number of items run at once,
      // so a batch that runs fewer at a time shows as a peak below its limit.
      cv.wait_for(lock, 20s, [&] { return peak >= c.expectPeak; });
      --inside;
    });
    EXPECT_EQ(peak, c.expectPeak);
    for (std::size_t i = 0; i < c.n; ++i) EXPECT_EQ(runs[i], 1) << i;
  }
}

TEST(RunBounded, AnExceptionComesBackAfterEveryItemRan) {
  std::atomic<int> ran{0};
  EXPECT_THROW(RunBounded(6, 2,
                          [&](std::size_t i) {
                            ++ran;
                            if (i == 1) throw std::runtime_error("item 1 failed");
                          }),
               std::runtime_error);
  EXPECT_EQ(ran, 6);
}

}  // namespace
}  // namespace vmwp
