#pragma once
// The counter configuration file's records ("vmware_perf_counter_cfg.json"): the vSphere
// performance counters an operator asks the generic-performance collector to report.
#include <boost/json/value.hpp>
#include <string>
#include <vector>

#include "core/error.h"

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

// Keys are matched as the other configuration files' keys are; a missing key leaves its member
// empty.
vmwp::Error ReadJson(const boost::json::value& v, Path& out);
vmwp::Error ReadJson(const boost::json::value& v, PerformancePaths& out);
vmwp::Error ReadJson(const boost::json::value& v, PerformanceCounterConfig& out);

}  // namespace vmwp::model
