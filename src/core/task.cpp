/*
 * Runs named tasks on their own threads under one cancellable context and collects the threads
 * again. Start() reaps entries whose done flag is set, then adds the new one; Run() catches what a
 * task throws and hands it to Report(). Joins happen without the mutex, so a task can still call
 * into the group while it is being waited for.
 */
#include "core/task.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <system_error>

namespace vmwp {

namespace {
// Per thread, so tasks failing at the same time each see the flag of their own report.
thread_local bool g_reporting_std_exception = false;
}  // namespace

TaskGroup::TaskGroup(const Context& parent, ErrorHandler on_error)
    : on_error_(std::move(on_error)) {
  std::tie(ctx_, cancel_) = WithCancel(parent);
}

TaskGroup::~TaskGroup() { Stop(); }

std::jthread TaskGroup::NewThread(std::string_view /*name*/, std::function<void()> body) {
  return std::jthread(std::move(body));
}

bool TaskGroup::Start(std::string name, Task task) {
  std::list<Entry> finished;  // joined after the lock is released; their threads have returned
  std::string failure;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    for (auto it = threads_.begin(); it != threads_.end();) {
      auto next = std::next(it);
      // Splicing relinks the node without moving the Entry, whose atomic cannot be moved.
      if (it->done.load()) finished.splice(finished.end(), threads_, it);
      it = next;
    }
    // The thread keeps a reference to this entry; list nodes stay at their address through later
    // insertions, splices and swaps.
    Entry& entry = threads_.emplace_back();
    try {
      entry.thread = NewThread(name, [this, &entry, name, task = std::move(task)] {
        // Thread names are limited to 15 characters; they only help debuggers.
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        Run(name, task);
        entry.done.store(true);
      });
    } catch (const std::system_error& e) {
      threads_.pop_back();
      failure = std::string("cannot start thread: ") + e.what();
    }
  }
  if (failure.empty()) return true;
  // Reported after the lock is released, so the handler may call methods that take it.
  Report(name, failure, true);
  return false;
}

void TaskGroup::Run(const std::string& name, const Task& task) {
  try {
    task(ctx_);
  } catch (const std::exception& e) {
    Report(name, e.what(), true);
  } catch (...) {
    Report(name, "unknown exception", false);
  }
}

void TaskGroup::Report(std::string_view name, std::string_view what, bool std_exception) {
  if (!on_error_) return;
  g_reporting_std_exception = std_exception;
  try {
    on_error_(name, what);
  } catch (...) {  // the reporter failing must not take the process down
  }
}

bool TaskGroup::ReportingStdException() { return g_reporting_std_exception; }

std::size_t TaskGroup::Running() const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(std::count_if(threads_.begin(), threads_.end(),
                                                [](const Entry& e) { return !e.done.load(); }));
}

std::size_t TaskGroup::Threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void TaskGroup::Cancel() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock Start() checks it with: a task either is in the list before this, and so
    // gets joined, or is refused.
    stopping_ = true;
  }
  cancel_();
}

void TaskGroup::Join() {
  // A task in the batch may start another while it is being joined, so look again until the list
  // is empty.
  for (;;) {
    std::list<Entry> batch;
    {
      std::lock_guard lock(mu_);
      if (threads_.empty()) return;
      batch.swap(threads_);
    }
    for (auto& e : batch) e.thread.join();
  }
}

void TaskGroup::Stop() {
  Cancel();
  Join();
}

}  // namespace vmwp
