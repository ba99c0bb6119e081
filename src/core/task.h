#pragma once
// The tasks (threads) of one service: started by name, cancelled together, joined on
// destruction. An exception that escapes a task ends that task only and is reported through
// the error callback; nothing outlives the group.
//
//   TaskGroup tasks(parent_ctx, [](std::string_view task, std::string_view what) { log... });
//   tasks.Start("heartbeat", [](const Context& ctx) { while (Sleep(ctx, d)) Check(); });
//   ...
//   tasks.Stop();  // or let the destructor cancel and join
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/context.h"

namespace vmwp {

class TaskGroup {
 public:
  using Task = std::function<void(const Context& ctx)>;
  // Called on the failing task's thread with the task name and the exception text.
  using ErrorHandler = std::function<void(std::string_view task, std::string_view what)>;

  explicit TaskGroup(const Context& parent = Context::Background(), ErrorHandler on_error = {});
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Cancels the group's context and joins every task.
  ~TaskGroup();

  // Starts `task` on a new thread with the group's context. False (task not started) once the
  // group is stopping.
  bool Start(std::string name, Task task);
  // The context handed to the tasks; cancelled by Cancel()/Stop() or with the parent.
  [[nodiscard]] const Context& context() const { return ctx_; }
  // Cancels the tasks' context and refuses new tasks; does not wait.
  void Cancel();
  // Waits for every task started so far to end, without cancelling. Not from inside a task.
  void Join();
  // Cancel() then Join().
  void Stop();

 private:
  void Run(const std::string& name, const Task& task);

  Context ctx_;
  CancelFunc cancel_;
  ErrorHandler on_error_;
  std::mutex mu_;
  bool stopping_ = false;
  std::list<std::jthread> threads_;
};

}  // namespace vmwp
