#pragma once
// The monitoring workers: given one configured host's session and host systems, each builds one
// server-monitoring record per kept host system.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collect/session.h"
#include "core/error.h"
#include "model/host.h"
#include "model/server_monitoring.h"
#include "vsphere/metrics.h"
#include "vsphere/records.h"

namespace vmwp::collect {

// Indices into `systems` of the host systems to report, one per record, in order.
std::vector<std::size_t> KeepHostSystems(const std::vector<vsphere::HostSystem>& systems,
                                         std::string_view address, KeepRule rule);

// The workers' own parts, run with the session open; `kept` indexes the host systems of the
// kind's keep rule, one record each.
Result<Records> servicesByHost(const WorkerEnv& env, const Connected& c, std::string_view tx,
                               const model::Host& host, const std::vector<std::size_t>& kept);
Result<Records> sensorsByHost(const WorkerEnv& env, const Connected& c, std::string_view tx,
                              const model::Host& host, const std::vector<std::size_t>& kept);
Result<Records> eventsByHost(const WorkerEnv& env, const Connected& c, std::string_view tx,
                             const model::Host& host, const std::vector<std::size_t>& kept);
Result<Records> datastoresByHost(const WorkerEnv& env, const Connected& c, std::string_view tx,
                                 const model::Host& host, const std::vector<std::size_t>& kept);
Result<Records> performanceByHost(const WorkerEnv& env, const Connected& c, std::string_view tx,
                                  const model::Host& host, const std::vector<std::size_t>& kept);

// The sensor list with type and member names, as the sensors debug line prints it.
std::string DescribeSensors(const std::vector<model::serverMonitoring::Sensor>& sensors);

}  // namespace vmwp::collect
