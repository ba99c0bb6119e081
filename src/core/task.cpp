#include "core/task.h"

#include <pthread.h>

#include <exception>

namespace vmwp {

TaskGroup::TaskGroup(const Context& parent, ErrorHandler on_error)
    : on_error_(std::move(on_error)) {
  std::tie(ctx_, cancel_) = WithCancel(parent);
}

TaskGroup::~TaskGroup() { Stop(); }

bool TaskGroup::Start(std::string name, Task task) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  threads_.emplace_back([this, name = std::move(name), task = std::move(task)] {
    // Thread names are limited to 15 characters; they only help debuggers.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    Run(name, task);
  });
  return true;
}

void TaskGroup::Run(const std::string& name, const Task& task) {
  std::string what;
  try {
    task(ctx_);
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  if (!on_error_) return;
  try {
    on_error_(name, what);
  } catch (...) {  // the reporter failing must not take the process down
  }
}

void TaskGroup::Cancel() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cancel_();
}

void TaskGroup::Join() {
  for (;;) {
    std::list<std::jthread> batch;
    {
      std::lock_guard lock(mu_);
      if (threads_.empty()) return;
      batch.swap(threads_);
    }
    for (auto& t : batch) t.join();
  }
}

void TaskGroup::Stop() {
  Cancel();
  Join();
}

}  // namespace vmwp
