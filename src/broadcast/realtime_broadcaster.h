#pragma once
// The real-time event broadcaster: for each listener start, a change queue, a task that drains
// it into the sender, and one listener per host (collect/realtime.h) writing into it.
#include <memory>
#include <string>
#include <string_view>

#include "broadcast/broadcaster.h"
#include "broadcast/loop.h"
#include "collect/realtime.h"
#include "config/config.h"
#include "core/context.h"

namespace vmwp::broadcast {

// Sends every change taken from `eventChange` at once, under its broker path and with
// `transactionID` as "X-Request-Id", until `ctx` ends; then closes the queue, so that a change
// written afterwards is dropped instead of waiting for a reader.
void listenForEventChange(const Context& ctx, std::string_view transactionID,
                          collect::ChangeQueue eventChange, const std::string& dataPath,
                          BroadcasterSer& broadcast);

class realTimeEventBroadcaster {
 public:
  realTimeEventBroadcaster(collect::RealTimeDispatchPtr hm, std::string dataPath,
                           BroadcasterSerPtr broadcast)
      : hm_(std::move(hm)), dataPath_(std::move(dataPath)), broadcast_(std::move(broadcast)) {}

  // Starts the draining task and the per-host listeners, then holds until `ctx` ends and joins
  // them: the shape of ListenerStart (broadcast/loop.h).
  void StartRealTimeEventListener(const Context& ctx, std::string_view transactionID,
                                  const config::BrokerPath& brokerPath);

 private:
  collect::RealTimeDispatchPtr hm_;
  std::string dataPath_;
  BroadcasterSerPtr broadcast_;
};
using RealTimeEventBroadcasterPtr = std::shared_ptr<realTimeEventBroadcaster>;

// The broadcaster's start as the listener start of StartBroadcasters.
ListenerStart AsListenerStart(RealTimeEventBroadcasterPtr b);

}  // namespace vmwp::broadcast
