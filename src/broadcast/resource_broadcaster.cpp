/*
 * Runs one broadcast of a resource kind: logs a start line, collects the elements of all hosts,
 * adds the broker path and request ID to each one's headers and hands it to the sender. The kind
 * of the dispatch picks the log lines and decides whether a counter configuration is read first.
 * Failing to get that configuration is the one error Broadcast itself returns.
 */
#include "broadcast/resource_broadcaster.h"

#include <stdexcept>
#include <utility>

#include "agent/protocol.h"
#include "log/shared_log.h"

namespace vmwp::broadcast {
namespace {

// Used both in the text table and in the test in Broadcast, so the two cannot drift apart.
constexpr std::string_view kGenericKey = "genericperformancecounterinfo";

// The lines of one broadcaster, by kind key.
struct ResourceTexts {
  std::string_view key;
  bool beforeIsInfo;  // else debug
  const char* before;
  const char* after;  // info
};

constexpr ResourceTexts kTexts[] = {
    {"asset", false, "asset-info-broadcaster: retrieving asset information...",
     "asset-info-broadcaster: Processing Completed"},
    {"systemstate", false, "systemstate-broadcaster: retrieving systemstate information...",
     "systemstate-broadcaster: Processing Completed"},
    {"hostsInventory", false,
     "host-inventory-broadcaster: retrieving host inventory information...",
     "host-inventory-broadcaster: Processing Completed"},
    {"relations", false, "relations-broadcaster: retrieving host-guest mapping...",
     "relations-broadcaster: Processing Completed"},
    {"hostsPerformance", true, "hostsPerformance-info-broadcaster: Processing Started",
     "hostsPerformance-info-broadcaster: Processing Completed"},
    {kGenericKey, true, "hostsGenericPerformance-info-broadcaster: Processing Started",
     "hostsGenericPerformance-info-broadcaster: Processing Completed"},
};

// The match is exact and case-sensitive. An unknown key throws out of the constructor, so no
// broadcaster exists without its texts. The reference stays valid because the table has static
// storage.
const ResourceTexts& TextsOf(std::string_view key) {
  for (const ResourceTexts& t : kTexts) {
    if (t.key == key) return t;
  }
  throw std::out_of_range("no resource broadcaster " + std::string(key));
}

class resourceBroadcaster final : public Broadcaster {
 public:
  resourceBroadcaster(collect::ResourceDispatchPtr hm, std::string dataPath, std::string brokerPath,
                      BroadcasterSerPtr broadcast, CounterConfigReader counters)
      : texts_(TextsOf(hm->Kind().key)),
        hm_(std::move(hm)),
        dataPath_(std::move(dataPath)),
        brokerPath_(std::move(brokerPath)),
        broadcast_(std::move(broadcast)),
        counters_(std::move(counters)) {}

  // The token ends the collection; the agent client is not used: sending goes through the sender.
  Error Broadcast(std::string_view transactionID, const Context& ctx, agent::Client&) override {
    log::Log& logger = log::SharedLog();
    if (texts_.beforeIsInfo) {
      logger.Info(transactionID, log::Format(texts_.before));
    } else {
      logger.Debug(transactionID, log::Format(texts_.before));
    }
    // Stays default-constructed for every kind but the generic one; Collect takes it in either
    // case.
    model::PerformanceCounterConfig counters;
    if (hm_->Kind().key == kGenericKey) {
      // Read again on every broadcast, so a changed configuration counts from the next cycle
      // without a new broadcaster. An empty reader becomes an error result and takes the same path
      // as a failed read.
      auto cfg = counters_ ? counters_()
                           : Result<model::PerformanceCounterConfig>(
                                 MakeError("no counter configuration reader"));
      if (!cfg) {
        constexpr const char* kText = "failed to load/read performance counter config; error %v";
        logger.Error(transactionID, "ERROR-PERF-CONFIG-FILE", kText, cfg.error());
        // Returns before anything is collected, so neither an element nor the completion line goes
        // out in this cycle.
        return MakeError(log::Sprintf(kText, cfg.error()));
      }
      counters = std::move(*cfg);
    }
    // The elements are taken by non-const reference, so the two headers are written into the
    // collected data itself, replacing values already there under the same names.
    for (collect::NonVirtualizationData& element : hm_->Collect(ctx, transactionID, counters)) {
      element.Header[std::string(agent::header::kBrokerPath)] = brokerPath_;
      element.Header[std::string(agent::header::kRequestID)] = std::string(transactionID);
      // Resource data goes out with no monitoring group type and with false for the checksum flag,
      // where the metric broadcasters pass true.
      broadcast_->BroadcastToAgentCore("", dataPath_, element.Header, element.Data, false);
    }
    logger.Info(transactionID, log::Format(texts_.after));
    return nullptr;
  }

 private:
  // Has to stay declared before the dispatch member: members are initialised in declaration order,
  // and the key is read from the constructor's parameter before that is moved from.
  const ResourceTexts& texts_;
  const collect::ResourceDispatchPtr hm_;
  const std::string dataPath_;
  const std::string brokerPath_;
  const BroadcasterSerPtr broadcast_;
  const CounterConfigReader counters_;
};

}  // namespace

// The dispatch must not be null, since its kind is read during construction. The counter reader
// may be empty for every kind except the generic one, whose broadcasts would then each return an
// error.
BroadcasterPtr NewResourceBroadcaster(collect::ResourceDispatchPtr dispatch, std::string dataPath,
                                      std::string brokerPath, BroadcasterSerPtr sender,
                                      CounterConfigReader counters) {
  return std::make_shared<resourceBroadcaster>(std::move(dispatch), std::move(dataPath),
                                               std::move(brokerPath), std::move(sender),
                                               std::move(counters));
}

}  // namespace vmwp::broadcast
