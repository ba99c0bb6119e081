/*
 * Reads virtual machines through property retrievals and decodes their XML into plain inventory
 * records. DecodeVmInventory hands each retrieved property to the decoder for its part of the
 * record. PassVmInventories lets several callers share the reading: Plan cuts a list of machines
 * into slices, and Take reads the slices a caller needs plus some later ones, then hands the
 * records out. Plan has to come before Take for the same client, or Take returns nullopt.
 * RetrieveVmInventories tries the current batch first and reads directly whenever Take returns
 * nullopt.
 */
#include "vsphere/vm_inventory.h"

#include <algorithm>
#include <set>
#include <utility>

#include "core/parallel.h"
#include "vsphere/inventory.h"
#include "vsphere/xml.h"

namespace vmwp::vsphere {
namespace {

using xml::Child;

// A value outside the 32-bit range wraps here instead of failing.
std::int32_t Int32(pugi::xml_node n) { return static_cast<std::int32_t>(Int(n)); }

// Calls fn for `first` and each later sibling with the same local name.
void ForEachSame(pugi::xml_node first, std::string_view local,
                 const std::function<void(pugi::xml_node)>& fn) {
  // A null `first` makes no call, so an absent list decodes to an empty vector.
  for (pugi::xml_node n = first; n; n = xml::NextSame(n, local)) fn(n);
}

// Recurses into childSnapshotList, so the result keeps the server's nesting and sibling order, and
// the call depth equals the depth of the snapshot tree.
VmSnapshotTree DecodeSnapshotTree(pugi::xml_node n) {
  VmSnapshotTree t;
  t.snapshot = DecodeRef(Child(n, "snapshot"));
  t.name = Child(n, "name").child_value();
  t.description = Child(n, "description").child_value();
  t.id = Int32(Child(n, "id"));
  // A missing createTime becomes a default Time, so the snapshot is kept.
  t.create_time = OptTime(Child(n, "createTime")).value_or(Time());
  t.state = Child(n, "state").child_value();
  t.quiesced = Bool(Child(n, "quiesced"));
  // Set only when the element is present, which keeps "not reported" apart from false.
  if (pugi::xml_node r = Child(n, "replaySupported")) t.replay_supported = Bool(r);
  ForEachSame(Child(n, "childSnapshotList"), "childSnapshotList",
              [&](pugi::xml_node c) { t.children.push_back(DecodeSnapshotTree(c)); });
  return t;
}

VmDiskLayout DecodeDiskLayout(pugi::xml_node n) {
  VmDiskLayout d;
  d.key = Int32(Child(n, "key"));
  ForEachSame(Child(n, "chain"), "chain", [&](pugi::xml_node c) {
    // The reference stays valid because the inner loop appends to `keys` only, not to `d.chain`.
    // Two chains with file keys 3, 4 and 3, 4, 7 decode to {{3, 4}, {3, 4, 7}}.
    auto& keys = d.chain.emplace_back();
    ForEachSame(Child(c, "fileKey"), "fileKey",
                [&](pugi::xml_node k) { keys.push_back(Int32(k)); });
  });
  return d;
}

VmLayoutEx DecodeLayoutEx(pugi::xml_node n) {
  VmLayoutEx l;
  ForEachSame(Child(n, "file"), "file", [&](pugi::xml_node f) {
    l.file.push_back({Int32(Child(f, "key")), Int(Child(f, "size")), Int(Child(f, "uniqueSize"))});
  });
  ForEachSame(Child(n, "disk"), "disk",
              [&](pugi::xml_node d) { l.disk.push_back(DecodeDiskLayout(d)); });
  ForEachSame(Child(n, "snapshot"), "snapshot", [&](pugi::xml_node s) {
    VmSnapshotLayout sl;
    sl.key = DecodeRef(Child(s, "key"));
    // An absent dataKey leaves the field's initial value rather than a decoded 0.
    if (pugi::xml_node k = Child(s, "dataKey")) sl.data_key = Int32(k);
    ForEachSame(Child(s, "disk"), "disk",
                [&](pugi::xml_node d) { sl.disk.push_back(DecodeDiskLayout(d)); });
    l.snapshot.push_back(std::move(sl));
  });
  return l;
}

VmInventoryGuest DecodeGuest(pugi::xml_node g) {
  VmInventoryGuest guest;
  guest.tools_status = Child(g, "toolsStatus").child_value();
  guest.tools_running_status = Child(g, "toolsRunningStatus").child_value();
  guest.guest_full_name = Child(g, "guestFullName").child_value();
  guest.ip_address = Child(g, "ipAddress").child_value();
  ForEachSame(Child(g, "net"), "net", [&](pugi::xml_node n) {
    VmGuestNic nic;
    nic.network = Child(n, "network").child_value();
    nic.mac_address = Child(n, "macAddress").child_value();
    nic.connected = Bool(Child(n, "connected"));
    if (pugi::xml_node ip = Child(n, "ipConfig")) {
      // The list is created as soon as ipConfig exists, so a NIC with an ipConfig but no addresses
      // has an empty list, while one without ipConfig has no list.
      auto& list = nic.ip_config.emplace();
      ForEachSame(Child(ip, "ipAddress"), "ipAddress", [&](pugi::xml_node a) {
        list.emplace_back(Child(a, "ipAddress").child_value());
      });
    }
    guest.net.push_back(std::move(nic));
  });
  ForEachSame(Child(g, "disk"), "disk", [&](pugi::xml_node d) {
    guest.disk.push_back({Child(d, "diskPath").child_value(), Int(Child(d, "capacity")),
                          Int(Child(d, "freeSpace"))});
  });
  return guest;
}

VmInventoryConfig DecodeConfig(pugi::xml_node c) {
  VmInventoryConfig config;
  config.name = Child(c, "name").child_value();
  config.instance_uuid = Child(c, "instanceUuid").child_value();
  config.guest_full_name = Child(c, "guestFullName").child_value();
  pugi::xml_node hw = Child(c, "hardware");
  config.num_cpu = Int32(Child(hw, "numCPU"));
  config.memory_mb = Int32(Child(hw, "memoryMB"));
  ForEachSame(Child(hw, "device"), "device", [&](pugi::xml_node d) {
    // Only the concrete VirtualDisk type; other devices, however they are derived, are skipped.
    if (xml::XsiType(d) != "VirtualDisk") return;
    config.virtual_disks.push_back({Int32(Child(d, "key")), Int(Child(d, "capacityInBytes"))});
  });
  ForEachSame(Child(c, "extraConfig"), "extraConfig", [&](pugi::xml_node o) {
    VmOptionValue option{Child(o, "key").child_value(), std::nullopt};
    pugi::xml_node v = Child(o, "value");
    // Options of another type keep their key with no value. An empty string option still has a
    // value, "".
    if (v && xml::XsiType(v) == "string") option.value = v.child_value();
    config.extra_config.push_back(std::move(option));
  });
  return config;
}

}  // namespace

// Each path requested here has a branch of the same name in DecodeVmInventory; a path added to one
// needs adding to the other.
const std::vector<std::string>& VmInventoryProperties() {
  static const std::vector<std::string> kProps = {"summary",   "config",   "guest",
                                                  "datastore", "snapshot", "layoutEx"};
  return kProps;
}

// Works in whatever order the properties arrive. A property missing from the answer leaves its
// part of the record at the default.
VmInventory DecodeVmInventory(const ObjectContent& oc) {
  VmInventory vm;
  vm.self = oc.obj;
  for (const PropertyValue& p : oc.props) {
    if (p.path == "summary") {
      vm.summary.vm_path_name = Child(Child(p.val, "config"), "vmPathName").child_value();
      vm.summary.power_state = Child(Child(p.val, "runtime"), "powerState").child_value();
      vm.summary.overall_status = Child(p.val, "overallStatus").child_value();
    } else if (p.path == "config") {
      vm.config = DecodeConfig(p.val);
    } else if (p.path == "guest") {
      vm.guest = DecodeGuest(p.val);
    } else if (p.path == "datastore") {
      ForEachElement(p.val, {}, [&](pugi::xml_node n) { vm.datastore.push_back(DecodeRef(n)); });
    } else if (p.path == "snapshot") {
      // Engaged even without root snapshots, so a reported but empty snapshot property differs
      // from an absent one.
      auto& roots = vm.snapshot.emplace();
      ForEachSame(Child(p.val, "rootSnapshotList"), "rootSnapshotList",
                  [&](pugi::xml_node n) { roots.push_back(DecodeSnapshotTree(n)); });
    } else if (p.path == "layoutEx") {
      vm.layout_ex = DecodeLayoutEx(p.val);
    }
  }
  return vm;
}

// The first call for a session fixes its plan; later calls return without running `plan`. The
// callback runs with `mu_` held, so it must not call Plan or Take on this object. Take therefore
// finds a slot only once it is completely filled in.
void PassVmInventories::Plan(const GovClient& session,
                             const std::function<std::vector<ManagedObjectReference>()>& plan) {
  std::lock_guard lock(mu_);
  auto& slot = slots_[&session];
  if (slot) return;
  slot = std::make_shared<Slot>();
  slot->plan = plan();
  for (std::size_t i = 0; i < slot->plan.size(); ++i) {
    // A machine listed twice keeps the slice of its first position.
    slot->sliceOf.emplace(slot->plan[i].value, i / kSlice);
  }
  // Rounds up so that a partial last slice counts. With a kSlice of 4, 10 machines give (10 + 3) /
  // 4 = 3 slices, the last holding 2.
  slot->slices.assign((slot->plan.size() + kSlice - 1) / kSlice, SliceState::kUnread);
}

// Hands out the records of `refs` in their order, or nullopt when the caller must read them
// itself. `refs` must not be empty, since the last needed slice is dereferenced below. Records are
// moved out, so each is given once.
std::optional<std::vector<VmInventory>> PassVmInventories::Take(
    const Context& ctx, const GovClient& conn, const std::vector<ManagedObjectReference>& refs) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mu_);
    // Slots are keyed by the client's address, so Plan and Take must be given the same object.
    if (auto it = slots_.find(&conn); it != slots_.end()) slot = it->second;
  }
  if (!slot) return std::nullopt;
  std::unique_lock lock(slot->mu);
  std::set<std::size_t> needed;
  for (const ManagedObjectReference& ref : refs) {
    auto it = slot->sliceOf.find(ref.value);
    if (it == slot->sliceOf.end()) return std::nullopt;  // outside the plan
    needed.insert(it->second);
  }
  // The needed slices nobody reads yet, then the next unread ones, up to kParallel.
  std::vector<std::size_t> mine;
  for (const std::size_t i : needed) {
    if (slot->slices[i] == SliceState::kUnread) mine.push_back(i);
  }
  // Reads ahead only after the highest needed slice. With slice 2 needed, slice 3 being read
  // elsewhere and a kParallel of 3, `mine` becomes 2, 4, 5. Needed slices are not capped here;
  // RunBounded limits how many run at once.
  for (std::size_t i = *needed.rbegin() + 1; i < slot->slices.size() && mine.size() < kParallel;
       ++i) {
    if (slot->slices[i] == SliceState::kUnread) mine.push_back(i);
  }
  // Claimed before the lock is released, so no other caller reads the same slices.
  for (const std::size_t i : mine) slot->slices[i] = SliceState::kReading;
  if (!mine.empty()) {
    // The retrievals run unlocked, so other callers can claim slices meanwhile. Each worker writes
    // only its own `got[k]`, and the plan no longer changes.
    lock.unlock();
    std::vector<std::vector<VmInventory>> got(mine.size());
    RunBounded(mine.size(), kParallel, [&](std::size_t k) {
      if (ctx.Cancelled()) return;
      const std::size_t from = mine[k] * kSlice;
      const std::size_t to = std::min(slot->plan.size(), from + kSlice);
      auto read =
          RetrieveListed<VmInventory>(ctx, conn,
                                      {slot->plan.begin() + static_cast<std::ptrdiff_t>(from),
                                       slot->plan.begin() + static_cast<std::ptrdiff_t>(to)},
                                      "VirtualMachine", VmInventoryProperties(), DecodeVmInventory);
      if (!read) return;  // these machines are read by their own callers
      for (Result<VmInventory>& vm : *read) {
        if (vm) got[k].push_back(std::move(*vm));
      }
    });
    lock.lock();
    for (std::size_t k = 0; k < mine.size(); ++k) {
      // Marked read even when the retrieval failed or was cancelled; otherwise callers waiting for
      // this slice would wait on. Its machines then have no record, which the check below turns
      // into nullopt.
      slot->slices[mine[k]] = SliceState::kRead;
      for (VmInventory& vm : got[k]) {
        const std::string key = vm.self.value;
        slot->records.emplace(key, std::move(vm));
      }
    }
    slot->sliceRead.notify_all();
  }
  // This caller's own slices are done by now; the wait is for needed slices that others claimed.
  const bool ready = vmwp::Wait(ctx, slot->sliceRead, lock, [&] {
    return std::all_of(needed.begin(), needed.end(),
                       [&](std::size_t i) { return slot->slices[i] == SliceState::kRead; });
  });
  if (!ready) return std::nullopt;
  for (const ManagedObjectReference& ref : refs) {
    // Checked before anything is extracted, so one missing machine leaves the other records in
    // place.
    if (!slot->records.contains(ref.value)) return std::nullopt;
  }
  std::vector<VmInventory> out;
  out.reserve(refs.size());
  for (const ManagedObjectReference& ref : refs) {
    auto node = slot->records.extract(ref.value);
    if (node.empty()) return std::nullopt;  // the same machine twice in `refs`
    out.push_back(std::move(node.mapped()));
  }
  return out;
}

