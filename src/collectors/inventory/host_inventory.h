#pragma once
// The host inventory collector: for one ESXi host, the Inventory message with the host's name
// and hardware UUID, its datastores, its standard and distributed switches, its cluster (only
// through a vCenter) and all its guests.
#include <functional>
#include <memory>

#include "collectors/collector.h"
#include "collectors/inventory/guest.h"
#include "collectors/inventory/services.h"
#include "core/clock.h"

namespace vmwp::collectors::inventory {

// The four services of one host's collection.
struct InventoryServices {
  DatastoreServicePtr datastore;
  VirtualSwitchServicePtr virtualSwitch;
  GuestServicePtr guest;
  ClustersDataServicePtr clusterSer;
};
// Makes fresh services for each host (SetAttribute).
using InventoryServicesFactory = std::function<InventoryServices()>;
// The real services; the guest service gets datastore, machine and switch services of its own.
InventoryServices NewInventoryServices();

// One collector per dispatch object; `clock` gives "createTimeUTC".
NonVirtualizationMetricsPtr NewHostInventoryCollector(InventoryServicesFactory services,
                                                      std::shared_ptr<Clock> clock);

}  // namespace vmwp::collectors::inventory
