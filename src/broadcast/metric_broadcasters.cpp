#include "broadcast/metric_broadcasters.h"

#include <utility>

#include "agent/protocol.h"
#include "log/shared_log.h"

namespace vmwp::broadcast {
namespace {

// The members that tell the five kinds apart.
struct MetricKindInfo {
  Result<collect::MetricsResult> (collect::Metrics::*operation)(std::string_view);
  const char* wrapText;
  const char* debugLine;  // before sending; null for none
  const char* infoLine;   // after sending; null for none
};

MetricKindInfo InfoOf(MetricKind kind) {
  switch (kind) {
    case MetricKind::Performance:
      return {&collect::Metrics::Performance, "failed to get performance information", nullptr,
              "hosts-performance-broadcaster: message sent successfully"};
    case MetricKind::Services:
      return {&collect::Metrics::HostServices, "failed to get services information", nullptr,
              "hosts-services-broadcaster: message sent successfully"};
    case MetricKind::Events:
      return {&collect::Metrics::Events, "failed to get events information",
              "hosts-events-broadcaster: sending metrics information...",
              "hosts-events-broadcaster: message sent successfully"};
    case MetricKind::Sensors:
      return {&collect::Metrics::Sensors, "failed to get sensors information", nullptr,
              "hosts-sensors-broadcaster: message sent successfully"};
    case MetricKind::Datastores:
      break;
  }
  return {&collect::Metrics::Datastores, "failed to get datastores information",
          "hosts-datastores-broadcaster: sending metrics information...", nullptr};
}

class metricBroadcaster final : public Broadcaster {
 public:
  metricBroadcaster(MetricKindInfo info, collect::MetricsPtr hm, std::string dataPath,
                    std::string brokerPath, BroadcasterSerPtr broadcast)
      : info_(info),
        hm_(std::move(hm)),
        dataPath_(std::move(dataPath)),
        brokerPath_(std::move(brokerPath)),
        broadcast_(std::move(broadcast)) {}

  // The token and the agent client are not used: sending goes through the sender.
  Error Broadcast(std::string_view transactionID, const Context&, agent::Client&) override {
    auto result = ((*hm_).*info_.operation)(transactionID);
    if (!result) return Wrap(result.error(), info_.wrapText);
    if (info_.debugLine) log::SharedLog().Debug(transactionID, log::Format(info_.debugLine));
    for (const auto& record : result->Data) {
      if (!record) continue;
      const agent::ExtraHeaders headers{
          {std::string(agent::header::kEsxiHostID), record->UUID},
          {std::string(agent::header::kIPAddress), record->IPAddress},
          {std::string(agent::header::kRegID), record->RegID},
          {std::string(agent::header::kBrokerPath), brokerPath_},
          {std::string(agent::header::kRequestID), std::string(transactionID)},
      };
      broadcast_->BroadcastToAgentCore(record->MonitoringGroupType, dataPath_, headers,
                                       agent::JsonBody(*record), true);
    }
    if (info_.infoLine) log::SharedLog().Info(transactionID, log::Format(info_.infoLine));
    return nullptr;
  }

 private:
  const MetricKindInfo info_;
  const collect::MetricsPtr hm_;
  const std::string dataPath_;
  const std::string brokerPath_;
  const BroadcasterSerPtr broadcast_;
};

}  // namespace

BroadcasterPtr NewMetricBroadcaster(MetricKind kind, collect::MetricsPtr dispatch,
                                    std::string dataPath, std::string brokerPath,
                                    BroadcasterSerPtr sender) {
  return std::make_shared<metricBroadcaster>(InfoOf(kind), std::move(dispatch), std::move(dataPath),
                                             std::move(brokerPath), std::move(sender));
}

}  // namespace vmwp::broadcast
