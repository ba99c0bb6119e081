#pragma once
// The tasks (threads) of one service: started by name, cancelled together, joined on
// destruction. An exception that escapes a task ends that task only and is reported through
// the error callback; nothing outlives the group. Finished tasks are joined and dropped when the
// next one starts, so a long-lived group holds no dead threads.
//
//   TaskGroup tasks(parent_ctx, [](std::string_view task, std::string_view what) { log... });
//   tasks.Start("heartbeat", [](const Context& ctx) { while (Sleep(ctx, d)) Check(); });
//   ...
//   tasks.Stop();  // or let the destructor cancel and join
#include <atomic>
#include <cstddef>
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
  // Called with the task name and the exception text ("unknown exception" for one not derived
  // from std::exception): on the failing task's thread, or on the starting thread with "cannot
  // start thread: ..." when the thread could not be created.
  using ErrorHandler = std::function<void(std::string_view task, std::string_view what)>;

  explicit TaskGroup(const Context& parent = Context::Background(), ErrorHandler on_error = {});
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Cancels the group's context and joins every task.
  virtual ~TaskGroup();

  // Starts `task` on a new thread with the group's context, first joining the tasks that have
  // finished. False (task not started) once the group is stopping, or when the thread could not
  // be created (reported to the error handler).
  bool Start(std::string name, Task task);
  // The context handed to the tasks; cancelled by Cancel()/Stop() or with the parent.
  [[nodiscard]] const Context& context() const { return ctx_; }
  // Tasks started and not yet returned.
  [[nodiscard]] std::size_t Running() const;
  // Threads held: the running tasks and the finished ones not yet joined.
  [[nodiscard]] std::size_t Threads() const;
  // Cancels the tasks' context and refuses new tasks; does not wait.
  void Cancel();
  // Waits for every task started so far to end, without cancelling. Not from inside a task.
  void Join();
  // Cancel() then Join().
  void Stop();

  // Inside an ErrorHandler call: whether the reported exception derives from std::exception.
  [[nodiscard]] static bool ReportingStdException();

 protected:
  // Creates the thread of task `name` that runs `body`; may throw std::system_error. Tests
  // override it.
  virtual std::jthread NewThread(std::string_view name, std::function<void()> body);

 private:
  struct Entry {
    std::atomic<bool> done{false};
    std::jthread thread;
  };

  void Run(const std::string& name, const Task& task);
  void Report(std::string_view name, std::string_view what, bool std_exception);

  Context ctx_;
  CancelFunc cancel_;
  ErrorHandler on_error_;
  mutable std::mutex mu_;
  bool stopping_ = false;
  std::list<Entry> threads_;
};

}  // namespace vmwp
