#pragma once
// What every broadcaster of the table implements, and the shared sender through which the
// metric, resource and real-time broadcasters hand messages to the agent core.
#include <memory>
#include <string>
#include <string_view>

#include "agent/client.h"
#include "core/context.h"
#include "core/error.h"

namespace vmwp::broadcast {

class Broadcaster {
 public:
  virtual ~Broadcaster() = default;
  // Collects from all hosts and sends; per-host failures are logged, not returned.
  virtual Error Broadcast(std::string_view transactionID, const Context& ctx,
                          agent::Client& client) = 0;
};
using BroadcasterPtr = std::shared_ptr<Broadcaster>;

class BroadcasterSer {
 public:
  virtual ~BroadcasterSer() = default;
  // Sends body under dataPath with headers; for "VMWareServices" and "VMWareDatastore" bodies
  // an unchanged checksum within the snapshot interval suppresses the send when
  // validateCheckSum is true. True when the agent core took the body (status 200) or it was
  // held back as unchanged.
  virtual bool BroadcastToAgentCore(const std::string& monitoringGroupType,
                                    const std::string& dataPath, const agent::ExtraHeaders& headers,
                                    const agent::JsonBody& body, bool validateCheckSum) = 0;
};
using BroadcasterSerPtr = std::shared_ptr<BroadcasterSer>;

}  // namespace vmwp::broadcast
