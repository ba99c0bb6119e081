/*
 * Implements the metric queries over a GovClient session: hosts, performance series, events,
 * datastores and a credential check. One counter table drives both the names that are queried and
 * the setters that store the samples. Performance queries pass through QueryLatestSeries, which
 * first tries the thread's current PassSeries and otherwise sends the query directly. PassSeries
 * shares batched answers between threads, so its locking and its hand-over of each series matter
 * when changing it. Event reading is split from its source, so the paging loop depends only on the
 * EventHistorySource interface.
 */
#include "vsphere/metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "core/parallel.h"
#include "log/shared_log.h"
#include "vsphere/client.h"
#include "vsphere/inventory.h"
#include "vsphere/mapping.h"

namespace vmwp::vsphere {

namespace sm = model::serverMonitoring;

namespace {

using Perf = sm::PerformanceMetrics;

// How a counter's sample is stored: as it is, kibibytes as whole mebibytes, or as the memory
// state text.
enum class Store { kAsIs, kKbAsMb, kMemoryState };
// One row supplies the queried name and the way its sample is stored, so a new row extends both. A
// null member is allowed only with kMemoryState, because the other stores write through it.
struct CounterField {
  const char* name;
  Store store;
  std::int64_t Perf::*member;  // null for the memory state
};

// The queried counters, in query order, with the metric each fills.
constexpr CounterField kCounterFields[] = {
    {"cpu.ready.summation", Store::kAsIs, &Perf::CPUReadySummation},
    {"net.received.average", Store::kAsIs, &Perf::NetBytesRx},
    {"net.transmitted.average", Store::kAsIs, &Perf::NetBytesTx},
    {"mem.active.average", Store::kKbAsMb, &Perf::MemoryActiveAverageMB},
    {"mem.compressed.average", Store::kKbAsMb, &Perf::MemoryCompressedAverageMB},
    {"mem.consumed.average", Store::kKbAsMb, &Perf::MemoryConsumedAverageMB},
    {"mem.overhead.average", Store::kKbAsMb, &Perf::MemoryOverheadAverageMB},
    {"mem.shared.average", Store::kKbAsMb, &Perf::MemorySharedAverageMB},
    {"mem.swapin.average", Store::kKbAsMb, &Perf::MemorySwapInAverageMB},
    {"mem.swapout.average", Store::kKbAsMb, &Perf::MemorySwapOutAverageMB},
    {"mem.swapused.average", Store::kKbAsMb, &Perf::MemorySwapUsedAverageMB},
    {"mem.vmmemctl.average", Store::kKbAsMb, &Perf::MemoryVmmemctlAverageMB},
    {"mem.state.latest", Store::kMemoryState, nullptr},
};

}  // namespace

// Filled during dynamic initialization, so static initializers in other source files must not rely
// on it being ready.
const std::vector<std::string> kPerformanceCounters = [] {
  std::vector<std::string> names;
  for (const CounterField& f : kCounterFields) names.emplace_back(f.name);
  return names;
}();

std::string MemoryStateText(std::int64_t value, double version) {
  static const char* const kOld[] = {"high", "soft", "hard", "low"};
  static const char* const kNew[] = {"high", "clear", "soft", "hard", "low"};
  // The same number means different things by version: 1 is "soft" at 5.5 but "clear" at 6.0, and
  // "low" moves from 3 to 4. The range checks keep the index inside the arrays, and versions
  // between 5.5 and 6 have no table.
  if (version <= 5.5) return value >= 0 && value < 4 ? kOld[value] : "unknown";
  if (version < 6) return "unknown";
  return value >= 0 && value < 5 ? kNew[value] : "unknown";
}

sm::DataStore ToDataStore(const Datastore& ds) {
  constexpr std::int64_t kMiB = 1048576;
  sm::DataStore out;
  out.Name = ds.name;
  // Integer division drops the remainder: 1572864 bytes are stored as 1.
  out.CapacityMB = ds.capacity / kMiB;
  out.FreeSpaceMB = ds.free_space / kMiB;
  out.Type = ds.type;
  out.MaintenanceMode = ds.maintenance_mode;
  return out;
}

Result<std::vector<sm::Event>> ReadEventHistory(EventHistorySource& source,
                                                const EventFilterSpec& filter, int max_pages) {
  if (Error err = source.Create(filter)) return err;
  if (Error err = source.Rewind()) return err;
  std::vector<sm::Event> out;
  for (int pages = 0;; ++pages) {
    // Tested before the read, so max_pages = 2 allows two ReadNext calls and no third. The events
    // gathered so far are still returned as a success.
    if (pages == max_pages) {
      log::SharedLog().Warn(kClientLogTx, "event history cut after %d events (%d pages)",
                            out.size(), max_pages);
      break;
    }
    auto page = source.ReadNext(kEventPageSize);
    // An error on a later page discards the pages already read.
    if (!page) return page.error();
    // Only an empty page ends the history; a page shorter than kEventPageSize is followed by
    // another read.
    if (page->empty()) break;
    for (EventRecord& e : *page) {
      out.push_back({e.created_time, "", std::move(e.full_formatted_message)});
    }
  }
  return out;
}

namespace {

// Event source backed by a server-side collector. It stores references, so the context and the
// connection must outlive it. Create has to succeed before Rewind or ReadNext, since both
// dereference collector_ without a check.
class vimEventSource final : public EventHistorySource {
 public:
  vimEventSource(const Context& ctx, const GovClient& conn) : ctx_(ctx), conn_(conn) {}
  vimEventSource(const vimEventSource&) = delete;
  vimEventSource& operator=(const vimEventSource&) = delete;
  // The collector counts against the session's collector limit: remove it when done.
  ~vimEventSource() override {
    // collector_ is set only by a successful Create, so there is nothing to destroy after a failed
    // one. A destructor cannot return the error, so it goes to the log helper.
    if (collector_) log::OnError(conn_.GetVim().DestroyCollector(ctx_, *collector_));
  }
  Error Create(const EventFilterSpec& filter) override {
    auto c = conn_.GetVim().CreateCollectorForEvents(ctx_, conn_.Content(), filter);
    if (!c) return c.error();
    collector_ = *c;
    return nullptr;
  }
  Error Rewind() override { return conn_.GetVim().RewindCollector(ctx_, *collector_); }
  Result<std::vector<EventRecord>> ReadNext(std::int32_t max_count) override {
    return conn_.GetVim().ReadNextEvents(ctx_, *collector_, max_count);
  }

