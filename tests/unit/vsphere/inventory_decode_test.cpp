// Decoding of the host's switch configuration and network references, and of the datastore,
// port group and cluster properties the inventory reads. vpx-* fixtures are recorded from
// tools/vcsim; the inline answers are written by hand for what the simulator does not fill.
#include <gtest/gtest.h>

#include "support/soap_server.h"
#include "vsphere/inventory.h"
#include "vsphere/records.h"
#include "vsphere/soap.h"

namespace vmwp::vsphere {
namespace {

// The objects of a RetrievePropertiesEx answer, decoded while the document lives.
template <class T>
std::vector<T> Decode(const std::string& body, T (*decode)(const ObjectContent&)) {
  // Parses the text and applies the given decoder to each object; T follows from that function, so
  // &DecodeHostSystem yields a list of HostSystem. A text that does not parse records a failure
  // and gives an empty list, so callers check the size before indexing.
  auto doc = Document::Parse(body, "RetrievePropertiesEx", 200);
  EXPECT_TRUE(doc.ok()) << ErrorText(doc.error());
  std::vector<T> out;
  if (!doc) return out;
  std::vector<ObjectContent> objs;
  DecodeObjects((*doc)->ReturnVal(), objs);
  for (const ObjectContent& oc : objs) out.push_back(decode(oc));
  return out;
}

// Gives hand-written objects the same envelope as a recorded answer, so both kinds go through
// Decode alike. Nothing is escaped here, so the argument has to be well-formed XML already.
std::string Answer(const std::string& objects) {
  return testsupport::SoapResult("RetrievePropertiesEx", "<returnval>" + objects + "</returnval>")
      .body;
}

// Builds one property of an object. The type attribute names the concrete vSphere type, such as
// VmfsDatastoreInfo or NasDatastoreInfo. Its prefix is XMLSchema-instance, where xsi is the common
// choice, and is bound on the element itself, so the fragment can be placed under any object.
std::string Val(const std::string& name, const std::string& type, const std::string& inner) {
  return "<propSet><name>" + name +
         R"(</name><val xmlns:XMLSchema-instance="http://www.w3.org/2001/XMLSchema-instance" )"
         R"(XMLSchema-instance:type=")" +
         type + R"(">)" + inner + "</val></propSet>";
}

TEST(InventoryDecode, RecordedHostSwitchConfiguration) {
  auto hosts = Decode(testsupport::ReadFixture("vsphere/vpx/042-host-config.response.xml"),
                      &DecodeHostSystem);
  ASSERT_FALSE(hosts.empty());
  // Both levels are optional; && tests config before it looks at network, and the dereference
  // below needs both.
  ASSERT_TRUE(hosts[0].config && hosts[0].config->network);
  const HostNetworkInfo& net = *hosts[0].config->network;
  ASSERT_EQ(net.portgroup.size(), 2u);
  EXPECT_EQ(net.portgroup[0].key, "key-vim.host.PortGroup-VM Network");
  EXPECT_EQ(net.portgroup[0].name, "VM Network");
  EXPECT_EQ(net.portgroup[1].name, "Management Network");
  ASSERT_EQ(net.pnic.size(), 2u);
  EXPECT_EQ(net.pnic[1].key, "key-vim.host.PhysicalNic-vmnic1");
  EXPECT_EQ(net.pnic[1].device, "vmnic1");
  ASSERT_EQ(net.vswitch.size(), 1u);
  EXPECT_EQ(net.vswitch[0].name, "vSwitch0");
  // A switch refers to its port groups and adapters by key, not by name; the keys have to be
  // matched with the portgroup and pnic lists to get the names. Here vSwitch0 holds only vmnic0,
  // so vmnic1 is on the host but belongs to no switch.
  EXPECT_EQ(net.vswitch[0].portgroup,
            (std::vector<std::string>{"key-vim.host.PortGroup-VM Network",
                                      "key-vim.host.PortGroup-Management Network"}));
  EXPECT_EQ(net.vswitch[0].pnic, std::vector<std::string>{"key-vim.host.PhysicalNic-vmnic0"});
  EXPECT_TRUE(net.proxy_switch.empty());

  auto refs = Decode(testsupport::ReadFixture("vsphere/vpx/045-host-references.response.xml"),
                     &DecodeHostSystem);
  ASSERT_FALSE(refs.empty());
  // One list mixes standard networks and distributed port groups, so the reference type has to be
  // read along with the id.
  EXPECT_EQ(refs[0].network, (std::vector<ManagedObjectReference>{
                                 {"Network", "network-7"},
                                 {"DistributedVirtualPortgroup", "dvportgroup-11"},
                                 {"DistributedVirtualPortgroup", "dvportgroup-13"}}));
}

// Repeated pnic and uplinkPort elements collect into lists in document order. DVS-A has two of
// each, while DVS-B has only a name and has to give empty lists instead of taking over those of
// its neighbour.
TEST(InventoryDecode, ProxySwitchesWithUplinkPorts) {
  const std::string proxy =
      "<proxySwitch><dvsName>DVS-A</dvsName><pnic>key-vmnic2</pnic><pnic>key-vmnic3</pnic>"
      "<uplinkPort><key>16</key><value>uplink1</value></uplinkPort>"
      "<uplinkPort><key>17</key><value>uplink2</value></uplinkPort></proxySwitch>"
      "<proxySwitch><dvsName>DVS-B</dvsName></proxySwitch>";
  auto hosts = Decode(
      Answer(R"(<objects><obj type="HostSystem">host-1</obj>)" +
             Val("config", "HostConfigInfo", "<network>" + proxy + "</network>") + "</objects>"),
      &DecodeHostSystem);
  ASSERT_EQ(hosts.size(), 1u);
  const auto& ps = hosts[0].config->network->proxy_switch;
  ASSERT_EQ(ps.size(), 2u);
  EXPECT_EQ(ps[0].dvs_name, "DVS-A");
  EXPECT_EQ(ps[0].pnic, (std::vector<std::string>{"key-vmnic2", "key-vmnic3"}));
  ASSERT_EQ(ps[0].uplink_port.size(), 2u);
  EXPECT_EQ(ps[0].uplink_port[1].key, "17");
  EXPECT_EQ(ps[0].uplink_port[1].value, "uplink2");
  EXPECT_EQ(ps[1].dvs_name, "DVS-B");
  EXPECT_TRUE(ps[1].pnic.empty() && ps[1].uplink_port.empty());
}

