#pragma once
// The virtual-machine properties the guest inventory reads ("summary", "config", "guest",
// "datastore", "snapshot", "layoutEx"), decoded into typed records, and their retrieval for a
// list of machines in one paged property request.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "vsphere/client.h"
#include "vsphere/property.h"

namespace vmwp::vsphere {

// The six properties, in request order.
const std::vector<std::string>& VmInventoryProperties();

// summary
struct VmInventorySummary {
  std::string vm_path_name;    // summary.config.vmPathName
  std::string power_state;     // summary.runtime.powerState
  std::string overall_status;  // summary.overallStatus
};

// config.hardware.device[] whose concrete type is VirtualDisk.
struct VmVirtualDisk {
  std::int32_t key = 0;
  std::int64_t capacity_in_bytes = 0;
};

// config
struct VmInventoryConfig {
  std::string name;
  std::string instance_uuid;
  std::string guest_full_name;
  std::int32_t num_cpu = 0;    // hardware.numCPU
  std::int32_t memory_mb = 0;  // hardware.memoryMB
  std::vector<VmVirtualDisk> virtual_disks;
};

// guest.net[]
struct VmGuestNic {
  std::string network;
  std::string mac_address;
  bool connected = false;
  // ipConfig.ipAddress[].ipAddress; nullopt without ipConfig.
  std::optional<std::vector<std::string>> ip_config;
};

// guest.disk[]
struct VmGuestDisk {
  std::string disk_path;
  std::int64_t capacity = 0;
  std::int64_t free_space = 0;
};

// guest
struct VmInventoryGuest {
  std::string tools_status;
  std::string tools_running_status;
  std::string guest_full_name;
  std::string ip_address;
  std::vector<VmGuestNic> net;
  std::vector<VmGuestDisk> disk;
};

// One node of snapshot.rootSnapshotList with its childSnapshotList.
struct VmSnapshotTree {
  ManagedObjectReference snapshot;
  std::string name;
  std::string description;
  std::int32_t id = 0;
  Time create_time;
  std::string state;
  bool quiesced = false;
  std::optional<bool> replay_supported;
  std::vector<VmSnapshotTree> children;
};

// layoutEx.file[]
struct VmLayoutFile {
  std::int32_t key = 0;
  std::int64_t size = 0;
  std::int64_t unique_size = 0;
};

// layoutEx.disk[] and layoutEx.snapshot[].disk[]: each chain element lists its file keys.
struct VmDiskLayout {
  std::int32_t key = 0;
  std::vector<std::vector<std::int32_t>> chain;
};

// layoutEx.snapshot[]
struct VmSnapshotLayout {
  ManagedObjectReference key;
  std::int32_t data_key = -1;
  std::vector<VmDiskLayout> disk;
};

// layoutEx
struct VmLayoutEx {
  std::vector<VmLayoutFile> file;
  std::vector<VmDiskLayout> disk;
  std::vector<VmSnapshotLayout> snapshot;
};

struct VmInventory {
  ManagedObjectReference self;
  VmInventorySummary summary;
  std::optional<VmInventoryConfig> config;
  std::optional<VmInventoryGuest> guest;
  std::vector<ManagedObjectReference> datastore;
  std::optional<std::vector<VmSnapshotTree>> snapshot;  // rootSnapshotList
  std::optional<VmLayoutEx> layout_ex;
};

VmInventory DecodeVmInventory(const ObjectContent& oc);

// The six properties of `refs` through one list view and one paged retrieval, in the order of
// `refs`. The first machine, in that order, that the server did not return or returned with a
// faulted property fails the whole call; so does a failure of the view creation, the retrieval
// or the view's destruction. The view is destroyed on every path once created. An empty list
// makes no call.
Result<std::vector<VmInventory>> RetrieveVmInventories(
    const Context& ctx, const GovClient& conn, const std::vector<ManagedObjectReference>& refs);

// The six properties of one machine, read from the machine itself.
Result<VmInventory> RetrieveVmInventory(const Context& ctx, const GovClient& conn,
                                        const ManagedObjectReference& ref);

}  // namespace vmwp::vsphere
