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
