#pragma once
// The steps every per-host worker starts with: check the host's API version, open a collection
// session of its own, read the host systems with the kind's properties; and the collaborators
// the workers share.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "checksum/checksum.h"
#include "collect/event_window.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "hosts/manager.h"
#include "model/host.h"
#include "model/server_monitoring.h"
#include "vsphere/client.h"
#include "vsphere/metrics.h"
#include "vsphere/records.h"

namespace vmwp::collect {

using Records = std::vector<std::shared_ptr<model::serverMonitoring::HostData>>;

// Hands one host's records over (to the agent core); true when every one was taken.
using Deliver = std::function<bool(const Records&)>;

// Reads the current host list; called once at the start of every fan-out.
using HostListReader = std::function<hosts::HostList()>;

// Ends a collection session once its worker is done with it.
using SessionCloser = std::function<void(const vsphere::GovClient&)>;

// Logs the session out on the server (errors are logged at debug level and dropped).
void LogoutSession(const vsphere::GovClient& conn);

// The collaborators of the per-host dispatch, handed in by the composition root.
struct DispatchDeps {
  std::shared_ptr<vsphere::Metrics> vm;
  checksum::ChecksumServPtr checksum;  // stores the events window; unused by resource kinds
  std::shared_ptr<Clock> clock;        // ends the events window; unused by resource kinds
  HostListReader hostList;             // required
  SessionCloser closeSession;          // null: LogoutSession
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

inline constexpr const char* kWrongVersion = "error_wrong_esxi_version";

// The major API version: the first two characters of the version text read as a decimal number
// ("6.7" -> 6, "10.0" -> 10); only 5 to 9 are supported.
Result<int> ParseAPIVersion(std::string_view text);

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
  auto text = env.vm.APIVersion(host);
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

}  // namespace vmwp::collect
