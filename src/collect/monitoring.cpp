#include "collect/monitoring.h"

#include <stdexcept>
#include <utility>

#include "core/pass_tally.h"
#include "log/shared_log.h"

namespace vmwp::collect {

const std::vector<MonitoringKind>& MonitoringKinds() {
  static const std::vector<MonitoringKind> kinds = {
      {"performance",
       {"summary", "config"},
       KeepRule::kSingleOrFirstMatch,
       "no hosts found for monitoring performance broadcaster",
       "Unable to fetch Performance Data for host with IP %s,error : %v",
       performanceByHost},
      {"services",
       {"config"},
       KeepRule::kEveryMatch,
       "no hosts found for monitoring service broadcaster",
       "Unable to fetch Services Data for host with IP %s,error : %v",
       servicesByHost},
      {"events",
       {"config"},
       KeepRule::kEveryMatch,
       "no hosts found for monitoring events broadcaster",
       "Unable to fetch Events Data for host with IP %s,error : %v",
       eventsByHost},
      {"sensors",
       {"runtime", "config"},
       KeepRule::kEveryMatch,
       "no hosts found for monitoring sensors broadcaster",
       "Unable to fetch Sensors Data for host with IP %s,error : %v",
       sensorsByHost},
      {"datastores",
       {"config", "datastore"},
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
    const WorkerEnv env{*deps_.vm, &events_, window, deps_.closeSession,
                        deliver ? &deliver : nullptr};
    MetricsResult result;
    PassSystems pass;
    std::size_t done = 0;
    for (const model::Host& host : *list) {
      if (ctx.Cancelled()) break;
      auto records = WithPooledSession(ctx, env, *deps_.sessions, pass, host, kind.properties,
                                       [&](const Connected& c) -> Result<Records> {
                                         return kind.collect(
                                             env, c, transactionID, host,
                                             KeepHostSystems(c.systems, host.Address, kind.keep));
                                       });
      if (!records) {
        // A call cut short by the cancellation is not the host's failure.
        if (ctx.Cancelled()) break;
        ++done;
        CountHost(false);
        log::SharedLog().Error(transactionID, "DataNotRetrivedErr", log::Format(kind.failText),
                               host.Address, records.error());
        continue;
      }
      ++done;
      CountHost(true);
      if (deliver) {
        // The events worker hands its records over itself and returns none.
        if (!records->empty()) (void)deliver(*records);
        continue;
      }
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
