#pragma once
// The service wiring called at the end of start-up: the composition root. It builds the object
// graph once, passes every collaborator in and returns only when the plugin server has stopped
// serving. The constructors it calls come in one record of factories, so a test builds its own
// graph by replacing members instead of process-wide values.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "broadcast/broadcaster.h"
#include "broadcast/loop.h"
#include "broadcast/resource_broadcaster.h"
#include "checksum/checksum.h"
#include "checksum/checksum_file.h"
#include "collect/monitoring.h"
#include "collect/resource.h"
#include "config/config.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "hosts/host_down.h"
#include "hosts/manager.h"
#include "vsphere/metrics.h"

namespace vmwp::app {

struct Factories;

using BootstrapFunc = std::function<Error(
    const Context& main_ctx, const config::Config& cfg, const CancelFunc& main_cancel,
    Context& reload_ctx, CancelFunc& reload_cancel, const std::string& transaction_id,
    const Factories& factories)>;

// Makes the collector of one resource kind; one collector per dispatch object.
using CollectorFactory = std::function<collect::NonVirtualizationMetricsPtr()>;

struct Factories {
  hosts::NewServiceFunc NewService;
  hosts::NewHostDownProcessorFunc NewHostDownProcessor;
  broadcast::StartBroadcastersFunc StartBroadcasters;
  BootstrapFunc Bootstrap;
  // Resource kind key -> its collector; a kind without one is not available in this build.
  std::map<std::string, CollectorFactory, std::less<>> Collectors;
};

// The production constructors.
[[nodiscard]] Factories DefaultFactories();

// The resource collectors this build provides.
[[nodiscard]] std::map<std::string, CollectorFactory, std::less<>> DefaultCollectors();

// Reads "vmware_perf_counter_cfg.json" in the program directory, made absolute.
[[nodiscard]] broadcast::CounterConfigReader CounterFileReader(const std::string& programDir);

// The production Bootstrap: wires the services and serves the agent core until the plug-in
// server stops.
// Certificate verification and the response size limit of every vSphere connection opened from
// now on, from the configuration.
void ApplyTransportSettings(const config::Config& cfg);

Error Wire(const Context& main_ctx, const config::Config& cfg, const CancelFunc& main_cancel,
           Context& reload_ctx, CancelFunc& reload_cancel, const std::string& transaction_id,
           const Factories& factories);

// What the broadcasters of one table share; built by the wiring.
struct TableDeps {
  agent::Client& agentClient;
  hosts::ManagerPtr hosts;
  broadcast::BroadcasterSerPtr sender;
  std::shared_ptr<vsphere::Metrics> vsphere;
  collect::HostListReader hostList;
  std::shared_ptr<Clock> clock;
  // Checksum file path (beside the configuration file); empty: no file.
  std::string checksumFile;
  const std::map<std::string, CollectorFactory, std::less<>>& collectors;
  // Reads the counter file for the generic-performance broadcaster.
  broadcast::CounterConfigReader counterConfig;
  // Where checksums and events windows are kept; null: the file at checksumFile.
  checksum::CfgServicePtr checksumStore = nullptr;
  // Told where the sessions kept by the table's collections are; null: not told.
  broadcast::PassBoardPtr board = nullptr;
};

// The broadcaster table of one configuration: every broadcaster this build provides.
broadcast::BroadcasterTable BuildBroadcasterTable(const config::Config& cfg, const TableDeps& deps);

// Runs body; a fatal program error (an exception) raised inside becomes the error
// "fatal error: <what>".
Error RecoverFatal(const std::function<Error()>& body);

}  // namespace vmwp::app