Result<std::vector<VmInventory>> RetrieveVmInventories(
    const Context& ctx, const GovClient& conn, const std::vector<ManagedObjectReference>& refs) {
  if (PassVmInventories* batch = PassVmInventories::Current(); batch && !refs.empty()) {
    // Nullopt is not an error here: it falls through to the direct read of all `refs`.
    if (auto mine = batch->Take(ctx, conn, refs)) return std::move(*mine);
  }
  auto read = RetrieveListed<VmInventory>(ctx, conn, refs, "VirtualMachine",
                                          VmInventoryProperties(), DecodeVmInventory);
  if (!read) return read.error();
  std::vector<VmInventory> out;
  out.reserve(read->size());
  for (Result<VmInventory>& vm : *read) {
    // One machine that cannot be read fails the whole call, so a successful result has no silent
    // gaps.
    if (!vm) return vm.error();
    out.push_back(std::move(*vm));
  }
  return out;
}

Result<VmInventory> RetrieveVmInventory(const Context& ctx, const GovClient& conn,
                                        const ManagedObjectReference& ref) {
  // Does not go through Take, so a record held by a batch is neither used nor removed.
  return RetrieveOne<VmInventory>(ctx, conn, ref, "VirtualMachine", VmInventoryProperties(),
                                  DecodeVmInventory);
}

}  // namespace vmwp::vsphere
