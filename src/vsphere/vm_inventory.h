#pragma once
// The virtual-machine properties the guest inventory reads ("summary", "config", "guest",
// "datastore", "snapshot", "layoutEx"), decoded into typed records, and their retrieval for a
// list of machines in one paged property request.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/thread_scope.h"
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

// config.extraConfig[]: an advanced option; `value` is set only for a text value.
struct VmOptionValue {
  std::string key;
  std::optional<std::string> value;
};

// config
struct VmInventoryConfig {
  std::string name;
  std::string instance_uuid;
  std::string guest_full_name;
  std::int32_t num_cpu = 0;    // hardware.numCPU
  std::int32_t memory_mb = 0;  // hardware.memoryMB
  std::vector<VmVirtualDisk> virtual_disks;
  std::vector<VmOptionValue> extra_config;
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

// The machines of a pass of a kind (host inventory, relations) read once per session: the pass
// names, per session, every machine its targets will ask for, in the order they will ask
// (Plan). The plan is read in slices: a caller of RetrieveVmInventories reads the slices holding
// its machines that nobody has read yet, with the next unread ones ahead of it, side by side
// (kParallel at most), waits for those another caller is reading, and takes its own records. A
// caller one of whose machines the batch did not give (a failed slice, a machine the server left
// out or gave with a faulted property, a machine outside the plan) reads its own, which gives
// what reading alone gives. Records are handed over once: what a caller takes leaves the batch,
// so the batch holds about the slices of the hosts under way, not the whole inventory.
// A thread's calls use the batch of the `Use` it is in.
class PassVmInventories {
 public:
  // Machines per request and requests side by side: the six properties of a machine (its whole
  // configuration among them) take tens of kilobytes of text, so slices in flight are kept to a
  // few megabytes per kind.
  static constexpr std::size_t kSlice = 200;
  static constexpr std::size_t kParallel = 4;

  PassVmInventories() = default;
  PassVmInventories(const PassVmInventories&) = delete;
  PassVmInventories& operator=(const PassVmInventories&) = delete;

  // While alive, the calls of this thread use `batch` (null: none); the previous one applies
  // again after.
  using Use = ThreadScope<PassVmInventories>;
  // The batch the calls of this thread use; null outside a Use.
  static PassVmInventories* Current() { return Use::Current(); }

  // Names the machines to read on `session`; `plan()` runs for the session's first caller only.
  void Plan(const GovClient& session,
            const std::function<std::vector<ManagedObjectReference>()>& plan);

  // The records of `refs`, in that order, from the batch of `conn`'s session (read on first
  // use); nullopt when the session has no plan or the batch does not hold every one of them.
  std::optional<std::vector<VmInventory>> Take(const Context& ctx, const GovClient& conn,
                                               const std::vector<ManagedObjectReference>& refs);

 private:
  enum class SliceState { kUnread, kReading, kRead };
  struct Slot {
    std::mutex mu;  // never held across a request
    std::condition_variable_any sliceRead;
    std::vector<ManagedObjectReference> plan;
    std::unordered_map<std::string, std::size_t> sliceOf;  // by machine reference
    std::vector<SliceState> slices;
    std::unordered_map<std::string, VmInventory> records;  // by machine reference
  };
  std::mutex mu_;
  std::map<const GovClient*, std::shared_ptr<Slot>> slots_;
};

// The six properties of `refs` through one list view and one paged retrieval, in the order of
// `refs`. The first machine, in that order, that the server did not return or returned with a
// faulted property fails the whole call; so does a failure of the view creation, the retrieval
// or the view's destruction. The view is destroyed on every path once created. An empty list
// makes no call. Inside a PassVmInventories::Use, the records come from the pass's batch when it
// holds them all.
Result<std::vector<VmInventory>> RetrieveVmInventories(
    const Context& ctx, const GovClient& conn, const std::vector<ManagedObjectReference>& refs);

// The six properties of one machine, read from the machine itself.
Result<VmInventory> RetrieveVmInventory(const Context& ctx, const GovClient& conn,
                                        const ManagedObjectReference& ref);

}  // namespace vmwp::vsphere
