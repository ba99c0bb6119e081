#pragma once
// The counter file: the vSphere performance counters an operator asks the generic-performance
// collector to report, read from beside the executable on every cycle and never written.
#include <memory>
#include <string>

#include "core/error.h"
#include "json/json_file.h"
#include "model/perf_counter_config.h"

namespace vmwp::collectors::performance {

inline constexpr const char* kCounterFileName = "vmware_perf_counter_cfg.json";

// The counter file in `programDir`, made absolute: "<absolute dir>/vmware_perf_counter_cfg.json".
std::string CounterFilePath(const std::string& programDir);

class PerfCfgService {
 public:
  virtual ~PerfCfgService() = default;
  // A missing or malformed file gives the JSON reader's coded error.
  virtual Result<model::PerformanceCounterConfig> GetPerformanceCounterConfig() = 0;
};
using PerfCfgServicePtr = std::shared_ptr<PerfCfgService>;

PerfCfgServicePtr NewPerfCfgService(std::shared_ptr<const json::FactoryJSON> factory,
                                    std::string path);

}  // namespace vmwp::collectors::performance
