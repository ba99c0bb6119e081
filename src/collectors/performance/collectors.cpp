// The two performance collectors of the resource dispatch.
#include <utility>

#include "collectors/performance/performance.h"
#include "log/shared_log.h"
#include "model/parent_data.h"

namespace vmwp::collectors::performance {
namespace {

// Starting value of each query result in the collectors below. When no session is attached the
// query is skipped and this error stays in place, so a missing session takes the same logging
// branch as a failed query.
Error NoSession() { return MakeError("no vSphere session"); }

// What SetAttribute hands a collector for one host.
struct HostState {
  // Borrowed, not owned: the context and the client passed to SetAttribute must still be alive
  // when GetData runs. The host record and the address are copies and have no such tie.
  const Context* ctx = nullptr;
  const vsphere::GovClient* conn = nullptr;
  vsphere::HostSystem host;
  std::string ip;

  // Overwrites all four fields, so nothing of a previous host remains when a collector is given
  // another one.
  void Set(const Context& c, const vsphere::GovClient& cn, const model::Host& configured,
           const vsphere::HostSystem& hostSystem) {
    ctx = &c;
    conn = &cn;
    host = hostSystem;
    ip = configured.Address;
  }
  [[nodiscard]] bool Ready() const { return ctx != nullptr && conn != nullptr; }
};

class fullPerformance final : public NonVirtualizationMetrics {
 public:
  // Members are initialised in declaration order, so met_ must stay the first one: it copies both
  // shared pointers before ds_ and clock_ move them away.
  fullPerformance(PerfQueriesPtr queries, std::shared_ptr<Clock> clock)
      : met_(NewMetricsService(queries, clock)),
        ds_(std::move(queries)),
        clock_(std::move(clock)) {}

  void SetAttribute(const Context& ctx, const vsphere::GovClient& conn, const model::Host& host,
                    const vsphere::HostSystem& hostSystem,
                    const model::PerformanceCounterConfig&) override {
    state_.Set(ctx, conn, host, hostSystem);
  }

  // The three parts are gathered independently. A failed processor or datastore query is logged
  // and leaves its own part empty, and the message is still returned with the rest.
  agent::JsonBody GetData(std::string_view transactionID) override {
    model::parentData<mp::PerformanceCollection> out;
    out.IsVCenter = IsVCenter(state_.conn);
    mp::PerformanceCollection& c = out.Data;
    c.CreateTimeUTC = clock_->Now().UTC();
    c.CreatedBy = kCreatedBy;
    c.Name = "performanceCollection";
    c.Type = "performanceCollection";
    Result<std::vector<mp::PerformanceProcessors>> processors = NoSession();
    if (state_.Ready()) processors = met_->EntitiesMetrics(*state_.ctx, *state_.conn, state_.host);
    c.Processors = processors ? std::move(*processors) : std::vector<mp::PerformanceProcessors>{};
    // Needs only the stored host record, no session, so memory is filled in even when both queries
    // are skipped.
    c.Memory = GetMemory(state_.host, *clock_);
    log::Log& logger = log::SharedLog();
    if (!processors) {
      logger.Info(transactionID, "Error in getting performance metrics %v for host %s",
                  processors.error(), state_.ip);
    }
    Result<std::vector<vsphere::Datastore>> stores = NoSession();
    if (state_.Ready()) stores = ds_->Datastores(*state_.ctx, *state_.conn, state_.host);
    if (stores) {
      c.Storages = getStorage(*stores, *clock_);
    } else {
      logger.Info(transactionID, "Error in getting Datastore storage metrics %v for host %s",
                  stores.error(), state_.ip);
    }
    return agent::JsonBody(out);
  }

 private:
  MetricsServicePtr met_;
  PerfQueriesPtr ds_;
  std::shared_ptr<Clock> clock_;
  HostState state_;
};

class fullGenaricPerformance final : public NonVirtualizationMetrics {
 public:
  // The queries can be moved straight into the metrics service because nothing else here uses
  // them, while the clock is copied there first and moved into clock_ afterwards.
  fullGenaricPerformance(PerfQueriesPtr queries, std::shared_ptr<Clock> clock)
      : met_(NewMetricsService(std::move(queries), clock)), clock_(std::move(clock)) {}

  void SetAttribute(const Context& ctx, const vsphere::GovClient& conn, const model::Host& host,
                    const vsphere::HostSystem& hostSystem,
                    const model::PerformanceCounterConfig& counters) override {
    state_.Set(ctx, conn, host, hostSystem);
    // Kept as a copy, so GetData works with the counters as they were at the last SetAttribute.
    perfConfig_ = counters;
  }

  agent::JsonBody GetData(std::string_view transactionID) override {
    model::parentData<mg::Performance> out;
    out.IsVCenter = IsVCenter(state_.conn);
    // Read before the query, so the message carries the time at which collection began and not the
    // time the server answered.
    const Time now = clock_->Now().UTC();
    Result<mg::Performance> perf = NoSession();
    if (state_.Ready()) {
      perf = met_->GenericEntitiesMetrics(transactionID, *state_.ctx, *state_.conn, state_.host,
                                          perfConfig_);
    }
    if (perf) {
      out.Data = std::move(*perf);
    } else {
      log::SharedLog().Info(transactionID,
                            "Error in getting generic performance metrics %v for host %s",
                            perf.error(), state_.ip);
    }
    // Has to follow the assignment of the query result, which replaces the whole of Data and would
    // wipe a time set earlier.
    out.Data.CreateTimeUTC = now;
    return agent::JsonBody(out);
  }

 private:
  MetricsServicePtr met_;
  std::shared_ptr<Clock> clock_;
  HostState state_;
  model::PerformanceCounterConfig perfConfig_;
};

}  // namespace

NonVirtualizationMetricsPtr NewHostPerformanceCollector(PerfQueriesPtr queries,
                                                        std::shared_ptr<Clock> clock) {
  return std::make_unique<fullPerformance>(std::move(queries), std::move(clock));
}

NonVirtualizationMetricsPtr NewGenericPerformanceCollector(PerfQueriesPtr queries,
                                                           std::shared_ptr<Clock> clock) {
  return std::make_unique<fullGenaricPerformance>(std::move(queries), std::move(clock));
}

}  // namespace vmwp::collectors::performance
