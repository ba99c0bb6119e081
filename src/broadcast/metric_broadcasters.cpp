#include "broadcast/metric_broadcasters.h"

#include <stdexcept>
#include <utility>

#include "agent/protocol.h"
#include "log/shared_log.h"

namespace vmwp::broadcast {
namespace {

// The texts that tell the five broadcasters apart, by kind key.
struct MetricTexts {
  std::string_view key;
  const char* wrapText;
  const char* debugLine;  // before sending; null for none
  const char* infoLine;   // after sending; null for none
};

constexpr MetricTexts kTexts[] = {
    {"performance", "failed to get performance information", nullptr,
     "hosts-performance-broadcaster: message sent successfully"},
    {"services", "failed to get services information", nullptr,
     "hosts-services-broadcaster: message sent successfully"},
    {"events", "failed to get events information",
     "hosts-events-broadcaster: sending metrics information...",
     "hosts-events-broadcaster: message sent successfully"},
    {"sensors", "failed to get sensors information", nullptr,
     "hosts-sensors-broadcaster: message sent successfully"},
    {"datastores", "failed to get datastores information",
     "hosts-datastores-broadcaster: sending metrics information...", nullptr},
};

const MetricTexts& TextsOf(std::string_view key) {
  for (const MetricTexts& t : kTexts) {
    if (t.key == key) return t;
  }
  throw std::out_of_range("no metric broadcaster " + std::string(key));
}

class metricBroadcaster final : public Broadcaster {
 public:
  metricBroadcaster(const collect::MonitoringKind& kind, collect::MonitoringDispatchPtr hm,
                    std::string dataPath, std::string brokerPath, BroadcasterSerPtr broadcast)
      : kind_(kind),
        info_(TextsOf(kind.key)),
        hm_(std::move(hm)),
        dataPath_(std::move(dataPath)),
        brokerPath_(std::move(brokerPath)),
        broadcast_(std::move(broadcast)) {}

  // The token ends the collection; the agent client is not used: sending goes through the
  // sender.
  Error Broadcast(std::string_view transactionID, const Context& ctx, agent::Client&) override {
    // Each host's records go out as soon as they are collected. The loop moves each host's
    // events window on once the agent core took its events: its next cycle starts where this
    // one ends, or where this one started when they were refused.
    bool announced = false;
    const collect::Deliver deliver = [&](const collect::Records& records) {
      if (!announced && info_.debugLine) {
        log::SharedLog().Debug(transactionID, log::Format(info_.debugLine));
      }
      announced = true;
      bool taken = true;
      for (const auto& record : records) {
        if (!record) continue;
        const agent::ExtraHeaders headers{
            {std::string(agent::header::kEsxiHostID), record->UUID},
            {std::string(agent::header::kIPAddress), record->IPAddress},
            {std::string(agent::header::kRegID), record->RegID},
            {std::string(agent::header::kBrokerPath), brokerPath_},
            {std::string(agent::header::kRequestID), std::string(transactionID)},
        };
        taken = broadcast_->BroadcastToAgentCore(record->MonitoringGroupType, dataPath_, headers,
                                                 agent::JsonBody(*record), true) &&
                taken;
      }
      return taken;
    };
    auto result =
        hm_->Collect(ctx, kind_, transactionID, collect::EventWindowUse::kAdvance, deliver);
    if (!result) return Wrap(result.error(), info_.wrapText);
    if (info_.infoLine) log::SharedLog().Info(transactionID, log::Format(info_.infoLine));
    return nullptr;
  }

 private:
  const collect::MonitoringKind& kind_;
  const MetricTexts& info_;
  const collect::MonitoringDispatchPtr hm_;
  const std::string dataPath_;
  const std::string brokerPath_;
  const BroadcasterSerPtr broadcast_;
};

}  // namespace

BroadcasterPtr NewMetricBroadcaster(const collect::MonitoringKind& kind,
                                    collect::MonitoringDispatchPtr dispatch, std::string dataPath,
                                    std::string brokerPath, BroadcasterSerPtr sender) {
  return std::make_shared<metricBroadcaster>(kind, std::move(dispatch), std::move(dataPath),
                                             std::move(brokerPath), std::move(sender));
}

}  // namespace vmwp::broadcast
