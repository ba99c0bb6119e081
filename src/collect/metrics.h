#pragma once
// The per-host dispatch: for each kind, walks the current host list, runs the kind's worker
// for every host and concatenates the records; a failing host is logged and skipped.
#include <memory>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "model/server_monitoring.h"

namespace vmwp::collect {

// Result of a monitoring operation.
struct MetricsResult {
  std::vector<std::shared_ptr<model::serverMonitoring::HostData>> Data;
};

class Metrics {
 public:
  virtual ~Metrics() = default;
  // Each fails only when the host list is empty.
  virtual Result<MetricsResult> Datastores(std::string_view transactionID) = 0;
  virtual Result<MetricsResult> Events(std::string_view transactionID) = 0;
  virtual Result<MetricsResult> HostServices(std::string_view transactionID) = 0;
  virtual Result<MetricsResult> Performance(std::string_view transactionID) = 0;
  virtual Result<MetricsResult> Sensors(std::string_view transactionID) = 0;
};
using MetricsPtr = std::shared_ptr<Metrics>;

}  // namespace vmwp::collect
