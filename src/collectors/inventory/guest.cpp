/*
 * Reads the virtual machines of one host and turns them into Guest records, with the retrieval
 * reached through replaceable services. GetGuests and GetGuest follow one path: switches first,
 * then machine data, then BuildGuest for what can be derived without further reads, and
 * attachDatastores last because it calls a service again. A failed machine read ends the call with
 * an empty result, while failed switch or datastore reads are logged and the records are still
 * returned. Snapshots are built as a tree, joined with file sizes by snapshot reference, and then
 * flattened into a second list that also gives the count.
 */
#include "collectors/inventory/guest.h"

#include <unordered_map>
#include <utility>

#include "log/shared_log.h"

namespace vmwp::collectors::inventory {
namespace {

constexpr std::string_view kDataNotRetrieved = "DataNotRetrivedErr";

// Has no data members and forwards straight to the vsphere retrieval functions, so one instance
// can be shared through MOServicePtr without state passing between its users.
class managedObj final : public MOService {
 public:
  Result<std::vector<vsphere::VmInventory>> VirtualMachines(
      const Context& ctx, const vsphere::GovClient& conn,
      const std::vector<vsphere::ManagedObjectReference>& refs) override {
    return vsphere::RetrieveVmInventories(ctx, conn, refs);
  }
  Result<vsphere::VmInventory> VirtualMachine(const Context& ctx, const vsphere::GovClient& conn,
                                              const vsphere::ManagedObjectReference& ref) override {
    return vsphere::RetrieveVmInventory(ctx, conn, ref);
  }
};

// Depth-first with children handled before the node itself: a root A with children B and C, where
// B has child D, gives D, B, C, A. The copy is emptied rather than the input, because the caller
// keeps the tree beside the flat list.
void appendChildSnapshots(const mi::Snapshot& s, std::vector<mi::Snapshot>& out) {
  for (const mi::Snapshot& c : s.ChildSnapshots) appendChildSnapshots(c, out);
  mi::Snapshot flat = s;
  flat.ChildSnapshots.clear();
  out.push_back(std::move(flat));
}

// Converts a node and, by recursion, its whole subtree, keeping the order of the children.
mi::Snapshot getChildSnapshot(const vsphere::VmSnapshotTree& t,
                              const std::map<std::string, snapshotSize>& sizes) {
  mi::Snapshot s;
  s.Name = t.name;
  s.Description = t.description;
  s.ID = std::to_string(t.id);
  s.CreateTime = t.create_time;
  s.State = t.state;
  s.Quiesced = t.quiesced;
  s.ReplaySupported = t.replay_supported.value_or(false);
  // Sizes are keyed by the snapshot's object reference, not by the numeric id stored in ID. A
  // snapshot without an entry keeps the default SizeInBytes.
  if (auto it = sizes.find(t.snapshot.value); it != sizes.end()) {
    s.SizeInBytes = it->second.vmsnFileSize + it->second.otherSnapshotFileSize;
  }
  for (const vsphere::VmSnapshotTree& c : t.children) {
    s.ChildSnapshots.push_back(getChildSnapshot(c, sizes));
  }
  return s;
}

// Each guest's datastore records, in its own reference order, from one read of the union of
// all guests' references (in first-seen order). When that read fails (one datastore that cannot
// be read fails it whole), each guest reads its own, so that only a guest whose own read fails
// has its line logged and no datastores, as reading guest by guest gives.
void attachDatastores(const Context& ctx, std::string_view tx, const vsphere::GovClient& conn,
                      DatastoreService& service, const std::vector<vsphere::VmInventory>& vms,
                      std::vector<mi::Guest>& guests) {
  std::vector<vsphere::ManagedObjectReference> all;
  // Maps a reference value to its position in `all`, which is also its position in the records the
  // service returns.
  std::unordered_map<std::string, std::size_t> index;
  for (const vsphere::VmInventory& vm : vms) {
    for (const vsphere::ManagedObjectReference& ref : vm.datastore) {
      // emplace refuses a value already present, so a shared datastore is requested once. Guests
      // with (ds-1, ds-2) and (ds-2, ds-3) give the union ds-1, ds-2, ds-3 at positions 0, 1, 2,
      // and the second guest later picks positions 1 and 2.
      if (index.emplace(ref.value, all.size()).second) all.push_back(ref);
    }
  }
  // Without a single reference there is nothing to ask, and the service is not called.
  if (all.empty()) return;
  auto stores = service.CollectDatastoreInfo(ctx, conn, all);
  if (!stores) {
    // A single guest has read its own already; after a cancellation nothing more is read.
    const bool own = vms.size() > 1 && !ctx.Cancelled();
    // `guests` must be parallel to `vms`: record g is filled from machine g, so both callers build
    // one record per machine in the same order.
    for (std::size_t g = 0; g < vms.size(); ++g) {
      // A guest without references cannot have failed a read of its own, so it gets no log line
      // here.
      if (own && vms[g].datastore.empty()) continue;
      // When no separate read is made, the error of the joint read stands in as this guest's
      // result and is logged below.
      Result<std::vector<mi::Datastore>> mine =
          own ? service.CollectDatastoreInfo(ctx, conn, vms[g].datastore) : stores.error();
      if (mine) {
        guests[g].Datastores = std::move(*mine);
        continue;
      }
      log::SharedLog().Error(tx, kDataNotRetrieved,
                             "Not able to retreive datastore info for guest with IP IP %s error "
                             ": %+v",
                             vms[g].guest ? vms[g].guest->ip_address : std::string(), mine.error());
    }
    return;
  }
  for (std::size_t g = 0; g < vms.size(); ++g) {
    for (const vsphere::ManagedObjectReference& ref : vms[g].datastore) {
      // at() finds its key because the first loop indexed the references of these same machines.
      const std::size_t i = index.at(ref.value);
      // The record is copied, not moved, since several guests may share one datastore. The bound
      // check covers a service that returns fewer records than references.
      if (i < stores->size()) guests[g].Datastores.push_back((*stores)[i]);
    }
  }
}

// Holds only the three services, which are dereferenced without a null check, so NewGuestService
// must be given non-null pointers.
class guest final : public GuestService {
 public:
  guest(DatastoreServicePtr datastore, MOServicePtr m, VirtualSwitchServicePtr virtualSwitch)
      : datastore_(std::move(datastore)),
        m_(std::move(m)),
        virtualSwitch_(std::move(virtualSwitch)) {}

