#pragma once
// The five metric broadcasters: each asks the per-host dispatch for server-monitoring records of
// its kind and hands every record to the sender with change detection requested.
#include <string>

#include "broadcast/broadcaster.h"
#include "collect/monitoring.h"

namespace vmwp::broadcast {

BroadcasterPtr NewMetricBroadcaster(const collect::MonitoringKind& kind,
                                    collect::MonitoringDispatchPtr dispatch, std::string dataPath,
                                    std::string brokerPath, BroadcasterSerPtr sender);

}  // namespace vmwp::broadcast
