/*
 * Runs TaskGroup on real threads and checks its life cycle: starting, cancelling through a
 * context, joining, and reporting exceptions to the handler given at construction. Tasks are held
 * in place by channels or by a context's Done signal, so the checks on Threads() and Running() do
 * not rely on sleeps. Handlers called from task threads guard their vector with a mutex, and what
 * the tasks wrote is read only after a join.
 */
#include "core/task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/channel.h"

namespace vmwp {
namespace {

TEST(TaskGroup, DestructionCancelsAndJoinsRunningTasks) {
  std::atomic<int> finished{0};
  // Room for both signals, so neither task waits for the test to receive.
  Channel<int> started(2);
  {
    // Declared after finished and started, and in its own block, so the tasks end while the
    // objects they capture by reference still exist.
    TaskGroup tasks;
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(tasks.Start("loop" + std::to_string(i), [&](const Context& ctx) {
        ASSERT_TRUE(started.Send(1));
        ctx.Done().Wait();
        ++finished;
      }));
    }
    // Both tasks must be known to run before the block ends. They then wait on Done, so the
    // destructor's join returns only if it cancels first.
    ASSERT_TRUE(started.Receive());
    ASSERT_TRUE(started.Receive());
  }
  EXPECT_EQ(finished, 2);
}

TEST(TaskGroup, ExceptionsAreReportedWithTheTaskName) {
  std::mutex mu;
  std::vector<std::string> reports;
  TaskGroup tasks(Context::Background(), [&](std::string_view task, std::string_view what) {
    std::lock_guard lock(mu);
    reports.push_back(std::string(task) + ": " + std::string(what));
  });
  ASSERT_TRUE(tasks.Start("boom", [](const Context&) { throw std::runtime_error("bad state"); }));
  // An int has no what(), so the report carries a fixed text instead.
  ASSERT_TRUE(tasks.Start("odd", [](const Context&) { throw 42; }));
  ASSERT_TRUE(tasks.Start("fine", [](const Context&) {}));
  tasks.Join();
  // The tasks may finish in either order.
  std::sort(reports.begin(), reports.end());
  EXPECT_EQ(reports, (std::vector<std::string>{"boom: bad state", "odd: unknown exception"}));
}

TEST(TaskGroup, ParentCancelReachesTasksAndStopRefusesNewTasks) {
  auto [parent, cancel] = WithCancel(Context::Background());
  TaskGroup tasks(parent);
  std::atomic<bool> saw_cancel{false};
  ASSERT_TRUE(tasks.Start("waiter", [&](const Context& ctx) {
    ctx.Done().Wait();
    saw_cancel = true;
  }));
  // Only the parent is cancelled here; the group itself is stopped after the join.
  cancel();
  tasks.Join();
  EXPECT_TRUE(saw_cancel);
  tasks.Stop();
  EXPECT_TRUE(tasks.context().Cancelled());
  EXPECT_FALSE(tasks.Start("late", [](const Context&) {}));
}

// Waits for the task bodies to end without joining their threads, which Join() would do and so
// spoil the checks on Threads().
void WaitUntilNoneRunning(const TaskGroup& tasks) {
  while (tasks.Running() != 0) std::this_thread::yield();
}

TEST(TaskGroup, FinishedTasksAreJoinedWhenTheNextOneStarts) {
  TaskGroup tasks;
  auto [gate, open_gate] = WithCancel(Context::Background());
  for (int i = 0; i < 3; ++i) {
    // Each task holds its own copy of the context, since gate is destroyed before tasks.
    ASSERT_TRUE(tasks.Start("gated", [gate = gate](const Context&) { gate.Done().Wait(); }));
  }
  EXPECT_EQ(tasks.Threads(), 3u);
  open_gate();
  WaitUntilNoneRunning(tasks);
  EXPECT_EQ(tasks.Threads(), 3u);  // finished, not yet joined

  Channel<int> release(0);
  // Start joins the three finished threads before adding its own: 3 - 3 + 1 = 1.
  ASSERT_TRUE(tasks.Start("waiter", [&](const Context& ctx) { (void)release.Receive(ctx); }));
  EXPECT_EQ(tasks.Threads(), 1u);
  EXPECT_EQ(tasks.Running(), 1u);
  ASSERT_TRUE(release.Send(1));
  WaitUntilNoneRunning(tasks);
  tasks.Join();
  EXPECT_EQ(tasks.Threads(), 0u);
}

// A group whose thread creation fails while `fail` is set.
class FlakyGroup : public TaskGroup {
 public:
  using TaskGroup::TaskGroup;
  // A plain bool, so change it only between calls to Start.
  bool fail = true;

 protected:
  std::jthread NewThread(std::string_view name, std::function<void()> body) override {
    if (fail)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return TaskGroup::NewThread(name, std::move(body));
  }
};

TEST(TaskGroup, ThreadCreationFailureIsReportedNotThrown) {
  std::vector<std::string> reports;  // written on this thread only: the start failed here
  FlakyGroup tasks(Context::Background(), [&](std::string_view task, std::string_view what) {
    reports.push_back(std::string(task) + ": " + std::string(what));
  });
  bool ran = false;
  EXPECT_FALSE(tasks.Start("worker", [&](const Context&) { ran = true; }));
  // The report arrives before Start returns, so no join is needed.
  ASSERT_EQ(reports.size(), 1u);
  // rfind from position 0 matches only a prefix; the system's error text after it varies.
  EXPECT_EQ(reports[0].rfind("worker: cannot start thread: ", 0), 0u) << reports[0];
  EXPECT_EQ(tasks.Threads(), 0u);

  tasks.fail = false;  // the group stays usable
  EXPECT_TRUE(tasks.Start("worker", [&](const Context&) { ran = true; }));
  tasks.Join();
  EXPECT_TRUE(ran);
  EXPECT_EQ(reports.size(), 1u);
}

TEST(TaskGroup, ReporterLearnsWhetherTheExceptionWasStandard) {
  std::mutex mu;
  std::vector<std::string> kinds;
  TaskGroup tasks(Context::Background(), [&](std::string_view task, std::string_view) {
    std::lock_guard lock(mu);
    // Asked inside the handler, while the exception is being reported.
    kinds.push_back(std::string(task) + (TaskGroup::ReportingStdException() ? " std" : " other"));
  });
  ASSERT_TRUE(tasks.Start("a", [](const Context&) { throw std::logic_error("x"); }));
  // Joining after each start fixes the order of kinds, and the group still takes new tasks
  // afterwards.
  tasks.Join();
  ASSERT_TRUE(tasks.Start("b", [](const Context&) { throw 1; }));
  tasks.Join();
  EXPECT_EQ(kinds, (std::vector<std::string>{"a std", "b other"}));
}

}  // namespace
}  // namespace vmwp
