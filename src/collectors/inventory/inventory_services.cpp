#include "collectors/inventory/host_inventory.h"

// Kept apart from the collector so that code using the collector with other services does not
// need the real ones.
namespace vmwp::collectors::inventory {

InventoryServices NewInventoryServices() {
  InventoryServices s;
  s.datastore = NewDatastoreService();
  s.virtualSwitch = NewVirtualSwitchService();
  s.guest = NewGuestService(NewDatastoreService(), NewMOService(), NewVirtualSwitchService());
  s.clusterSer = NewClustersDataService();
  return s;
}

}  // namespace vmwp::collectors::inventory
