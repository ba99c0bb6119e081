#pragma once
// The monitoring kinds (services, performance, events, datastores, sensors) as rows of one
// table, and the per-host dispatch that runs a row for every host of the current host list.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collect/session.h"
#include "collect/workers.h"
#include "core/error.h"
#include "model/server_monitoring.h"

namespace vmwp::collect {

// The worker's own part of one kind, run while the host's session is open.
using MonitoringCollector = Result<Records> (*)(const WorkerEnv& env, const Connected& c,
                                                std::string_view transactionID,
                                                const model::Host& host,
                                                const std::vector<std::size_t>& kept);

struct MonitoringKind {
  std::string_view key;                 // the broadcaster key, e.g. "services"
  std::vector<std::string> properties;  // of the host-system query
  // The parts of `properties` that the kind converts, the only ones read of them: a whole
  // "summary", "runtime" or "config" is many times that, and every pass reads every host
  // system of a vCenter.
  std::vector<std::string> uses;
  KeepRule keep;                   // which host systems get a record
  std::string_view emptyListText;  // the fan-out's error for an empty host list
  std::string_view failText;       // logged per failed host: %s address, %v error
  MonitoringCollector collect;
};

// The five rows, in the order performance, services, events, sensors, datastores.
const std::vector<MonitoringKind>& MonitoringKinds();
// The row of `key`; a key outside the table is a programming error (std::out_of_range).
const MonitoringKind& MonitoringKindOf(std::string_view key);

// Result of a monitoring operation.
struct MetricsResult {
  Records Data;
};

class MonitoringDispatch {
 public:
  virtual ~MonitoringDispatch() = default;
  // Runs the kind for every host of the list, one after another; a failing host is logged and
  // left out. Fails only when the host list is empty. `window` tells the events kind whether
  // to move each host's stored events window; the other kinds ignore it. With `deliver` each
  // host's records are handed to it as soon as they are collected instead of being returned,
  // and a host's events window moves on only when `deliver` took its records: events the agent
  // core refused are collected again, with the later ones, in the next cycle. Once `ctx` is
  // cancelled no further host is started: the records of the hosts done so far are returned,
  // and the host in progress ends with its vSphere call.
  virtual Result<MetricsResult> Collect(const Context& ctx, const MonitoringKind& kind,
                                        std::string_view transactionID, EventWindowUse window,
                                        const Deliver& deliver = {}) = 0;
};
using MonitoringDispatchPtr = std::shared_ptr<MonitoringDispatch>;

// Safe for concurrent calls: the kinds run in different loops at the same time. Beyond the
// events window of each host (read from and stored in `deps.checksum`) it keeps no state.
MonitoringDispatchPtr NewMonitoringDispatch(DispatchDeps deps);

}  // namespace vmwp::collect
