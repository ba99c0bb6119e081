// Decoding of the host inventory properties (summary, config, hardware) and of the licence
// answers. esx-* and vpx-* fixtures are recorded from tools/vcsim (the host answer trimmed to the
// members read here); host-asset-edges and the empty answers are written by hand.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "vsphere/license.h"
#include "vsphere/property.h"
#include "vsphere/records.h"
#include "vsphere/soap.h"

namespace vmwp::vsphere {
namespace {

// Loads a fixture from below VMWP_FIXTURES_DIR and parses it as the status 200 answer to the given
// method. Problems are recorded with EXPECT, which does not stop the test, so the result can be
// null and callers have to check it before use.
std::unique_ptr<Document> Parse(const std::string& rel, std::string_view method) {
  std::ifstream in(std::string(VMWP_FIXTURES_DIR) + "/vsphere/" + rel, std::ios::binary);
  EXPECT_TRUE(in.good()) << rel;
  std::stringstream ss;
  ss << in.rdbuf();
  auto doc = Document::Parse(ss.str(), method, 200);
  EXPECT_TRUE(doc.ok()) << ErrorText(doc.error());
  return doc.ok() ? std::move(doc).value() : nullptr;
}

// Takes a fixture through the whole chain: parse the answer, split it into ObjectContent entries,
// decode each one as a host. The list is empty when parsing failed, which is why the tests assert
// its size before they index it.
std::vector<HostSystem> Hosts(const std::string& rel) {
  auto doc = Parse(rel, "RetrievePropertiesEx");
  std::vector<HostSystem> out;
  if (!doc) return out;
  std::vector<ObjectContent> objs;
  DecodeObjects(doc->ReturnVal(), objs);
  // Decoding takes place while doc is still alive; only the HostSystem records leave this
  // function.
  for (const ObjectContent& oc : objs) out.push_back(DecodeHostSystem(oc));
  return out;
}

TEST(HostAssetDecode, RecordedHostCarriesEveryInventoryMember) {
  auto hosts = Hosts("asset/esx-host-asset.response.xml");
  ASSERT_EQ(hosts.size(), 1u);
  const HostSystem& h = hosts[0];

  // ASSERT rather than EXPECT, because dereferencing an empty optional on the next line would be
  // undefined behaviour. The same holds for config, services, network and hardware below.
  ASSERT_TRUE(h.summary.has_value());
  const HostSummary& s = *h.summary;
  EXPECT_TRUE(s.has_hardware);
  EXPECT_EQ(s.vendor, "Example Server Co.");
  EXPECT_EQ(s.hardware_uuid, "564d2f12-8041-639b-5018-05a835b72eaf");
  EXPECT_EQ(s.cpu_model, "Intel(R) Core(TM) i7-3615QM CPU @ 2.30GHz");
  EXPECT_EQ(s.cpu_mhz, 2294);
  EXPECT_EQ(s.num_cpu_pkgs, 1);
  EXPECT_EQ(s.num_cpu_cores, 2);
  EXPECT_EQ(s.num_cpu_threads, 4);
  // The byte count is above 2147483647, the largest signed 32-bit value, hence the LL suffix.
  EXPECT_EQ(s.memory_size, 4294430720LL);
  EXPECT_EQ(s.name, "localhost.localdomain");

  ASSERT_TRUE(h.config.has_value());
  const HostConfig& c = *h.config;
  EXPECT_EQ(c.product_name, "VMware ESXi");
  EXPECT_EQ(c.product_vendor, "VMware, Inc.");
  EXPECT_EQ(c.product_version, "6.5.0");
  EXPECT_EQ(c.product_build, "5969303");
  // The offset is in seconds east of UTC: 19800 / 3600 = 5.5 hours.
  EXPECT_EQ(c.time_zone_gmt_offset, 19800);
  EXPECT_EQ(c.time_zone_description, "Asia/Kolkata");
  ASSERT_TRUE(c.services.has_value());
  ASSERT_EQ(c.services->size(), 3u);
  EXPECT_EQ((*c.services)[1].key, "ntpd");
  EXPECT_FALSE((*c.services)[1].running);

  ASSERT_TRUE(c.network.has_value());
  ASSERT_EQ(c.network->vnic.size(), 1u);
  EXPECT_TRUE(c.network->console_vnic.empty());
  const HostVirtualNic& vmk0 = c.network->vnic[0];
  EXPECT_EQ(vmk0.key, "key-vim.host.VirtualNic-vmk0");
  EXPECT_EQ(vmk0.device, "vmk0");
  EXPECT_EQ(vmk0.portgroup, "Management Network");
  EXPECT_EQ(vmk0.mac, "00:0c:29:81:d8:a0");
  EXPECT_EQ(vmk0.ip_address, "127.0.20.11");
  EXPECT_EQ(vmk0.subnet_mask, "255.255.255.0");
  EXPECT_TRUE(vmk0.dhcp);
  // Comparing the optional list with a plain vector also fails when the list is absent, so no
  // separate has_value check is needed.
  EXPECT_EQ(vmk0.ipv6_addresses, std::vector<std::string>{"fd00::20:11"});
  EXPECT_EQ(vmk0.default_gateway, "127.0.20.1");

  ASSERT_TRUE(h.hardware.has_value());
  const HostSystemIdentity& id = h.hardware->system_info;
  EXPECT_EQ(h.hardware->memory_size, 4294430720LL);
  EXPECT_EQ(id.vendor, "Example Server Co.");
  EXPECT_EQ(id.model, "ES-2400");
  EXPECT_EQ(id.serial_number, "");
  // A type key may occur more than once. Both ServiceTag entries are kept, the filler text as well
  // as the real tag, so choosing between them is left to whoever reads the list.
  ASSERT_EQ(id.other_identifying_info.size(), 3u);
  EXPECT_EQ(id.other_identifying_info[1].type_key, "ServiceTag");
  EXPECT_EQ(id.other_identifying_info[1].value, "To be filled by O.E.M.");
  EXPECT_EQ(id.other_identifying_info[2].type_key, "ServiceTag");
  EXPECT_EQ(id.other_identifying_info[2].value, "SVCTAG-11");
  ASSERT_TRUE(h.hardware->bios_info.has_value());
  EXPECT_EQ(h.hardware->bios_info->vendor, "Example Firmware Inc.");
  EXPECT_EQ(h.hardware->bios_info->bios_version, "2.14.1");

  const auto& pci = h.hardware->pci_devices;
  ASSERT_EQ(pci.size(), 4u);
  EXPECT_EQ(pci[0].id, "0000:00:00.0");
  EXPECT_EQ(pci[0].device_id, 3072);
  EXPECT_EQ(pci[0].vendor_name, "Example Chipset Co.");
  EXPECT_EQ(pci[2].id, "0000:03:00.0");
  // Device ids are held as signed 16-bit numbers, so the upper half of the range turns negative:
  // 0xA0F3 is 41203, and 41203 - 65536 = -24333.
  EXPECT_EQ(pci[2].device_id, -24333);  // 0xA0F3
  EXPECT_EQ(pci[2].device_name, "Ethernet Controller 10G");
  // The largest signed 16-bit value, the last one that stays positive.
  EXPECT_EQ(pci[3].device_id, 32767);
}

// Two hosts that each leave out different parts. The test separates three outcomes: an optional
// without a value, a value that is present but empty, and a plain member left at its default.
TEST(HostAssetDecode, AbsentMembersStayApartFromEmptyOnes) {
  auto hosts = Hosts("asset/host-asset-edges.response.xml");
  ASSERT_EQ(hosts.size(), 2u);

  // host-1: config and hardware without dateTimeInfo, product maker/build or biosInfo.
  const HostSystem& h1 = hosts[0];
  EXPECT_FALSE(h1.summary.has_value());
  ASSERT_TRUE(h1.config.has_value());
  EXPECT_EQ(h1.config->product_name, "VMware ESXi");
  EXPECT_FALSE(h1.config->product_vendor.has_value());
  EXPECT_FALSE(h1.config->product_build.has_value());
  EXPECT_FALSE(h1.config->time_zone_gmt_offset.has_value());
  EXPECT_FALSE(h1.config->time_zone_description.has_value());
  ASSERT_TRUE(h1.hardware.has_value());
  EXPECT_FALSE(h1.hardware->bios_info.has_value());
  EXPECT_EQ(h1.hardware->system_info.serial_number, "SN-1");

  // Identifying information keeps the server's order, types mixed.
  const auto& other = h1.hardware->system_info.other_identifying_info;
  ASSERT_EQ(other.size(), 3u);
  // Key and value are joined so that one comparison checks the pair. TAG-B comes before TAG-A,
  // which would show any sorting, and the AssetTag between them would show grouping by type.
  EXPECT_EQ(other[0].type_key + "=" + other[0].value, "ServiceTag=TAG-B");
  EXPECT_EQ(other[1].type_key + "=" + other[1].value, "AssetTag=ASSET-7");
  EXPECT_EQ(other[2].type_key + "=" + other[2].value, "ServiceTag=TAG-A");

  ASSERT_EQ(h1.hardware->pci_devices.size(), 2u);
  EXPECT_EQ(h1.hardware->pci_devices[0].device_id, -24333);  // 41203 spelt unsigned
  // The lowest signed 16-bit value, the opposite end of the range from the 32767 of the recorded
  // host.
  EXPECT_EQ(h1.hardware->pci_devices[1].device_id, -32768);

  ASSERT_TRUE(h1.config->network.has_value());
  const HostNetworkInfo& net = *h1.config->network;
  ASSERT_EQ(net.vnic.size(), 2u);
  // nic is a reference into hosts, which therefore has to outlive the table. ip and gateway are
  // optional so that a row can expect absence, while a missing mask shows only as empty text.
  struct Case {
    const HostVirtualNic& nic;
    const char* device;
    std::optional<std::string> ip;
    const char* mask;
    bool dhcp;
    bool has_ipv6;
    std::optional<std::string> gateway;
  };
  // The console adapter is fetched with at(0), which throws on an empty list instead of reading
  // past its end; the size of that list is not asserted beforehand.
  const Case cases[] = {
      // IPv4 without a route specification nor IPv6 configuration.
      {net.vnic[0], "vmk0", "192.0.2.10", "255.255.255.0", false, false, std::nullopt},
      // No spec.ip; a route specification without its configuration.
      {net.vnic[1], "vmk1", std::nullopt, "", false, false, std::nullopt},
      // An empty IPv6 configuration is an empty list, not an absent one.
      {net.console_vnic.at(0), "vswif0", "192.0.2.20", "255.255.0.0", true, true, "192.0.2.1"},
  };
  for (const Case& c : cases) {
    // Adds the device name to any failure in this round, as the checks are shared by all rows.
    SCOPED_TRACE(c.device);
    EXPECT_EQ(c.nic.device, c.device);
    EXPECT_EQ(c.nic.key, std::string("key-vim.host.VirtualNic-") + c.device);
    EXPECT_EQ(c.nic.ip_address, c.ip);
    EXPECT_EQ(c.nic.subnet_mask, c.mask);
    EXPECT_EQ(c.nic.dhcp, c.dhcp);
    EXPECT_EQ(c.nic.ipv6_addresses.has_value(), c.has_ipv6);
    // Rows without an IPv6 configuration have no list to look into; whether there should be one
    // was compared just above.
    if (c.nic.ipv6_addresses) {
      EXPECT_TRUE(c.nic.ipv6_addresses->empty());
    }
    EXPECT_EQ(c.nic.default_gateway, c.gateway);
  }
  // vmk1 has no IP address but still carries its MAC, so a missing spec.ip does not cost the
  // adapter its other members.
  EXPECT_FALSE(net.vnic[1].mac.empty());

  // host-2: summary without hardware; config and hardware reached through sub-paths only.
  const HostSystem& h2 = hosts[1];
  ASSERT_TRUE(h2.summary.has_value());
  // has_hardware tells a package count that was not sent from a real zero: num_cpu_pkgs reads 0
  // here, and only the flag shows that no hardware stood behind it.
  EXPECT_FALSE(h2.summary->has_hardware);
  EXPECT_FALSE(h2.summary->vendor.has_value());
  EXPECT_EQ(h2.summary->num_cpu_pkgs, 0);
  EXPECT_EQ(h2.summary->name, "host-2.example.test");
  ASSERT_TRUE(h2.config.has_value());
  // Negative offsets lie west of UTC: -18000 / 3600 = -5 hours.
  EXPECT_EQ(h2.config->time_zone_gmt_offset, -18000);
  // A sub-path is enough to bring config into being, but only the parts it reaches are filled: the
  // zone offset is there, the network is not.
  EXPECT_FALSE(h2.config->network.has_value());
  ASSERT_TRUE(h2.hardware.has_value());
  EXPECT_FALSE(h2.hardware->bios_info.has_value());
  EXPECT_TRUE(h2.hardware->system_info.other_identifying_info.empty());
  ASSERT_EQ(h2.hardware->pci_devices.size(), 2u);
  EXPECT_EQ(h2.hardware->pci_devices[1].id, "0000:03:00.0");
  EXPECT_EQ(h2.hardware->pci_devices[1].device_id, -24333);
}

// Reads the licenses property of the single object in the answer. An empty result can mean no
// licences, no object or a failed parse; the last two also record a test failure, so a check for
// an empty list cannot pass on a broken fixture.
std::vector<LicenseInfo> Licenses(const std::string& rel) {
  auto doc = Parse(rel, "RetrievePropertiesEx");
  if (!doc) return {};
  std::vector<ObjectContent> objs;
  DecodeObjects(doc->ReturnVal(), objs);
  EXPECT_EQ(objs.size(), 1u);
  // The size check above does not stop the function, so the empty case is handled again before
  // objs[0] is touched.
  return objs.empty() ? std::vector<LicenseInfo>{} : DecodeLicenses(objs[0].Find("licenses"));
}

TEST(LicenseDecode, LicenceListsInOrder) {
  auto esx = Licenses("asset/esx-licenses.response.xml");
  ASSERT_EQ(esx.size(), 2u);
  EXPECT_EQ(esx[0].license_key, "00000-00000-00000-00000-00000");
  EXPECT_EQ(esx[0].name, "Evaluation Mode");
  EXPECT_EQ(esx[1].license_key, "10000-20000-30000-40000-50011");
  EXPECT_EQ(esx[1].name, "Hypervisor Enterprise Plus");

  EXPECT_TRUE(Licenses("asset/licenses-empty.response.xml").empty());
}

TEST(LicenseDecode, AssignmentsWithDisplayNames) {
  auto doc = Parse("asset/vpx-assigned-licenses.response.xml", "QueryAssignedLicenses");
  // Parse returns null on failure and doc is dereferenced next, so the test has to stop here.
  ASSERT_NE(doc, nullptr);
  // This method answers with the assignments themselves, not with properties of objects, so the
  // response element is decoded directly and DecodeObjects plays no part.
  auto all = DecodeLicenseAssignments(doc->Response());
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].entity_display_name, "vcsim.example.test");
  EXPECT_EQ(all[0].assigned.license_key, "00000-00000-00000-00000-00000");
  EXPECT_EQ(all[1].entity_id, "host-34");
  EXPECT_EQ(all[1].entity_display_name, "127.0.20.11");
  EXPECT_EQ(all[1].assigned.license_key, "10000-20000-30000-40000-50011");
  EXPECT_EQ(all[1].assigned.name, "Hypervisor Enterprise Plus");
  EXPECT_EQ(all[3].entity_display_name, "127.0.20.13");
  EXPECT_EQ(all[3].assigned.license_key, "10000-20000-30000-40000-50013");

  // The plain simulator's answer: one assignment without an entity or a display name.
  auto plain = Parse("vpx/112-license-query-assigned-all.response.xml", "QueryAssignedLicenses");
  ASSERT_NE(plain, nullptr);
  auto one = DecodeLicenseAssignments(plain->Response());
  ASSERT_EQ(one.size(), 1u);
  // A missing entity or display name arrives as empty text, not as an absent optional, so readers
  // have to test for an empty string.
  EXPECT_EQ(one[0].entity_id, "");
  EXPECT_EQ(one[0].entity_display_name, "");
  EXPECT_EQ(one[0].assigned.name, "Evaluation Mode");

  auto empty = Parse("asset/assigned-licenses-empty.response.xml", "QueryAssignedLicenses");
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(DecodeLicenseAssignments(empty->Response()).empty());
}

}  // namespace
}  // namespace vmwp::vsphere
