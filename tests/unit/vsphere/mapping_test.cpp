// Host and virtual-machine conversion rules and the helpers over host objects.
#include <gtest/gtest.h>

#include <algorithm>

#include "vsphere/mapping.h"

namespace vmwp::vsphere {
namespace {

// Builds host and virtual-machine records by hand and checks what the conversion functions and
// host helpers return for them, with no server involved. Nic and HostWithVnics assemble the
// network part of a host, which the host tests pass either whole or as config->network. Several
// tests run a table of cases through one function, so a new rule can often be covered by one more
// row. Absent optional parts appear throughout, because these functions answer them with empty
// values instead of failing.
HostVirtualNic Nic(std::string portgroup, std::string mac, std::optional<std::string> ip,
                   std::optional<std::vector<std::string>> v6 = std::nullopt) {
  return {"vmk", std::move(portgroup), std::move(mac), std::move(ip), std::move(v6)};
}

// The config is created even when both lists are empty, so HostWithVnics({}) is a host with a
// network but no NICs, while HostSystem{} has no config at all. GetNameByIPs is tested with both.
HostSystem HostWithVnics(std::vector<HostVirtualNic> vnic,
                         std::vector<HostVirtualNic> console = {}) {
  HostSystem h;
  h.config.emplace().network = HostNetworkInfo{std::move(vnic), std::move(console)};
  return h;
}

// Details need a poweredOn state together with guest data whose tools status is not
// guestToolsNotRunning. An empty status still gives details, so the rule excludes one status and
// does not look for guestToolsRunning.
TEST(ConvertVirtualMachine, DetailsOnlyForRunningGuests) {
  struct Case {
    const char* state;
    std::optional<std::string> tools;  // nullopt: no guest data at all
    bool details;
  };
  const Case cases[] = {
      {"poweredOn", "guestToolsRunning", true},
      {"poweredOn", "", true},
      {"poweredOn", "guestToolsExecutingScripts", true},
      {"poweredOn", "guestToolsNotRunning", false},
      {"poweredOn", std::nullopt, false},
      {"suspended", "guestToolsRunning", false},
      {"poweredOff", "guestToolsRunning", false},
  };
  for (const Case& c : cases) {
    VirtualMachine vm;
    vm.self = {"VirtualMachine", "vm-42"};
    vm.power_state = c.state;
    // Without a tools value the guest stays unset, which is a different case from a guest with an
    // empty status.
    if (c.tools) {
      vm.guest = VmGuest{*c.tools,
                         "Linux",
                         "g1",
                         "10.0.0.5",
                         {{"VM Network", "00:50:56:aa", true, {"10.0.0.5", "fe80::1"}},
                          {"Backup", "00:50:56:bb", false, {}}}};
    }
    model::VirtualMachine r = ConvertVirtualMachine(vm);
    EXPECT_EQ(r.Details.has_value(), c.details) << c.state << " " << c.tools.value_or("<none>");
    EXPECT_EQ(r.SelfName, "vm-42");
    if (r.Details) {
      EXPECT_EQ(r.Details->OS, "Linux");
      EXPECT_EQ(r.Details->Hostname, "g1");
      EXPECT_EQ(r.Details->IPAddress, "10.0.0.5");
      // Stops the test on a wrong size, because the checks below index both entries.
      ASSERT_EQ(r.Details->Network.size(), 2u);
      EXPECT_EQ(r.Details->Network[0].IP, (std::vector<std::string>{"10.0.0.5", "fe80::1"}));
      // A disconnected adapter without addresses is still listed, in its original position.
      EXPECT_FALSE(r.Details->Network[1].Connected);
      EXPECT_EQ(r.Details->Network[1].Name, "Backup");
    }
  }
}

// One record is converted twice, first without a config and then with one, so the differences come
// from the config alone.
TEST(ConvertVirtualMachine, IdentityFieldsAndAbsentConfig) {
  VirtualMachine vm;
  vm.name = "web";
  vm.guest_full_name = "Ubuntu";
  vm.power_state = "poweredOff";
  model::VirtualMachine bare = ConvertVirtualMachine(vm);
  EXPECT_EQ(bare.Name, "web");
  EXPECT_EQ(bare.Type, "Ubuntu");
  EXPECT_EQ(bare.State, "poweredOff");
  EXPECT_EQ(bare.UUID, "");
  EXPECT_FALSE(bare.EndpointInfo.has_value());
  // UUID takes the BIOS value and not the instance one, which has its own field.
  vm.config = VmConfig{"bios-uuid", "instance-uuid", "loc"};
  model::VirtualMachine full = ConvertVirtualMachine(vm);
  EXPECT_EQ(full.UUID, "bios-uuid");
  EXPECT_EQ(full.InstanceUUID, "instance-uuid");
  EXPECT_EQ(full.LocationID, "loc");
}

// ProductType shortens only names it knows: "VMware ESX" comes back whole, so it is not simply
// cutting off the "VMware " prefix.
TEST(ConvertHostSystems, ProductTypeNetworkAndVmNames) {
  EXPECT_EQ(ProductType("VMware ESXi"), "ESXi");
  EXPECT_EQ(ProductType("VMware vCenter Server"), "vCenter");
  EXPECT_EQ(ProductType("VMware ESX"), "VMware ESX");
  EXPECT_EQ(ProductType(""), "");

  HostSystem h = HostWithVnics({Nic("Management Network", "aa", "10.0.0.1")});
  h.config->product_name = "VMware ESXi";
  h.config->product_version = "7.0.3";
  h.summary.emplace();
  h.summary->name = "esx1";
  h.summary->power_state = "poweredOn";
  h.summary->hardware_uuid = "hw-1";
  h.vm = {{"VirtualMachine", "vm-1"}, {"VirtualMachine", "vm-2"}};
  HostSystem bare;  // no summary, no config: an empty record, not a failure

  // The second argument decides whether machine names are filled in. With false the list stays
  // empty although h refers to two machines.
  auto plain = convertHostSystems({h, bare}, false);
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0].ProductInfo.Type, "ESXi");
  EXPECT_EQ(plain[0].ProductInfo.Version, "7.0.3");
  EXPECT_EQ(plain[0].Details->Hostname, "esx1");
  EXPECT_EQ(plain[0].State, "poweredOn");
  EXPECT_EQ(plain[0].UUID, "hw-1");
  // The network map is keyed by the NIC's MAC address, here "aa".
  EXPECT_EQ(plain[0].Details->Network.at("aa"), std::vector<std::string>{"10.0.0.1"});
  EXPECT_TRUE(plain[0].VirtualMachineSelfNames.empty());
  // Details is dereferenced here, so it has to be present even for a host without a summary.
  EXPECT_EQ(plain[1].Details->Hostname, "");
  EXPECT_EQ(plain[1].ProductInfo.Type, "");

