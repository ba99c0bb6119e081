#include "hosts/client_sessions.h"

#include <algorithm>
#include <utility>

#include "core/parallel.h"
#include "core/signal.h"

namespace vmwp::hosts {

ClientSessions::ClientSessions(log::Log& log, std::chrono::nanoseconds limit,
                               const TasksFactory& newTasks)
    : log_(log), limit_(limit), state_(std::make_shared<State>()) {
  TaskGroup::ErrorHandler onError = [&log](std::string_view task, std::string_view what) {
    log.Error(vsphere::kClientLogTx, "", "hosts task %s: %v", task, what);
  };
  tasks_ = newTasks ? newTasks(std::move(onError))
                    : std::make_unique<TaskGroup>(Context::Background(), std::move(onError));
  std::lock_guard lock(state_->mu);
  state_->worker = tasks_->Start("logout", [this](const Context& ctx) { Run(ctx); });
}

ClientSessions::~ClientSessions() { EndAll(); }

vsphere::ClientPtr ClientSessions::Track(vsphere::ClientPtr client) {
  if (!client) return nullptr;
  vsphere::Client* raw = client.get();
  // The deleter holds the real client: letting the last handed-out copy go queues its logout.
  // `this` is used only while `ended` is false under the lock, which EndAll (run before the
  // members go) sets under the same lock and which waits for a logout in progress here.
  vsphere::ClientPtr handed(raw, [this, state = state_, client](vsphere::Client*) mutable {
    std::unique_lock lock(state->mu);
    if (state->ended) return;  // logged out by EndAll already
    state->pending.push_back(std::move(client));
    state->cv.notify_all();
    if (!state->worker) ReleaseWithoutWorker(lock);
  });
  std::lock_guard lock(state_->mu);
  std::erase_if(state_->held, [](const auto& w) { return w.expired(); });
  state_->held.push_back(handed);
  return handed;
}

void ClientSessions::Run(const Context& ctx) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  for (;;) {
    if (!Wait(ctx, s.cv, lock, [&] { return !s.pending.empty(); })) return;
    vsphere::ClientPtr next = std::move(s.pending.front());
    s.pending.pop_front();
    LogoutUnlocked(lock, std::move(next));
  }
}

void ClientSessions::LogoutUnlocked(std::unique_lock<std::mutex>& lock, vsphere::ClientPtr client) {
  State& s = *state_;
  ++s.busy;
  lock.unlock();
  LogoutOne(*client, WithTimeout(Context::Background(), limit_).first);
  client.reset();
  lock.lock();
  --s.busy;
  s.cv.notify_all();
}

void ClientSessions::ReleaseWithoutWorker(std::unique_lock<std::mutex>& lock) {
  State& s = *state_;
  s.worker = tasks_->Start("logout", [this](const Context& ctx) { Run(ctx); });
  if (s.worker) return;
  // Still no thread: log out here rather than keep the session open until the service ends.
  vsphere::ClientPtr next = std::move(s.pending.back());
  s.pending.pop_back();
  LogoutUnlocked(lock, std::move(next));
}

void ClientSessions::LogoutOne(const vsphere::Client& client, const Context& bound) {
  Error err = client.Logout(bound);
  if (!err) return;
  // Out of time (the bound, or the exit deadline that the HTTP engine also holds requests to).
  if (bound.Cancelled() || std::chrono::steady_clock::now() >= ExitDeadline()) {
    log_.Info(vsphere::kClientLogTx,
              "vmware: session on %q abandoned: no answer to its logout in time", client.Host());
    return;
  }
  log_.Debug(vsphere::kClientLogTx, "vmware: logout from %q: %v", client.Host(), err);
}

void ClientSessions::LogoutAll(const std::vector<vsphere::ClientPtr>& open, const Context& bound) {
  // Side by side: one server that does not answer costs the bound once, not once per session.
  RunBounded(open.size(), kLogoutThreads, [&](std::size_t i) {
    if (bound.Cancelled()) {
      log_.Info(vsphere::kClientLogTx, "vmware: session on %q abandoned: time is up",
                open[i]->Host());
      return;
    }
    LogoutOne(*open[i], bound);
  });
}

void ClientSessions::EndAll() {
  std::vector<vsphere::ClientPtr> open;
  {
    std::lock_guard lock(state_->mu);
    if (state_->ended) return;
    state_->ended = true;
    for (auto& c : state_->pending) open.push_back(std::move(c));
    state_->pending.clear();
    for (const auto& w : state_->held) {
      if (auto c = w.lock()) open.push_back(std::move(c));
    }
    state_->held.clear();
  }
  tasks_->Cancel();  // the logout in progress, if any, finishes within its own bound
  // Within one bound for all, and by the process's exit deadline when it is ending.
  LogoutAll(open, WithExitBound(limit_).first);
  tasks_->Join();
  // Logouts on releasing threads use this object: wait for them too.
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->busy == 0; });
}

std::size_t ClientSessions::Pending() const {
  std::lock_guard lock(state_->mu);
  return state_->pending.size() + state_->busy;
}

}  // namespace vmwp::hosts
