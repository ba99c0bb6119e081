#pragma once
// The relations collector (the host with its guests, each guest with the endpoint ID its in-guest
// agent published) and the system-state collector (the host's last boot time).
#include <memory>
#include <string>
#include <vector>

#include "collectors/collector.h"
#include "collectors/inventory/guest.h"
#include "core/clock.h"

namespace vmwp::collectors::relations {

// The advanced option through which the in-guest agent publishes its endpoint ID.
inline constexpr const char* kEndpointOption = "guestinfo.QuennelgridID";

// The trimmed text value of the first option named kEndpointOption; "" when there is none or
// its value is not a text.
std::string getEndpointID(const std::vector<vsphere::VmOptionValue>& extraConfig);

// Makes a fresh machine service for each host (SetAttribute).
using MOServiceFactory = std::function<inventory::MOServicePtr()>;

NonVirtualizationMetricsPtr NewRelationsCollector(MOServiceFactory machines);
// `clock` gives "createTimeUTC".
NonVirtualizationMetricsPtr NewSystemStateCollector(std::shared_ptr<Clock> clock);

}  // namespace vmwp::collectors::relations