  std::vector<mi::Guest> GetGuests(const Context& ctx, std::string_view tx,
                                   const vsphere::GovClient& conn,
                                   const vsphere::HostSystem& host) override {
    // Read once per call and shared by all guests of the host, since the switches belong to the
    // host and not to a machine.
    const std::vector<mi::VirtualSwitch> switches = Switches(ctx, tx, conn, host);
    auto vms = m_->VirtualMachines(ctx, conn, host.vm);
    if (!vms) {
      log::SharedLog().Error(tx, kDataNotRetrieved, "Not able to retreive Guest Information %+v",
                             vms.error());
      return {};
    }
    std::vector<mi::Guest> guests;
    guests.reserve(vms->size());
    for (const vsphere::VmInventory& vm : *vms) guests.push_back(BuildGuest(vm, switches));
    attachDatastores(ctx, tx, conn, *datastore_, *vms, guests);
    return guests;
  }

  mi::Guest GetGuest(const Context& ctx, std::string_view tx, const vsphere::GovClient& conn,
                     const vsphere::ManagedObjectReference& ref,
                     const vsphere::HostSystem& host) override {
    const std::vector<mi::VirtualSwitch> switches = Switches(ctx, tx, conn, host);
    auto vm = m_->VirtualMachine(ctx, conn, ref);
    if (!vm) {
      log::SharedLog().Error(tx, kDataNotRetrieved, "Not able to retreive Guest Information %+v",
                             vm.error());
      return {};
    }
    std::vector<mi::Guest> one{BuildGuest(*vm, switches)};
    // The one-element list makes attachDatastores treat a failure as final: the read of the union
    // was already this guest's own, so it is logged and not repeated.
    attachDatastores(ctx, tx, conn, *datastore_, {*vm}, one);
    return std::move(one.front());
  }

