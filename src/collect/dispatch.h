#pragma once
// Construction of the per-host dispatch for the monitoring kinds (services, performance,
// events, datastores, sensors).
#include <functional>
#include <memory>

#include "broadcast/checksum.h"
#include "collect/metrics.h"
#include "core/clock.h"
#include "hosts/manager.h"
#include "vsphere/client.h"
#include "vsphere/metrics.h"

namespace vmwp::collect {

// Reads the current host list; called once at the start of every operation.
using HostListReader = std::function<hosts::HostList()>;

// Ends a collection session once its worker is done with it.
using SessionCloser = std::function<void(const vsphere::GovClient&)>;

// Logs the session out on the server (errors are logged at debug level and dropped).
void LogoutSession(const vsphere::GovClient& conn);

struct MetricsOptions {
  HostListReader hostList = {};     // required; the production overload passes CurrentHostList
  SessionCloser closeSession = {};  // null: LogoutSession
};

MetricsPtr NewMetrics(std::shared_ptr<vsphere::Metrics> vm, broadcast::ChecksumServPtr checksum,
                      std::shared_ptr<Clock> clock, MetricsOptions options);

// The production dispatch: reads the process-wide host list.
inline MetricsPtr NewMetrics(std::shared_ptr<vsphere::Metrics> vm,
                             broadcast::ChecksumServPtr checksum, std::shared_ptr<Clock> clock) {
  return NewMetrics(std::move(vm), std::move(checksum), std::move(clock),
                    MetricsOptions{.hostList = [] { return hosts::CurrentHostList(); }});
}

}  // namespace vmwp::collect
