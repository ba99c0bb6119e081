// The inventory records: exact JSON in key order with the omit and always-written rules, address
// formatting, and the readers of the power-action and credential requests.
#include "model/inventory.h"

#include <gtest/gtest.h>

#include "json/writer.h"
#include "model/parent_data.h"

namespace vmwp::model::inventory {
namespace {

// Dereferences the parse result without a check, so it may only be given valid RFC 3339 text.
Time At(const char* text) { return *Time::ParseRFC3339(text); }

// Builds a full host message from the outside in and compares it as one string, so any change of
// key, order or omission in the nested records is noticed here.
TEST(InventoryJson, HostMessageInKeyOrder) {
  // The wrapper adds isVCenter in front of the inventory's own members. Data has no key in the
  // JSON; its members sit at the same level.
  parentData<Inventory> msg;
  msg.IsVCenter = true;
  Inventory& inv = msg.Data;
  inv.CreateTimeUTC = At("2024-05-01T10:20:30.125Z");
  inv.HostType = kHostTypeESXi;
  // emplace creates the optional part and returns a reference to it, so the later lines fill the
  // message in place. Parts that are never created have no key.
  Host& h = inv.Host.emplace();
  h.Name = "esx-01";
  h.UUID = "4c4c-01";
  // The three empty lists are filled below as needed, and those still empty are omitted: this
  // switch ends up without uplinkPortGroups, the distributed one without physicalNICs. The final
  // false leaves no key either.
  VirtualSwitch std_sw{kStandardVirtualSwitch, "vSwitch0", {}, {}, {}, false};
  PhysicalNIC nic;
  nic.Key = "key-vmnic0";
  nic.Name = "vmnic0";
  nic.Mac = "00:50:56:01";
  std_sw.PhysicalNICs.push_back(nic);
  std_sw.PortGroups.push_back({"key-pg-mgmt", "Management Network"});
  VirtualSwitch dvs{kDistributedVirtualSwitch, "DVS0", {}, {}, {}, false};
  dvs.PortGroups.push_back({"dvportgroup-13", "DC0_DVPG0"});
  dvs.UplinkPortGroups.push_back({"DVS0-DVUplinks", {{"16", "uplink1"}}});
  // An uplink group without uplinks is kept, reduced to its name.
  dvs.UplinkPortGroups.push_back({"DVS0-Spare", {}});
  // The switches are copied into the list, so they have to be complete by now; later changes to
  // std_sw or dvs would not reach the message.
  h.VirtualSwitches = {std_sw, dvs};
  Storage& st = h.Storage.emplace();
  // By position, 1000 is capacityInBytes and 250 is uncommittedBytes. The 0 between them is
  // omitted, which is why the JSON has two sizes where three are given.
  Datastore vmfs{"5f1c-aa", "vmfs-01", 1000, 0, 250, "VMFS", true, {{"naa.01", 1}, {"naa.02", 3}}};
  // An empty guid, zero sizes, a false multipleHostAccess and an empty LUN list are all dropped,
  // leaving name, capacity and type.
  Datastore nfs{"", "nfs-01", 2000, 0, 0, "NFS", false, {}};
  st.Datastores = {vmfs, nfs};
  Cluster& c = h.Cluster.emplace();
  c.DataCenterName = "DC0";
  c.Name = "DC0_C0";
  c.HaEnabled = true;
  c.FailOverLevel = 1;
  c.HostMonitoring = "enabled";
  c.VMMonitoring = "vmMonitoringDisabled";
  // Must be written as false. The three enabled flags have three states, and one that was never
  // set is written as null.
  c.DpmEnabled = false;
  c.DrsEnabled = true;
  c.DrsBehaviour = "fullyAutomated";
  c.VMotionRate = 3;
  c.TotalVmotions = 7;
  c.EVCMode = "intel-sandybridge";
  c.Nodes = {{"esx-01", "connected"}, {"esx-02", "notResponding"}};
  Guest g;
  g.GuestName = "web";
  // Text, not a flag: the JSON has "true" in quotes.
  g.DependentToolsInstalled = "true";
  g.DependentToolsRunning = "guestToolsRunning";
  // Creates an OS record without any content. The key then appears as {"releaseID":""}, whereas a
  // guest without this call has no os key.
  g.OS.emplace();
  inv.Guests = {g};

  EXPECT_EQ(
      json::Marshal(msg),
      R"({"isVCenter":true,"createTimeUTC":"2024-05-01T10:20:30.125Z","hostType":"ESXi",)"
      R"("host":{"name":"esx-01","uuid":"4c4c-01","virtualSwitches":[)"
      R"({"type":"StandardVirtualSwitch","name":"vSwitch0",)"
      R"("physicalNICs":[{"key":"key-vmnic0","name":"vmnic0","mac":"00:50:56:01"}],)"
      R"("portGroups":[{"key":"key-pg-mgmt","name":"Management Network"}]},)"
      R"({"type":"DistributedVirtualSwitch","name":"DVS0",)"
      R"("portGroups":[{"key":"dvportgroup-13","name":"DC0_DVPG0"}],)"
      R"("uplinkPortGroups":[{"name":"DVS0-DVUplinks","uplinks":[{"key":"16","value":"uplink1"}]},)"
      R"({"name":"DVS0-Spare"}]}],)"
      R"("storage":{"datastores":[{"guid":"5f1c-aa","name":"vmfs-01","capacityInBytes":1000,)"
      R"("uncommittedBytes":250,"type":"VMFS","multipleHostAccess":true,)"
      R"("luns":[{"diskName":"naa.01","noOfPartition":1},{"diskName":"naa.02","noOfPartition":3}]},)"
      R"({"name":"nfs-01","capacityInBytes":2000,"type":"NFS"}]},)"
      R"("cluster":{"dataCenterName":"DC0","name":"DC0_C0","haEnabled":true,"failOverLevel":1,)"
      R"("hostMonitoring":"enabled","vmMonitoring":"vmMonitoringDisabled","dpmEnabled":false,)"
      R"("drsEnabled":true,"drsBehaviour":"fullyAutomated","vMotionRate":3,"totalVmotions":7,)"
      R"("evcMode":"intel-sandybridge","nodes":[{"name":"esx-01","state":"connected"},)"
      R"({"name":"esx-02","state":"notResponding"}]}},)"
      R"("guests":[{"guestName":"web","dependentToolsInstalled":"true",)"
      R"("dependentToolsRunning":"guestToolsRunning","os":{"releaseID":""}}]})");
}

// Pins the smallest form of each record. Note that a default Inventory gives {}, so its creation
// time is omitted when unset, unlike that of a snapshot, which is written even when zero.
TEST(InventoryJson, EmptyRecordsKeepOnlyTheirAlwaysWrittenMembers) {
  struct Case {
    const char* name;
    std::string got, want;
  };
  const Case cases[] = {
      {"cluster", json::Marshal(Cluster{}),
       R"({"haEnabled":null,"dpmEnabled":null,"drsEnabled":null,"totalVmotions":0})"},
      {"host", json::Marshal(Host{}), "{}"},
      {"empty storage", json::Marshal(Storage{}), "{}"},
      {"inventory", json::Marshal(Inventory{}), "{}"},
      {"memory", json::Marshal(Memory{}), "{}"},
      {"os", json::Marshal(OS{}), R"({"releaseID":""})"},
      {"guest", json::Marshal(Guest{}),
       R"({"dependentToolsInstalled":"","dependentToolsRunning":""})"},
      {"unconnected adapter", json::Marshal(Network{}), R"({"ipEnabled":false})"},
      {"unshared datastore", json::Marshal(Datastore{}), "{}"},
      {"switch", json::Marshal(VirtualSwitch{}), "{}"},
      {"integration service", json::Marshal(IntegrationService{}), R"({"state":false})"},
      {"replication", json::Marshal(Replication{}), "{}"},
      {"iscsi", json::Marshal(ISCSI{}), "{}"},
      {"csv", json::Marshal(CSV{}), "{}"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Covers a guest whose snapshots are given twice, once as a tree and once as a flat list, along
// with adapters in a connected and an unconnected state.
TEST(InventoryJson, GuestWithAdaptersDisksAndSnapshotTree) {
  Guest g;
  g.InstanceID = "5021-aa";
  g.GuestName = "db";
  g.VMState = "poweredOn";
  g.VMStatus = "green";
  g.DependentToolsInstalled = "true";
  g.DependentToolsRunning = "guestToolsRunning";
  g.MorefID = "vm-54";
  // Only the name is known; of the three empty texts, releaseID alone is still written.
  g.OS = OS{"Ubuntu Linux 64-bit", "", "", ""};
  Network connected{"00:50:56:aa", {"10.0.0.5"}, {"fe80::1"}, true, "VM Network", 10, "vSwitch0"};
  // An adapter with no addresses and VLAN 0. Both address lists and vlanID are omitted, so the
  // JSON does not tell VLAN 0 from an unknown one, but ipEnabled is written as false.
  Network idle{"00:50:56:bb", {}, {}, false, "DC0_DVPG0", 0, "DVS0"};
  g.Networks = {connected, idle};
  // 4294967296 is 2^32, one more than 32 bits can hold, so a narrower member would turn it into 0.
  // The zero values after it are omitted.
  g.Memory = Memory{4294967296, 0, 0, 0, ""};
  g.NoOfvCPU = 2;
  g.Datastores = {{"", "ds1", 0, 0, 0, "", false, {}}};
  g.VMPath = "[ds1] db/db.vmx";
  // Values go by position: name, description, id, creation time, children, state, the two flags
  // and the size. The empty description, the empty child list and the size of 0 leave no keys,
  // while both flags stay as false.
  Snapshot child{"s2",  "", "snapshot-2", At("2024-05-02T00:00:00Z"), {}, "poweredOff", false,
                 false, 0};
  // Contains a copy of child, so the child must be complete first. The half second is written as
  // ".5Z", without padding zeros.
  Snapshot root{"s1", "first", "snapshot-1", At("2024-05-01T00:00:00.5Z"), {child}, "poweredOn",
                true, true,    1024};
  g.Snapshots = {root};
  g.SnapshotsList = {root, child};
  // The flat list holds its own copy of root, so clearing the children here leaves the tree in
  // Snapshots intact. Without this step the child would appear twice in the list, once nested and
  // once as its own entry.
  g.SnapshotsList[0].ChildSnapshots.clear();
  g.SnapshotsCount = 2;
  // 10737418240 bytes is 10 * 2^30, again beyond 32 bits; the consumption of 1048576 is 2^20.
  g.Disks = {{"[ds1] db/db.vmdk", 10737418240, 1048576}};

  EXPECT_EQ(
      json::Marshal(g),
      R"({"instanceId":"5021-aa","guestName":"db","vmState":"poweredOn","vmStatus":"green",)"
      R"("dependentToolsInstalled":"true","dependentToolsRunning":"guestToolsRunning",)"
      R"("morefId":"vm-54","os":{"name":"Ubuntu Linux 64-bit","releaseID":""},)"
      R"("networks":[{"macAddress":"00:50:56:aa","ipv4":["10.0.0.5"],"ipv6":["fe80::1"],)"
      R"("ipEnabled":true,"portgroup":"VM Network","vlanID":10,"vswitchName":"vSwitch0"},)"
      R"({"macAddress":"00:50:56:bb","ipEnabled":false,"portgroup":"DC0_DVPG0",)"
      R"("vswitchName":"DVS0"}],"memory":{"allocatedBytes":4294967296},"noOfvCPU":2,)"
      R"("datastores":[{"name":"ds1"}],"vmpath":"[ds1] db/db.vmx",)"
      R"("snapshots":[{"name":"s1","description":"first","id":"snapshot-1",)"
      R"("createTime":"2024-05-01T00:00:00.5Z","childSnapshots":[{"name":"s2","id":"snapshot-2",)"
      R"("createTime":"2024-05-02T00:00:00Z","state":"poweredOff","quiesced":false,)"
      R"("replaySupported":false}],"state":"poweredOn","quiesced":true,"replaySupported":true,)"
      R"("sizeInBytes":1024}],)"
      R"("snapshotsList":[{"name":"s1","description":"first","id":"snapshot-1",)"
      R"("createTime":"2024-05-01T00:00:00.5Z","state":"poweredOn","quiesced":true,)"
      R"("replaySupported":true,"sizeInBytes":1024},{"name":"s2","id":"snapshot-2",)"
      R"("createTime":"2024-05-02T00:00:00Z","state":"poweredOff","quiesced":false,)"
      R"("replaySupported":false}],"snapshotsCount":2,)"
      R"("disks":[{"diskPath":"[ds1] db/db.vmdk","capacityInBytes":10737418240,)"
      R"("consumptionInBytes":1048576}]})");
}

TEST(InventoryJson, SnapshotWithZeroTimeStillWritesIt) {
  EXPECT_EQ(json::Marshal(Snapshot{}),
            R"({"createTime":"0001-01-01T00:00:00Z","quiesced":false,"replaySupported":false})");
}

// FormatIP returns an address in its usual short, lower-case form, or an empty string if the text
// is not an address it accepts, so callers get no separate error.
TEST(FormatIP, UsualFormOrEmpty) {
  // An IPv4 address wrapped in IPv6 form comes out as plain IPv4. Rejected are a number above 255,
  // a leading zero as in "010", an IPv6 zone such as "%eth0" and a leading space, which is not
  // trimmed.
  const std::pair<const char*, const char*> cases[] = {
      {"10.0.0.5", "10.0.0.5"},
      {"fe80::1", "fe80::1"},
      {"FE80:0:0:0:0:0:0:1", "fe80::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of two equal zero runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"::", "::"},
      {"", ""},
      {"10.0.0.256", ""},
      {"010.0.0.5", ""},
      {"fe80::1%eth0", ""},
      {"not-an-address", ""},
      {" 10.0.0.5", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(FormatIP(in), want) << in;
}

// The body spells one key as "IPADDRESS" and adds an unknown "extra" holding a list. The first
// must still match and the second must be skipped without an error.
TEST(ReadManageActions, ReadsEveryKeyWithoutRegardToCase) {
  auto m = ReadManageActions(
      R"({"name":"web","uuid":"u-1","IPADDRESS":"10.0.0.11","hostType":"ESXi",)"
      R"("actionType":"Start","timeOut":"60s","transactionId":"tx-1","instanceId":"5021",)"
      R"("guestName":"web-guest","machineName":"web-m","createdBy":"core","extra":[1,2]})");
  ASSERT_TRUE(m.ok()) << ErrorText(m.error());
  EXPECT_EQ(m->Name, "web");
  EXPECT_EQ(m->UUID, "u-1");
  EXPECT_EQ(m->IPAddress, "10.0.0.11");
  EXPECT_EQ(m->HostType, "ESXi");
  EXPECT_EQ(m->ActionType, "Start");
  EXPECT_EQ(m->TimeOut, "60s");
  EXPECT_EQ(m->TransactionID, "tx-1");
  EXPECT_EQ(m->InstanceID, "5021");
  EXPECT_EQ(m->GuestName, "web-guest");
  EXPECT_EQ(m->MachineName, "web-m");
  EXPECT_EQ(m->CreatedBy, "core");

  // Missing keys are no error and leave their members empty, so code that needs an address has to
  // check for it after a successful read.
  auto partial = ReadManageActions(R"({"actionType":"Stop"})");
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(partial->ActionType, "Stop");
  EXPECT_EQ(partial->IPAddress, "");
}

// The port is a JSON number here; the same digits in quotes are refused, as the next test shows.
TEST(ReadCredential, ReadsEveryKey) {
  auto c =
      ReadCredential(R"({"port":443,"protocol":"https","address":"10.0.0.11","username":"root",)"
                     R"("password":"pw"})");
  ASSERT_TRUE(c.ok()) << ErrorText(c.error());
  EXPECT_EQ(c->Port, 443);
  EXPECT_EQ(c->Protocol, "https");
  EXPECT_EQ(c->Address, "10.0.0.11");
  EXPECT_EQ(c->Username, "root");
  EXPECT_EQ(c->Password, "pw");
}

// The expected messages have the wording of Go's encoding/json, type names included, and are
// compared in full. Changing a single word in the readers' errors therefore breaks this test.
TEST(RequestReaders, AnythingButAnObjectOrAMismatchIsAnError) {
  struct Case {
    const char* body;
    const char* want;
  };
  // An empty body gives "EOF", but one that stops inside a value gives "unexpected EOF". null is
  // refused here, although ParseHostList accepts it as an empty list. A mismatch in a member names
  // the record and the key, as in ManageActions.name.
  const Case actions[] = {
      {"", "EOF"},
      {"null", "json: cannot unmarshal null into Go value of type virtualization.ManageActions"},
      {"[]", "json: cannot unmarshal array into Go value of type virtualization.ManageActions"},
      {R"({"name":5})",
       "json: cannot unmarshal number into Go struct field "
       "ManageActions.name of type string"},
      {R"({"name":)", "unexpected EOF"},
  };
  for (const Case& c : actions) {
    auto r = ReadManageActions(c.body);
    // Stops the test if a body is accepted by mistake, so the error is read only from a result
    // that has one.
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(ErrorText(r.error()), c.want) << c.body;
  }
  auto port = ReadCredential(R"({"port":"443"})");
  ASSERT_FALSE(port.ok());
  EXPECT_EQ(ErrorText(port.error()),
            "json: cannot unmarshal string into Go struct field Credential.port of type int32");
  // 4294967296 is 2^32, outside the int32 range of the port. Cutting it to 32 bits would give 0,
  // so the reader has to report an error; the wording is not checked here.
  auto big = ReadCredential(R"({"port":4294967296})");
  EXPECT_FALSE(big.ok());
}

}  // namespace
}  // namespace vmwp::model::inventory
