// The guest inventory: machines read in one paged retrieval over a list view and kept in the
// host's order, the exact Guest records built from them, and the failure rules.
#include "collectors/inventory/guest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json/writer.h"
#include "unit/collect/fakes.h"
#include "unit/collectors/inventory_fakes.h"
#include "unit/collectors/soap_script.h"

namespace vmwp::collectors::inventory {
namespace {

using collect::testing::LogCapture;
using collect::testing::OfflineConnection;
using ::testing::ElementsAre;
using testing::FakeDatastores;
using testing::FakeMachines;
using testing::FakeSwitches;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::CannedSoapServer;
using testsupport::SoapResult;
namespace script = soap_script;

// Checks how the guest service turns a host's machine list into Guest records, and what it does
// when one of its sources fails. Some tests put the real machine service over canned SOAP answers;
// the others use fake machines and an offline connection. GuestRun holds the fakes, which must be
// filled before the call and can be asked afterwards what was requested of them. GetGuests and
// GetGuest return no error, so failures are seen through empty results and the captured log.
vsphere::ManagedObjectReference VM(const std::string& v) { return {"VirtualMachine", v}; }

// The order of vms is the order in which GetGuests has to return the guests. An empty list makes a
// host without machines, which also serves GetGuest, where the machine is named separately.
vsphere::HostSystem HostWith(std::vector<std::string> vms) {
  vsphere::HostSystem h;
  h.self = {"HostSystem", "host-10"};
  for (auto& v : vms) h.vm.push_back(VM(v));
  return h;
}

// A server that answers the list view's creation and destruction and the retrieval in two pages:
// `first` with a continuation token, then `second`.
CannedSoapServer::Handler PagedMachines(const std::string& first, const std::string& second) {
  // The second page is tied to a request that sends back the token page-2. That page carries no
  // token of its own, which ends the paging.
  return script::Script(
      {script::kCreateView,
       script::kDestroyView,
       {"RetrievePropertiesEx", "",
        SoapResult("RetrievePropertiesEx",
                   "<returnval><token>page-2</token>" + first + "</returnval>")},
       {"ContinueRetrievePropertiesEx", "<token>page-2</token>",
        SoapResult("ContinueRetrievePropertiesEx", "<returnval>" + second + "</returnval>")}});
}

// The JSON of the full machine of inventory_fakes.h, with the datastores the fake names.
const std::string kFullGuest =
    R"({"instanceId":"5012-inst","guestName":"web-01","vmState":"poweredOn","vmStatus":"green",)"
    R"("dependentToolsInstalled":"toolsOk","dependentToolsRunning":"guestToolsRunning",)"
    R"j("morefId":"vm-42","os":{"name":"Ubuntu 22.04 (64-bit)","releaseID":""},)j"
    R"("networks":[{"macAddress":"00:50:56:01:02:03","ipv4":["10.0.0.50"],)"
    R"("ipv6":["fe80::250:56ff:fe01:203"],"ipEnabled":true,"portgroup":"VM Network",)"
    R"("vswitchName":"vSwitch0"},)"
    R"({"macAddress":"00:50:56:04:05:06","ipv4":["192.168.10.5"],"ipEnabled":false,)"
    R"("portgroup":"dvpg-prod","vswitchName":"dvs-prod"}],)"
    R"("memory":{"allocatedBytes":4294967296},"noOfvCPU":4,)"
    R"("datastores":[{"name":"ds-b","type":"NFS"},)"
    R"({"name":"ds-a","capacityInBytes":1000,"type":"VMFS"}],)"
    R"("vmpath":"[ds-a] web-01/web-01.vmx",)"
    R"("snapshots":[{"name":"A","description":"base","id":"1",)"
    R"("createTime":"2024-03-01T10:00:00.5Z","childSnapshots":[)"
    R"({"name":"B","id":"2","createTime":"2024-03-02T10:00:00Z","childSnapshots":[)"
    R"({"name":"C","id":"3","createTime":"2024-03-03T10:00:00Z","state":"poweredOn",)"
    R"("quiesced":false,"replaySupported":true,"sizeInBytes":1200}],)"
    R"("state":"poweredOn","quiesced":true,"replaySupported":false,"sizeInBytes":43000},)"
    R"({"name":"D","id":"4","createTime":"2024-03-04T10:00:00Z","state":"suspended",)"
    R"("quiesced":false,"replaySupported":false}],)"
    R"("state":"poweredOff","quiesced":false,"replaySupported":false,"sizeInBytes":21000}],)"
    R"("snapshotsList":[)"
    R"({"name":"C","id":"3","createTime":"2024-03-03T10:00:00Z","state":"poweredOn",)"
    R"("quiesced":false,"replaySupported":true,"sizeInBytes":1200},)"
    R"({"name":"B","id":"2","createTime":"2024-03-02T10:00:00Z","state":"poweredOn",)"
    R"("quiesced":true,"replaySupported":false,"sizeInBytes":43000},)"
    R"({"name":"D","id":"4","createTime":"2024-03-04T10:00:00Z","state":"suspended",)"
    R"("quiesced":false,"replaySupported":false},)"
    R"({"name":"A","description":"base","id":"1","createTime":"2024-03-01T10:00:00.5Z",)"
    R"("state":"poweredOff","quiesced":false,"replaySupported":false,"sizeInBytes":21000}],)"
    R"("snapshotsCount":4,)"
    R"("disks":[{"capacityInBytes":150323855360,"consumptionInBytes":64424509440}]})";

// A machine without config, guest, snapshot or layout: state and status only, empty memory.
const std::string kBareGuest =
    R"({"vmState":"poweredOff","vmStatus":"gray","dependentToolsInstalled":"",)"
    R"("dependentToolsRunning":"","morefId":"vm-7","os":{"releaseID":""},"memory":{}})";

// The service gets shared pointers to these fakes, so a test can set answers through the same
// objects and read `asked` and `calls` after the run.
struct GuestRun {
  std::shared_ptr<FakeDatastores> stores = std::make_shared<FakeDatastores>();
  std::shared_ptr<FakeSwitches> switches = std::make_shared<FakeSwitches>();
  std::shared_ptr<FakeMachines> machines = std::make_shared<FakeMachines>();
  Context ctx = Context::Background();
  GuestRun() {
    // These two ids are the ones the full machine refers to. The capacity 0 of ds-b makes the key
    // capacityInBytes disappear from its JSON, while ds-a shows 1000.
    stores->known["datastore-11"] = testing::Store("ds-a", 1000, "VMFS");
    stores->known["datastore-12"] = testing::Store("ds-b", 0, "NFS");
    switches->answer.Switches = testing::TwoSwitches();
  }
  // Without an argument the run's own fake machines are used; the SOAP tests pass NewMOService()
  // to have the machines read and parsed from the canned answers.
  GuestServicePtr Service(MOServicePtr m = nullptr) {
    return NewGuestService(stores, m ? m : machines, switches);
  }
};

TEST(GuestInventory, OneRetrievalForAllMachinesInTheHostsOrder) {
  // The server pages the machines in an order of its own; the guests follow the host's list.
  CannedSoapServer stub(
      PagedMachines(testing::BareMachineObject("vm-7"), testing::FullMachineObject("vm-42")));
  GuestRun run;
  LogCapture logs("guest-test");
  const vsphere::GovClient conn = stub.Client();

  const auto guests =
      run.Service(NewMOService())->GetGuests(run.ctx, "tx", conn, HostWith({"vm-42", "vm-7"}));

  // vm-7 comes on the first page and vm-42 on the second, but the host lists vm-42 first, so the
  // full guest leads.
  EXPECT_EQ(json::Marshal(guests), "[" + kFullGuest + "," + kBareGuest + "]");
  // One retrieval naming each machine: no view is made on the server.
  EXPECT_THAT(stub.Methods(), ElementsAre("RetrievePropertiesEx", "ContinueRetrievePropertiesEx"));
  // Call 0 is the retrieval that names the machines and their properties; the one after it
  // continues with the token.
  const std::string request = stub.Calls().at(0).body;
  EXPECT_THAT(request, HasSubstr(R"(<obj type="VirtualMachine">vm-42</obj>)"));
  EXPECT_THAT(request, HasSubstr(R"(<obj type="VirtualMachine">vm-7</obj>)"));
  for (const char* p : {"summary", "config", "guest", "datastore", "snapshot", "layoutEx"}) {
    EXPECT_THAT(request, HasSubstr(std::string("<pathSet>") + p + "</pathSet>"));
  }
  // One datastore read over the union of the guests' references, one switch read.
  EXPECT_THAT(run.stores->asked, ElementsAre(ElementsAre("datastore-12", "datastore-11")));
  EXPECT_EQ(run.switches->calls, 1);
  EXPECT_THAT(logs.Text(), Not(HasSubstr("ERROR")));
}

TEST(GuestInventory, MachineReadFailures) {
  // A machine the server leaves out, or returns with a faulted property, fails the whole read
  // and no guest is built.
  const std::string faulted =
      R"(<objects><obj type="VirtualMachine">vm-8</obj><missingSet><path>config</path>)"
      R"(<fault><fault xsi:type="NoPermission"></fault></fault></missingSet></objects>)";
  struct Case {
    std::string name;
    std::string objects;
    std::string error;
  } cases[] = {
      {"missing", testing::BareMachineObject("vm-7"),
       "VirtualMachine vm-8 was not returned by the server"},
      {"faulted", testing::BareMachineObject("vm-7") + faulted,
       "cannot read config of VirtualMachine vm-8: NoPermission"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CannedSoapServer stub(
        script::Script({{"RetrievePropertiesEx", "", script::Objects(c.objects)}}));
    GuestRun run;
    LogCapture logs("guest-test");
    const vsphere::GovClient conn = stub.Client();
    // vm-7 is answered properly in both cases and is still not returned: the machine read succeeds
    // or fails as a whole.
    EXPECT_TRUE(run.Service(NewMOService())
                    ->GetGuests(run.ctx, "tx", conn, HostWith({"vm-7", "vm-8"}))
                    .empty());
    // Unlike a refused request, an answer with gaps leads to no second attempt over a view.
    EXPECT_THAT(stub.Methods(), ElementsAre("RetrievePropertiesEx"));
    EXPECT_THAT(logs.Text(),
                HasSubstr("DataNotRetrivedErr Not able to retreive Guest Information " + c.error));
    // An empty `asked` shows that the service stops before it reads any datastore.
    EXPECT_TRUE(run.stores->asked.empty());
  }
}

TEST(GuestInventory, OneMachineIsReadFromItself) {
  CannedSoapServer stub(script::Script(
      {{"RetrievePropertiesEx", "", script::Objects(testing::FullMachineObject("vm-42"))}}));
  GuestRun run;
  const vsphere::GovClient conn = stub.Client();
  // The host has no machines listed, so the record must come from the reference passed in. It has
  // to equal the record that GetGuests builds for the same machine.
  const mi::Guest g =
      run.Service(NewMOService())->GetGuest(run.ctx, "tx", conn, VM("vm-42"), HostWith({}));
  EXPECT_EQ(json::Marshal(g), kFullGuest);
  EXPECT_THAT(stub.Methods(), ElementsAre("RetrievePropertiesEx"));
  EXPECT_THAT(stub.Calls().at(0).body, HasSubstr(R"(<obj type="VirtualMachine">vm-42</obj>)"));
}

TEST(GuestInventory, NoMachinesNoCalls) {
  CannedSoapServer stub(script::Script({}));
  GuestRun run;
  const vsphere::GovClient conn = stub.Client();
  // An empty machine list ends the call before any request is sent; the script has no rules to
  // answer one.
  EXPECT_TRUE(run.Service(NewMOService())->GetGuests(run.ctx, "tx", conn, HostWith({})).empty());
  EXPECT_TRUE(stub.Calls().empty());
  EXPECT_TRUE(run.stores->asked.empty());
}

// A machine with config, guest and one adapter on `network`, built by the fakes.
vsphere::VmInventory Machine(const std::string& moref, const std::string& network = "VM Network") {
  vsphere::VmInventory vm;
  vm.self = VM(moref);
  vm.summary = {"[ds-a] x/x.vmx", "poweredOn", "green"};
  auto& c = vm.config.emplace();
  c.name = moref;
  // The OS names in config and guest differ on purpose, so that a test can tell which of the two
  // the record was built from.
  c.guest_full_name = "config OS";
  c.memory_mb = 1;
  auto& g = vm.guest.emplace();
  g.tools_status = "toolsOk";
  g.tools_running_status = "guestToolsRunning";
  g.guest_full_name = "guest OS";
  g.ip_address = "10.1.1." + moref.substr(3);
  // The adapter's address is the same for every machine; it feeds the networks record, while
  // ip_address above is what the log messages show.
  g.net.push_back({network, "00:50:56:00:00:01", true, std::vector<std::string>{"10.1.1.1"}});
  return vm;
}

// Cuts the raw text of a value out of JSON, or gives "" when the key is absent. It takes the first
// place where the key occurs, at any depth, and treats commas and brackets inside strings as
// structure, so it suits keys that are unique up to that point and plain values.
std::string Key(const std::string& json, const std::string& key) {
  auto at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return "";
  int depth = 0;
  // The 3 covers the two quotes and the colon. For key a in {"a":[1,2],"b":3} the match is at 1,
  // so the value starts at 1 + 1 + 3 = 5; the comma at 7 is skipped at depth 1, the one at 10 ends
  // it, and [1,2] is returned.
  std::size_t i = at + key.size() + 3;
  std::size_t end = i;
  for (; end < json.size(); ++end) {
    const char ch = json[end];
    if (ch == '{' || ch == '[') ++depth;
    if (ch == '}' || ch == ']') {
      // A closing bracket at depth 0 belongs to the object around the value, which means the value
      // was its last member.
      if (depth == 0) break;
      --depth;
    }
    if (ch == ',' && depth == 0) break;
  }
  return json.substr(i, end - i);
}

// Each case changes one thing in an otherwise complete machine and compares a single key, so a
// failure points at one rule. In the memory case 4096 MB must become 4096 * 1024 * 1024 =
// 4294967296 bytes.
TEST(GuestInventory, RecordRules) {
  struct Case {
    std::string name;
    std::function<void(vsphere::VmInventory&)> edit;
    std::string key, value;  // value "" : the key is left out
  } cases[] = {
      {"tools not running: no OS name",
       [](auto& vm) { vm.guest->tools_running_status = "guestToolsNotRunning"; }, "os",
       R"({"releaseID":""})"},
      {"without guest: OS name from config", [](auto& vm) { vm.guest.reset(); }, "os",
       R"({"name":"config OS","releaseID":""})"},
      {"without guest: tools empty", [](auto& vm) { vm.guest.reset(); }, "dependentToolsRunning",
       R"("")"},
      {"without config: empty memory, no name", [](auto& vm) { vm.config.reset(); }, "memory",
       "{}"},
      {"without config: no vmpath", [](auto& vm) { vm.config.reset(); }, "vmpath", ""},
      {"4096 MB", [](auto& vm) { vm.config->memory_mb = 4096; }, "memory",
       R"({"allocatedBytes":4294967296})"},
      {"adapters without IP configuration", [](auto& vm) { vm.guest->net[0].ip_config.reset(); },
       "networks", ""},
      {"network of no switch", [](auto& vm) { vm.guest->net[0].network = "Isolated"; }, "networks",
       R"([{"macAddress":"00:50:56:00:00:01","ipv4":["10.1.1.1"],"ipEnabled":true,)"
       R"("portgroup":"Isolated"}])"},
      {"IPv4 and IPv6 split, unparsable text empty",
       [](auto& vm) {
         // The addresses are sorted into two lists. Text that is no address isn't dropped: it
         // leaves an empty string in the IPv4 list, after 10.1.1.9.
         vm.guest->net[0].ip_config = {"2001:db8::5", "10.1.1.9", "not-an-ip"};
         // This is what turns ipEnabled to false; the addresses are still reported.
         vm.guest->net[0].connected = false;
       },
       "networks",
       R"([{"macAddress":"00:50:56:00:00:01","ipv4":["10.1.1.9",""],"ipv6":["2001:db8::5"],)"
       R"("ipEnabled":false,"portgroup":"VM Network","vswitchName":"vSwitch0"}])"},
      {"no file systems: no disk record",
       [](auto& vm) {
         // A virtual disk in config isn't enough for a disk record. Machine() leaves guest->disk
         // empty, and without file systems the key is left out.
         vm.config->virtual_disks = {{1, 1024}};
       },
       "disks", ""},
      {"disk sums without config",
       [](auto& vm) {
         vm.config.reset();
         // Consumption is the sum of the second number less the third: (100 - 40) + (10 - 10) =
         // 60. The config was reset, so no virtual disks are left to give a capacity, and
         // capacityInBytes is missing.
         vm.guest->disk = {{"/", 100, 40}, {"/b", 10, 10}};
       },
       "disks", R"([{"consumptionInBytes":60}])"},
      {"empty snapshot info", [](auto& vm) { vm.snapshot.emplace(); }, "snapshotsCount", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuestRun run;
    vsphere::VmInventory vm = Machine("vm-5");
    c.edit(vm);
    // The machine goes into the fake after the edit, because the map holds its own copy.
    run.machines->vms["vm-5"] = vm;
    // The machines, datastores and switches come from fakes, so the connection needs no server
    // behind it.
    const vsphere::GovClient conn = OfflineConnection("HostAgent");
    const auto guests = run.Service()->GetGuests(run.ctx, "tx", conn, HostWith({"vm-5"}));
    ASSERT_EQ(guests.size(), 1u);
    // For a key that must be absent the expected value is "", which differs from an empty JSON
    // string, returned with its two quotes.
    EXPECT_EQ(Key(json::Marshal(guests[0]), c.key), c.value);
  }
}

TEST(GuestInventory, ServiceFailuresAreLogged) {
  GuestRun run;
  run.machines->vms = {{"vm-1", Machine("vm-1")}, {"vm-2", Machine("vm-2")}};
  run.machines->vms["vm-2"].datastore = {{"Datastore", "datastore-11"}};
  run.machines->vms["vm-1"].datastore = {{"Datastore", "datastore-11"}};
  run.stores->err = MakeError("datastores unreachable");
  // Only the standard switch came back: its port group still names the switch.
  run.switches->answer = {{testing::TwoSwitches()[0]}, MakeError("networks unreachable")};
  LogCapture logs("guest-test");
  const vsphere::GovClient conn = OfflineConnection("HostAgent");

  const auto guests = run.Service()->GetGuests(run.ctx, "tx", conn, HostWith({"vm-2", "vm-1"}));

  ASSERT_EQ(guests.size(), 2u);
  // The host lists vm-2 before vm-1, against the key order of the map the machines are stored in,
  // so this shows whose order counts.
  EXPECT_EQ(guests[0].MorefID, "vm-2");
  EXPECT_TRUE(guests[0].Datastores.empty());
  EXPECT_TRUE(guests[1].Datastores.empty());
  EXPECT_EQ(guests[0].Networks.at(0).VswitchName, "vSwitch0");
  // The read of all guests' datastores, then each guest's own.
  EXPECT_EQ(run.stores->asked.size(), 3u);
  const std::string text = logs.Text();
  EXPECT_THAT(text, HasSubstr("DataNotRetrivedErr Not able to retreive VirtualSwitch Information "
                              "networks unreachable"));
  // Both guests refer to datastore-11, and each one's own failed read must leave a line with its
  // address.
  for (const char* ip : {"10.1.1.2", "10.1.1.1"}) {
    EXPECT_THAT(text, HasSubstr(std::string("DataNotRetrivedErr Not able to retreive datastore "
                                            "info for guest with IP IP ") +
                                ip + " error : datastores unreachable"));
  }
}

// One datastore that cannot be read fails the read of all guests' datastores; each guest then
// reads its own, so only the guest on that datastore goes without, as guest-by-guest reads give.
TEST(GuestInventory, UnreadableDatastoreCostsOnlyItsOwnGuests) {
  GuestRun run;
  run.machines->vms = {
      {"vm-1", Machine("vm-1")}, {"vm-2", Machine("vm-2")}, {"vm-3", Machine("vm-3")}};
  // vm-1 has one readable and one unreadable datastore. Its own read is again a single call for
  // both, so it ends up with neither.
  run.machines->vms["vm-1"].datastore = {{"Datastore", "datastore-11"},
                                         {"Datastore", "datastore-bad"}};
  run.machines->vms["vm-2"].datastore = {{"Datastore", "datastore-12"}};
  // A request that includes this id fails as a whole, which is what spoils the union read and then
  // vm-1's, but not vm-2's.
  run.stores->unreadable = {"datastore-bad"};
  LogCapture logs("guest-test");
  const vsphere::GovClient conn = OfflineConnection("HostAgent");

  const auto guests =
      run.Service()->GetGuests(run.ctx, "tx", conn, HostWith({"vm-1", "vm-2", "vm-3"}));

  ASSERT_EQ(guests.size(), 3u);
  EXPECT_TRUE(guests[0].Datastores.empty());
  ASSERT_EQ(guests[1].Datastores.size(), 1u);
  EXPECT_EQ(guests[1].Datastores[0].Name, "ds-b");
  // vm-3 is empty for another reason: it refers to no datastore, so there is no read to fail and
  // no log line for its address.
  EXPECT_TRUE(guests[2].Datastores.empty());
  // The union, then vm-1's and vm-2's own (vm-3 has none to read).
  EXPECT_THAT(
      run.stores->asked,
      ElementsAre(ElementsAre("datastore-11", "datastore-bad", "datastore-12"),
                  ElementsAre("datastore-11", "datastore-bad"), ElementsAre("datastore-12")));
  const std::string text = logs.Text();
  EXPECT_THAT(text, HasSubstr("datastore info for guest with IP IP 10.1.1.1 error : cannot read "
                              "datastore-bad"));
  EXPECT_THAT(text, Not(HasSubstr("guest with IP IP 10.1.1.2")));
  EXPECT_THAT(text, Not(HasSubstr("guest with IP IP 10.1.1.3")));
}

TEST(GuestInventory, EachGuestGetsItsOwnDatastoresInItsOrder) {
  GuestRun run;
  run.machines->vms = {{"vm-1", Machine("vm-1")}, {"vm-2", Machine("vm-2")}};
  run.machines->vms["vm-1"].datastore = {{"Datastore", "datastore-12"},
                                         {"Datastore", "datastore-11"}};
  run.machines->vms["vm-2"].datastore = {{"Datastore", "datastore-13"},
                                         {"Datastore", "datastore-12"}};
  const vsphere::GovClient conn = OfflineConnection("HostAgent");
  const auto guests = run.Service()->GetGuests(run.ctx, "tx", conn, HostWith({"vm-1", "vm-2"}));
  // The union lists each reference once, in order of first mention: 12 and 11 from vm-1, then 13
  // from vm-2, whose 12 is already there.
  EXPECT_THAT(run.stores->asked,
              ElementsAre(ElementsAre("datastore-12", "datastore-11", "datastore-13")));
  ASSERT_EQ(guests.size(), 2u);
  EXPECT_EQ(
      json::Marshal(guests[0].Datastores),
      R"([{"name":"ds-b","type":"NFS"},{"name":"ds-a","capacityInBytes":1000,"type":"VMFS"}])");
  // vm-2 gets 13 before 12, though the shared read had them the other way round, so records are
  // matched by reference and not by position. datastore-13 isn't among the known stores of
  // GuestRun and comes back with its id as the name.
  EXPECT_EQ(json::Marshal(guests[1].Datastores),
            R"([{"name":"datastore-13"},{"name":"ds-b","type":"NFS"}])");
}

TEST(GuestInventory, MachineReadFailureGivesNothing) {
  GuestRun run;
  run.machines->err = MakeError("ServerFaultCode: NotAuthenticated");
  LogCapture logs("guest-test");
  const vsphere::GovClient conn = OfflineConnection("HostAgent");
  EXPECT_TRUE(run.Service()->GetGuests(run.ctx, "tx", conn, HostWith({"vm-1"})).empty());
  // On failure GetGuest returns an empty record, not an error. Its two tools keys are written even
  // when empty, and the others are left out, so a caller sees this text and not {}.
  EXPECT_EQ(json::Marshal(run.Service()->GetGuest(run.ctx, "tx", conn, VM("vm-1"), HostWith({}))),
            R"({"dependentToolsInstalled":"","dependentToolsRunning":""})");
  EXPECT_THAT(logs.Text(), HasSubstr("DataNotRetrivedErr Not able to retreive Guest Information "
                                     "ServerFaultCode: NotAuthenticated"));
}

}  // namespace
}  // namespace vmwp::collectors::inventory
