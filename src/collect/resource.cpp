/*
 * Turns the current host list into one message per host for a given resource kind, using a table
 * of kinds that sets the properties to read and the texts to log. A pass runs the hosts side by
 * side up to a limit, and each one takes a pooled session, picks its host system from the shared
 * read, borrows a collector and adds its identity headers to the body. Reads that several hosts
 * have in common live in objects local to the pass. Outcomes are gathered by list position, so
 * logging and output follow the host list and not the order of completion.
 */
#include "collect/resource.h"

#include <algorithm>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "agent/protocol.h"
#include "core/parallel.h"
#include "core/pass_tally.h"
#include "log/shared_log.h"
#include "vsphere/mapping.h"
#include "vsphere/metrics.h"
#include "vsphere/soap.h"
#include "vsphere/vm_inventory.h"

namespace vmwp::collect {

// The table is a function-local static, so references to its rows stay valid until the program
// exits. ResourceDispatch relies on that: it stores its kind as a reference, not a copy.
const std::vector<ResourceKind>& ResourceKinds() {
  static const std::vector<ResourceKind> kinds = {
      {"asset",
       {"summary", "config", "hardware"},
       "no hosts found for monitoring assets broadcaster",
       "Unable to fetch Asset Data for host with IP %s,error : %v"},
      {"systemstate",
       {"runtime", "config"},
       "no hosts found for monitoring systemstate broadcaster",
       "Unable to fetch Systemstate Data for host with IP %s,error : %v"},
      // "parent": the cluster of each host comes with the host systems' one read of a pass.
      {"hostsInventory",
       {"summary", "config", "hardware", "datastore", "vm", "network", "parent"},
       "no hosts found for monitoring hostsInventory broadcaster",
       "Unable to fetch host inventory Data for host with IP %s,error : %v"},
      {"relations",
       {"summary", "config", "hardware", "vm"},
       "no hosts found for monitoring relations broadcaster",
       "Unable to fetch host-guest mapping for host with IP %s,error : %v"},
      {"hostsPerformance",
       {"summary", "config", "hardware", "datastore"},
       "no hosts found for monitoring hostsPerformance broadcaster",
       "Unable to fetch host performance metric mapping for host with IP %s,error : %v"},
      {"genericperformancecounterinfo",
       {"summary", "config", "hardware", "datastore"},
       "no hosts found for monitoring hostsPerformance broadcaster",
       "Unable to fetch host performance metric mapping for host with IP %s,error : %v"},
  };
  return kinds;
}

const ResourceKind& ResourceKindOf(std::string_view key) {
  for (const ResourceKind& k : ResourceKinds()) {
    if (k.key == key) return k;
  }
  throw std::out_of_range("no resource kind " + std::string(key));
}

std::optional<vsphere::HostSystem> ChooseHostSystem(const std::vector<vsphere::HostSystem>& systems,
                                                    std::string_view address, bool byAddressOnly) {
  if (!byAddressOnly) {
    if (systems.empty()) return std::nullopt;
    if (systems.size() < 2) return systems.front();
  }
  for (const vsphere::HostSystem& hs : systems) {
    if (hs.config && vsphere::CountHostIP(hs.config->network, address) > 0) return hs;
  }
  // An empty record differs from nullopt for the caller: collectHost fails the host on nullopt,
  // but passes an empty record on to the collector.
  return vsphere::HostSystem{};
}

bool IsVCenterTarget(const model::Host& host, bool vCenterConnection) {
  return vCenterConnection && host.VCenterIP.empty();
}

namespace {

// The host systems that the targets of `key` in `targets` report on the session of `c`, each
// once, in list order; with `machines`, their machines instead, each once.
std::vector<vsphere::ManagedObjectReference> Planned(const std::vector<model::Host>& targets,
                                                     const SessionKey& key, const Connected& c,
                                                     bool machines) {
  std::vector<vsphere::ManagedObjectReference> out;
  std::set<std::string> seen;
  // Skips the empty reference that an empty host record carries, and keeps the first occurrence of
  // each reference, so two targets resolving to the same host add it once.
  auto add = [&](const vsphere::ManagedObjectReference& ref) {
    if (!ref.empty() && seen.insert(ref.value).second) out.push_back(ref);
  };
  for (const model::Host& t : targets) {
    if (SessionKeyOf(t) != key) continue;
    // Must choose exactly as collectHost does, or the batch would cover other objects than the
    // ones the collectors ask for.
    const auto chosen = ChooseHostSystem(c.systems, t.Address, IsVCenterTarget(t, c.isVCenter));
    if (!chosen) continue;
    if (!machines) {
      add(chosen->self);
      continue;
    }
    for (const vsphere::ManagedObjectReference& vm : chosen->vm) add(vm);
  }
  return out;
}

}  // namespace

ResourceDispatch::ResourceDispatch(const ResourceKind& kind, NonVirtualizationMetricsPtr collector,
                                   DispatchDeps deps)
    : kind_(kind), deps_(std::move(deps)) {
  if (!deps_.closeSession) deps_.closeSession = LogoutSession;
  // Comes after the closeSession default above, because the pool is built with that closer.
  if (!deps_.sessions) deps_.sessions = std::make_shared<SessionPool>(deps_.vm, deps_.closeSession);
  // The first collector is already made, so it counts towards the limit in borrow(). Without a
  // factory it is the only one, and hosts take turns on it.
  idle_.push_back(std::move(collector));
  made_ = 1;
}

// The delegated constructor takes one collector from the factory before make_ is set. With a
// passConcurrency of 8, borrow() can therefore make seven more.
ResourceDispatch::ResourceDispatch(const ResourceKind& kind, CollectorFactory make,
                                   DispatchDeps deps)
    : ResourceDispatch(kind, make(), std::move(deps)) {
  make_ = std::move(make);
}

NonVirtualizationMetricsPtr ResourceDispatch::borrow() {
  std::unique_lock lock(mu_);
  // The limit is at least 1 even when passConcurrency is 0, since otherwise the limit would be
  // below the collector that already exists.
  const std::size_t most = make_ ? std::max<std::size_t>(1, deps_.passConcurrency) : 1;
  cv_.wait(lock, [&] { return !idle_.empty() || made_ < most; });
  if (!idle_.empty()) {
    NonVirtualizationMetricsPtr c = std::move(idle_.back());
    idle_.pop_back();
    return c;
  }
  // The place is claimed under the lock, so callers arriving together cannot exceed the limit,
  // while the factory itself runs unlocked and does not hold up a collector being returned.
  ++made_;
  lock.unlock();
  return make_();
}

void ResourceDispatch::giveBack(NonVirtualizationMetricsPtr c) {
  std::lock_guard lock(mu_);
  idle_.push_back(std::move(c));
  cv_.notify_one();
}

std::vector<NonVirtualizationData> ResourceDispatch::Collect(
    const Context& ctx, std::string_view transactionID,
    const model::PerformanceCounterConfig& counters) {
  std::vector<NonVirtualizationData> out;
  // Held for the whole pass: the workers use references into this list and a raw pointer to it.
  const hosts::HostList list = deps_.hostList ? deps_.hostList() : nullptr;
  if (!list || list->empty()) {
    log::SharedLog().Error(transactionID, "HostNotFoundError", log::Format(kind_.emptyListText));
    return out;
  }
  deps_.sessions->Retain(*list);
  deps_.sessions->ProbeAhead(ctx, *list);
  PassSystems pass;
  // What the hosts of one session read alike (their cluster, networks, licences) is asked for
  // once in this pass.
  vsphere::SharedAnswers answers;
  // The machines the hosts of one session read (host inventory, relations) and the series they
  // query (host performance, generic counters) are read once in this pass, in batches side by
  // side.
  const bool readsMachines =
      std::find(kind_.properties.begin(), kind_.properties.end(), "vm") != kind_.properties.end();
  const bool queriesSeries =
      kind_.key == "hostsPerformance" || kind_.key == "genericperformancecounterinfo";
  vsphere::PassVmInventories machines;
  vsphere::PassSeries series;
  // The hosts are collected a few at a time; their bodies and failures are taken in list order,
  // as one after another would give them.
  const std::size_t n = list->size();
  // One slot per host, written only by the worker of that index, so the slots need no lock. A slot
  // left empty means the host was never started, which is distinct from a stored error.
  std::vector<std::optional<Result<NonVirtualizationData>>> outcomes(n);
  RunBounded(n, make_ ? deps_.passConcurrency : 1, [&](std::size_t i) {
    if (ctx.Cancelled()) return;
    // These guards are set inside the worker, for the duration of its host; collectHost finds the
    // batches through Current() instead of taking them as parameters. A null pointer is given for
    // a batch the kind does not use.
    const vsphere::SharedAnswers::Use sharing(&answers);
    const vsphere::PassVmInventories::Use machineBatch(readsMachines ? &machines : nullptr);
    const vsphere::PassSeries::Use seriesBatch(queriesSeries ? &series : nullptr);
    outcomes[i] = collectHost(ctx, transactionID, (*list)[i], counters, pass, list.get());
  });
  std::size_t done = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!outcomes[i]) break;  // not started: the pass was cancelled
    auto& data = *outcomes[i];
    if (!data) {
      // A call cut short by the cancellation is not the host's failure.
      if (ctx.Cancelled()) break;
      // Failed hosts count as done too: with five hosts, two collected and one failed before the
      // cancellation, the log gets 3 of 5.
      ++done;
      CountHost(false);
      log::SharedLog().Error(transactionID, "DataNotRetrivedErr", log::Format(kind_.failText),
                             (*list)[i].Address, data.error());
      continue;
    }
    ++done;
    CountHost(true);
    out.push_back(std::move(*data));
  }
  if (ctx.Cancelled()) LogCancelledPass(transactionID, kind_.key, done, list->size());
  return out;
}

