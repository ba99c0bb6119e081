#include "core/task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/channel.h"

namespace vmwp {
namespace {

TEST(TaskGroup, DestructionCancelsAndJoinsRunningTasks) {
  std::atomic<int> finished{0};
  Channel<int> started(2);
  {
    TaskGroup tasks;
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(tasks.Start("loop" + std::to_string(i), [&](const Context& ctx) {
        ASSERT_TRUE(started.Send(1));
        ctx.Done().Wait();
        ++finished;
      }));
    }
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
  ASSERT_TRUE(tasks.Start("odd", [](const Context&) { throw 42; }));
  ASSERT_TRUE(tasks.Start("fine", [](const Context&) {}));
  tasks.Join();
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
  cancel();
  tasks.Join();
  EXPECT_TRUE(saw_cancel);
  tasks.Stop();
  EXPECT_TRUE(tasks.context().Cancelled());
  EXPECT_FALSE(tasks.Start("late", [](const Context&) {}));
}

}  // namespace
}  // namespace vmwp
