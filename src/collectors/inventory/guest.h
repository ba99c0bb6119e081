#pragma once
// The guest inventory: the virtual machines of one ESXi host as Guest records (identity, state,
// tools, operating system, memory, CPUs, disks, adapters with their switch, datastores, snapshot
// tree with sizes), and the retrieval of virtual-machine data (MOService) that other collectors
// share.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/inventory/services.h"
#include "core/context.h"
#include "core/error.h"
#include "model/inventory.h"
#include "vsphere/client.h"
#include "vsphere/records.h"
#include "vsphere/vm_inventory.h"

namespace vmwp::collectors::inventory {

class MOService {
 public:
  virtual ~MOService() = default;
  // The machines of `refs` in that order; the first failure fails the whole call.
  virtual Result<std::vector<vsphere::VmInventory>> VirtualMachines(
      const Context& ctx, const vsphere::GovClient& conn,
      const std::vector<vsphere::ManagedObjectReference>& refs) = 0;
  virtual Result<vsphere::VmInventory> VirtualMachine(
      const Context& ctx, const vsphere::GovClient& conn,
      const vsphere::ManagedObjectReference& ref) = 0;
};
using MOServicePtr = std::shared_ptr<MOService>;
MOServicePtr NewMOService();

class GuestService {
 public:
  virtual ~GuestService() = default;
  // One record per machine of the host's "vm" list, in that order; none when the machines could
  // not be read. The host object carries "config", "network" and "vm".
  virtual std::vector<mi::Guest> GetGuests(const Context& ctx, std::string_view transactionID,
                                           const vsphere::GovClient& conn,
                                           const vsphere::HostSystem& host) = 0;
  // The record of one machine; an empty record when it could not be read.
  virtual mi::Guest GetGuest(const Context& ctx, std::string_view transactionID,
                             const vsphere::GovClient& conn,
                             const vsphere::ManagedObjectReference& vm,
                             const vsphere::HostSystem& host) = 0;
};
using GuestServicePtr = std::shared_ptr<GuestService>;
GuestServicePtr NewGuestService(DatastoreServicePtr datastore, MOServicePtr m,
                                VirtualSwitchServicePtr virtualSwitch);

// Sizes of one snapshot's files, in bytes.
struct snapshotSize {
  std::int64_t vmsnFileSize = 0;
  std::int64_t otherSnapshotFileSize = 0;
};

// Building blocks of one Guest, from the machine's data alone.
std::map<std::string, snapshotSize> getSnapShotFilesSize(const vsphere::VmInventory& vm);
std::vector<mi::Snapshot> getSnapshot(const vsphere::VmInventory& vm);
// Post-order: every child before its parent, children emptied in the list.
std::vector<mi::Snapshot> getSnapshotList(const std::vector<mi::Snapshot>& tree);
std::vector<mi::Disk> getDisk(const vsphere::VmInventory& vm);
// The name of the first switch having a port group named `network`; "" when none has.
std::string getVSwitch(const std::vector<mi::VirtualSwitch>& switches, std::string_view network);
std::vector<mi::Network> getNetworks(const vsphere::VmInventory& vm,
                                     const std::vector<mi::VirtualSwitch>& switches);
// Every member but "datastores".
mi::Guest BuildGuest(const vsphere::VmInventory& vm,
                     const std::vector<mi::VirtualSwitch>& switches);

}  // namespace vmwp::collectors::inventory
