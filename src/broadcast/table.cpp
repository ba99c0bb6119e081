// The broadcasters this build provides, and StartBroadcasters over them.
#include "broadcast/checksum.h"
#include "broadcast/hosts_info.h"
#include "broadcast/loop.h"
#include "broadcast/metric_broadcasters.h"
#include "collect/dispatch.h"
#include "hosts/vcenter.h"
#include "vsphere/metrics.h"

namespace vmwp::broadcast {

// Maps each broadcaster's name to its instance. Only the metric broadcasters receive the sender;
// the host and vCenter ones are built without it.
BroadcasterTable DefaultBroadcasterTable(const config::Config& cfg, BroadcasterSerPtr sender,
                                         hosts::ManagerPtr hm) {
  // Returns a new clock object on each call, so the hosts broadcaster and the metric dispatch do
  // not share one.
  auto clock = [] { return std::shared_ptr<Clock>(NewRealClock()); };
  const std::string& data = cfg.AgentPath.Data;
  const config::BrokerPath& broker = cfg.BrokerPath;

  BroadcasterTable table;
  table["hostsInfo"] = NewHostsInfoBroadcaster(hm, data, GetHandler(), clock());
  table["vcenterInfo"] = NewVCenterInfoBroadcaster(hm, data, hosts::NewVCenterService());

  // The five metric kinds share one dispatch object.
  const collect::MetricsPtr dispatch =
      collect::NewMetrics(std::make_shared<vsphere::metrics>(), GetHandler(), clock());
  // Each row holds the table key, the metric kind and the broker path: the "events" row becomes
  // table["events"] with MetricKind::Events and broker.Event.
  const std::pair<const char*, std::pair<MetricKind, std::string>> metric[] = {
      {"performance", {MetricKind::Performance, broker.Performance}},
      {"services", {MetricKind::Services, broker.Service}},
      {"events", {MetricKind::Events, broker.Event}},
      {"sensors", {MetricKind::Sensors, broker.Sensor}},
      {"datastores", {MetricKind::Datastores, broker.Datastore}},
  };
  for (const auto& [key, kind] : metric) {
    // The sender is copied, not moved, because every row of the loop needs it.
    table[key] = NewMetricBroadcaster(kind.first, dispatch, data, kind.second, sender);
  }
  return table;
}

StartBroadcastersFunc StartBroadcasters =
    [](const Context& ctx, agent::Client& client, BroadcasterSerPtr sender, hosts::ManagerPtr hm,
       const Context& reloadCtx, std::string transactionID, hosts::BoolChannel reloadEvent) {
      StartOptions options;
      options.cfg = config::Get();
      // Without a loaded configuration a default one takes its place, so the dereference in the
      // next statement is valid.
      if (!options.cfg) options.cfg = std::make_shared<const config::Config>();
      // Must come before the return statement: the table takes copies of sender and hm, which are
      // moved away there.
      options.table = DefaultBroadcasterTable(*options.cfg, sender, hm);
      return StartBroadcastersWith(ctx, client, std::move(sender), std::move(hm), reloadCtx,
                                   std::move(transactionID), std::move(reloadEvent),
                                   std::move(options));
    };

}  // namespace vmwp::broadcast