 private:
  // Logs a failure but still returns the switches that were read, so adapters on those switches
  // keep their switch name.
  std::vector<mi::VirtualSwitch> Switches(const Context& ctx, std::string_view tx,
                                          const vsphere::GovClient& conn,
                                          const vsphere::HostSystem& host) {
    VirtualSwitches read = virtualSwitch_->CollectVirtualSwitchInfo(ctx, conn, host);
    if (read.Err) {
      log::SharedLog().Error(tx, kDataNotRetrieved,
                             "Not able to retreive VirtualSwitch Information %+v", read.Err);
    }
    // A member of a local object is not moved implicitly on return; without std::move the list
    // would be copied.
    return std::move(read.Switches);
  }

  DatastoreServicePtr datastore_;
  MOServicePtr m_;
  VirtualSwitchServicePtr virtualSwitch_;
};

}  // namespace

MOServicePtr NewMOService() { return std::make_shared<managedObj>(); }

GuestServicePtr NewGuestService(DatastoreServicePtr datastore, MOServicePtr m,
                                VirtualSwitchServicePtr virtualSwitch) {
  return std::make_shared<guest>(std::move(datastore), std::move(m), std::move(virtualSwitch));
}

std::map<std::string, snapshotSize> getSnapShotFilesSize(const vsphere::VmInventory& vm) {
  std::map<std::string, snapshotSize> out;
  // Without layout data the map is empty, and the snapshots are still listed, with their default
  // size.
  if (!vm.layout_ex) return out;
  std::unordered_map<std::int32_t, std::int64_t> unique;
  for (const vsphere::VmLayoutFile& f : vm.layout_ex->file) unique[f.key] = f.unique_size;
  // A file key missing from the layout's file list counts as 0 bytes instead of failing the
  // calculation.
  auto sizeOf = [&](std::int32_t key) {
    auto it = unique.find(key);
    return it == unique.end() ? std::int64_t{0} : it->second;
  };
  for (const vsphere::VmSnapshotLayout& s : vm.layout_ex->snapshot) {
    // A snapshot without disks, or whose last disk has an empty chain, gets no entry at all; the
    // checks also keep the back() calls below from reading an empty vector.
    if (s.disk.empty()) continue;
    const vsphere::VmDiskLayout& last = s.disk.back();
    if (last.chain.empty()) continue;
    snapshotSize size;
    // Sums the files in the last chain element of the last disk. With files of 100 and 20 bytes
    // there and a data file of 5, the entry holds 120 and 5, and getChildSnapshot reports 125.
    for (std::int32_t key : last.chain.back()) size.otherSnapshotFileSize += sizeOf(key);
    size.vmsnFileSize = sizeOf(s.data_key);
    out[s.key.value] = size;
  }
  return out;
}

std::vector<mi::Snapshot> getSnapshot(const vsphere::VmInventory& vm) {
  std::vector<mi::Snapshot> out;
  if (!vm.snapshot) return out;
  // Computed once for the machine and passed down the recursion, so the layout is not indexed
  // again for each snapshot.
  const std::map<std::string, snapshotSize> sizes = getSnapShotFilesSize(vm);
  for (const vsphere::VmSnapshotTree& root : *vm.snapshot) {
    out.push_back(getChildSnapshot(root, sizes));
  }
  return out;
}

std::vector<mi::Snapshot> getSnapshotList(const std::vector<mi::Snapshot>& tree) {
  std::vector<mi::Snapshot> out;
  for (const mi::Snapshot& root : tree) appendChildSnapshots(root, out);
  return out;
}

// Yields at most one record, a total over the machine. Consumption comes from the file systems the
// guest reports and capacity from the configured virtual disks. File systems of 100 and 50 bytes
// with 40 and 20 free give a consumption of 90. A guest reporting no file systems gives no record,
// even when virtual disks are configured.
std::vector<mi::Disk> getDisk(const vsphere::VmInventory& vm) {
  if (!vm.guest || vm.guest->disk.empty()) return {};
  mi::Disk d;
  for (const vsphere::VmGuestDisk& fs : vm.guest->disk) {
    d.ConsumptionInBytes += static_cast<std::uint64_t>(fs.capacity - fs.free_space);
  }
  if (vm.config) {
    for (const vsphere::VmVirtualDisk& vd : vm.config->virtual_disks) {
      d.CapacityInBytes += static_cast<std::uint64_t>(vd.capacity_in_bytes);
    }
  }
  return {d};
}

std::string getVSwitch(const std::vector<mi::VirtualSwitch>& switches, std::string_view network) {
  // The order of the list decides when two switches have a port group of the same name: the
  // earlier switch wins.
  for (const mi::VirtualSwitch& s : switches) {
    for (const mi::PortGroup& pg : s.PortGroups) {
      if (pg.Name == network) return s.Name;
    }
  }
  return "";
}

std::vector<mi::Network> getNetworks(const vsphere::VmInventory& vm,
                                     const std::vector<mi::VirtualSwitch>& switches) {
  std::vector<mi::Network> out;
  if (!vm.guest) return out;
  for (const vsphere::VmGuestNic& nic : vm.guest->net) {
    // Adapters without an IP configuration are left out, while one with a present but empty
    // address list still gets a record.
    if (!nic.ip_config) continue;
    // The reference is valid only until the next emplace_back, which may reallocate; it is not
    // used beyond this iteration.
    mi::Network& n = out.emplace_back();
    n.IPEnabled = nic.connected;
    n.MacAddress = nic.mac_address;
    n.Portgroup = nic.network;
    n.VswitchName = getVSwitch(switches, nic.network);
    for (const std::string& ip : *nic.ip_config) {
      (ip.find(':') != std::string::npos ? n.IPv6 : n.IPv4).push_back(mi::FormatIP(ip));
    }
  }
  return out;
}

// Makes no remote calls. Optional parts of the machine data that are absent leave the matching
// members at their defaults.
mi::Guest BuildGuest(const vsphere::VmInventory& vm,
                     const std::vector<mi::VirtualSwitch>& switches) {
  mi::Guest g;
  g.MorefID = vm.self.value;
  if (vm.config) {
    g.InstanceID = vm.config->instance_uuid;
    g.GuestName = vm.config->name;
    g.NoOfvCPU = vm.config->num_cpu;
    g.VMPath = vm.summary.vm_path_name;
  }
  g.VMState = vm.summary.power_state;
  g.VMStatus = vm.summary.overall_status;
  // OS and Memory are created unconditionally, so both are present in the record even when nothing
  // is known to fill them.
  mi::OS& os = g.OS.emplace();
  if (vm.guest) {
    g.DependentToolsRunning = vm.guest->tools_running_status;
    g.DependentToolsInstalled = vm.guest->tools_status;
    // With guest data present but tools not running, the name stays empty; the configured name is
    // used only when guest data is absent altogether.
    if (vm.guest->tools_running_status != "guestToolsNotRunning") {
      os.Name = vm.guest->guest_full_name;
    }
  } else if (vm.config) {
    os.Name = vm.config->guest_full_name;
  }
  mi::Memory& memory = g.Memory.emplace();
  if (vm.config) {
    // Widened before the shift: 4096 MB and more do not fit 32 bits as bytes.
    memory.AllocatedBytes =
        static_cast<std::uint64_t>(static_cast<std::int64_t>(vm.config->memory_mb) << 20);
  }
  g.Snapshots = getSnapshot(vm);
  // Must follow getSnapshot, as the list is made from the tree; the count below therefore includes
  // nested snapshots, not just the roots.
  g.SnapshotsList = getSnapshotList(g.Snapshots);
  g.SnapshotsCount = static_cast<std::int32_t>(g.SnapshotsList.size());
  g.Disks = getDisk(vm);
  g.Networks = getNetworks(vm, switches);
  return g;
}

}  // namespace vmwp::collectors::inventory