  auto named = convertHostSystems({h}, true);
  EXPECT_EQ(named[0].VirtualMachineSelfNames, (std::vector<std::string>{"vm-1", "vm-2"}));
}

TEST(HostHelpers, GetHostIPsFallsBackToConsoleNicsOnlyWithoutVnicAddresses) {
  EXPECT_TRUE(GetHostIPs(std::nullopt).empty());
  // NIC b has no IP configuration and c has an empty address, so both are skipped. The console
  // address is left out because a and d supply addresses.
  HostSystem both = HostWithVnics({Nic("pg", "a", "10.0.0.1"), Nic("pg", "b", std::nullopt),
                                   Nic("pg", "c", ""), Nic("pg", "d", "10.0.0.2")},
                                  {Nic("pg", "e", "192.168.0.1")});
  EXPECT_EQ(GetHostIPs(both.config->network), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  // Having vnics is not enough to rule out the console NICs: neither of these two holds an
  // address, so the fallback applies.
  HostSystem console = HostWithVnics({Nic("pg", "a", ""), Nic("pg", "b", std::nullopt)},
                                     {Nic("pg", "e", "192.168.0.1")});
  EXPECT_EQ(GetHostIPs(console.config->network), std::vector<std::string>{"192.168.0.1"});
}

TEST(HostHelpers, CountHostIPCountsWhatGetHostIPsLists) {
  const HostSystem twice = HostWithVnics(
      {Nic("pg", "a", "10.0.0.1"), Nic("pg", "b", "10.0.0.2"), Nic("pg", "c", "10.0.0.1")},
      {Nic("pg", "e", "192.168.0.1")});
  const HostSystem console = HostWithVnics({Nic("pg", "a", ""), Nic("pg", "b", std::nullopt)},
                                           {Nic("pg", "e", "192.168.0.1")});
  for (const HostSystem* h : {&twice, &console}) {
    for (const char* address : {"10.0.0.1", "10.0.0.2", "192.168.0.1", "", "10.0.0.9"}) {
      const auto ips = GetHostIPs(h->config->network);
      EXPECT_EQ(CountHostIP(h->config->network, address),
                static_cast<std::size_t>(std::count(ips.begin(), ips.end(), address)))
          << address;
    }
  }
  // Fixed numbers catch an error shared by both functions. NICs a and c carry the same address, so
  // the duplicate counts twice.
  EXPECT_EQ(CountHostIP(twice.config->network, "10.0.0.1"), 2U);
  EXPECT_EQ(CountHostIP(std::nullopt, "10.0.0.1"), 0U);
}

TEST(HostHelpers, GetNameByIPs) {
  struct Case {
    const char* name;
    HostSystem host;
    const char* want;
  };
  // Management NICs are matched by port group without regard to case, and their addresses are
  // joined with "/". The first vnic is used only when no NIC matches: in the second row the match
  // has an empty address, so the name is empty and not 10.0.1.1.
  const Case cases[] = {
      {"two management NICs",
       HostWithVnics({Nic("Management Network", "a", "10.0.0.1"), Nic("vMotion", "b", "10.0.1.1"),
                      Nic("MANAGEMENT NETWORK", "c", "10.0.0.2")}),
       "10.0.0.1/10.0.0.2"},
      {"management NIC without address still counts",
       HostWithVnics({Nic("management network", "a", ""), Nic("vMotion", "b", "10.0.1.1")}), ""},
      {"no management NIC: first vnic",
       HostWithVnics({Nic("vMotion", "b", "10.0.1.1"), Nic("Storage", "c", "10.0.2.1")}),
       "10.0.1.1"},
      {"first vnic without IP configuration", HostWithVnics({Nic("vMotion", "b", std::nullopt)}),
       ""},
      {"no vnic", HostWithVnics({}), ""},
      {"no config", HostSystem{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(GetNameByIPs(c.host), c.want) << c.name;
}

TEST(HostHelpers, ParseNetworkMapMergesByMacIpv4First) {
  // An absent network gives no map at all, not an empty one.
  EXPECT_FALSE(parseNetworkMap(std::nullopt).has_value());
  HostSystem h = HostWithVnics({
      Nic("pg", "aa", "10.0.0.1", std::vector<std::string>{"fe80::1", "2001:db8::1"}),
      Nic("pg", "bb", ""),            // no address: skipped
      Nic("pg", "", "10.0.0.9"),      // no MAC: skipped
      Nic("pg", "cc", std::nullopt),  // no IP configuration: skipped
      Nic("pg", "aa", "10.0.0.2"),    // same MAC adds to the entry
  });
  auto m = parseNetworkMap(h.config->network);
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->size(), 1u);
  EXPECT_EQ(m->at("aa"),
            (std::vector<std::string>{"10.0.0.1", "fe80::1", "2001:db8::1", "10.0.0.2"}));
}

TEST(HostHelpers, TransformToMapKeepsTheLastRecordOfAName) {
  model::VirtualMachine a, b, c;
  a.SelfName = "vm-1";
  a.Name = "first";
  b.SelfName = "vm-2";
  c.SelfName = "vm-1";
  c.Name = "second";
  // The key is SelfName, so c replaces a under "vm-1" and three records leave two entries.
  auto m = transformToMap({a, b, c});
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at("vm-1").Name, "second");
}

// The clock digits are kept and read again as local time in the host's zone. In the Berlin case
// 10:00+02:00 is read as 10:00 at UTC+1, giving 09:00Z, where honouring the reported offset would
// give 08:00Z.
TEST(HostHelpers, GetLastBootUpTimeReadsWallClockInHostZone) {
  auto boot = [](std::optional<std::string> zone, std::optional<Time> t) {
    HostSystem h;
    h.boot_time = t;
    // Without a zone the host has no config at all, which the last check relies on.
    if (zone) h.config.emplace().time_zone_description = *zone;
    return GetLastBootUpTime("tx", h);
  };
  const Time reported = *Time::ParseRFC3339("2024-01-15T10:00:00.5Z");
  EXPECT_EQ(boot("UTC", reported).FormatRFC3339Nano(), "2024-01-15T10:00:00.5Z");
  // Winter in New York is UTC-5; summer (DST) is UTC-4.
  EXPECT_EQ(boot("America/New_York", reported).FormatRFC3339Nano(), "2024-01-15T15:00:00.5Z");
  // The offset follows the date being converted: 08:30 in July gains four hours, while the January
  // reading gained five.
  EXPECT_EQ(
      boot("America/New_York", Time::ParseRFC3339("2024-07-01T08:30:00Z")).FormatRFC3339Nano(),
      "2024-07-01T12:30:00Z");
  // The wall clock is the reading in the time's own offset.
  EXPECT_EQ(
      boot("Europe/Berlin", Time::ParseRFC3339("2024-01-15T10:00:00+02:00")).FormatRFC3339Nano(),
      "2024-01-15T09:00:00Z");
  // Unknown zone: logged, the reading is taken as UTC.
  EXPECT_EQ(boot("No/Such_Zone", reported).FormatRFC3339Nano(), "2024-01-15T10:00:00.5Z");
  // A missing boot time gives the zero time.
  EXPECT_TRUE(boot("UTC", std::nullopt).IsZero());
  EXPECT_EQ(boot(std::nullopt, reported).FormatRFC3339Nano(), "2024-01-15T10:00:00.5Z");
}

}  // namespace
}  // namespace vmwp::vsphere
