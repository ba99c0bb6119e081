#pragma once
// The frame of every resource collector: the per-host dispatch hands a collector one host at a
// time (SetAttribute), then asks it for the message body (GetData). A collector keeps what
// SetAttribute gives it until the next call; one collector object serves one loop only.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/client.h"
#include "collect/session.h"
#include "core/context.h"
#include "model/host.h"
#include "model/perf_counter_config.h"
#include "vsphere/client.h"
#include "vsphere/records.h"

namespace vmwp::collect {

class NonVirtualizationMetrics {
 public:
  virtual ~NonVirtualizationMetrics() = default;
  // The message body for the host of the last SetAttribute. Never fails: a collector whose own
  // queries fail returns what it has.
  virtual agent::JsonBody GetData(std::string_view transactionID) = 0;
  // The borrowed references stay valid until GetData returns. `counters` is empty for every
  // collector but the generic-performance one.
  virtual void SetAttribute(const Context& ctx, const vsphere::GovClient& conn,
                            const model::Host& host, const vsphere::HostSystem& hostSystem,
                            const model::PerformanceCounterConfig& counters) = 0;
};
using NonVirtualizationMetricsPtr = std::unique_ptr<NonVirtualizationMetrics>;

// One host's resource message: its identity headers and body.
struct NonVirtualizationData {
  agent::ExtraHeaders Header;
  agent::JsonBody Data;
};

// One resource kind: what its fan-out reads and logs. The collector comes with the dispatch.
struct ResourceKind {
  std::string_view key;                 // the broadcaster key, e.g. "asset"
  std::vector<std::string> properties;  // of the host-system query
  std::string_view emptyListText;       // logged for an empty host list
  std::string_view failText;            // logged per failed host: %s address, %v error
};

// The six rows: asset, systemstate, hostsInventory, relations, hostsPerformance,
// genericperformancecounterinfo.
const std::vector<ResourceKind>& ResourceKinds();
// The row of `key`; a key outside the table is a programming error (std::out_of_range).
const ResourceKind& ResourceKindOf(std::string_view key);

// The host system of the configured address: the only (first) one when there are fewer than
// two, else the first whose NIC addresses list the address, else an empty record. Nothing for an
// empty list.
std::optional<vsphere::HostSystem> ChooseHostSystem(const std::vector<vsphere::HostSystem>& systems,
                                                    std::string_view address);

// The per-host dispatch of one resource kind with its own collector. Calls are serialised, so
// the collector's state set for one host is never touched by another call.
class ResourceDispatch {
 public:
  ResourceDispatch(const ResourceKind& kind, NonVirtualizationMetricsPtr collector,
                   DispatchDeps deps);

  // One element per host of the current host list that succeeded, in list order; failures and
  // an empty list are logged. `counters` reaches the collector as given.
  std::vector<NonVirtualizationData> Collect(std::string_view transactionID,
                                             const model::PerformanceCounterConfig& counters = {});

  // The worker of one host.
  Result<NonVirtualizationData> CollectHost(std::string_view transactionID, const model::Host& host,
                                            const model::PerformanceCounterConfig& counters);

  [[nodiscard]] const ResourceKind& Kind() const { return kind_; }

 private:
  const ResourceKind& kind_;
  NonVirtualizationMetricsPtr collector_;
  DispatchDeps deps_;
  std::mutex mu_;
};
using ResourceDispatchPtr = std::shared_ptr<ResourceDispatch>;

}  // namespace vmwp::collect
