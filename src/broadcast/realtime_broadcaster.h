#pragma once
// The real-time event broadcaster: for each listener start, a change queue, a task that drains
// it into the sender, and one listener per host (collect/realtime.h) writing into it.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "broadcast/broadcaster.h"
#include "broadcast/loop.h"
#include "collect/realtime.h"
#include "config/config.h"
#include "core/context.h"
#include "core/task.h"

namespace vmwp::broadcast {

// Sends every change taken from `eventChange` at once, under its broker path and with
// `transactionID` as "X-Request-Id", until `ctx` ends; then closes the queue, so that a change
// written afterwards is dropped instead of waiting for a reader.
void listenForEventChange(const Context& ctx, std::string_view transactionID,
                          collect::ChangeQueue eventChange, const std::string& dataPath,
                          BroadcasterSer& broadcast);

class realTimeEventBroadcaster {
 public:
  // Makes the group of one listener start; tests put in one whose threads fail to start.
  using TasksFactory =
      std::function<std::unique_ptr<TaskGroup>(const Context& parent, TaskGroup::ErrorHandler)>;

  realTimeEventBroadcaster(collect::RealTimeDispatchPtr hm, std::string dataPath,
                           BroadcasterSerPtr broadcast, TasksFactory newTasks = nullptr)
      : hm_(std::move(hm)),
        dataPath_(std::move(dataPath)),
        broadcast_(std::move(broadcast)),
        newTasks_(std::move(newTasks)) {}

  // Starts the draining task and the per-host listeners, then holds until `ctx` ends and joins
  // them: the shape of ListenerStart (broadcast/loop.h). When the draining task cannot be
  // started, this thread drains the queue itself once the listeners are started.
  void StartRealTimeEventListener(const Context& ctx, std::string_view transactionID,
                                  const config::BrokerPath& brokerPath);

 private:
  collect::RealTimeDispatchPtr hm_;
  std::string dataPath_;
  BroadcasterSerPtr broadcast_;
  TasksFactory newTasks_;
};
using RealTimeEventBroadcasterPtr = std::shared_ptr<realTimeEventBroadcaster>;

// The broadcaster's start as the listener start of StartBroadcasters.
ListenerStart AsListenerStart(RealTimeEventBroadcasterPtr b);

}  // namespace vmwp::broadcast
