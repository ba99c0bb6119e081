/*
 * Exercises the cancellation tree: contexts derived from a parent end when their own cancel is
 * called, their deadline passes or an ancestor ends, and never pass the cancel upwards. The same
 * state is observed by polling, by waiting on Done(), through OnCancel callbacks and through the
 * blocking helpers Sleep, Wait and WaitFor. Waits of 24h stand for "forever", so a lost wakeup
 * shows as a hanging test rather than a failed check. The threaded tests are written to hold for
 * any interleaving.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace vmwp {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundIsNeverCancelled) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Cancelled());
  EXPECT_FALSE(bg.Done().WaitFor(5ms));
  bool ran = false;
  auto reg = bg.OnCancel([&] { ran = true; });
  EXPECT_FALSE(ran);
}

TEST(Context, CancelPropagatesDownTheTreeOnly) {
  auto [root, cancel_root] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(root);
  auto [sibling, cancel_sibling] = WithCancel(root);
  auto [grandchild, cancel_grandchild] = WithCancel(child);

  // Cancelling the middle of the tree separates the directions: the grandchild below ends, while
  // the root above and the sibling beside it stay live.
  cancel_child();
  EXPECT_TRUE(child.Cancelled());
  EXPECT_TRUE(grandchild.Cancelled());
  EXPECT_FALSE(root.Cancelled());
  EXPECT_FALSE(sibling.Cancelled());

  cancel_child();  // idempotent
  cancel_root();
  EXPECT_TRUE(root.Cancelled());
  EXPECT_TRUE(sibling.Cancelled());
  EXPECT_TRUE(sibling.Done().IsDone());
}

TEST(Context, ChildOfCancelledParentStartsCancelled) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(child.Cancelled());
}

TEST(Context, CopiesShareStateAndCancelOutlivesContext) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Context copy = ctx;
  CancelFunc cancel_copy = cancel;
  cancel_copy();
  EXPECT_TRUE(copy.Cancelled());
  EXPECT_TRUE(ctx.Cancelled());
  CancelFunc{}();  // an empty cancel does nothing
}

TEST(Context, OnCancelRunsOnceImmediatelyIfAlreadyCancelledAndCanBeRemoved) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int runs = 0, removed_runs = 0;
  auto reg = ctx.OnCancel([&] { ++runs; });
  auto removed = ctx.OnCancel([&] { ++removed_runs; });
  // A registration is removed in two ways, by an explicit Reset() here and by leaving scope below;
  // both must happen before the cancel to keep removed_runs at 0.
  removed.Reset();
  {
    auto dropped = ctx.OnCancel([&] { ++removed_runs; });
  }
  cancel();
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(removed_runs, 0);

  int late = 0;
  // The context has already ended, so the callback has run by the time OnCancel returns.
  auto late_reg = ctx.OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(Context, DroppedRegistrationReleasesItsCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto sentinel = std::make_shared<int>(0);
  {
    // The lambda's copy of sentinel raises the count to 2. It must fall back to 1 while ctx is
    // still live, so a long-lived context does not pile up captures of dropped registrations.
    auto reg = ctx.OnCancel([sentinel] {});
    EXPECT_EQ(sentinel.use_count(), 2);
  }
  EXPECT_EQ(sentinel.use_count(), 1);
}

TEST(Context, SleepRunsFullDurationUnlessCancelled) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Sleep(Context::Background(), 20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([ctx = ctx, cancel = cancel] {
    // Nothing else cancels ctx, so this wait times out and acts as a 10 ms delay that lets Sleep
    // begin first. The result does not depend on it, since Sleep also returns false on a cancelled
    // context.
    ctx.Done().WaitFor(10ms);
    cancel();
  });
  EXPECT_FALSE(Sleep(ctx, 24h));  // returns only because the cancel woke it
  canceller.join();
  EXPECT_FALSE(Sleep(ctx, 24h));  // already cancelled: no wait at all
}

TEST(Context, CancellingParentWakesSleepingDescendant) {
  auto [root, cancel_root] = WithCancel(Context::Background());
  // The middle context and its cancel are temporaries, gone after this statement. The leaf must
  // still be reachable from root, so the link cannot depend on someone holding the middle one.
  auto [leaf, cancel_leaf] = WithCancel(WithCancel(root).first);
  std::atomic<bool> slept_full{true};
  std::thread sleeper([&, leaf = leaf] { slept_full = Sleep(leaf, 24h); });
  cancel_root();
  sleeper.join();
  EXPECT_FALSE(slept_full);
}

TEST(Context, WaitOnConditionWakesOnPredicateOrCancel) {
  std::mutex mu;
  std::condition_variable_any cv;
  bool ready = false;
  auto [ctx, cancel] = WithCancel(Context::Background());

  // The setter may run before or after Wait starts. Since ready changes under mu, Wait either
  // finds it true at once or is already waiting when notify_all comes.
  std::thread setter([&] {
    std::lock_guard lock(mu);
    ready = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(Wait(ctx, cv, lock, [&] { return ready; }));
    EXPECT_TRUE(lock.owns_lock());
  }
  setter.join();

  // This thread neither takes mu nor notifies cv, so Wait has to be woken by the cancellation
  // itself. It must hold the lock again on return, also when it gives up.
  std::thread canceller([&, cancel = cancel] { cancel(); });
  {
    std::unique_lock lock(mu);
    EXPECT_FALSE(Wait(ctx, cv, lock, [] { return false; }));
    EXPECT_TRUE(lock.owns_lock());
  }
  canceller.join();

  std::unique_lock lock(mu);
  // A background context never ends and the predicate stays false, so only the 5 ms limit can
  // finish this call.
  EXPECT_FALSE(WaitFor(Context::Background(), cv, lock, 5ms, [] { return false; }));
}

// Many threads creating, cancelling and dropping children of one parent while it is cancelled:
// every live child ends cancelled and nothing races (run under ThreadSanitizer).
TEST(Context, ConcurrentChildrenAndCancel) {
  auto [root, cancel_root] = WithCancel(Context::Background());
  std::atomic<int> cancelled_seen{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, root = root] {
      for (int i = 0; i < 500; ++i) {
        auto [child, cancel_child] = WithCancel(root);
        // Even rounds cancel the child while odd ones just drop it, so both ways of leaving the
        // parent run against the root's cancel.
        if (i % 2 == 0) cancel_child();
      }
      auto [last, cancel_last] = WithCancel(root);
      // cancel_last is never called, so only the root's cancel ends this wait. If root ended
      // earlier, last starts out cancelled, and each thread still counts once.
      last.Done().Wait();
      ++cancelled_seen;
    });
  }
  cancel_root();
  for (auto& t : threads) t.join();
  EXPECT_EQ(cancelled_seen, 4);
}

TEST(ContextDeadline, FiresAndReachesDescendants) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1ms);
  auto [child, cancel_child] = WithCancel(ctx);
  child.Done().Wait();  // returns only because the deadline fired
  EXPECT_TRUE(ctx.Cancelled());

  auto [past, cancel_past] = WithDeadline(Context::Background(), std::chrono::steady_clock::now());
  EXPECT_TRUE(past.Cancelled());  // a deadline already reached cancels at once
}

TEST(ContextDeadline, CancelOrParentCancelBeforeTheDeadline) {
  auto [own, cancel_own] = WithTimeout(Context::Background(), 24h);
  EXPECT_FALSE(own.Cancelled());
  cancel_own();
  EXPECT_TRUE(own.Cancelled());

  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithTimeout(parent, 24h);
  cancel_parent();
  EXPECT_TRUE(child.Cancelled());

  // Here the parent has already ended, so the child starts cancelled although its deadline is a
  // day away.
  auto [cancelled_parent_child, unused] = WithTimeout(parent, 24h);
  EXPECT_TRUE(cancelled_parent_child.Cancelled());
}

TEST(ContextDeadline, HugeTimeoutDoesNotOverflow) {
  // Adding this timeout to the current time exceeds what a 64-bit nanosecond count holds. A sum
  // that wrapped into the past would cancel ctx at once.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::nanoseconds::max());
  EXPECT_FALSE(ctx.Cancelled());
  auto [later, cancel_later] =
      WithDeadline(Context::Background(), std::chrono::steady_clock::time_point::max());
  EXPECT_FALSE(later.Cancelled());
}

// Threads creating short and long deadlines at once, cancelling and dropping some: every short
// one fires, a long one only ends by cancel, and nothing races (run under ThreadSanitizer).
TEST(ContextDeadline, ManyContextsOnOneTimer) {
  auto [root, cancel_root] = WithCancel(Context::Background());
  std::atomic<int> fired{0};
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<Context> long_lived;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, root = root, t] {
      std::vector<Context> mine;
      for (int i = 0; i < 200; ++i) {
        // Timeouts spread over 0 to 499 microseconds: i = 71 with t = 3 gives 500 % 500 = 0,
        // already due, and i = 72 with t = 0 gives 4.
        auto [ctx, cancel] = WithTimeout(root, std::chrono::microseconds((i * 7 + t) % 500));
        // Contexts cancelled here and kept below still count as fired, because their Done()
        // returns either way.
        if (i % 5 == 0) cancel();
        if (i % 7 == 0) continue;  // dropped before it fires
        mine.push_back(ctx);
        auto [later, cancel_later] = WithTimeout(root, 24h);
        std::lock_guard lock(mu);
        // Only the context is kept; cancel_later dies with the iteration. Dropping a CancelFunc
        // must not cancel, or the check after the joins would fail.
        long_lived.push_back(later);
      }
      for (const Context& c : mine) {
        c.Done().Wait();
        ++fired;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(fired, 4 * (200 - 29));  // 29 of every 200 indices are multiples of 7
  for (const Context& c : long_lived) EXPECT_FALSE(c.Cancelled());
  // root has to stay live until the long deadlines have been checked, since its cancel ends all of
  // them.
  cancel_root();
  for (const Context& c : long_lived) EXPECT_TRUE(c.Cancelled());
}

}  // namespace
}  // namespace vmwp
