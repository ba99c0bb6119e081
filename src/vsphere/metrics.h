#pragma once
// The metric queries of the collection layer: host objects, performance samples, events,
// datastores and a credential check, each on a connection the caller opened for the call.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/thread_scope.h"
#include "model/host.h"
#include "model/inventory.h"
#include "model/server_monitoring.h"
#include "vsphere/client.h"
#include "vsphere/records.h"
#include "vsphere/vim.h"

namespace vmwp::vsphere {

// The performance counters queried for every host, in query order.
extern const std::vector<std::string> kPerformanceCounters;

struct MetricSeries {
  std::string Name;      // counter name, e.g. "mem.active.average"
  std::string Unit;      // unit key, e.g. "kiloBytes"
  std::string Instance;  // empty for the aggregate
  std::vector<std::int64_t> Value;
};

struct EntityMetric {
  ManagedObjectReference Entity;
  std::vector<PerfSampleInfo> SampleInfo;
  std::vector<MetricSeries> Value;
};

// The latest `max_sample` samples of every instance ("*") of the named counters for each entity:
// one query through the session's counter catalogue. A name the catalogue does not know is an
// error; series of counters the catalogue does not know are left out. No entities: no query.
struct SeriesQuery {
  std::vector<std::string> names;  // full names, group.name.rollup
  std::vector<ManagedObjectReference> entities;
  std::optional<std::int32_t> interval_id;  // none: the server's choice
  std::int32_t max_sample = 1;
};
// Inside a PassSeries::Use, a query for one entity takes its series from the pass's batch when
// the batch holds them.
Result<std::vector<EntityMetric>> QueryLatestSeries(const Context& ctx, const GovClient& conn,
                                                    const PerfCatalogue& catalogue,
                                                    const SeriesQuery& query);

// The series of a pass of a kind (host performance, generic counters) queried once per session:
// the pass names, per session, every host system its targets report (Plan); the first query for
// one entity on that session asks for all of them, in batches of entities queried side by side,
// with the same counters, interval and sample count, and every query takes its own entity's
// series from them. A query whose entity the batch has no series for (a failed batch, an entity
// the server left out, an entity outside the plan) is sent on its own, which gives what it gives
// alone. Series are handed over once. A thread's queries use the batch of the `Use` it is in.
class PassSeries {
 public:
  static constexpr std::size_t kBatch = 50;    // entities per query
  static constexpr std::size_t kParallel = 4;  // queries side by side

  PassSeries() = default;
  PassSeries(const PassSeries&) = delete;
  PassSeries& operator=(const PassSeries&) = delete;

  // While alive, the queries of this thread use `batch` (null: none); the previous one applies
  // again after.
  using Use = ThreadScope<PassSeries>;
  // The batch the queries of this thread use; null outside a Use.
  static PassSeries* Current() { return Use::Current(); }

  // Names the entities to query on `session`; `plan()` runs for the session's first caller only.
  void Plan(const GovClient& session,
            const std::function<std::vector<ManagedObjectReference>()>& plan);

  // The series of the one entity of `query` from the batch of `conn`'s session for the query's
  // counters (queried on first use); nullopt when the session has no plan or the batch has no
  // series for the entity.
  std::optional<std::vector<EntityMetric>> Take(const Context& ctx, const GovClient& conn,
                                                const PerfCatalogue& catalogue,
                                                const SeriesQuery& query);

