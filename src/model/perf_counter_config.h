#pragma once
// The counter configuration file's records ("vmware_perf_counter_cfg.json"): the vSphere
// performance counters an operator asks the generic-performance collector to report.
#include <string>
#include <vector>

namespace vmwp::model {

struct Path {
  std::string Object;    // counter group: cpu, mem, net, disk, datastore, ...
  std::string Counter;   // name and roll-up joined by a point: usage.average
  std::string Instance;  // not used: every instance is queried
  std::string Datatype;  // not used
};

struct PerformancePaths {
  std::string Type;  // not used
  model::Path Path;
};

struct PerformanceCounterConfig {
  std::vector<model::PerformancePaths> PerformancePaths;
};

}  // namespace vmwp::model
