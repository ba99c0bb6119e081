#pragma once
// Fakes of the inventory services and canned virtual-machine objects for the guest and host
// inventory tests.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "collectors/inventory/guest.h"
#include "collectors/inventory/services.h"

namespace vmwp::collectors::inventory::testing {

inline mi::Datastore Store(std::string name, std::uint64_t capacity, std::string type) {
  mi::Datastore d;
  d.Name = std::move(name);
  d.CapacityInBytes = capacity;
  d.Type = std::move(type);
  return d;
}

// Answers one record per reference from `known` (a reference it does not know gives a record
// named after it); records every call.
class FakeDatastores : public DatastoreService {
 public:
  std::map<std::string, mi::Datastore> known;
  Error err;
  // A read that names one of these fails whole, as the server's retrieval does.
  std::set<std::string> unreadable;
  std::vector<std::vector<std::string>> asked;
  Result<std::vector<mi::Datastore>> CollectDatastoreInfo(
      const Context&, const vsphere::GovClient&,
      const std::vector<vsphere::ManagedObjectReference>& refs) override {
    std::vector<std::string>& call = asked.emplace_back();
    for (const auto& r : refs) call.push_back(r.value);
    if (err) return err;
    std::vector<mi::Datastore> out;
    for (const auto& r : refs) {
      if (unreadable.contains(r.value)) return MakeError("cannot read " + r.value);
      auto it = known.find(r.value);
      out.push_back(it != known.end() ? it->second : Store(r.value, 0, ""));
    }
    return out;
  }
};

class FakeSwitches : public VirtualSwitchService {
 public:
  VirtualSwitches answer;
  int calls = 0;
  VirtualSwitches CollectVirtualSwitchInfo(const Context&, const vsphere::GovClient&,
                                           const vsphere::HostSystem&) override {
    ++calls;
    return answer;
  }
};

class FakeClusters : public ClustersDataService {
 public:
  ClusterInfo answer;
  int calls = 0;
  ClusterInfo CollectClusterInfo(const Context&, const vsphere::GovClient&,
                                 const vsphere::HostSystem&) override {
    ++calls;
    return answer;
  }
};

// Answers from `vms` by reference value; a reference it does not know fails the call.
class FakeMachines : public MOService {
 public:
  std::map<std::string, vsphere::VmInventory> vms;
  Error err;
  Result<std::vector<vsphere::VmInventory>> VirtualMachines(
      const Context&, const vsphere::GovClient&,
      const std::vector<vsphere::ManagedObjectReference>& refs) override {
    if (err) return err;
    std::vector<vsphere::VmInventory> out;
    for (const auto& r : refs) {
      auto it = vms.find(r.value);
      if (it == vms.end()) return MakeError("no machine " + r.value);
      out.push_back(it->second);
    }
    return out;
  }
  Result<vsphere::VmInventory> VirtualMachine(const Context&, const vsphere::GovClient&,
                                              const vsphere::ManagedObjectReference& r) override {
    if (err) return err;
    auto it = vms.find(r.value);
    if (it == vms.end()) return MakeError("no machine " + r.value);
    return it->second;
  }
};

// A standard switch with port group "VM Network" and a distributed one with "dvpg-prod".
inline std::vector<mi::VirtualSwitch> TwoSwitches() {
  mi::VirtualSwitch std;
  std.Type = mi::kStandardVirtualSwitch;
  std.Name = "vSwitch0";
  std.PortGroups = {{"key-vim.host.PortGroup-VM Network", "VM Network"}};
  mi::VirtualSwitch dvs;
  dvs.Type = mi::kDistributedVirtualSwitch;
  dvs.Name = "dvs-prod";
  dvs.PortGroups = {{"dvportgroup-20", "dvpg-prod"}};
  return {std, dvs};
}

// The <objects> element of a machine with every one of the six properties: two virtual disks
// (60 and 80 GiB) beside a floppy that reports a capacity too, two file systems (100 GiB, 40 GiB
// free), three adapters (one without IP configuration), two datastores, and the snapshot tree
// A(B(C), D) with its layout.
inline std::string FullMachineObject(const std::string& moref = "vm-42") {
  return R"(<objects><obj type="VirtualMachine">)" + moref +
         R"(</obj>)"
         R"(<propSet><name>summary</name><val xsi:type="VirtualMachineSummary">)"
         R"(<vm type="VirtualMachine">)" +
         moref +
         R"(</vm><runtime><powerState>poweredOn</powerState></runtime>)"
         R"(<config><name>web-01</name><vmPathName>[ds-a] web-01/web-01.vmx</vmPathName></config>)"
         R"(<overallStatus>green</overallStatus></val></propSet>)"
         R"(<propSet><name>config</name><val xsi:type="VirtualMachineConfigInfo">)"
         R"(<name>web-01</name><guestFullName>Ubuntu Linux (64-bit)</guestFullName>)"
         R"(<uuid>4212-bios</uuid><instanceUuid>5012-inst</instanceUuid>)"
         R"(<hardware><numCPU>4</numCPU><numCoresPerSocket>2</numCoresPerSocket><memoryMB>4096</memoryMB>)"
         R"(<device xsi:type="VirtualIDEController"><key>200</key></device>)"
         R"(<device xsi:type="VirtualDisk"><key>2000</key><capacityInKB>62914560</capacityInKB>)"
         R"(<capacityInBytes>64424509440</capacityInBytes></device>)"
         R"(<device xsi:type="VirtualFloppy"><key>8000</key><capacityInBytes>999</capacityInBytes></device>)"
         R"(<device xsi:type="VirtualDisk"><key>2001</key><capacityInBytes>85899345920</capacityInBytes></device>)"
         R"(</hardware></val></propSet>)"
         R"(<propSet><name>guest</name><val xsi:type="GuestInfo">)"
         R"(<toolsStatus>toolsOk</toolsStatus><toolsRunningStatus>guestToolsRunning</toolsRunningStatus>)"
         R"(<guestFullName>Ubuntu 22.04 (64-bit)</guestFullName><ipAddress>10.0.0.50</ipAddress>)"
         R"(<net><network>VM Network</network><ipAddress>10.0.0.50</ipAddress>)"
         R"(<macAddress>00:50:56:01:02:03</macAddress><connected>true</connected>)"
         R"(<ipConfig><ipAddress><ipAddress>10.0.0.50</ipAddress><prefixLength>24</prefixLength></ipAddress>)"
         R"(<ipAddress><ipAddress>fe80:0:0:0:250:56ff:fe01:203</ipAddress><prefixLength>64</prefixLength></ipAddress>)"
         R"(</ipConfig></net>)"
         R"(<net><network>dvpg-prod</network><macAddress>00:50:56:04:05:06</macAddress>)"
         R"(<connected>false</connected><ipConfig><ipAddress><ipAddress>192.168.10.5</ipAddress>)"
         R"(</ipAddress></ipConfig></net>)"
         R"(<net><network>VM Network</network><macAddress>00:50:56:07:08:09</macAddress>)"
         R"(<connected>true</connected></net>)"
         R"(<disk><diskPath>/</diskPath><capacity>75161927680</capacity><freeSpace>21474836480</freeSpace></disk>)"
         R"(<disk><diskPath>/data</diskPath><capacity>32212254720</capacity><freeSpace>21474836480</freeSpace></disk>)"
         R"(</val></propSet>)"
         R"(<propSet><name>datastore</name><val xsi:type="ArrayOfManagedObjectReference">)"
         R"(<ManagedObjectReference type="Datastore">datastore-12</ManagedObjectReference>)"
         R"(<ManagedObjectReference type="Datastore">datastore-11</ManagedObjectReference>)"
         R"(</val></propSet>)"
         R"(<propSet><name>snapshot</name><val xsi:type="VirtualMachineSnapshotInfo">)"
         R"(<currentSnapshot type="VirtualMachineSnapshot">snapshot-3</currentSnapshot>)"
         R"(<rootSnapshotList><snapshot type="VirtualMachineSnapshot">snapshot-1</snapshot>)"
         R"(<name>A</name><description>base</description><id>1</id>)"
         R"(<createTime>2024-03-01T10:00:00.5Z</createTime><state>poweredOff</state><quiesced>false</quiesced>)"
         R"(<childSnapshotList><snapshot type="VirtualMachineSnapshot">snapshot-2</snapshot>)"
         R"(<name>B</name><id>2</id><createTime>2024-03-02T10:00:00Z</createTime>)"
         R"(<state>poweredOn</state><quiesced>true</quiesced>)"
         R"(<childSnapshotList><snapshot type="VirtualMachineSnapshot">snapshot-3</snapshot>)"
         R"(<name>C</name><id>3</id><createTime>2024-03-03T10:00:00Z</createTime>)"
         R"(<state>poweredOn</state><quiesced>false</quiesced><replaySupported>true</replaySupported>)"
         R"(</childSnapshotList><replaySupported>false</replaySupported></childSnapshotList>)"
         R"(<childSnapshotList><snapshot type="VirtualMachineSnapshot">snapshot-4</snapshot>)"
         R"(<name>D</name><id>4</id><createTime>2024-03-04T10:00:00Z</createTime>)"
         R"(<state>suspended</state><quiesced>false</quiesced></childSnapshotList>)"
         R"(</rootSnapshotList></val></propSet>)"
         R"(<propSet><name>layoutEx</name><val xsi:type="VirtualMachineFileLayoutEx">)"
         R"(<file><key>1</key><size>5000</size><uniqueSize>1000</uniqueSize></file>)"
         R"(<file><key>2</key><size>90000</size><uniqueSize>20000</uniqueSize></file>)"
         R"(<file><key>3</key><size>3000</size><uniqueSize>3000</uniqueSize></file>)"
         R"(<file><key>4</key><size>40000</size><uniqueSize>40000</uniqueSize></file>)"
         R"(<file><key>5</key><size>500</size><uniqueSize>500</uniqueSize></file>)"
         R"(<file><key>6</key><size>600</size><uniqueSize>600</uniqueSize></file>)"
         R"(<file><key>7</key><size>70</size><uniqueSize>70</uniqueSize></file>)"
         R"(<file><key>9</key><size>700</size><uniqueSize>700</uniqueSize></file>)"
         R"(<disk><key>2000</key><chain><fileKey>7</fileKey></chain></disk>)"
         // A: the last chain element of its only disk counts (file 2), not the first (file 7).
         R"(<snapshot><key type="VirtualMachineSnapshot">snapshot-1</key><dataKey>1</dataKey>)"
         R"(<memoryKey>-1</memoryKey><disk><key>2000</key><chain><fileKey>7</fileKey></chain>)"
         R"(<chain><fileKey>2</fileKey></chain></disk></snapshot>)"
         // B: file 8 is not in the file list and counts 0.
         R"(<snapshot><key type="VirtualMachineSnapshot">snapshot-2</key><dataKey>3</dataKey>)"
         R"(<disk><key>2000</key><chain><fileKey>4</fileKey><fileKey>8</fileKey></chain></disk></snapshot>)"
         // C: only its last disk counts (file 9), not the first (file 6).
         R"(<snapshot><key type="VirtualMachineSnapshot">snapshot-3</key><dataKey>5</dataKey>)"
         R"(<disk><key>2000</key><chain><fileKey>6</fileKey></chain></disk>)"
         R"(<disk><key>2001</key><chain><fileKey>9</fileKey></chain></disk></snapshot>)"
         // D: no disks, no size.
         R"(<snapshot><key type="VirtualMachineSnapshot">snapshot-4</key><dataKey>7</dataKey></snapshot>)"
         R"(</val></propSet></objects>)";
}

// The <objects> element of a machine with only its summary (no config, guest, snapshot or
// layout), as an inaccessible machine is returned.
inline std::string BareMachineObject(const std::string& moref) {
  return R"(<objects><obj type="VirtualMachine">)" + moref +
         R"(</obj>)"
         R"(<propSet><name>summary</name><val xsi:type="VirtualMachineSummary">)"
         R"(<runtime><powerState>poweredOff</powerState></runtime>)"
         R"(<overallStatus>gray</overallStatus></val></propSet>)"
         R"(<propSet><name>datastore</name><val xsi:type="ArrayOfManagedObjectReference">)"
         R"(</val></propSet></objects>)";
}

}  // namespace vmwp::collectors::inventory::testing
