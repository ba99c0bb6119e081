#include "core/signal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace vmwp {
namespace {

using namespace std::chrono_literals;

bool InterruptHasDefaultAction() {
  struct sigaction sa {};
  sigaction(SIGINT, nullptr, &sa);
  return sa.sa_handler == SIG_DFL;
}

TEST(CancelHandler, FirstInterruptCancelsEveryHandlerThenDefaultActionReturns) {
  auto [main_ctx, main_cancel] = CancelHandler();
  auto [reload_ctx, reload_cancel] = CancelHandler();
  EXPECT_FALSE(main_ctx.Cancelled());
  EXPECT_FALSE(InterruptHasDefaultAction());

  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  EXPECT_TRUE(main_ctx.Done().WaitFor(60s));
  EXPECT_TRUE(reload_ctx.Done().WaitFor(60s));
  EXPECT_TRUE(InterruptHasDefaultAction());
}

TEST(CancelHandler, OwnCancelWorksWithoutSignal) {
  auto [ctx, cancel] = CancelHandler();
  cancel();
  EXPECT_TRUE(ctx.Cancelled());
  ASSERT_EQ(kill(getpid(), SIGINT), 0);  // still registered: consumed, not fatal
  // The registration is served by the signal; afterwards the default action is back.
  for (int i = 0; i < 6000 && !InterruptHasDefaultAction(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(InterruptHasDefaultAction());
}

TEST(CancelHandler, TerminationCancelsLikeAnInterrupt) {
  auto [ctx, cancel] = CancelHandler();
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  EXPECT_TRUE(ctx.Done().WaitFor(60s));
  for (int i = 0; i < 6000 && !InterruptHasDefaultAction(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  struct sigaction sa {};
  sigaction(SIGTERM, nullptr, &sa);
  EXPECT_EQ(sa.sa_handler, SIG_DFL);
}

TEST(ExitBound, EndsAtTheEarlierOfItsLimitAndTheExitDeadline) {
  auto [before, c1] = WithExitBound(1h);
  EXPECT_FALSE(before.Cancelled());
  SetExitDeadline(std::chrono::steady_clock::now() - 1s);  // this process is ending
  SetExitDeadline(std::chrono::steady_clock::now() + 1h);  // never later
  auto [after, c2] = WithExitBound(1h);
  EXPECT_TRUE(after.Cancelled());
  EXPECT_FALSE(before.Cancelled());  // made before the deadline was set: its own limit holds
}

// Runs in the death-test child: takes the first interrupt, then sends the second one.
[[noreturn]] void InterruptTwice() {
  auto [ctx, cancel] = CancelHandler();
  kill(getpid(), SIGINT);
  ctx.Done().Wait();
  while (!InterruptHasDefaultAction()) {
    std::this_thread::yield();
  }
  kill(getpid(), SIGINT);
  for (;;) pause();
}

TEST(CancelHandlerDeathTest, SecondInterruptEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(InterruptTwice(), testing::KilledBySignal(SIGINT), "");
}

}  // namespace
}  // namespace vmwp
