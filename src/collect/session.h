#pragma once
// The steps every per-host worker starts with: check the host's API version, take a collection
// session, read the host systems with the kind's properties; and the collaborators the workers
// share.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checksum/checksum.h"
#include "collect/event_window.h"
#include "collect/sessions.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "hosts/manager.h"
#include "model/host.h"
#include "model/server_monitoring.h"
#include "vsphere/client.h"
#include "vsphere/metrics.h"
#include "vsphere/records.h"
#include "vsphere/soap.h"

namespace vmwp::collect {

using Records = std::vector<std::shared_ptr<model::serverMonitoring::HostData>>;

// Hands one host's records over (to the agent core); true when every one was taken.
using Deliver = std::function<bool(const Records&)>;

// Reads the current host list; called once at the start of every fan-out.
using HostListReader = std::function<hosts::HostList()>;

// The collaborators of the per-host dispatch, handed in by the composition root.
struct DispatchDeps {
  std::shared_ptr<vsphere::Metrics> vm;
  checksum::ChecksumServPtr checksum;  // stores the events window; unused by resource kinds
  std::shared_ptr<Clock> clock;        // ends the events window; unused by resource kinds
  HostListReader hostList;             // required
  SessionCloser closeSession;          // null: LogoutSession
  // The kept sessions of the fan-outs; null: the dispatch keeps a pool of its own (ending its
  // sessions with `closeSession`).
  SessionPoolPtr sessions = nullptr;
};

// The collaborators of one worker call, borrowed from the dispatch.
struct WorkerEnv {
  vsphere::Metrics& vm;
  EventWindows* events = nullptr;  // the events worker only
  EventWindowUse eventWindow = EventWindowUse::kAdvance;
  const SessionCloser& closeSession;
  // Set: the events worker delivers its records itself while the host's window is open and
  // moves the window on only when they were taken.
  const Deliver* deliver = nullptr;
};

// What the common steps hand to a worker's own part.
struct Connected {
  const Context& ctx;
  const vsphere::GovClient& conn;
  int version;
  bool isVCenter;
  const std::vector<vsphere::HostSystem>& systems;
};

// A logged-in collection session; ended when the worker returns.
class SessionGuard {
 public:
  SessionGuard(const vsphere::GovClient& conn, const SessionCloser& close)
      : conn_(conn), close_(close) {}
  SessionGuard(const SessionGuard&) = delete;
  SessionGuard& operator=(const SessionGuard&) = delete;
  ~SessionGuard() {
    if (close_) close_(conn_);
  }

 private:
  const vsphere::GovClient& conn_;
  const SessionCloser& close_;
};

// Version check, session, host systems with `props`; then `fn(Connected)` while the session is
// open. Any failure of the common steps is returned as the worker's error. The vSphere calls
// run under `ctx`, so a call in progress ends when it is cancelled.
template <class Fn>
auto WithHostSystems(const Context& ctx, const WorkerEnv& env, const model::Host& host,
                     const std::vector<std::string>& props, Fn&& fn)
    -> decltype(fn(std::declval<const Connected&>())) {
  auto text = env.vm.APIVersion(ctx, host);
  if (!text) return text.error();
  auto version = ParseAPIVersion(*text);
  if (!version) return version.error();
  auto conn = env.vm.NewClient(ctx, host);
  if (!conn) return conn.error();
  if (!*conn) return MakeError("no vSphere session for host " + host.Address);
  SessionGuard guard(**conn, env.closeSession);
  const bool isVCenter = (*conn)->Content().about.api_type == "VirtualCenter";
  auto systems = env.vm.HostSystems(ctx, **conn, host, props);
  if (!systems) return systems.error();
  return fn(Connected{ctx, **conn, *version, isVCenter, *systems});
}

// The host systems read within one pass of one kind, shared by the targets of one session key:
// a vCenter's managed targets that log in with the same user read them once per pass. Each
// target still picks its own systems from them by its keep rule. A failed read is not shared:
// the next target of the key reads again. One per pass and thread.
class PassSystems {
 public:
  // The systems of the target's key read on `conn`, reading them when there are none yet.
  Result<const std::vector<vsphere::HostSystem>*> Get(const Context& ctx, vsphere::Metrics& vm,
                                                      const vsphere::GovClientPtr& conn,
                                                      const model::Host& host,
                                                      const std::vector<std::string>& props) {
    auto& slot = read_[SessionKeyOf(host)];
    if (!slot || slot->conn != conn) {
      slot.reset();
      auto systems = vm.HostSystems(ctx, *conn, host, props);
      if (!systems) return systems.error();
      slot.emplace(Read{conn, std::move(*systems)});
    }
    return &slot->systems;
  }

 private:
  struct Read {
    vsphere::GovClientPtr conn;
    std::vector<vsphere::HostSystem> systems;
  };
  std::map<SessionKey, std::optional<Read>> read_;
};

// The pooled form of WithHostSystems for the fan-outs: the target's kept session (version checked
// once per session), the host systems of the pass, then `fn(Connected)`. When the server answers
// that the session is lost (SessionLost), the session is logged in again once and the worker
// runs again.
template <class Fn>
auto WithPooledSession(const Context& ctx, const WorkerEnv& env, SessionPool& pool,
                       PassSystems& pass, const model::Host& host,
                       const std::vector<std::string>& props, Fn&& fn)
    -> decltype(fn(std::declval<const Connected&>())) {
  for (int attempt = 0;; ++attempt) {
    auto session = pool.Acquire(ctx, host);
    if (!session) return session.error();
    const vsphere::GovClientPtr& conn = session->conn;
    const bool isVCenter = conn->Content().about.api_type == "VirtualCenter";
    const auto systems = pass.Get(ctx, env.vm, conn, host, props);
    auto out = systems ? fn(Connected{ctx, *conn, session->version, isVCenter, **systems})
                       : decltype(fn(std::declval<const Connected&>()))(systems.error());
    if (out || attempt > 0 || ctx.Cancelled() || !SessionLost(out.error())) {
      return out;
    }
    pool.Invalidate(host, conn);
  }
}

}  // namespace vmwp::collect
