// The virtual-switch service against canned SOAP answers: standard and distributed switches,
// uplink port groups per switch, and the failure rules of the network reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <algorithm>

#include "collectors/inventory/services.h"
#include "json/writer.h"
#include "unit/collectors/soap_script.h"

namespace vmwp::collectors::inventory {
namespace {

using namespace soap_script;  // NOLINT: the canned-answer builders
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A host with one standard switch (one port group and one adapter unknown to the host) and two
// distributed switches with their own adapters and uplink ports.
vsphere::HostSystem SwitchHost() {
  // The keys key-pg-gone and key-vmnic9 are named by vSwitch0 but have no record in the lists
  // above it, so the expected JSON shows them with a key and nothing else.
  vsphere::HostSystem h;
  h.self = {"HostSystem", "host-34"};
  auto& net = h.config.emplace().network.emplace();
  net.portgroup = {{"key-pg-vm", "VM Network"}, {"key-pg-mgmt", "Management Network"}};
  // Gives each switch an adapter of its own; for 2 the entry is vmnic2, 00:50:56:00:00:02 and
  // key-vmnic2. The index is pasted in as the last MAC digit, so it has to stay a single digit.
  for (int i = 0; i < 4; ++i) {
    const std::string n = std::to_string(i);
    net.pnic.push_back({"vmnic" + n, "00:50:56:00:00:0" + n, "key-vmnic" + n});
  }
  net.vswitch = {
      {"vSwitch0", {"key-pg-vm", "key-pg-mgmt", "key-pg-gone"}, {"key-vmnic0", "key-vmnic9"}},
      {"vSwitch1", {}, {"key-vmnic1"}}};
  // The uplink port keys differ between the switches, 16 and 17 against 32, so uplinks that land
  // on the wrong switch show in the output.
  net.proxy_switch = {{"DVS-A", {"key-vmnic2"}, {{"16", "uplink1"}, {"17", "uplink2"}}},
                      {"DVS-B", {"key-vmnic3"}, {{"32", "uplink-b"}}}};
  // Of the four distributed port groups, 13 and 21 are ordinary, 11 carries the uplink tag and 20
  // has details that cannot be read.
  h.network = {{"Network", "network-7"},
               {"DistributedVirtualPortgroup", "dvportgroup-11"},
               {"DistributedVirtualPortgroup", "dvportgroup-13"},
               {"DistributedVirtualPortgroup", "dvportgroup-20"},
               {"DistributedVirtualPortgroup", "dvportgroup-21"}};
  return h;
}

// Carries the three properties the network read asks for. Leaving one out is not neutral: a
// summary reported as missing makes the whole network read fail, as the "missing network" case
// shows.
std::string Network(const std::string& type, const std::string& id, const std::string& name) {
  return Obj(type, id,
             Val("name", "xsd:string", name) +
                 Val("summary", "NetworkSummary", "<name>" + name + "</name>") +
                 Val("host", "ArrayOfManagedObjectReference", ""));
}
// The tags are raw Tag elements. SYSTEM/DVS.UPLINKPG turns the group into an uplink group; another
// tag such as team/backup, or none, leaves it an ordinary one.
std::string Portgroup(const std::string& id, const std::string& name, const std::string& tags) {
  return Obj(
      "DistributedVirtualPortgroup", id,
      Val("name", "xsd:string", name) + Val("key", "xsd:string", id) +
          Val("config", "DVPortgroupConfigInfo", "<key>" + id + "</key><name>" + name + "</name>") +
          Val("tag", "ArrayOfTag", tags));
}

// Matches on the type in the request's property spec, which tells the network read apart from the
// port group read, although both use RetrievePropertiesEx.
const Rule kNetworks{
    "RetrievePropertiesEx", "<type>Network</type>",
    Objects(Network("DistributedVirtualPortgroup", "dvportgroup-13", "DC0_DVPG0") +
            Network("Network", "network-7", "VM Network") +
            Network("DistributedVirtualPortgroup", "dvportgroup-11", "DVS-Uplinks") +
            Network("DistributedVirtualPortgroup", "dvportgroup-21", "Backup") +
            Network("DistributedVirtualPortgroup", "dvportgroup-20", "Unreadable"))};
// dvportgroup-20's details cannot be read: it is left out without an error.
const Rule kPortgroups{
    "RetrievePropertiesEx", "<type>DistributedVirtualPortgroup</type>",
    Objects(
        Portgroup("dvportgroup-21", "Backup", "<Tag><key>team/backup</key></Tag>") +
        Obj("DistributedVirtualPortgroup", "dvportgroup-20", Missing("config", "NoPermission")) +
        Portgroup("dvportgroup-13", "DC0_DVPG0", "") +
        Portgroup("dvportgroup-11", "DVS-Uplinks", "<Tag><key>SYSTEM/DVS.UPLINKPG</key></Tag>"))};

// Holds two array elements without the surrounding brackets, so that a test can close the array
// here or append distributed switches. vSwitch1 has no port groups and therefore no portGroups
// key.
const char* kStandardJson =
    R"({"type":"StandardVirtualSwitch","name":"vSwitch0",)"
    R"("physicalNICs":[{"key":"key-vmnic0","name":"vmnic0","mac":"00:50:56:00:00:00"},{"key":"key-vmnic9"}],)"
    R"("portGroups":[{"key":"key-pg-vm","name":"VM Network"},{"key":"key-pg-mgmt","name":"Management Network"},)"
    R"({"key":"key-pg-gone"}]},)"
    R"({"type":"StandardVirtualSwitch","name":"vSwitch1",)"
    R"("physicalNICs":[{"key":"key-vmnic1","name":"vmnic1","mac":"00:50:56:00:00:01"}]})";

// Every list view made on the way was destroyed again.
void ExpectEveryViewDestroyed(const CannedSoapServer& server) {
  // Compares counts only, so a run that makes no view passes as well; tests that care about the
  // calls themselves check the method list.
  const auto methods = server.Methods();
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "CreateListView"),
            std::count(methods.begin(), methods.end(), "DestroyView"));
}

