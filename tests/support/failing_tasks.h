#pragma once
// A task group whose threads of the named tasks cannot be created, as on a system out of threads
// or memory; other tasks start normally. The names can change while the group is in use.
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "core/task.h"

namespace testsupport {

class FailingTasks final : public vmwp::TaskGroup {
 public:
  struct Names {
    std::mutex mu;
    std::set<std::string> failing;
    void Set(std::set<std::string> names) {
      std::lock_guard lock(mu);
      failing = std::move(names);
    }
  };

  FailingTasks(const vmwp::Context& parent, ErrorHandler onError, std::shared_ptr<Names> names)
      : TaskGroup(parent, std::move(onError)), names_(std::move(names)) {}

  // A factory of such groups, in the shape the services take.
  static auto Factory(std::shared_ptr<Names> names) {
    return [names](const vmwp::Context& parent, ErrorHandler onError) {
      return std::unique_ptr<vmwp::TaskGroup>(
          std::make_unique<FailingTasks>(parent, std::move(onError), names));
    };
  }

 protected:
  std::jthread NewThread(std::string_view name, std::function<void()> body) override {
    {
      std::lock_guard lock(names_->mu);
      if (names_->failing.contains(std::string(name))) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
    }
    return TaskGroup::NewThread(name, std::move(body));
  }

 private:
  std::shared_ptr<Names> names_;
};

}  // namespace testsupport
