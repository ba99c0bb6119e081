#pragma once
// The monitoring workers: each opens its own session to one configured host, checks the host's
// API version, reads the host systems it needs, keeps those of the configured host and builds one
// server-monitoring record per kept host system.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "broadcast/checksum.h"
#include "collect/dispatch.h"
#include "core/clock.h"
#include "core/error.h"
#include "model/host.h"
#include "model/server_monitoring.h"
#include "vsphere/metrics.h"
#include "vsphere/records.h"

namespace vmwp::collect {

using Records = std::vector<std::shared_ptr<model::serverMonitoring::HostData>>;

// The collaborators of one worker call, borrowed from the dispatch.
struct WorkerEnv {
  vsphere::Metrics& vm;
  broadcast::ChecksumServ& checksum;
  Clock& clock;
  const SessionCloser& closeSession;
};

inline constexpr const char* kWrongVersion = "error_wrong_esxi_version";

// The major API version: the first two characters of the version text read as a decimal number
// ("6.7" -> 6, "10.0" -> 10); only 5 to 9 are supported.
Result<int> ParseAPIVersion(std::string_view text);

enum class KeepRule {
  // One record per address of a host system equal to the configured address.
  kEveryMatch,
  // All host systems when there are fewer than two, else each one listing the address, once.
  kSingleOrFirstMatch,
};

// Indices into `systems` of the host systems to report, one per record, in order.
std::vector<std::size_t> KeepHostSystems(const std::vector<vsphere::HostSystem>& systems,
                                         std::string_view address, KeepRule rule);

Result<Records> servicesByHost(const WorkerEnv& env, const model::Host& host);
Result<Records> sensorsByHost(const WorkerEnv& env, const model::Host& host);
Result<Records> eventsByHost(const WorkerEnv& env, std::string_view transactionID,
                             const model::Host& host);
Result<Records> datastoresByHost(const WorkerEnv& env, const model::Host& host);
Result<Records> performanceByHost(const WorkerEnv& env, const model::Host& host);

// The sensor list with type and member names, as the sensors debug line prints it.
std::string DescribeSensors(const std::vector<model::serverMonitoring::Sensor>& sensors);

}  // namespace vmwp::collect