// Makes a new service and client for each call, so nothing carries over between runs except what
// the server has recorded.
VirtualSwitches Switches(const CannedSoapServer& server, const vsphere::HostSystem& host) {
  const vsphere::GovClient conn = server.Client();
  return NewVirtualSwitchService()->CollectVirtualSwitchInfo(Context::Background(), conn, host);
}

TEST(VirtualSwitchService, StandardThenDistributedSwitchesEachWithItsOwnUplinks) {
  // The view rules are scripted although no view is expected: an unwanted one would then succeed
  // and be caught by the method list below.
  CannedSoapServer server(Script({kCreateView, kDestroyView, kPortgroups, kNetworks}));
  VirtualSwitches got = Switches(server, SwitchHost());
  EXPECT_EQ(got.Err, nullptr) << ErrorText(got.Err);
  // Both distributed switches list the same port groups, 13 and 21, and differ in adapters and
  // uplinks. The group tagged as uplink moves out of portGroups into uplinkPortGroups, where it
  // carries the ports of the switch at hand. The scripted answer gives 21 before 13 while the
  // result has 13 first, so the output does not follow the order of the port group read.
  EXPECT_EQ(
      json::Marshal(got.Switches),
      std::string("[") + kStandardJson +
          R"(,{"type":"DistributedVirtualSwitch","name":"DVS-A",)"
          R"("physicalNICs":[{"key":"key-vmnic2","name":"vmnic2","mac":"00:50:56:00:00:02"}],)"
          R"("portGroups":[{"key":"dvportgroup-13","name":"DC0_DVPG0"},{"key":"dvportgroup-21","name":"Backup"}],)"
          R"("uplinkPortGroups":[{"name":"DVS-Uplinks","uplinks":[{"key":"16","value":"uplink1"},)"
          R"({"key":"17","value":"uplink2"}]}]},)"
          R"({"type":"DistributedVirtualSwitch","name":"DVS-B",)"
          R"("physicalNICs":[{"key":"key-vmnic3","name":"vmnic3","mac":"00:50:56:00:00:03"}],)"
          R"("portGroups":[{"key":"dvportgroup-13","name":"DC0_DVPG0"},{"key":"dvportgroup-21","name":"Backup"}],)"
          R"("uplinkPortGroups":[{"name":"DVS-Uplinks","uplinks":[{"key":"32","value":"uplink-b"}]}]}])");
  // Both reads name their objects: no view is made.
  EXPECT_THAT(server.Methods(), ElementsAre("RetrievePropertiesEx", "RetrievePropertiesEx"));
  // The first call is the network read and the second the port group read. The path checks match
  // adjacent pathSet elements, so they pin the order of the properties as well as their names.
  const auto calls = server.Calls();
  EXPECT_THAT(calls[0].body, HasSubstr(R"(<obj type="Network">network-7</obj>)"));
  EXPECT_THAT(calls[0].body, HasSubstr("<type>Network</type><pathSet>summary</"
                                       "pathSet><pathSet>host</pathSet><pathSet>name</pathSet>"));
  EXPECT_THAT(calls[1].body,
              HasSubstr(R"(<obj type="DistributedVirtualPortgroup">dvportgroup-11)"));
  EXPECT_THAT(calls[1].body,
              HasSubstr("<pathSet>config</pathSet><pathSet>key</pathSet><pathSet>tag</pathSet>"));
}

