#pragma once
// The login sessions of the service's long-lived clients. A tracked client is logged out when
// its last holder lets it go (a target rebuilt by an update, a reconnection cycle or a session
// reset, once its heartbeat and collections are done with it), and every client still held is
// logged out when the service ends: side by side, all within one bound (and by the process's exit
// deadline), so an unreachable server delays nothing for long; a session whose server does not
// answer in time is abandoned with one log line.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/context.h"
#include "core/task.h"
#include "log/log.h"
#include "vsphere/client.h"

namespace vmwp::hosts {

class ClientSessions {
 public:
  static constexpr std::chrono::seconds kLogoutLimit{5};
  // Logouts at once when the service ends.
  static constexpr std::size_t kLogoutThreads = 32;

  // Makes the group that runs the logout task; tests put in one whose threads fail to start.
  using TasksFactory = std::function<std::unique_ptr<TaskGroup>(TaskGroup::ErrorHandler)>;

  // When the logout task cannot be started, each release tries to start it again and, failing
  // that, logs the client out on the releasing thread (within the same bound).
  explicit ClientSessions(log::Log& log, std::chrono::nanoseconds limit = kLogoutLimit,
                          const TasksFactory& newTasks = {});
  // EndAll().
  ~ClientSessions();
  ClientSessions(const ClientSessions&) = delete;
  ClientSessions& operator=(const ClientSessions&) = delete;

  // The pointer to hand out in place of `client`: when its last copy goes, `client` is logged
  // out in the background. Null stays null.
  vsphere::ClientPtr Track(vsphere::ClientPtr client);
  // Logs out, within one bound, the clients waiting for it and every tracked client still held;
  // afterwards a released client is not logged out again. Idempotent.
  void EndAll();
  // Released clients not yet logged out.
  [[nodiscard]] std::size_t Pending() const;

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable_any cv;
    std::deque<vsphere::ClientPtr> pending;            // released, waiting for their logout
    std::vector<std::weak_ptr<vsphere::Client>> held;  // handed out, possibly still in use
    std::size_t busy = 0;                              // logouts in progress
    bool ended = false;
    bool worker = false;  // the logout task was started
  };
  void Run(const Context& ctx);
  // Called with `lock` held on a release while no logout task runs.
  // Logs `client` out with `lock` released meanwhile, counted as busy so EndAll waits for it.
  void LogoutUnlocked(std::unique_lock<std::mutex>& lock, vsphere::ClientPtr client);
  void ReleaseWithoutWorker(std::unique_lock<std::mutex>& lock);
  void LogoutOne(const vsphere::Client& client, const Context& bound);
  void LogoutAll(const std::vector<vsphere::ClientPtr>& open, const Context& bound);

  log::Log& log_;
  const std::chrono::nanoseconds limit_;
  std::shared_ptr<State> state_;
  std::unique_ptr<TaskGroup> tasks_;
};

}  // namespace vmwp::hosts
