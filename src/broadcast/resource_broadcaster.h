#pragma once
// The resource broadcasters (asset, system state, host inventory, relations, host performance,
// generic performance counters): one table-driven broadcaster that asks its resource dispatch for
// ready-made header-and-body pairs, adds the broker path and the transaction ID, and hands each
// pair to the sender without change detection, so resource messages go out every cycle.
#include <functional>
#include <string>

#include "broadcast/broadcaster.h"
#include "collect/resource.h"
#include "model/perf_counter_config.h"

namespace vmwp::broadcast {

// Reads the counter configuration at the start of every generic-performance cycle.
using CounterConfigReader = std::function<Result<model::PerformanceCounterConfig>()>;

// `counters` is required for "genericperformancecounterinfo" and unused otherwise.
BroadcasterPtr NewResourceBroadcaster(collect::ResourceDispatchPtr dispatch, std::string dataPath,
                                      std::string brokerPath, BroadcasterSerPtr sender,
                                      CounterConfigReader counters = {});

}  // namespace vmwp::broadcast