// Each case makes the network read fail in another way and checks the error text, the switches
// that remain and the exact sequence of calls, which is what shows whether a second attempt was
// made.
TEST(VirtualSwitchService, UnreadableNetworksLeaveTheStandardSwitchesAndTheError) {
  struct Case {
    const char* name;
    std::vector<Rule> rules;
    std::string error;
    std::vector<std::string> methods;
  };
  // The first two cases use an empty match text, which fits every retrieval, so the second attempt
  // over the view is refused like the first. In the third the server does answer, but one network
  // lacks its summary: that fails the read although network-7 was complete, and neither a view nor
  // a port group read follows.
  const Case cases[] = {
      // A lost session is not asked again over a view.
      {"session",
       {kCreateView,
        kDestroyView,
        {"RetrievePropertiesEx", "", SoapFaultAnswer("NotAuthenticated")}},
       "not authenticated",
       {"RetrievePropertiesEx"}},
      // A refused read is tried once more over a list view of the networks, which is destroyed.
      {"retrieval",
       {kCreateView,
        kDestroyView,
        {"RetrievePropertiesEx", "", SoapFaultAnswer("InvalidArgument", "bad spec")}},
       "bad spec",
       {"RetrievePropertiesEx", "CreateListView", "RetrievePropertiesEx", "DestroyView"}},
      {"missing network",
       {kCreateView,
        kDestroyView,
        {"RetrievePropertiesEx", "<type>Network</type>",
         Objects(Network("Network", "network-7", "VM Network") +
                 Obj("DistributedVirtualPortgroup", "dvportgroup-11",
                     Missing("summary", "NoPermission")))}},
       "cannot read summary of DistributedVirtualPortgroup dvportgroup-11",
       {"RetrievePropertiesEx"}},
  };
  for (const Case& c : cases) {
    // A server per case starts with an empty call log, so the method list holds this case alone.
    CannedSoapServer server(Script(c.rules));
    VirtualSwitches got = Switches(server, SwitchHost());
    EXPECT_THAT(ErrorText(got.Err), HasSubstr(c.error)) << c.name;
    // Neither distributed switch is listed, although the host record knows their names and
    // adapters. That differs from a failed port group read, which keeps them.
    EXPECT_EQ(json::Marshal(got.Switches), std::string("[") + kStandardJson + "]") << c.name;
    EXPECT_EQ(server.Methods(), c.methods) << c.name;
  }
}

TEST(VirtualSwitchService, UnreadablePortGroupsAreSkippedSilently) {
  CannedSoapServer server(
      Script({kCreateView,
              kDestroyView,
              kNetworks,
              {"RetrievePropertiesEx", "<type>DistributedVirtualPortgroup</type>",
               SoapFaultAnswer("NoPermission")}}));
  vsphere::HostSystem host = SwitchHost();
  // Keeps only DVS-A, which shortens the expected JSON.
  host.config->network->proxy_switch.resize(1);
  VirtualSwitches got = Switches(server, host);
  EXPECT_EQ(got.Err, nullptr) << ErrorText(got.Err);
  // DVS-A stays with its adapters but has neither portGroups nor uplinkPortGroups. Its uplink
  // ports disappear too, since they are reported under an uplink port group and none could be
  // read.
  EXPECT_EQ(
      json::Marshal(got.Switches),
      std::string("[") + kStandardJson +
          R"(,{"type":"DistributedVirtualSwitch","name":"DVS-A",)"
          R"("physicalNICs":[{"key":"key-vmnic2","name":"vmnic2","mac":"00:50:56:00:00:02"}]}])");
  ExpectEveryViewDestroyed(server);
}

