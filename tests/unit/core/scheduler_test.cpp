#include "core/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.h"

namespace vmwp {
namespace {

using namespace std::chrono_literals;

// A scheduler of `workers` workers on `clock`.
Scheduler::Options On(ManualTimerClock& clock, std::size_t workers) {
  Scheduler::Options o;
  o.workers = workers;
  o.clock = &clock;
  return o;
}

// Records the order in which callbacks ran.
struct Trace {
  std::mutex mu;
  std::vector<std::string> ran;
  Scheduler::Callback Add(std::string name) {
    return [this, name = std::move(name)] {
      std::lock_guard lock(mu);
      ran.push_back(name);
    };
  }
  std::vector<std::string> Ran() {
    std::lock_guard lock(mu);
    return ran;
  }
};

TEST(Scheduler, RunsDueCallbacksInOrderOfDueTimeAsTheClockMoves) {
  ManualTimerClock clock;
  Trace trace;
  // One worker: the order of running is the order of taking.
  Scheduler sched(On(clock, 1));
  const auto t0 = clock.Now();
  sched.At(t0 + 3s, trace.Add("3s"));
  sched.At(t0 + 1s, trace.Add("1s-first"));
  sched.After(2s, trace.Add("2s"));
  sched.At(t0 + 1s, trace.Add("1s-second"));  // equal times: in the order scheduled
  sched.At(t0 - 1s, trace.Add("past"));       // overdue: at once
  sched.WaitIdle();
  EXPECT_EQ(trace.Ran(), std::vector<std::string>{"past"});
  EXPECT_EQ(sched.Pending(), 4u);
  EXPECT_EQ(sched.NextDue(), t0 + 1s);

  clock.Advance(999ms);
  sched.WaitIdle();
  EXPECT_EQ(trace.Ran().size(), 1u);  // nothing is due before its time
  clock.Advance(1s + 1ms);
  sched.WaitIdle();
  EXPECT_EQ(trace.Ran(), (std::vector<std::string>{"past", "1s-first", "1s-second", "2s"}));
  clock.AdvanceTo(t0 + 10s);
  sched.WaitIdle();
  EXPECT_EQ(trace.Ran().back(), "3s");
  EXPECT_EQ(sched.Pending(), 0u);
  EXPECT_FALSE(sched.NextDue().has_value());
}

TEST(Scheduler, CancelRemovesOnlyWhatHasNotStarted) {
  ManualTimerClock clock;
  Trace trace;
  Scheduler sched(On(clock, 2));
  const auto keep = sched.After(1s, trace.Add("keep"));
  const auto drop = sched.After(1s, trace.Add("drop"));
  EXPECT_NE(keep, drop);
  EXPECT_TRUE(sched.Cancel(drop));
  EXPECT_FALSE(sched.Cancel(drop));  // twice
  EXPECT_FALSE(sched.Cancel(0));
  EXPECT_FALSE(sched.Cancel(9999));  // never issued

  // A callback that runs can no longer be cancelled, and Cancel does not wait for it.
  Channel<int> started(1);
  auto [gate, open] = WithCancel(Context::Background());
  const auto running = sched.After(1s, [&, gate = gate] {
    started.Send(1);
    gate.Done().Wait();
  });
  clock.Advance(1s);
  ASSERT_TRUE(started.Receive());
  EXPECT_FALSE(sched.Cancel(running));
  open();
  sched.WaitIdle();
  EXPECT_EQ(trace.Ran(), std::vector<std::string>{"keep"});
  EXPECT_FALSE(sched.Cancel(keep));  // ran already
}

TEST(Scheduler, CallbacksScheduleAndCancelOthers) {
  ManualTimerClock clock;
  Trace trace;
  Scheduler sched(On(clock, 2));
  const auto victim = sched.After(5s, trace.Add("victim"));
  sched.After(1s, [&] {
    trace.Add("first")();
    EXPECT_TRUE(sched.Cancel(victim));
    sched.After(1s, trace.Add("chained"));  // one second after this one ran
  });
  clock.Advance(1s);
  sched.WaitIdle();
  EXPECT_EQ(sched.NextDue(), clock.Now() + 1s);
  clock.Advance(10s);
  sched.WaitIdle();
  EXPECT_EQ(trace.Ran(), (std::vector<std::string>{"first", "chained"}));
}

TEST(Scheduler, AnExceptionIsReportedAndTheWorkerGoesOn) {
  std::mutex mu;
  std::vector<std::string> reports;
  ManualTimerClock clock;
  Trace trace;
  Scheduler::Options o = On(clock, 1);
  o.onError = [&](std::string_view what) {
    std::lock_guard lock(mu);
    reports.emplace_back(what);
  };
  Scheduler sched(std::move(o));
  sched.After(0s, [] { throw std::runtime_error("bad state"); });
  sched.After(0s, [] { throw 42; });
  sched.After(0s, trace.Add("after"));
  sched.WaitIdle();
  EXPECT_EQ(trace.Ran(), std::vector<std::string>{"after"});  // the one worker still serves
  std::lock_guard lock(mu);
  EXPECT_EQ(reports, (std::vector<std::string>{"bad state", "unknown exception"}));
}

TEST(Scheduler, ShutdownWaitsForRunningCallbacksDropsPendingAndRefusesNew) {
  ManualTimerClock clock;
  std::atomic<bool> finished{false};
  std::atomic<int> pendingRan{0};
  auto dropped = std::make_shared<int>(0);  // held by a pending callback until it is dropped
  Channel<int> started(1);
  Scheduler sched(On(clock, 3));
  EXPECT_EQ(sched.Workers(), 3u);
  sched.After(1s, [&, dropped] { ++pendingRan; });
  sched.After(0s, [&] {
    started.Send(1);
    // Still running when Shutdown drops the pending entry.
    while (sched.Pending() != 0) std::this_thread::sleep_for(1ms);
    finished = true;
  });
  ASSERT_TRUE(started.Receive());
  sched.Shutdown();
  EXPECT_TRUE(finished);  // joined, not abandoned
  EXPECT_EQ(dropped.use_count(), 1);
  EXPECT_EQ(sched.Pending(), 0u);
  EXPECT_EQ(sched.After(0s, [&] { ++pendingRan; }), 0u);
  clock.Advance(10s);  // nothing fires after the end
  EXPECT_EQ(pendingRan, 0);
  sched.Shutdown();  // idempotent
}

TEST(Scheduler, SteadyClockFiresWithoutBeingMovedAndAnEarlierEntryIsNotHeldUp) {
  Scheduler::Options o;
  o.workers = 2;
  Scheduler sched(std::move(o));
  Channel<std::string> ran(4);
  // A worker waiting for the late entry is woken for the earlier one scheduled afterwards.
  sched.After(1h, [&] { ran.Send("late"); });
  sched.After(20ms, [&] { ran.Send("soon"); });
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
  EXPECT_EQ(ran.Receive(ctx), "soon");
  EXPECT_EQ(sched.Pending(), 1u);
}

TEST(Scheduler, ABlockedCallbackLeavesTheOtherWorkersServing) {
  ManualTimerClock clock;
  Scheduler sched(On(clock, 2));
  auto [gate, open] = WithCancel(Context::Background());
  Channel<int> blocked(1);
  sched.After(0s, [&, gate = gate] {
    blocked.Send(1);
    gate.Done().Wait();
  });
  ASSERT_TRUE(blocked.Receive());
  std::atomic<int> ran{0};
  for (int i = 0; i < 5; ++i) {
    sched.After(1s, [&] { ++ran; });
    clock.Advance(1s);
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
  while (ran < 5 && !ctx.Cancelled()) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ran, 5);
  EXPECT_EQ(sched.Running(), 1u);
  open();
}

}  // namespace
}  // namespace vmwp
