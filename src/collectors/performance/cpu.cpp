// Processor metrics and the generic counters: both are one real-time query on the host.
#include <algorithm>
#include <charconv>
#include <string>
#include <unordered_map>
#include <utility>

#include "collectors/performance/performance.h"
#include "log/shared_log.h"

namespace vmwp::collectors::performance {
namespace {

Time NowUTC(Clock& clock) { return clock.Now().UTC(); }

// A series' samples read as one decimal: the single sample, or 0 when there is none or more
// than one (their comma-joined text is not a number).
double SampleValue(const std::vector<std::int64_t>& values) {
  return values.size() == 1 ? static_cast<double>(values.front()) : 0;
}

// A processor instance name as an index; 0 when it is not a whole decimal number.
int InstanceIndex(std::string_view name) {
  int out = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), out);
  // The whole name must be consumed: "12" gives 12, while "12a", an empty name and a number too
  // large for int give 0.
  if (ec != std::errc() || end != name.data() + name.size()) return 0;
  return out;
}

// Returns a view into the argument, so the caller must copy it before that text goes away.
std::string_view Trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  // Both ends are inclusive, hence the + 1. For " cpu.usage.none" followed by a newline, first is
  // 1 and the last kept character is at 14, which gives 14 characters.
  return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

// Asks for one entity and at most one sample per series, which is what lets SampleValue treat a
// single value as the normal case.
vsphere::SeriesQuery RealTimeQuery(std::vector<std::string> names,
                                   const vsphere::HostSystem& host) {
  vsphere::SeriesQuery q;
  q.names = std::move(names);
  q.entities = {host.self};
  q.interval_id = kRealTimeInterval;
  q.max_sample = 1;
  return q;
}

// Thin pass-through to the vSphere layer. The metrics service and the collectors reach the server
// only through this interface, so another implementation can be put in its place.
class queries final : public PerfQueries {
 public:
  Result<vsphere::PerfCataloguePtr> Catalogue(const Context& ctx,
                                              const vsphere::GovClient& conn) override {
    return conn.PerfCounters(ctx);
  }
  Result<std::vector<vsphere::EntityMetric>> LatestSeries(
      const Context& ctx, const vsphere::GovClient& conn, const vsphere::PerfCatalogue& catalogue,
      const vsphere::SeriesQuery& query) override {
    return vsphere::QueryLatestSeries(ctx, conn, catalogue, query);
  }
  Result<std::vector<vsphere::Datastore>> Datastores(const Context& ctx,
                                                     const vsphere::GovClient& conn,
                                                     const vsphere::HostSystem& host) override {
    // A host without datastores is answered here with an empty list, which is a success and costs
    // no request.
    if (host.datastore.empty()) return std::vector<vsphere::Datastore>{};
    return vsphere::metrics().CollectDatastores(ctx, conn, host);
  }
};

class perfMetrics final : public MetricsService {
 public:
  perfMetrics(PerfQueriesPtr queries, std::shared_ptr<Clock> clock)
      : queries_(std::move(queries)), clock_(std::move(clock)) {}

  // Catalogue first, then the series, because the query needs the catalogue as an argument. Either
  // failure ends the call with its own error and no processor groups are built.
  Result<std::vector<mp::PerformanceProcessors>> EntitiesMetrics(
      const Context& ctx, const vsphere::GovClient& conn,
      const vsphere::HostSystem& host) override {
    auto catalogue = queries_->Catalogue(ctx, conn);
    if (!catalogue) return catalogue.error();
    auto series =
        queries_->LatestSeries(ctx, conn, **catalogue, RealTimeQuery({kProcessorCounter}, host));
    if (!series) return series.error();
    return calculateProcessorsPerformance(*series, *clock_);
  }

  // Narrows the configured names to those in the catalogue, queries them together and regroups the
  // answer by object and counter. A result without a single series is an error, not an empty
  // message.
  Result<mg::Performance> GenericEntitiesMetrics(
      std::string_view transactionID, const Context& ctx, const vsphere::GovClient& conn,
      const vsphere::HostSystem& host, const model::PerformanceCounterConfig& cfg) override {
    auto catalogue = queries_->Catalogue(ctx, conn);
    if (!catalogue) return catalogue.error();
    std::vector<std::string> kept;
    // The loop runs over a temporary list that lives until the loop ends, so accepted names can be
    // moved out of it.
    for (std::string& name : GenericCounterNames(cfg)) {
      // Unknown names are dropped before the query, so one mistyped path does not keep the other
      // counters from being reported.
      if ((*catalogue)->Find(name) == nullptr) {
        log::SharedLog().Debug(transactionID, "counter %s not a valid", name);
        continue;
      }
      kept.push_back(std::move(name));
    }
    std::size_t count = 0;
    std::vector<vsphere::EntityMetric> series;
    // Nothing known to ask for: no query, and so no series.
    if (!kept.empty()) {
      auto answer = queries_->LatestSeries(ctx, conn, **catalogue, RealTimeQuery(kept, host));
      if (!answer) return answer.error();
      series = std::move(*answer);
      // Counts series, not samples. The total stays 0 when no path is configured, when no
      // configured name is known and when the server answers without series, so all three end in
      // the same error below.
      for (const vsphere::EntityMetric& e : series) count += e.Value.size();
    }
    // The answer is already decoded into series, so there is no conversion error to report.
    if (count == 0) return MakeError("error in fetching performance metrics series <nil>");
    return populateGenericMetrics(cfg, series);
  }