// Sends two datastores in one answer to show that each is decoded on its own: the first has a vmfs
// element with two extents inside info, the second a nas element and therefore no vmfs value.
TEST(InventoryDecode, DatastoreExtentsOnlyOnVmfs) {
  const std::string vmfs =
      R"(<objects><obj type="Datastore">ds-1</obj>)" +
      Val("summary", "DatastoreSummary",
          "<name>vmfs-01</name><capacity>1000</capacity><uncommitted>250</uncommitted>"
          "<type>VMFS</type><multipleHostAccess>true</multipleHostAccess>") +
      Val("info", "VmfsDatastoreInfo",
          "<name>vmfs-01</name><vmfs><name>vmfs-01</name><uuid>5f1c-aa</uuid>"
          "<extent><diskName>naa.01</diskName><partition>1</partition></extent>"
          "<extent><diskName>naa.02</diskName><partition>3</partition></extent></vmfs>") +
      "</objects>";
  // The summary leaves out multipleHostAccess, so the check below can tell an absent flag from one
  // that is false.
  const std::string nfs =
      R"(<objects><obj type="Datastore">ds-2</obj>)" +
      Val("summary", "DatastoreSummary", "<name>nfs-01</name><type>NFS</type>") +
      Val("info", "NasDatastoreInfo", "<nas><remoteHost>f1</remoteHost></nas>") + "</objects>";
  auto ds = Decode(Answer(vmfs + nfs), &DecodeDatastoreDetail);
  ASSERT_EQ(ds.size(), 2u);
  EXPECT_EQ(ds[0].self.value, "ds-1");
  EXPECT_EQ(ds[0].capacity, 1000);
  EXPECT_EQ(ds[0].uncommitted, 250);
  // The flag is optional; comparing it with true fails both when it is false and when it is
  // absent.
  EXPECT_EQ(ds[0].multiple_host_access, true);
  ASSERT_TRUE(ds[0].vmfs.has_value());
  EXPECT_EQ(ds[0].vmfs->uuid, "5f1c-aa");
  ASSERT_EQ(ds[0].vmfs->extent.size(), 2u);
  EXPECT_EQ(ds[0].vmfs->extent[1].disk_name, "naa.02");
  // The second extent has partition 3, not 2, so a number taken from its position in the list
  // would be noticed.
  EXPECT_EQ(ds[0].vmfs->extent[1].partition, 3);
  EXPECT_EQ(ds[1].name, "nfs-01");
  EXPECT_FALSE(ds[1].multiple_host_access.has_value());
  EXPECT_FALSE(ds[1].vmfs.has_value());
}

TEST(InventoryDecode, RecordedPortGroupTags) {
  auto pgs =
      Decode(testsupport::ReadFixture("vsphere/vpx-enriched/072-dvpg-config-key-tag.response.xml"),
             &DecodeDistributedPortgroup);
  ASSERT_EQ(pgs.size(), 2u);
  EXPECT_EQ(pgs[0].key, "dvportgroup-11");
  EXPECT_EQ(pgs[0].name, "DVS0-DVUplinks-9");
  // Both entries are distributed port groups of the same type; the system tag is what marks the
  // first as the uplink group. The ordinary group has an empty tag list.
  EXPECT_EQ(pgs[0].tag_keys, std::vector<std::string>{"SYSTEM/DVS.UPLINKPG"});
  EXPECT_EQ(pgs[1].name, "DC0_DVPG0");
  EXPECT_TRUE(pgs[1].tag_keys.empty());
}

// One cluster shows several ways a setting can come out: absent for das_enabled and dpm_enabled,
// empty text for the EVC mode key, and a real value for drs_enabled. An absent flag is therefore
// not the same as one that is switched off.
TEST(InventoryDecode, RecordedClusterWithUnsetSettings) {
  auto cs = Decode(testsupport::ReadFixture("vsphere/vpx/081-cluster.response.xml"),
                   &DecodeClusterComputeResource);
  ASSERT_EQ(cs.size(), 1u);
  const ClusterComputeResource& c = cs[0];
  EXPECT_EQ(c.parent, (ManagedObjectReference{"Folder", "folder-4"}));
  EXPECT_EQ(c.name, "DC0_C0");
  EXPECT_FALSE(c.das_enabled.has_value());  // <dasConfig></dasConfig>
  EXPECT_EQ(c.current_evc_mode_key, "");    // a cluster summary without a key
  EXPECT_EQ(c.num_vmotions, 0);
  EXPECT_FALSE(c.dpm_enabled.has_value());
  EXPECT_EQ(c.drs_enabled, true);
  // The hosts are compared as type and id pairs in the order of the answer, so a reordered list
  // fails too.
  EXPECT_EQ(c.host, (std::vector<ManagedObjectReference>{{"HostSystem", "host-34"},
                                                         {"HostSystem", "host-42"}}));
}

}  // namespace
}  // namespace vmwp::vsphere
