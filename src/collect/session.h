#pragma once
// The steps every per-host worker starts with: check the host's API version, take a collection
// session, read the host systems with the kind's properties; and the collaborators the workers
// share.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "checksum/checksum.h"
#include "collect/event_window.h"
#include "collect/sessions.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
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

// Targets of one kind collected at the same time within a pass.
inline constexpr std::size_t kPassConcurrency = 8;

enum class KeepRule {
  // One record per address of a host system equal to the configured address.
  kEveryMatch,
  // All host systems when there are fewer than two, else each one listing the address, once.
  kSingleOrFirstMatch,
};

struct PassReads;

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
  // Targets of a monitoring kind collected at the same time within a pass (1: one after another).
  std::size_t passConcurrency = kPassConcurrency;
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
  // Set in a pass over the host list: what the targets of one session key read alike is read
  // once (PassReads). Null: every read is the target's own.
  PassReads* pass = nullptr;
};

// What the common steps hand to a worker's own part.
struct Connected {
  const Context& ctx;
  const vsphere::GovClient& conn;
  int version;
  bool isVCenter;
  const std::vector<vsphere::HostSystem>& systems;
  // The pooled session `conn` belongs to; null outside a pool (nothing is shared).
  vsphere::GovClientPtr session = nullptr;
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

// One value per key read once within a pass and shared by the targets of the key: the first
// target reads it on its session, the others of the key wait for that read and take it. A
// failed read is not shared (the next target of the key reads again), and a value read on
// another session than the caller's is read again. Safe for the targets of a pass collected at
// once: the targets of one key wait for one read; those of other keys do not wait for it.
template <class Key, class Value>
class PassShared {
 public:
  using Ptr = std::shared_ptr<const Value>;
  // The key's value, reading it with `read()` (a Result<Value>) when there is none yet.
  template <class Read>
  Result<Ptr> Get(const Key& key, const vsphere::GovClientPtr& conn, Read&& read) {
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lock(mu_);
      auto& s = slots_[key];
      if (!s) s = std::make_shared<Slot>();
      slot = s;
    }
    std::lock_guard lock(slot->mu);
    if (!slot->value || slot->conn != conn) {
      slot->value.reset();
      Result<Value> value = read();
      if (!value) return value.error();
      slot->conn = conn;
      slot->value = std::make_shared<const Value>(std::move(*value));
    }
    return slot->value;
  }

 private:
  struct Slot {
    std::mutex mu;  // held while the key's value is read
    vsphere::GovClientPtr conn;
    Ptr value;
  };
  std::mutex mu_;
  std::map<Key, std::shared_ptr<Slot>> slots_;
};

// The host systems read within one pass of one kind, shared by the targets of one session key:
// a vCenter's managed targets that log in with the same user read them once per pass. Each
// target still picks its own systems from them by its keep rule.
class PassSystems {
 public:
  using Systems = std::shared_ptr<const std::vector<vsphere::HostSystem>>;
  // The systems of the target's key read on `conn`, reading them when there are none yet.
  Result<Systems> Get(const Context& ctx, vsphere::Metrics& vm, const vsphere::GovClientPtr& conn,
                      const model::Host& host, const std::vector<std::string>& props,
                      const std::vector<std::string>& uses) {
    return read_.Get(SessionKeyOf(host), conn,
                     [&] { return vm.HostSystems(ctx, *conn, host, props, uses); });
  }

 private:
  PassShared<SessionKey, std::vector<vsphere::HostSystem>> read_;
};

// What the targets of one pass of a monitoring kind read alike, read once per session key (a
// vCenter and user): the kind's targets and keep rule tell which host systems a key's targets
// report, so that one read covers them all. Each target picks its own part; what a shared read
// does not give a target (a failed batch, an object left out) the target reads itself, so its
// record is what its own reads give.
struct PassReads {
  PassReads(hosts::HostList targets, KeepRule keep) : targets(std::move(targets)), keep(keep) {}

  // The host systems of `systems` that the pass's targets of `key` report, each once, in list
  // order (defined with the workers).
  std::vector<const vsphere::HostSystem*> KeptOfKey(
      const SessionKey& key, const std::vector<vsphere::HostSystem>& systems) const;

  const hosts::HostList targets;
  const KeepRule keep;
  // The end of every target's events window in this pass (one reading of the clock for the
  // pass, so that targets whose windows start alike share one read); zero: each target reads
  // the clock.
  Time eventsEnd;
  PassSystems systems;
  // Events by key and window start (seconds, nanoseconds).
  PassShared<std::tuple<SessionKey, std::int64_t, std::int32_t>,
             std::vector<model::serverMonitoring::Event>>
      events;
  // Performance series by host-system reference.
  PassShared<SessionKey, std::map<std::string, vsphere::EntityMetric>> performance;
  // Datastore summaries by datastore reference.
  PassShared<SessionKey, std::map<std::string, vsphere::Datastore>> datastores;
};

// The pooled form of WithHostSystems for the fan-outs: the target's kept session (version checked
// once per session), the host systems of the pass, then `fn(Connected)`. When the server answers
// that the session is lost (SessionLost), the session is logged in again once and the worker
// runs again.
template <class Fn>
auto WithPooledSession(const Context& ctx, const WorkerEnv& env, SessionPool& pool,
                       PassSystems& pass, const model::Host& host,
                       const std::vector<std::string>& props, const std::vector<std::string>& uses,
                       Fn&& fn) -> decltype(fn(std::declval<const Connected&>())) {
  for (int attempt = 0;; ++attempt) {
    auto session = pool.Acquire(ctx, host);
    if (!session) return session.error();
    const vsphere::GovClientPtr& conn = session->conn;
    const bool isVCenter = conn->Content().about.api_type == "VirtualCenter";
    const auto systems = pass.Get(ctx, env.vm, conn, host, props, uses);
    auto out = systems ? fn(Connected{ctx, *conn, session->version, isVCenter, **systems, conn})
                       : decltype(fn(std::declval<const Connected&>()))(systems.error());
    if (out || attempt > 0 || ctx.Cancelled() || !SessionLost(out.error())) {
      return out;
    }
    pool.Invalidate(host, conn);
  }
}

}  // namespace vmwp::collect
