#include "collect/monitoring.h"

#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/parallel.h"
#include "core/pass_tally.h"
#include "log/shared_log.h"

namespace vmwp::collect {

namespace {

// `own` with what every kind takes of a host system to match it to its target's address and
// name its record: the virtual NICs of its network configuration.
std::vector<std::string> Matched(std::initializer_list<std::string> own) {
  std::vector<std::string> out = {"config.network.vnic", "config.network.consoleVnic"};
  out.insert(out.end(), own.begin(), own.end());
  return out;
}

}  // namespace

const std::vector<MonitoringKind>& MonitoringKinds() {
  static const std::vector<MonitoringKind> kinds = {
      {"performance",
       {"summary", "config"},
       Matched({"summary.hardware", "summary.quickStats"}),
       KeepRule::kSingleOrFirstMatch,
       "no hosts found for monitoring performance broadcaster",
       "Unable to fetch Performance Data for host with IP %s,error : %v",
       performanceByHost},
      {"services",
       {"config"},
       Matched({"config.service"}),
       KeepRule::kEveryMatch,
       "no hosts found for monitoring service broadcaster",
       "Unable to fetch Services Data for host with IP %s,error : %v",
       servicesByHost},
      {"events",
       {"config"},
       Matched({}),
       KeepRule::kEveryMatch,
       "no hosts found for monitoring events broadcaster",
       "Unable to fetch Events Data for host with IP %s,error : %v",
       eventsByHost},
      {"sensors",
       {"runtime", "config"},
       Matched({"runtime.healthSystemRuntime.systemHealthInfo",
                "runtime.healthSystemRuntime.hardwareStatusInfo"}),
       KeepRule::kEveryMatch,
       "no hosts found for monitoring sensors broadcaster",
       "Unable to fetch Sensors Data for host with IP %s,error : %v",
       sensorsByHost},
      {"datastores",
       {"config", "datastore"},
       Matched({}),
       KeepRule::kSingleOrFirstMatch,
       "no hosts found for monitoring datastores broadcaster",
       "Unable to fetch Datastores Data for host with IP %s,error : %v",
       datastoresByHost},
  };
  return kinds;
}

const MonitoringKind& MonitoringKindOf(std::string_view key) {
  for (const MonitoringKind& k : MonitoringKinds()) {
    if (k.key == key) return k;
  }
  throw std::out_of_range("no monitoring kind " + std::string(key));
}

namespace {

// Delivery turns in list order: target i delivers once every target before it has ended.
class DeliveryTurns {
 public:
  explicit DeliveryTurns(std::size_t n) : ended_(n, false) {}
  // False when ctx ended first.
  bool Wait(const Context& ctx, std::size_t i) {
    std::unique_lock lock(mu_);
    return vmwp::Wait(ctx, cv_, lock, [&] { return first_ >= i; });
  }
  void Done(std::size_t i) {
    std::lock_guard lock(mu_);
    ended_[i] = true;
    while (first_ < ended_.size() && ended_[first_]) ++first_;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<bool> ended_;
  std::size_t first_ = 0;  // the first target that has not ended
};

class monitoringDispatch final : public MonitoringDispatch {
 public:
  explicit monitoringDispatch(DispatchDeps deps)
      : deps_(std::move(deps)), events_(deps_.checksum, deps_.clock) {
    if (!deps_.closeSession) deps_.closeSession = LogoutSession;
    if (!deps_.sessions)
      deps_.sessions = std::make_shared<SessionPool>(deps_.vm, deps_.closeSession);
  }

  Result<MetricsResult> Collect(const Context& ctx, const MonitoringKind& kind,
                                std::string_view transactionID, EventWindowUse window,
                                const Deliver& deliver) override {
    const hosts::HostList list = deps_.hostList ? deps_.hostList() : nullptr;
    if (!list || list->empty()) return MakeError(std::string(kind.emptyListText));
    deps_.sessions->Retain(*list);
    deps_.sessions->ProbeAhead(ctx, *list);
    // What the targets of one vCenter and user read alike is read once in this pass; the events
    // windows of the pass end at one reading of the clock, so that alike windows share a read.
    PassReads pass(list, kind.keep);
    if (kind.collect == eventsByHost && deps_.clock) pass.eventsEnd = deps_.clock->Now();
    const WorkerEnv env{
        *deps_.vm, &events_, window, deps_.closeSession, deliver ? &deliver : nullptr, &pass};
    MetricsResult result;
    // The targets are collected a few at a time; what they give goes out in list order, as
    // one after another would send it. The events worker hands its records over itself, each
    // target once every target before it has ended (DeliveryTurns).
    const std::size_t n = list->size();
    std::vector<std::optional<Result<Records>>> outcomes(n);
    DeliveryTurns turns(n);
    RunBounded(n, deps_.passConcurrency, [&](std::size_t i) {
      const model::Host& host = (*list)[i];
      if (!ctx.Cancelled()) {
        const Deliver inTurn = [&](const Records& r) { return turns.Wait(ctx, i) && deliver(r); };
        WorkerEnv own = env;
        own.deliver = deliver ? &inTurn : nullptr;
        outcomes[i] = WithPooledSession(
            ctx, own, *deps_.sessions, pass.systems, host, kind.properties, kind.uses,
            [&](const Connected& c) -> Result<Records> {
              return kind.collect(own, c, transactionID, host,
                                  KeepHostSystems(c.systems, host.Address, kind.keep));
            });
      }
      turns.Done(i);
    });
    std::size_t done = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!outcomes[i]) break;  // not started: the pass was cancelled
      const model::Host& host = (*list)[i];
      auto& records = *outcomes[i];
      if (!records) {
        // A call cut short by the cancellation is not the host's failure.
        if (ctx.Cancelled()) break;
        ++done;
        CountHost(false);
        log::SharedLog().Error(transactionID, "DataNotRetrivedErr", log::Format(kind.failText),
                               host.Address, records.error());
        continue;
      }
      if (deliver && !records->empty()) {
        // Collected but not handed over when the pass was cancelled: the pass ends here. (The
        // events worker hands its records over itself and returns none.)
        if (ctx.Cancelled()) break;
        (void)deliver(*records);
      }
      ++done;
      CountHost(true);
      if (deliver) continue;
      for (auto& rec : *records) result.Data.push_back(std::move(rec));
    }
    if (ctx.Cancelled()) LogCancelledPass(transactionID, kind.key, done, list->size());
    return result;
  }

 private:
  DispatchDeps deps_;
  EventWindows events_;
};

}  // namespace

MonitoringDispatchPtr NewMonitoringDispatch(DispatchDeps deps) {
  return std::make_shared<monitoringDispatch>(std::move(deps));
}

}  // namespace vmwp::collect
