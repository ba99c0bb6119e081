#pragma once
// The sender shared by the metric, resource and real-time broadcasters: change detection for
// services and datastore bodies, delivery to the agent core, checksum update after delivery.
#include <memory>

#include "agent/client.h"
#include "broadcast/broadcaster.h"
#include "checksum/checksum.h"
#include "core/clock.h"

namespace vmwp::broadcast {

class Sender final : public BroadcasterSer {
 public:
  // The client is borrowed and must outlive the sender.
  Sender(checksum::ChecksumServPtr checksums, agent::Client& client, std::shared_ptr<Clock> clock);

  bool BroadcastToAgentCore(const std::string& monitoringGroupType, const std::string& dataPath,
                            const agent::ExtraHeaders& headers, const agent::JsonBody& body,
                            bool validateCheckSum) override;

 private:
  checksum::ChecksumServPtr checksums_;
  agent::Client& client_;
  std::shared_ptr<Clock> clock_;
};

// True for the monitoring groups whose bodies are change-detected.
bool IsChangeDetected(std::string_view monitoringGroupType);

}  // namespace vmwp::broadcast
