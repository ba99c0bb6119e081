/*
 * Carries changes from the per-host listeners to the sender through a queue made anew for each
 * listener start. The start call normally gives the draining to a task and blocks until its
 * context ends; without that task it drains on the calling thread.
 */
#include "broadcast/realtime_broadcaster.h"

#include <utility>

#include "agent/protocol.h"
#include "core/task.h"
#include "log/shared_log.h"

namespace vmwp::broadcast {

void listenForEventChange(const Context& ctx, std::string_view transactionID,
                          collect::ChangeQueue eventChange, const std::string& dataPath,
                          BroadcasterSer& broadcast) {
  for (;;) {
    std::optional<collect::EventChangeData> change = eventChange.Receive(ctx);
    if (!change) break;
    change->Header[std::string(agent::header::kBrokerPath)] = change->BrokerPath;
    change->Header[std::string(agent::header::kRequestID)] = std::string(transactionID);
    broadcast.BroadcastToAgentCore(change->MetricsType, dataPath, change->Header, change->Data,
                                   change->ValidateCheckSum);
  }
  eventChange.Close();
  log::SharedLog().Debug(transactionID,
                         "Config reload stopping listening to previous event change");
}

void realTimeEventBroadcaster::StartRealTimeEventListener(const Context& ctx,
                                                          std::string_view transactionID,
                                                          const config::BrokerPath& brokerPath) {
  // An owned copy, because the task and the error handler keep the ID by value instead of a view
  // into the caller's text.
  const std::string tx(transactionID);
  TaskGroup::ErrorHandler onError = [tx](std::string_view task, std::string_view what) {
    log::SharedLog().Error(tx, "RealTimeEventErr", "%s task ended: %s", task, what);
  };
  const std::unique_ptr<TaskGroup> tasks =
      newTasks_ ? newTasks_(ctx, std::move(onError))
                : std::make_unique<TaskGroup>(ctx, std::move(onError));
  collect::ChangeQueue eventChange;
  // Started before the listeners, so that a reader is there when the first change is written. The
  // copies of the queue object refer to one queue.
  const bool draining = tasks->Start("realtime-drain", [this, tx, eventChange](const Context& c) {
    listenForEventChange(c, tx, eventChange, dataPath_, *broadcast_);
  });
  // Has to return while the listeners run in the group: the wait or the fallback drain comes after
  // it.
  hm_->StartRealTimeEventListener(ctx, tx, eventChange, brokerPath, *tasks);
  if (draining) {
    ctx.Done().Wait();
  } else {
    // No thread for the queue: the listeners must not block on it until the next reload.
    listenForEventChange(ctx, tx, eventChange, dataPath_, *broadcast_);
  }
  // Joined before returning, because the draining task uses this object's path and sender through
  // the captured pointer.
  tasks->Stop();
}

ListenerStart AsListenerStart(RealTimeEventBroadcasterPtr b) {
  return [b = std::move(b)](const Context& ctx, std::string_view tx,
                            const config::BrokerPath& brokerPath) {
    b->StartRealTimeEventListener(ctx, tx, brokerPath);
  };
}

}  // namespace vmwp::broadcast
