#pragma once
// The per-host dispatch of the resource kinds: runs a kind's collector (collectors/collector.h)
// for every host of the current host list and pairs each body with the host's identity headers.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/client.h"
#include "collect/session.h"
#include "collectors/collector.h"
#include "core/context.h"
#include "model/host.h"
#include "model/perf_counter_config.h"
#include "vsphere/client.h"
#include "vsphere/records.h"

namespace vmwp::collect {

using collectors::NonVirtualizationMetrics;
using collectors::NonVirtualizationMetricsPtr;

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
// empty list. With `byAddressOnly` (a target that is a vCenter itself, see IsVCenterTarget) the
// first listing the address, else an empty record, whatever the number: a vCenter's one managed
// host is not the vCenter.
std::optional<vsphere::HostSystem> ChooseHostSystem(const std::vector<vsphere::HostSystem>& systems,
                                                    std::string_view address,
                                                    bool byAddressOnly = false);

// Whether `host` is a vCenter itself: reached on a vCenter connection (`vCenterConnection`) and
// not managed through a vCenter of its own. Such a target has no host system of its own.
bool IsVCenterTarget(const model::Host& host, bool vCenterConnection);

// Makes one collector of a kind.
using CollectorFactory = std::function<NonVirtualizationMetricsPtr()>;

// The per-host dispatch of one resource kind. A collector holds the state set for one host while
// it builds that host's body, so each host in progress has a collector of its own: with a
// factory the hosts of a pass are collected a few at a time (`deps.passConcurrency`), each on a
// collector made once and reused; with one collector, one host at a time.
class ResourceDispatch {
 public:
  ResourceDispatch(const ResourceKind& kind, NonVirtualizationMetricsPtr collector,
                   DispatchDeps deps);
  ResourceDispatch(const ResourceKind& kind, CollectorFactory make, DispatchDeps deps);

  // One element per host of the current host list that succeeded, in list order; failures and
  // an empty list are logged. `counters` reaches the collector as given. Once `ctx` is cancelled
  // no further host is started; the elements of the hosts done so far are returned.
  std::vector<NonVirtualizationData> Collect(const Context& ctx, std::string_view transactionID,
                                             const model::PerformanceCounterConfig& counters = {});

  // The worker of one host; its vSphere calls and the collector run under `ctx`.
  Result<NonVirtualizationData> CollectHost(const Context& ctx, std::string_view transactionID,
                                            const model::Host& host,
                                            const model::PerformanceCounterConfig& counters);

  [[nodiscard]] const ResourceKind& Kind() const { return kind_; }

 private:
  // `targets`: the pass's host list, which names the machines a session's batch reads (null
  // outside a pass).
  Result<NonVirtualizationData> collectHost(const Context& ctx, std::string_view transactionID,
                                            const model::Host& host,
                                            const model::PerformanceCounterConfig& counters,
                                            PassSystems& pass,
                                            const std::vector<model::Host>* targets);

  // A collector for one host: an idle one, a new one while the factory may make more, else the
  // caller waits for one to come back.
  NonVirtualizationMetricsPtr borrow();
  void giveBack(NonVirtualizationMetricsPtr c);

  const ResourceKind& kind_;
  CollectorFactory make_;
  DispatchDeps deps_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<NonVirtualizationMetricsPtr> idle_;
  std::size_t made_ = 0;
};
using ResourceDispatchPtr = std::shared_ptr<ResourceDispatch>;

}  // namespace vmwp::collect