 private:
  PerfQueriesPtr queries_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace

PerfQueriesPtr NewPerfQueries() { return std::make_shared<queries>(); }

MetricsServicePtr NewMetricsService(PerfQueriesPtr queries, std::shared_ptr<Clock> clock) {
  return std::make_shared<perfMetrics>(std::move(queries), std::move(clock));
}

// Works in two steps per entity: the inner loop sorts the series into cores and the aggregate,
// then the processor and its group are put together from them.
std::vector<mp::PerformanceProcessors> calculateProcessorsPerformance(
    const std::vector<vsphere::EntityMetric>& entities, Clock& clock) {
  std::vector<mp::PerformanceProcessors> out;
  mp::PerformanceProcessors group;
  group.CreateTimeUTC = NowUTC(clock);
  group.Name = "processors";
  group.Type = "performanceProcessors";
  group.CreatedBy = kCreatedBy;
  group.Cpus.emplace();
  std::vector<mp::PerformanceProcessorCore> cores;
  std::vector<mp::PerformanceProcessor> cpus;
  for (const vsphere::EntityMetric& entity : entities) {
    for (const vsphere::MetricSeries& series : entity.Value) {
      const double value = SampleValue(series.Value);
      // The instance name decides where a value goes. Instance "3" becomes "core3" with index 3,
      // and the unnamed instance sets the utilisation of the group.
      if (!series.Instance.empty()) {
        mp::PerformanceProcessorCore& core = cores.emplace_back();
        core.CreateTimeUTC = NowUTC(clock);
        core.Name = "core" + series.Instance;
        core.Index = InstanceIndex(series.Instance);
        core.Type = "performanceProcessorCore";
        core.CreatedBy = kCreatedBy;
        core.Metric.PercentUtil = value;
      } else {
        group.Metric = {};
        group.Metric.PercentUtil = value;
        group.Index = 0;
      }
    }
    // Built only after all series of the entity were read, because the unnamed series may come
    // before, between or after the named ones and its value is copied into the processor here.
    mp::PerformanceProcessor& cpu = cpus.emplace_back();
    cpu.CreateTimeUTC = NowUTC(clock);
    cpu.Name = "cpu0";
    cpu.Type = "performanceProcessor";
    cpu.CreatedBy = kCreatedBy;
    cpu.Cores = cores;
    cpu.NumOfCores = static_cast<int>(cores.size());
    cpu.Metric = group.Metric;
    group.Cpus = cpus;
    out.push_back(group);
  }
  return out;
}

std::vector<std::string> GenericCounterNames(const model::PerformanceCounterConfig& cfg) {
  std::vector<std::string> names;
  for (const model::PerformancePaths& p : cfg.PerformancePaths) {
    if (p.Path.Object.empty() || p.Path.Counter.empty()) continue;
    // Trimming acts on the joined text, so blanks go only from its outer ends and blanks around
    // the joining dot stay. The view points into a temporary string, which lasts until
    // emplace_back has made its own copy.
    names.emplace_back(Trim(p.Path.Object + "." + p.Path.Counter));
  }
  return names;
}

mg::Performance populateGenericMetrics(const model::PerformanceCounterConfig& cfg,
                                       const std::vector<vsphere::EntityMetric>& entities) {
  struct Names {
    std::string object, counter;
  };
  // Leads from a full name back to the configured pair. The name alone can't be split reliably,
  // since the counter part may hold dots itself: object "cpu" with counter "usage.average" gives
  // "cpu.usage.average".
  std::unordered_map<std::string, Names> table;
  for (const model::PerformancePaths& p : cfg.PerformancePaths) {
    if (p.Path.Object.empty() || p.Path.Counter.empty()) continue;
    // Assignment lets the last path win when several join to the same name, so a path listed twice
    // does not report its instances twice.
    table[p.Path.Object + "." + p.Path.Counter] = {p.Path.Object, p.Path.Counter};
  }
  mg::Performance out;
  for (const vsphere::EntityMetric& entity : entities) {
    for (const vsphere::MetricSeries& series : entity.Value) {
      auto it = table.find(series.Name);
      if (it == table.end()) continue;
      mg::Instance instance;
      instance.Name = series.Instance;
      instance.Value.Type = mg::kValTypeInt64;
      // A series without samples is still listed, with the value 0.
      instance.Value.ValueInt64 = series.Value.empty() ? 0 : series.Value.front();
      // Objects and counters in order of first appearance.
      auto object = std::find_if(out.Object.begin(), out.Object.end(),
                                 [&](const mg::Object& o) { return o.Name == it->second.object; });
      if (object == out.Object.end()) {
        // Inserting may reallocate the vector, so the iterator is taken anew from insert and the
        // old one is not used again.
        object = out.Object.insert(out.Object.end(), mg::Object{it->second.object, {}});
      }
      // Searches only inside this object, so counters of the same name under two objects stay
      // apart.
      auto counter =
          std::find_if(object->Counters.begin(), object->Counters.end(),
                       [&](const mg::Counter& c) { return c.Name == it->second.counter; });
      if (counter == object->Counters.end()) {
        counter = object->Counters.insert(object->Counters.end(),
                                          mg::Counter{it->second.counter, {}, std::nullopt});
      }
      // Two series of "cpu.usage.average" with instances "0" and "1" thus end as one object, one
      // counter and two instances.
      counter->Instances.push_back(std::move(instance));
    }
  }
  return out;
}

}  // namespace vmwp::collectors::performance