 private:
  const Context& ctx_;
  const GovClient& conn_;
  std::optional<ManagedObjectReference> collector_;
};

MetricSetter SetterFor(const CounterField& f, double version) {
  // The row and version are captured by value, so the setter stays valid after the caller's loop
  // has ended.
  return [f, version](sm::HostData& d, std::int64_t v) {
    // The metrics appear with the first stored sample; a host for which no setter runs does not
    // gain an empty set.
    if (!d.PerformanceMetrics) d.PerformanceMetrics.emplace();
    switch (f.store) {
      case Store::kAsIs:
        (*d.PerformanceMetrics).*f.member = v;
        break;
      // Whole mebibytes, truncated: 2047 is stored as 1.
      case Store::kKbAsMb:
        (*d.PerformanceMetrics).*f.member = v / 1024;
        break;
      case Store::kMemoryState:
        d.PerformanceMetrics->MemoryState = MemoryStateText(v, version);
        break;
    }
  };
}

}  // namespace

Result<std::string> metrics::APIVersion(const Context& ctx, const model::Host& host) {
  // The qualifier is needed: inside the member function, the plain name would find the class's own
  // overloads instead of the free function.
  return vsphere::APIVersion(ctx, host);
}

void metrics::StartAPIVersion(const Context& ctx, const model::Host& host,
                              std::function<void(Result<std::string>)> done) {
  vsphere::StartAPIVersion(ctx, host, std::move(done));
}

Result<GovClientPtr> metrics::NewClient(const Context& ctx, const model::Host& host) {
  return MetricsNewClient(ctx, host);
}

Result<std::vector<HostSystem>> metrics::HostSystems(const Context& ctx, const GovClient& conn,
                                                     const model::Host& /*host*/,
                                                     const std::vector<std::string>& props,
                                                     const std::vector<std::string>& uses) {
  // The session's kept view: a session that lives across collections makes it once.
  auto view = conn.InventoryView(ctx, "HostSystem");
  if (!view) return view.error();
  std::vector<std::string> paths;
  for (const std::string& p : props) {
    bool parts = false;
    for (const std::string& u : uses) {
      // The dot test keeps to real sub-properties: for "config", "config.service" matches but
      // "configManager" does not. The size test comes first so that u[p.size()] is a character of
      // u.
      if (u.size() > p.size() && u.starts_with(p) && u[p.size()] == '.') {
        paths.push_back(u);
        parts = true;
      }
    }
    // Without any named parts the property is read whole. An entry of uses that belongs to no
    // requested property is never added.
    if (!parts) paths.push_back(p);
  }
  return conn.GetVim().RetrieveHosts(ctx, conn.Content(), {*view, "HostSystem", std::move(paths)});
}

namespace {

// One query of the latest series of `query`'s entities.
Result<std::vector<EntityMetric>> QuerySeries(const Context& ctx, const GovClient& conn,
                                              const PerfCatalogue& catalogue,
                                              const SeriesQuery& query) {
  std::vector<PerfMetricId> ids;
  ids.reserve(query.names.size());
  for (const std::string& name : query.names) {
    const PerfCounterInfo* info = catalogue.Find(name);
    if (info == nullptr) return MakeError(fmt::format("counter \"{}\" not found", name));
    ids.push_back({info->key, "*"});
  }
  // One specification per entity: the latest samples of every counter and instance.
  std::vector<PerfQuerySpec> specs;
  specs.reserve(query.entities.size());
  for (const ManagedObjectReference& entity : query.entities) {
    PerfQuerySpec s;
    s.entity = entity;
    s.max_sample = query.max_sample;
    s.interval_id = query.interval_id;
    s.metric_ids = ids;
    specs.push_back(std::move(s));
  }
  // This comes after the name lookup, so an unknown counter is an error even when there are no
  // entities.
  if (specs.empty()) return std::vector<EntityMetric>{};
  auto result = conn.GetVim().QueryPerf(ctx, conn.Content(), specs);
  if (!result) return result.error();
  std::vector<EntityMetric> out;
  out.reserve(result->size());
  for (PerfEntityMetric& em : *result) {
    EntityMetric m{em.entity, std::move(em.sample_info), {}};
    for (PerfMetricSeries& s : em.values) {
      // The series carry only counter IDs, so the catalogue is used a second time, in reverse, to
      // recover name and unit.
      const PerfCounterInfo* info = catalogue.FindKey(s.id.counter_id);
      if (info == nullptr) continue;
      m.Value.push_back({info->FullName(), info->unit, s.id.instance, std::move(s.values)});
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

void PassSeries::Plan(const GovClient& session,
                      const std::function<std::vector<ManagedObjectReference>()>& plan) {
  std::lock_guard lock(mu_);
  // try_emplace decides who is first for a session; a later plan for it is ignored. plan() runs
  // with mu_ held, so it must not call back into this object, and other callers of Plan or Take
  // wait for it.
  auto [slot, made] = slots_.try_emplace(&session);
  if (made) {
    slot->second.plan = std::make_shared<const std::vector<ManagedObjectReference>>(plan());
  }
}

// Works with two locks. mu_ covers just the lookup of the slot, while the lock of the individual
// Read is held during the network queries. Threads wanting the same counters on the same session
// therefore wait for one batch and share it, while other sessions and other shapes carry on.
std::optional<std::vector<EntityMetric>> PassSeries::Take(const Context& ctx, const GovClient& conn,
                                                          const PerfCatalogue& catalogue,
                                                          const SeriesQuery& query) {
  if (query.entities.size() != 1) return std::nullopt;
  // The key separates queries whose answers differ: interval 20 with one sample starts "20|1|",
  // and an unset interval is written as -1. The names follow in order, so the same counters in
  // another order make a separate read.
  std::string shape = fmt::format("{}|{}|", query.interval_id.value_or(-1), query.max_sample);
  for (const std::string& name : query.names) shape += name + "\n";
  std::shared_ptr<Read> read;
  std::shared_ptr<const std::vector<ManagedObjectReference>> planned;
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(&conn);
    if (it == slots_.end()) return std::nullopt;
    auto& r = it->second.reads[shape];
    if (!r) r = std::make_shared<Read>();
    // Copying the shared pointers lets the read and the plan be used after mu_ is released.
    read = r;
    planned = it->second.plan;
  }
  std::lock_guard lock(read->mu);
  if (!read->done) {
    // Marked before querying, so the batch is attempted once even if parts of it fail; entities
    // without a series then fall back to their own query.
    read->done = true;
    const std::vector<ManagedObjectReference>& plan = *planned;
    // Rounds up: 120 entities give (120 + 49) / 50 = 3 batches, covering 0 to 49, 50 to 99 and 100
    // to 119. The std::min below stops the last one at the end of the plan.
    const std::size_t batches = (plan.size() + kBatch - 1) / kBatch;
    // Each task writes only its own element, so the results need no lock of their own.
    std::vector<std::vector<EntityMetric>> got(batches);
    RunBounded(batches, kParallel, [&](std::size_t i) {
      // After cancellation the remaining batches are skipped, leaving their elements empty.
      if (ctx.Cancelled()) return;
      SeriesQuery part = query;
      part.entities.assign(
          plan.begin() + static_cast<std::ptrdiff_t>(i * kBatch),
          plan.begin() + static_cast<std::ptrdiff_t>(std::min(plan.size(), (i + 1) * kBatch)));
      auto answer = QuerySeries(ctx, conn, catalogue, part);
      if (answer) got[i] = std::move(*answer);  // else these entities are queried on their own
    });
    for (auto& batch : got) {
      for (EntityMetric& m : batch) {
        if (m.Entity.value.empty()) continue;
        // The key is a separate copy because m is moved from in the same call. emplace keeps the
        // first entry if an entity is returned twice.
        const std::string key = m.Entity.value;
        read->series.emplace(key, std::move(m));
      }
    }
  }
  // extract takes the entry out of the map, so the series is moved out without copying, and a
  // second request for the same entity finds nothing and is queried directly.
  auto node = read->series.extract(query.entities.front().value);
  if (node.empty()) return std::nullopt;
  std::vector<EntityMetric> out;
  out.push_back(std::move(node.mapped()));
  return out;
}

Result<std::vector<EntityMetric>> QueryLatestSeries(const Context& ctx, const GovClient& conn,
                                                    const PerfCatalogue& catalogue,
                                                    const SeriesQuery& query) {
  if (PassSeries* batch = PassSeries::Current()) {
    // An empty result from Take is not an error; control falls through to the direct query, which
    // reports any real failure.
    if (auto mine = batch->Take(ctx, conn, catalogue, query)) return std::move(*mine);
  }
  return QuerySeries(ctx, conn, catalogue, query);
}

Result<std::vector<EntityMetric>> metrics::EntitiesMetrics(const Context& ctx,
                                                           const GovClient& conn,
                                                           const std::vector<HostSystem>& hosts) {
  auto catalogue = conn.PerfCounters(ctx);
  if (!catalogue) return catalogue.error();
  SeriesQuery query;
  query.names = kPerformanceCounters;
  // With exactly one host the query can be served from the current PassSeries; with several it
  // bypasses the batch. The interval stays unset and max_sample keeps its default of 1.
  for (const HostSystem& h : hosts) query.entities.push_back(h.self);
  return QueryLatestSeries(ctx, conn, **catalogue, query);
}

std::map<std::string, MetricSetter> metrics::PerformanceMetricsMap(double version) {
  std::map<std::string, MetricSetter> m;
  for (const CounterField& f : kCounterFields) m[f.name] = SetterFor(f, version);
  return m;
}

Result<std::vector<sm::Event>> metrics::CollectEvents(const Context& ctx, const GovClient& conn,
                                                      const EventFilterSpec& filter) {
  // Being a local, the source removes its collector on every return path, including a failure
  // while reading.
  vimEventSource source(ctx, conn);
  return ReadEventHistory(source, filter);
}

Result<std::vector<Datastore>> metrics::CollectDatastores(const Context& ctx, const GovClient& conn,
                                                          const HostSystem& host) {
  const Vim& vim = conn.GetVim();
  const ServiceContent& sc = conn.Content();
  // Each datastore is read by its reference: no view is needed.
  std::vector<Datastore> out;
  for (const ManagedObjectReference& ref : host.datastore) {
    // One request per datastore, and the first failure drops those already read.
    // DatastoreSummaries differs on both points: it passes all references to one retrieval and
    // skips single failures.
    Error err = vim.RetrieveProperties(
        ctx, sc, {ref, "Datastore", {"summary"}},
        [&](const ObjectContent& oc) { out.push_back(DecodeDatastore(oc)); });
    if (err) return err;
  }
  return out;
}

Result<std::map<std::string, Datastore>> metrics::DatastoreSummaries(
    const Context& ctx, const GovClient& conn, const std::vector<ManagedObjectReference>& refs) {
  auto read =
      RetrieveObjects<Datastore>(ctx, conn, refs, "Datastore", {"summary"}, DecodeDatastore);
  // Two levels of failure: this one is for the retrieval as a whole, while each element below
  // carries its own result.
  if (!read) return read.error();
  std::map<std::string, Datastore> out;
  for (Result<Datastore>& d : *read) {
    if (d) out.emplace(d->self.value, std::move(*d));  // left out: not returned, or in part
  }
  return out;
}

Result<std::map<std::string, std::string>> metrics::ValidateCredential(const Context& parent,
                                                                       const Credential& c) {
  auto [ctx, cancel] = WithCancel(parent);
  // Cancels the derived context on every way out. It is declared before conn, so it is destroyed
  // after it and the context is still live while the connection is released.
  struct CancelOnExit {
    CancelFunc f;
    ~CancelOnExit() { f(); }
  } guard{cancel};
  model::Host host;
  host.Address = c.Address;
  host.Username = c.Username;
  host.Password = c.Password;
  auto conn = NewClient(ctx, host);
  if (!conn) return conn.error();
  auto hosts =
      HostSystems(ctx, **conn, host,
                  {"summary", "runtime", "config", "hardware", "datastore", "vm", "network"});
  // A check must not leave a session behind on the server.
  log::OnError((*conn)->Logout(ctx));
  // Checked only after the logout, so a failed host read also ends the session.
  if (!hosts) return hosts.error();
  std::map<std::string, std::string> out;
  for (const HostSystem& h : *hosts) {
    std::string name = h.summary ? h.summary->name.value_or("") : "";
    // Hosts with the same name overwrite each other, and those without a name share the empty key.
    out[name] = GetNameByIPs(h);
  }
  return out;
}

}  // namespace vmwp::vsphere
