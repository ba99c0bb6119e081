#pragma once
// The host performance collectors: the fixed message of one ESXi host (processor use per logical
// processor and for the whole host, memory totals, one storage partition per datastore) and the
// generic message of the counters an operator lists in the counter file, grouped by object,
// counter and instance. Both read the latest real-time sample (20-second interval).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/collector.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "model/perf_counter_config.h"
#include "model/performance.h"
#include "vsphere/client.h"
#include "vsphere/metrics.h"
#include "vsphere/records.h"

namespace vmwp::collectors::performance {

namespace mp = model::performance;
namespace mg = model::performance::generic;

inline constexpr const char* kCreatedBy = "/agent/plugin/vmware";
// The vSphere real-time interval (20-second samples); only the latest sample is asked for.
inline constexpr std::int32_t kRealTimeInterval = 20;
inline constexpr const char* kProcessorCounter = "cpu.usage.none";

// What the performance collectors read from the server.
class PerfQueries {
 public:
  virtual ~PerfQueries() = default;
  // The session's counter catalogue.
  virtual Result<vsphere::PerfCataloguePtr> Catalogue(const Context& ctx,
                                                      const vsphere::GovClient& conn) = 0;
  virtual Result<std::vector<vsphere::EntityMetric>> LatestSeries(
      const Context& ctx, const vsphere::GovClient& conn, const vsphere::PerfCatalogue& catalogue,
      const vsphere::SeriesQuery& query) = 0;
  // The summaries of the host's datastores, in the host's order.
  virtual Result<std::vector<vsphere::Datastore>> Datastores(const Context& ctx,
                                                             const vsphere::GovClient& conn,
                                                             const vsphere::HostSystem& host) = 0;
};
using PerfQueriesPtr = std::shared_ptr<PerfQueries>;
PerfQueriesPtr NewPerfQueries();

// Processor use of each entity's series: one group per entity holding one processor "cpu0" with
// a core per named instance; the aggregate (unnamed) instance is the group's and processor's
// utilisation. Samples are reported as the server gives them (hundredths of a percent).
std::vector<mp::PerformanceProcessors> calculateProcessorsPerformance(
    const std::vector<vsphere::EntityMetric>& entities, Clock& clock);
// Memory totals of the host; empty without hardware information.
std::vector<mp::PerformanceMemory> GetMemory(const vsphere::HostSystem& host, Clock& clock);
// One storage group holding one storage record with a partition per datastore.
std::vector<mp::PerformanceStorages> getStorage(const std::vector<vsphere::Datastore>& stores,
                                                Clock& clock);

// The full counter names (group.name.rollup) of the configured paths with both an object and a
// counter, trimmed, in order.
std::vector<std::string> GenericCounterNames(const model::PerformanceCounterConfig& cfg);
// The series of configured counters grouped by object and counter, each instance with its first
// sample. A series counts when its name equals a path's object + "." + counter as written.
mg::Performance populateGenericMetrics(const model::PerformanceCounterConfig& cfg,
                                       const std::vector<vsphere::EntityMetric>& entities);

// The processor and generic counter queries of one host.
class MetricsService {
 public:
  virtual ~MetricsService() = default;
  virtual Result<std::vector<mp::PerformanceProcessors>> EntitiesMetrics(
      const Context& ctx, const vsphere::GovClient& conn, const vsphere::HostSystem& host) = 0;
  // Counters the server does not know are logged at debug level and left out.
  virtual Result<mg::Performance> GenericEntitiesMetrics(
      std::string_view transactionID, const Context& ctx, const vsphere::GovClient& conn,
      const vsphere::HostSystem& host, const model::PerformanceCounterConfig& cfg) = 0;
};
using MetricsServicePtr = std::shared_ptr<MetricsService>;
MetricsServicePtr NewMetricsService(PerfQueriesPtr queries, std::shared_ptr<Clock> clock);

// One collector per dispatch object.
NonVirtualizationMetricsPtr NewHostPerformanceCollector(PerfQueriesPtr queries,
                                                        std::shared_ptr<Clock> clock);
NonVirtualizationMetricsPtr NewGenericPerformanceCollector(PerfQueriesPtr queries,
                                                           std::shared_ptr<Clock> clock);

}  // namespace vmwp::collectors::performance