// Uses a pass of its own and no target list, so host systems are read afresh and no batch is
// planned, though the session still comes from the pool. Failures go back to the caller unlogged.
Result<NonVirtualizationData> ResourceDispatch::CollectHost(
    const Context& ctx, std::string_view transactionID, const model::Host& host,
    const model::PerformanceCounterConfig& counters) {
  PassSystems pass;
  return collectHost(ctx, transactionID, host, counters, pass, nullptr);
}

Result<NonVirtualizationData> ResourceDispatch::collectHost(
    const Context& ctx, std::string_view transactionID, const model::Host& host,
    const model::PerformanceCounterConfig& counters, PassSystems& pass,
    const std::vector<model::Host>* targets) {
  const WorkerEnv env{.vm = *deps_.vm, .closeSession = deps_.closeSession};
  // The worker below may run a second time after a lost session, so it builds its result from
  // scratch on each run and keeps nothing from the first.
  return WithPooledSession(
      ctx, env, *deps_.sessions, pass, host, kind_.properties, {},
      [&](const Connected& c) -> Result<NonVirtualizationData> {
        auto chosen = ChooseHostSystem(c.systems, host.Address, IsVCenterTarget(host, c.isVCenter));
        if (!chosen) return MakeError("no host system found for host " + host.Address);
        if (targets != nullptr && c.session) {
          // Planned before the collector runs, so that the batch knows the machines of every
          // target on this session key by the time one is asked for. The last argument selects
          // machines here and host systems for the series below.
          if (auto* batch = vsphere::PassVmInventories::Current()) {
            batch->Plan(*c.session, [&] { return Planned(*targets, SessionKeyOf(host), c, true); });
          }
          if (auto* batch = vsphere::PassSeries::Current()) {
            batch->Plan(*c.session,
                        [&] { return Planned(*targets, SessionKeyOf(host), c, false); });
          }
        }
        NonVirtualizationData data;
        {
          // Returned however the collector ends.
          const std::shared_ptr<NonVirtualizationMetrics> collector(
              borrow().release(),
              [this](NonVirtualizationMetrics* p) { giveBack(NonVirtualizationMetricsPtr(p)); });
          // The collector keeps this host's state between the two calls, so it must stay borrowed
          // until GetData has returned. It goes back at the end of this block, before the headers
          // are filled in.
          collector->SetAttribute(c.ctx, c.conn, host, *chosen, counters);
          data.Data = collector->GetData(transactionID);
        }
        data.Header[std::string(agent::header::kEsxiHostID)] = host.UUID;
        data.Header[std::string(agent::header::kIPAddress)] = host.Address;
        data.Header[std::string(agent::header::kRegID)] = host.RegID;
        return data;
      });
}

}  // namespace vmwp::collect