 private:
  struct Read {
    std::mutex mu;  // held while the batch is queried and while series are taken
    bool done = false;
    std::map<std::string, EntityMetric> series;  // by entity reference
  };
  struct Slot {
    std::shared_ptr<const std::vector<ManagedObjectReference>> plan;
    std::map<std::string, std::shared_ptr<Read>> reads;  // by counters, interval, sample count
  };
  std::mutex mu_;
  std::map<const GovClient*, Slot> slots_;
};

using MetricSetter = std::function<void(model::serverMonitoring::HostData&, std::int64_t)>;

// Credentials of the connection-validation route (port and protocol are not used).
using Credential = model::inventory::Credential;

// "high", "soft", ... for a mem.state.latest sample; the meaning changed with API version 6.
std::string MemoryStateText(std::int64_t value, double version);

// A datastore summary as a message record: capacity and free space in whole mebibytes.
model::serverMonitoring::DataStore ToDataStore(const Datastore& ds);

// The steps of reading an event history; the production source talks to the event manager.
class EventHistorySource {
 public:
  virtual ~EventHistorySource() = default;
  virtual Error Create(const EventFilterSpec& filter) = 0;
  virtual Error Rewind() = 0;
  virtual Result<std::vector<EventRecord>> ReadNext(std::int32_t max_count) = 0;
};

inline constexpr std::int32_t kEventPageSize = 100;
// Pages read from one collector at most: a window holding more events is cut there (logged),
// so a flood of events or a server that never ends the history cannot exhaust memory.
inline constexpr int kMaxEventPages = 1000;

// Creates the collector, rewinds it and reads pages of up to 100 until an empty page or
// `max_pages` pages.
Result<std::vector<model::serverMonitoring::Event>> ReadEventHistory(
    EventHistorySource& source, const EventFilterSpec& filter, int max_pages = kMaxEventPages);

class Metrics {
 public:
  virtual ~Metrics() = default;
  // The API version probe, cut short when `ctx` ends.
  virtual Result<std::string> APIVersion(const Context& ctx, const model::Host& host) = 0;
  Result<std::string> APIVersion(const model::Host& host) {
    return APIVersion(Context::Background(), host);
  }
  // The probe without waiting: `done` gets the outcome, and must not block. Here the blocking
  // probe on a thread of its own; the vSphere layer's on the HTTP engine, without a thread.
  virtual void StartAPIVersion(const Context& ctx, const model::Host& host,
                               std::function<void(Result<std::string>)> done) {
    std::thread([this, ctx, host, done = std::move(done)] {
      done(APIVersion(ctx, host));
    }).detach();
  }
  virtual Result<GovClientPtr> NewClient(const Context& ctx, const model::Host& host) = 0;
  virtual Result<std::vector<Datastore>> CollectDatastores(const Context& ctx,
                                                           const GovClient& conn,
                                                           const HostSystem& host) = 0;
  // The summaries of the datastores `refs` in one retrieval, by reference value. An object the
  // server answers only in part (a property missing) is left out.
  virtual Result<std::map<std::string, Datastore>> DatastoreSummaries(
      const Context& ctx, const GovClient& conn,
      const std::vector<ManagedObjectReference>& refs) = 0;
  virtual Result<std::vector<model::serverMonitoring::Event>> CollectEvents(
      const Context& ctx, const GovClient& conn, const EventFilterSpec& filter) = 0;
  virtual Result<std::vector<EntityMetric>> EntitiesMetrics(
      const Context& ctx, const GovClient& conn, const std::vector<HostSystem>& hosts) = 0;
  // The host systems with `props`; of a property that `uses` names parts of ("config.service"
  // of "config"), only those parts are read.
  virtual Result<std::vector<HostSystem>> HostSystems(const Context& ctx, const GovClient& conn,
                                                      const model::Host& host,
                                                      const std::vector<std::string>& props,
                                                      const std::vector<std::string>& uses) = 0;
  Result<std::vector<HostSystem>> HostSystems(const Context& ctx, const GovClient& conn,
                                              const model::Host& host,
                                              const std::vector<std::string>& props) {
    return HostSystems(ctx, conn, host, props, {});
  }
  virtual std::map<std::string, MetricSetter> PerformanceMetricsMap(double version) = 0;
  // Logs in, reads the host systems and logs out, all cut short when `ctx` ends.
  virtual Result<std::map<std::string, std::string>> ValidateCredential(const Context& ctx,
                                                                        const Credential& c) = 0;
  Result<std::map<std::string, std::string>> ValidateCredential(const Credential& c) {
    return ValidateCredential(Context::Background(), c);
  }
};
using MetricsPtr = std::unique_ptr<Metrics>;

class metrics final : public Metrics {
 public:
  using Metrics::APIVersion;
  using Metrics::ValidateCredential;
  Result<std::string> APIVersion(const Context& ctx, const model::Host& host) override;
  void StartAPIVersion(const Context& ctx, const model::Host& host,
                       std::function<void(Result<std::string>)> done) override;
  Result<GovClientPtr> NewClient(const Context& ctx, const model::Host& host) override;
  Result<std::vector<Datastore>> CollectDatastores(const Context& ctx, const GovClient& conn,
                                                   const HostSystem& host) override;
  Result<std::map<std::string, Datastore>> DatastoreSummaries(
      const Context& ctx, const GovClient& conn,
      const std::vector<ManagedObjectReference>& refs) override;
  Result<std::vector<model::serverMonitoring::Event>> CollectEvents(
      const Context& ctx, const GovClient& conn, const EventFilterSpec& filter) override;
  Result<std::vector<EntityMetric>> EntitiesMetrics(const Context& ctx, const GovClient& conn,
                                                    const std::vector<HostSystem>& hosts) override;
  using Metrics::HostSystems;
  Result<std::vector<HostSystem>> HostSystems(const Context& ctx, const GovClient& conn,
                                              const model::Host& host,
                                              const std::vector<std::string>& props,
                                              const std::vector<std::string>& uses) override;
  std::map<std::string, MetricSetter> PerformanceMetricsMap(double version) override;
  Result<std::map<std::string, std::string>> ValidateCredential(const Context& ctx,
                                                                const Credential& c) override;
};

}  // namespace vmwp::vsphere
