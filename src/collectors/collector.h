#pragma once
// The frame of every resource collector: the per-host dispatch hands a collector one host at a
// time (SetAttribute), then asks it for the message body (GetData). A collector keeps what
// SetAttribute gives it until the next call; one collector object serves one loop only.
#include <memory>
#include <string>
#include <string_view>

#include "agent/client.h"
#include "core/context.h"
#include "model/host.h"
#include "model/perf_counter_config.h"
#include "vsphere/client.h"
#include "vsphere/records.h"

namespace vmwp::collectors {

class NonVirtualizationMetrics {
 public:
  virtual ~NonVirtualizationMetrics() = default;
  // The message body for the host of the last SetAttribute. Never fails: a collector whose own
  // queries fail returns what it has.
  virtual agent::JsonBody GetData(std::string_view transactionID) = 0;
  // The borrowed references stay valid until GetData returns. `counters` is empty for every
  // collector but the generic-performance one.
  virtual void SetAttribute(const Context& ctx, const vsphere::GovClient& conn,
                            const model::Host& host, const vsphere::HostSystem& hostSystem,
                            const model::PerformanceCounterConfig& counters) = 0;
};
using NonVirtualizationMetricsPtr = std::unique_ptr<NonVirtualizationMetrics>;

// True when `conn` is a session on a vCenter (false for none).
inline bool IsVCenter(const vsphere::GovClient* conn) {
  return conn != nullptr && conn->Content().about.api_type == "VirtualCenter";
}

// A collector that keeps what SetAttribute hands it: the borrowed context and connection, a
// copy of the host system and the configured address; `Attached` runs after each hand-over.
class HostCollector : public NonVirtualizationMetrics {
 public:
  void SetAttribute(const Context& ctx, const vsphere::GovClient& conn, const model::Host& host,
                    const vsphere::HostSystem& hostSystem,
                    const model::PerformanceCounterConfig&) final {
    ctx_ = &ctx;
    conn_ = &conn;
    host_ = hostSystem;
    ip_ = host.Address;
    Attached();
  }

 protected:
  virtual void Attached() {}

  const Context* ctx_ = nullptr;
  const vsphere::GovClient* conn_ = nullptr;
  vsphere::HostSystem host_;
  std::string ip_;
};

}  // namespace vmwp::collectors
