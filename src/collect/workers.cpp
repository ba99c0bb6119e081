#include "collect/workers.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <utility>

#include "core/context.h"
#include "log/format.h"
#include "log/shared_log.h"
#include "vsphere/mapping.h"

namespace vmwp::collect {
namespace {

namespace sm = model::serverMonitoring;
using vsphere::HostSystem;

constexpr std::int64_t kMiB = 1048576;

std::shared_ptr<sm::HostData> newRecord(const Connected& c, const HostSystem& hs,
                                        const model::Host& host, const char* group) {
  auto rec = std::make_shared<sm::HostData>();
  rec->IsVCenter = c.isVCenter;
  rec->HostName = vsphere::GetNameByIPs(hs);
  rec->IPAddress = host.Address;
  rec->UUID = host.UUID;
  rec->RegID = host.RegID;
  rec->MonitoringGroupType = group;
  return rec;
}

// A read of the target's own as a shared value.
template <class T>
Result<std::shared_ptr<const T>> Own(Result<T> value) {
  if (!value) return value.error();
  return std::make_shared<const T>(std::move(*value));
}

std::string describe(const HostSystem& hs) {
  return hs.self.value.empty() ? std::string("(unnamed)") : hs.self.value;
}

}  // namespace

Result<int> ParseAPIVersion(std::string_view text) {
  if (text.size() < 2) return MakeError("API version " + log::Quote(text) + " is too short");
  const std::string_view head = text.substr(0, 2);
  double value = 0;
  const auto [end, ec] = std::from_chars(head.data(), head.data() + head.size(), value);
  if (ec != std::errc() || end != head.data() + head.size()) {
    return MakeError("invalid API version " + log::Quote(text));
  }
  if (value < 5 || value > 9) return MakeError(kWrongVersion);
  return static_cast<int>(value);
}

std::vector<std::size_t> KeepHostSystems(const std::vector<HostSystem>& systems,
                                         std::string_view address, KeepRule rule) {
  std::vector<std::size_t> kept;
  if (rule == KeepRule::kSingleOrFirstMatch && systems.size() < 2) {
    for (std::size_t i = 0; i < systems.size(); ++i) kept.push_back(i);
    return kept;
  }
  for (std::size_t i = 0; i < systems.size(); ++i) {
    const auto& config = systems[i].config;
    if (!config) continue;
    // Every address that matches keeps the system once more; the first match rule once.
    std::size_t matches = vsphere::CountHostIP(config->network, address);
    if (rule == KeepRule::kSingleOrFirstMatch) matches = std::min<std::size_t>(matches, 1);
    kept.insert(kept.end(), matches, i);
  }
  return kept;
}

std::vector<const HostSystem*> PassReads::KeptOfKey(const SessionKey& key,
                                                    const std::vector<HostSystem>& systems) const {
  std::vector<const HostSystem*> out;
  std::set<std::size_t> seen;
  if (!targets) return out;
  for (const model::Host& t : *targets) {
    if (SessionKeyOf(t) != key) continue;
    for (const std::size_t i : KeepHostSystems(systems, t.Address, keep)) {
      if (seen.insert(i).second) out.push_back(&systems[i]);
    }
  }
  return out;
}

// Host systems per performance query and datastores per summary read of a shared read: bounds
// the size of one request and of its answer.
constexpr std::size_t kPerfBatch = 50;
constexpr std::size_t kDatastoreBatch = 200;

// The series of `kept` from the pass's performance read of the target's key: one query per
// batch of the key's host systems. Nothing (an error) when the target is not in a pass or the
// read left out one of its systems (a failed batch, no series): the target then queries its
// own, which gives what it gives alone.
Result<std::vector<vsphere::EntityMetric>> sharedPerformance(const WorkerEnv& env,
                                                             const Connected& c,
                                                             const model::Host& host,
                                                             const std::vector<HostSystem>& kept) {
  if (env.pass == nullptr || !c.session) return MakeError("no shared read");
  const SessionKey key = SessionKeyOf(host);
  auto read = env.pass->performance.Get(
      key, c.session, [&]() -> Result<std::map<std::string, vsphere::EntityMetric>> {
        std::map<std::string, vsphere::EntityMetric> out;
        const auto all = env.pass->KeptOfKey(key, c.systems);
        for (std::size_t at = 0; at < all.size() && !c.ctx.Cancelled(); at += kPerfBatch) {
          std::vector<HostSystem> batch;
          for (std::size_t i = at; i < all.size() && i < at + kPerfBatch; ++i) {
            batch.push_back(*all[i]);
          }
          auto got = env.vm.EntitiesMetrics(c.ctx, c.conn, batch);
          if (!got) continue;  // these host systems query their own
          for (vsphere::EntityMetric& m : *got) {
            if (!m.Entity.value.empty()) out.emplace(m.Entity.value, std::move(m));
          }
        }
        return out;
      });
  if (!read) return read.error();
  std::vector<vsphere::EntityMetric> out;
  for (const HostSystem& hs : kept) {
    const auto it = (*read)->find(hs.self.value);
    if (it == (*read)->end()) return MakeError("not in the shared read");
    out.push_back(it->second);
  }
  return out;
}

// The datastores of `hs` from the pass's summary read of the target's key: one read per batch
// of the datastores of the key's host systems. Nothing (an error) when the target is not in a
// pass, has no datastores, or the read left out one of them (a failed batch, an object the server
// did not give whole): the target then reads them itself, one by one, which gives what it gives
// alone.
Result<std::vector<vsphere::Datastore>> sharedDatastores(const WorkerEnv& env, const Connected& c,
                                                         const model::Host& host,
                                                         const HostSystem& hs) {
  // A host system without datastores reads nothing of its own either.
  if (env.pass == nullptr || !c.session || hs.datastore.empty()) {
    return MakeError("no shared read");
  }
  const SessionKey key = SessionKeyOf(host);
  auto read = env.pass->datastores.Get(
      key, c.session, [&]() -> Result<std::map<std::string, vsphere::Datastore>> {
        std::vector<vsphere::ManagedObjectReference> refs;
        std::set<std::string> seen;
        for (const HostSystem* s : env.pass->KeptOfKey(key, c.systems)) {
          for (const auto& ref : s->datastore) {
            if (seen.insert(ref.value).second) refs.push_back(ref);
          }
        }
        std::map<std::string, vsphere::Datastore> out;
        for (std::size_t at = 0; at < refs.size() && !c.ctx.Cancelled(); at += kDatastoreBatch) {
          const auto end = refs.begin() +
                           static_cast<std::ptrdiff_t>(std::min(refs.size(), at + kDatastoreBatch));
          auto got = env.vm.DatastoreSummaries(
              c.ctx, c.conn, {refs.begin() + static_cast<std::ptrdiff_t>(at), end});
          if (!got) continue;  // these datastores are read one by one
          out.merge(*got);
        }
        return out;
      });
  if (!read) return read.error();
  std::vector<vsphere::Datastore> out;
  for (const auto& ref : hs.datastore) {
    const auto it = (*read)->find(ref.value);
    if (it == (*read)->end()) return MakeError("not in the shared read");
    out.push_back(it->second);
  }
  return out;
}

Result<Records> servicesByHost(const WorkerEnv&, const Connected& c, std::string_view,
                               const model::Host& host, const std::vector<std::size_t>& kept) {
  Records out;
  for (const std::size_t i : kept) {
    const HostSystem& hs = c.systems[i];
    if (!hs.config || !hs.config->services) {
      return MakeError("host system " + describe(hs) + " has no service information");
    }
    auto rec = newRecord(c, hs, host, sm::kGroupServices);
    for (const vsphere::HostService& s : *hs.config->services) {
      rec->Services.push_back({s.label, s.key, s.running ? "running" : "stopped"});
    }
    out.push_back(std::move(rec));
  }
  return out;
}

Result<Records> sensorsByHost(const WorkerEnv&, const Connected& c, std::string_view,
                              const model::Host& host, const std::vector<std::size_t>& kept) {
  Records out;
  for (const std::size_t i : kept) {
    const HostSystem& hs = c.systems[i];
    auto rec = newRecord(c, hs, host, sm::kGroupSensor);
    if (hs.sensors) {
      for (const vsphere::HostNumericSensor& s : *hs.sensors) {
        // The raw reading: the unit modifier is not applied.
        rec->Sensors.push_back(
            {s.name, s.health_key, s.sensor_type, std::to_string(s.current_reading), s.base_units});
      }
    }
    if (hs.storage_elements) {
      for (const vsphere::HostStorageElement& e : *hs.storage_elements) {
        rec->Sensors.push_back({e.name, e.status_key, "HostStorageElementInfo", "", ""});
      }
    }
    log::SharedLog().Debug("", "Fetched the sensor data = %#v", DescribeSensors(rec->Sensors));
    out.push_back(std::move(rec));
  }
  return out;
}

Result<Records> eventsByHost(const WorkerEnv& env, const Connected& c,
                             std::string_view transactionID, const model::Host& host,
                             const std::vector<std::size_t>& kept) {
  Records out;
  for (const std::size_t i : kept) {
    out.push_back(newRecord(c, c.systems[i], host, sm::kGroupEvent));
  }
  // Without a record nothing is sent, so the window stays where it is.
  if (out.empty()) return out;

  // The window runs from the end of the previous collection (or the last 20 minutes) to now.
  if (!env.events) return MakeError("no store for the events window");
  bool delivered = false;
  bool refused = false;
  const auto query = [&](const EventWindow& window) -> Error {
    log::SharedLog().Debug(transactionID, "events window for host %s: %s - %s", host.Address,
                           window.start.FormatRFC3339Nano(), window.end.FormatRFC3339Nano());
    vsphere::EventFilterSpec filter;
    filter.begin_time = window.start;
    filter.end_time = window.end;
    const auto read = [&] { return env.vm.CollectEvents(c.ctx, c.conn, filter); };
    // The targets of one vCenter and user whose windows are alike share one read.
    const bool shared = env.pass != nullptr && c.session && window.end.Equal(env.pass->eventsEnd);
    auto events = shared ? env.pass->events.Get(
                               {SessionKeyOf(host), window.start.Unix(), window.start.Nanos()},
                               c.session, read)
                         : Own(read());
    if (!events) return events.error();
    for (auto& rec : out) rec->Events = **events;
    if (env.deliver == nullptr) return nullptr;
    // Delivered while the window is open, so that it is stored only once the records were taken.
    delivered = true;
    if ((*env.deliver)(out)) return nullptr;
    refused = true;
    return MakeError("events not taken");
  };
  Error err = env.events->Collect(transactionID, host.Address, env.eventWindow, query,
                                  env.pass != nullptr ? env.pass->eventsEnd : Time());
  if (refused) {
    log::SharedLog().Info(transactionID,
                          "events of host %s were not taken; the next cycle collects them again",
                          host.Address);
    return Records{};
  }
  if (err) return err;
  return delivered ? Records{} : out;
}

Result<Records> datastoresByHost(const WorkerEnv& env, const Connected& c, std::string_view,
                                 const model::Host& host, const std::vector<std::size_t>& kept) {
  Records out;
  for (const std::size_t i : kept) {
    const HostSystem& hs = c.systems[i];
    auto rec = newRecord(c, hs, host, sm::kGroupDatastore);
    auto stores = sharedDatastores(env, c, host, hs);
    if (!stores) stores = env.vm.CollectDatastores(c.ctx, c.conn, hs);
    if (!stores) return stores.error();
    for (const vsphere::Datastore& ds : *stores) {
      rec->DataStores.push_back(vsphere::ToDataStore(ds));
    }
    out.push_back(std::move(rec));
  }
  return out;
}

Result<Records> performanceByHost(const WorkerEnv& env, const Connected& c, std::string_view,
                                  const model::Host& host, const std::vector<std::size_t>& keep) {
  Records out;
  std::vector<HostSystem> kept;
  for (const std::size_t i : keep) {
    const HostSystem& hs = c.systems[i];
    if (!hs.summary || !hs.summary->has_hardware) {
      return MakeError("host system " + describe(hs) + " has no hardware summary");
    }
    const vsphere::HostSummary& s = *hs.summary;
    auto rec = newRecord(c, hs, host, sm::kGroupPerformance);
    sm::PerformanceMetrics& pm = rec->PerformanceMetrics.emplace();
    pm.CPUCoresNum = s.num_cpu_cores;
    pm.CPUUtilization = s.overall_cpu_usage;
    pm.CPUTotalCapacity = s.num_cpu_cores * s.cpu_mhz;
    pm.MemoryUtilizationMB = s.overall_memory_usage;
    pm.MemoryTotalCapacityMB = s.memory_size / kMiB;
    out.push_back(std::move(rec));
    kept.push_back(hs);
  }
  if (out.empty()) return out;

  auto results = sharedPerformance(env, c, host, kept);
  if (!results) results = env.vm.EntitiesMetrics(c.ctx, c.conn, kept);
  if (!results) return results.error();
  if (results->size() < out.size()) {
    return MakeError(log::Sprintf("performance query returned %d results for %d host systems",
                                  results->size(), out.size()));
  }
  const auto setters = env.vm.PerformanceMetricsMap(static_cast<double>(c.version));
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (const vsphere::MetricSeries& series : (*results)[i].Value) {
      const auto it = setters.find(series.Name);
      if (it == setters.end()) continue;
      it->second(*out[i], series.Value.empty() ? 0 : series.Value.back());
    }
  }
  return out;
}

std::string DescribeSensors(const std::vector<sm::Sensor>& sensors) {
  std::string out = "[]serverMonitoring.Sensor{";
  for (std::size_t i = 0; i < sensors.size(); ++i) {
    const sm::Sensor& s = sensors[i];
    if (i > 0) out += ", ";
    out += "serverMonitoring.Sensor{Name:" + log::Quote(s.Name) +
           ", HealthStatus:" + log::Quote(s.HealthStatus) + ", Type:" + log::Quote(s.Type) +
           ", CurrentReading:" + log::Quote(s.CurrentReading) +
           ", BaseUnit:" + log::Quote(s.BaseUnit) + "}";
  }
  return out + "}";
}

}  // namespace vmwp::collect