// One port group whose read fails fails the read of them all; each is then read on its own, so
// only that one is left out: the switches are those of a read where it alone was unreadable.
TEST(VirtualSwitchService, PortGroupFailingTheReadOfAllIsLeftOutAlone) {
  // The reference run, where one answer covers all groups and marks only the config of
  // dvportgroup-20 as missing.
  CannedSoapServer whole(Script({kCreateView, kDestroyView, kNetworks, kPortgroups}));
  const VirtualSwitches want = Switches(whole, SwitchHost());
  // Stops the test here on an error, because a comparison with a failed reference would prove
  // nothing.
  ASSERT_EQ(want.Err, nullptr) << ErrorText(want.Err);

  // Builds the text by which a request names one port group. The closing tag is part of it, so an
  // id cannot match a longer one that begins the same.
  auto alone = [](const std::string& id) {
    return std::string(R"(<obj type="DistributedVirtualPortgroup">)") + id + "</obj>";
  };
  // The first matching rule answers, so the order counts. The network rule leads because that read
  // also names the port groups. The rule for 20 precedes those for 21, 13 and 11: a request naming
  // all four fits each of them and has to fail, not return a single group. The rule by type comes
  // last, since it would otherwise catch the single reads too.
  CannedSoapServer server(
      Script({kCreateView,
              kDestroyView,
              kNetworks,
              {"RetrievePropertiesEx", alone("dvportgroup-20"), SoapFaultAnswer("NoPermission")},
              {"RetrievePropertiesEx", alone("dvportgroup-21"),
               Objects(Portgroup("dvportgroup-21", "Backup", "<Tag><key>team/backup</key></Tag>"))},
              {"RetrievePropertiesEx", alone("dvportgroup-13"),
               Objects(Portgroup("dvportgroup-13", "DC0_DVPG0", ""))},
              {"RetrievePropertiesEx", alone("dvportgroup-11"),
               Objects(Portgroup("dvportgroup-11", "DVS-Uplinks",
                                 "<Tag><key>SYSTEM/DVS.UPLINKPG</key></Tag>"))},
              // The read of them all over the view fails because of dvportgroup-20.
              {"RetrievePropertiesEx", "<type>DistributedVirtualPortgroup</type>",
               SoapFaultAnswer("NoPermission")}}));
  const VirtualSwitches got = Switches(server, SwitchHost());
  EXPECT_EQ(got.Err, nullptr) << ErrorText(got.Err);
  // The reads return the groups in different orders and numbers of calls, yet the resulting JSON
  // has to be identical.
  EXPECT_EQ(json::Marshal(got.Switches), json::Marshal(want.Switches));
  ExpectEveryViewDestroyed(server);
}

TEST(VirtualSwitchService, HostWithoutNetworksOrConfiguration) {
  // Without rules the server answers a call with a fault, and the call is still recorded.
  CannedSoapServer server(Script({}));
  vsphere::HostSystem host = SwitchHost();
  // An empty network list is no error: DVS-A keeps its adapters, has no port groups, and the
  // server is not contacted.
  host.network.clear();
  host.config->network->proxy_switch.resize(1);
  VirtualSwitches got = Switches(server, host);
  EXPECT_EQ(got.Err, nullptr);
  EXPECT_EQ(
      json::Marshal(got.Switches),
      std::string("[") + kStandardJson +
          R"(,{"type":"DistributedVirtualSwitch","name":"DVS-A",)"
          R"("physicalNICs":[{"key":"key-vmnic2","name":"vmnic2","mac":"00:50:56:00:00:02"}]}])");
  EXPECT_TRUE(server.Calls().empty());

  // A default host has no config, hence no switches of either kind, and this too counts as
  // success.
  got = Switches(server, vsphere::HostSystem{});
  EXPECT_EQ(got.Err, nullptr);
  EXPECT_TRUE(got.Switches.empty());
}

}  // namespace
}  // namespace vmwp::collectors::inventory
