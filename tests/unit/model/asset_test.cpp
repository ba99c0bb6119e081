/*
 * Pins the exact JSON text that json::Marshal produces for the asset records, so a renamed key, a
 * changed order or a member that starts or stops being omitted fails a test. Small builders make a
 * basic host, and the tests then fill it, leave it bare or marshal single records on their own.
 * Together they separate members that vanish when empty from those written in any case, and unset
 * lists from lists that were set but have no elements. The last test fills every member it can
 * name by position, which also ties the declaration order of the records to the order of their
 * keys.
 */
#include "model/asset.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "json/writer.h"

namespace vmwp::model::asset {
namespace {

// What a default-constructed Time looks like in JSON. Times are not omitted when unset in these
// records, so this text turns up wherever a test leaves one alone.
constexpr const char* kZero = "0001-01-01T00:00:00Z";

// Sets just the creation time and a few fixed texts; agentInstalledUTC, friendlyName and
// gatewayStatus stay unset on purpose, so the tests can see how they are written. The 120000000 ns
// come out as ".12", because trailing zeros of the fraction are dropped.
AssetCollection HostAsset() {
  AssetCollection a;
  a.CreateTimeUTC = Time::FromUnix(1700000000, 120000000);
  a.CreatedBy = "/agent/plugin/vmware";
  a.Name = "asset";
  a.Type = "assetCollection";
  a.ResourceType = "Server";
  a.SubResourceType = "Physical";
  a.VirtualType = "Host";
  return a;
}

// Fills the size alone, so the other texts and widths of the record must stay out of the JSON.
PhysicalMemory Memory(std::uint64_t size) {
  PhysicalMemory m;
  m.SizeBytes = size;
  return m;
}

// Takes its texts by value and moves them into the record. The flags and exit codes keep their
// defaults, which are written as false and 0.
Service HostService(std::string name, std::string display, std::string status) {
  Service s;
  s.ServiceName = std::move(name);
  s.DisplayName = std::move(display);
  s.ServiceStatus = std::move(status);
  return s;
}

// Shows both rules on one record: empty friendlyName and gatewayStatus are written as "" and
// rolesFeatures as null, while unset members such as bios, networks and tags leave no key at all.
TEST(AssetCollectionJsonTest, OnlyFixedTextsKeepTheAlwaysWrittenMembers) {
  EXPECT_EQ(json::Marshal(HostAsset()),
            R"({"createTimeUTC":"2023-11-14T22:13:20.12Z","agentInstalledUTC":")" +
                std::string(kZero) +
                R"(","createdBy":"/agent/plugin/vmware","name":"asset","type":"assetCollection",)"
                R"("friendlyName":"","resourceType":"Server","rolesFeatures":null,)"
                R"("subResourceType":"Physical","gatewayStatus":"","virtualType":"Host"})");
}

// Members are assigned here in a different order from the expected keys, for instance macAddress
// before ipv4 and ipv6List before ipv6. The output must follow the order of the record, not that
// of the assignments.
TEST(AssetCollectionJsonTest, FilledHostInTableOrder) {
  AssetCollection a = HostAsset();
  // Values go by position: product, manufacturer, version, serialNumber, smbiosVersion. The empty
  // first and last ones are left out of the JSON, so three keys remain.
  a.Bios = AssetBios{"", "Dell Inc.", "2.10.2", "ABC1234", ""};
  // 274877906944 is 256 * 2^30, too large for 32 bits, so this also checks that the size is
  // carried and written at full width.
  a.PhysicalMemory = {Memory(274877906944ULL)};
  AssetNetwork vmk0;
  vmk0.LogicalName = "key-vim.host.VirtualNic-vmk0";
  vmk0.Product = "vmk0";
  vmk0.IPEnabled = true;
  vmk0.MacAddress = "00:50:56:6a:1b:2c";
  vmk0.IPv4 = "10.0.0.5";
  vmk0.IPv4List = {"10.0.0.5"};
  vmk0.SubnetMask = "255.255.255.0";
  vmk0.IPv6List = {"fe80::1", "2001:db8::5"};
  vmk0.IPv6 = "fe80::1";
  vmk0.DefaultIPGateway = "10.0.0.1";
  // The second adapter is entirely default. It shows which adapter members are written even when
  // nothing is known: both flags, both lease times, interfaceIndex, speed and dhcpLeaseDuration.
  a.Networks = {vmk0, AssetNetwork{}};
  // No install date is given, so installDate carries the zero time. Empty servicePack,
  // osInstalledDrive and installationType are still written, whereas an empty arch or productID is
  // dropped.
  AssetOs os;
  os.Product = "VMware ESXi";
  os.Manufacturer = "VMware, Inc.";
  os.Version = "8.0.1";
  os.BuildNumber = "21495797";
  os.Type = "vmware esxi";
  a.Os = os;
  AssetProcessor cpu;
  cpu.Product = "Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz";
  // The clock speed can hold fractions, as later cases with 12.5 and 3.25 show, but a whole value
  // has to appear as 2100 without a decimal point.
  cpu.ClockSpeedMhz = 2100;
  cpu.NumberOfProcessors = 2;
  cpu.NumberOfCores = 40;
  cpu.NumberOfLogicalProcessors = 80;
  cpu.Manufacturer = "Dell Inc.";
  cpu.SerialNumber = "4c4c4544-0042";
  a.Processors = {cpu};
  // chassisTypes is left unset and must appear as null; domainRole and hypervisorName likewise
  // appear with their defaults.
  AssetSystem sys;
  sys.Product = "Dell Inc.";
  sys.Model = "PowerEdge R640";
  sys.SerialNumber = "ABC1234";
  sys.SystemName = "esx1.lab";
  sys.TimeZone = "-0530";
  sys.TimeZoneDescription = "IST";
  a.System = sys;
  a.Services = {HostService("TSM-SSH", "SSH", "stopped")};
  // The empty middle value is productID, which is omitted, so productName and productKey end up
  // next to each other.
  a.SoftwareLicenses = {{"AAAAA-BBBBB", "", "vSphere 8 Enterprise"}};
  a.PCIDevices = {{"-24333", "Sky Lake-E DMI3 Registers", "Intel Corporation", "0000:00:00.0"}};

  // Both adapters expect the same pair of unset lease times. The std::string in the middle is
  // needed because two plain character pointers cannot be joined with +; once one operand is a
  // string, kZero can be appended directly.
  const std::string zero_leases = R"("dhcpLeaseObtained":")" + std::string(kZero) +
                                  R"(","dhcpLeaseExpires":")" + kZero + R"(",)";
  EXPECT_EQ(
      json::Marshal(a),
      R"({"createTimeUTC":"2023-11-14T22:13:20.12Z","agentInstalledUTC":")" + std::string(kZero) +
          R"(","createdBy":"/agent/plugin/vmware","name":"asset","type":"assetCollection",)"
          R"("friendlyName":"","resourceType":"Server","rolesFeatures":null,)"
          R"("subResourceType":"Physical",)"
          R"("bios":{"manufacturer":"Dell Inc.","version":"2.10.2","serialNumber":"ABC1234"},)"
          R"("physicalMemory":[{"sizeBytes":274877906944}],)"
          R"("networks":[{"product":"vmk0","dhcpEnabled":false,)" +
          zero_leases +
          R"("ipEnabled":true,"ipv4":"10.0.0.5","ipv4List":["10.0.0.5"],"ipv6":"fe80::1",)"
          R"("ipv6List":["fe80::1","2001:db8::5"],"subnetMask":"255.255.255.0",)"
          R"("defaultIPGateway":"10.0.0.1","macAddress":"00:50:56:6a:1b:2c",)"
          R"("logicalName":"key-vim.host.VirtualNic-vmk0","interfaceIndex":0,"speed":0,)"
          R"("dhcpLeaseDuration":0},{"dhcpEnabled":false,)" +
          zero_leases +
          R"("ipEnabled":false,"interfaceIndex":0,"speed":0,"dhcpLeaseDuration":0}],)"
          R"("os":{"product":"VMware ESXi","manufacturer":"VMware, Inc.","version":"8.0.1",)"
          R"("installDate":")" +
          kZero +
          R"(","type":"vmware esxi","servicePack":"","osInstalledDrive":"",)"
          R"("buildNumber":"21495797","installationType":""},)"
          R"("processors":[{"product":"Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz",)"
          R"("numberOfProcessors":2,"numberOfCores":40,"clockSpeedMhz":2100,"family":0,)"
          R"("manufacturer":"Dell Inc.","serialNumber":"4c4c4544-0042","level":0,)"
          R"("numberOfLogicalProcessors":80,"version":""}],)"
          R"("system":{"product":"Dell Inc.","model":"PowerEdge R640","timeZone":"-0530",)"
          R"("timeZoneDescription":"IST","serialNumber":"ABC1234","systemName":"esx1.lab",)"
          R"("domainRole":0,"chassisTypes":null,"hypervisorName":""},)"
          R"("services":[{"serviceName":"TSM-SSH","displayName":"SSH","serviceStatus":"stopped",)"
          R"("stopEnableAction":false,"delayedAutoStart":false,"win32ExitCode":0,)"
          R"("serviceSpecificExitCode":0,"winServiceType":0}],)"
          R"("softwareLicenses":[{"productName":"AAAAA-BBBBB","productKey":"vSphere 8 Enterprise"}],)"
          R"("pciDevices":[{"deviceId":"-24333","deviceName":"Sky Lake-E DMI3 Registers",)"
          R"("vendorName":"Intel Corporation","id":"0000:00:00.0"}],)"
          R"("gatewayStatus":"","virtualType":"Host"})");
}

// Assigning an empty list has two outcomes, depending on the member. networks and pciDevices
// disappear just as if they had never been set, but rolesFeatures changes from null to [].
TEST(AssetCollectionJsonTest, MadeEmptyListsAreLeftOutAndAlwaysWrittenListsKeepTheirForm) {
  AssetCollection a = HostAsset();
  a.Networks = {};
  a.PCIDevices = {};
  // An explicit vector marks the list as set. Assigning plain {} may instead leave it unset, which
  // would give null.
  a.RolesFeatures = std::vector<std::string>{};
  a.Tags = {"lab"};
  const std::string out = json::Marshal(a);
  EXPECT_EQ(out.find("\"networks\""), std::string::npos);
  EXPECT_EQ(out.find("\"pciDevices\""), std::string::npos);
  // The neighbouring key is part of the searched text, so this checks the position of the list as
  // well as its form. The next check does the same for tags and includes the closing brace, which
  // makes virtualType the last key.
  EXPECT_NE(out.find(R"("rolesFeatures":[],"subResourceType")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("gatewayStatus":"","tags":["lab"],"virtualType":"Host"})"),
            std::string::npos)
      << out;
}

// Fills the members that the host builder leaves out, each with its own text so that two swapped
// keys would show. The texts that builder sets stay empty here: createdBy, name, type,
// resourceType and subResourceType are omitted, but virtualType is written as "".
TEST(AssetCollectionJsonTest, IdentityTextsWhenSet) {
  AssetCollection a;
  a.EndpointID = "e";
  a.PartnerID = "p";
  a.ClientID = "c";
  a.SiteID = "s";
  a.RegID = "r";
  a.FriendlyName = "f";
  a.RemoteAddress = "ra";
  a.EndpointType = "et";
  a.GatewayStatus = "g";
  const std::string z(kZero);
  EXPECT_EQ(json::Marshal(a),
            R"({"createTimeUTC":")" + z + R"(","agentInstalledUTC":")" + z +
                R"(","endpointID":"e","partnerID":"p","clientID":"c",)"
                R"("siteID":"s","regID":"r","friendlyName":"f",)"
                R"("remoteAddress":"ra","endpointType":"et","rolesFeatures":null,)"
                R"("gatewayStatus":"g","virtualType":""})");
}

// One row of the table below. The JSON is already computed when the row is built, so the loop
// merely compares, and name tells which row failed.
struct Case {
  const char* name;
  std::string got;
  std::string want;
};

// Looks at each record on its own, without the surrounding asset. Records such as AssetBios shrink
// to {} when empty, while others keep a fixed set of keys that readers of the JSON can count on.
TEST(AssetRecordJsonTest, EmptyAndPartlyFilledRecords) {
  AssetSystem chassis_made_empty;
  // Set but without elements, to be told apart from the unset list in the "system empty" row: this
  // one gives [] and that one null.
  chassis_made_empty.ChassisTypes = std::vector<std::int32_t>{};
  AssetSystem chassis_filled;
  chassis_filled.ChassisTypes = std::vector<std::int32_t>{23, 17};
  AssetProcessor fraction;
  // A value that binary floating point holds exactly, so the expected text 12.5 does not depend on
  // rounding.
  fraction.ClockSpeedMhz = 12.5;
  const std::string z(kZero);
  const std::vector<Case> cases = {
      {"adapter without address", json::Marshal(AssetNetwork{}),
       R"({"dhcpEnabled":false,"dhcpLeaseObtained":")" + z + R"(","dhcpLeaseExpires":")" + z +
           R"(","ipEnabled":false,"interfaceIndex":0,"speed":0,"dhcpLeaseDuration":0})"},
      {"service with texts only", json::Marshal(HostService("ntpd", "NTP Daemon", "running")),
       R"({"serviceName":"ntpd","displayName":"NTP Daemon","serviceStatus":"running",)"
       R"("stopEnableAction":false,"delayedAutoStart":false,"win32ExitCode":0,)"
       R"("serviceSpecificExitCode":0,"winServiceType":0})"},
      {"memory size", json::Marshal(Memory(17179869184ULL)), R"({"sizeBytes":17179869184})"},
      {"memory size zero", json::Marshal(PhysicalMemory{}), R"({"sizeBytes":0})"},
      {"bios empty", json::Marshal(AssetBios{}), "{}"},
      {"licence empty", json::Marshal(SoftwareLicenses{}), "{}"},
      {"pci empty", json::Marshal(PCIDevice{}), "{}"},
      {"os empty", json::Marshal(AssetOs{}),
       R"({"product":"","version":"","installDate":")" + z +
           R"(","servicePack":"","osInstalledDrive":"","buildNumber":"","installationType":""})"},
      {"processor with a fractional clock", json::Marshal(fraction),
       R"({"numberOfProcessors":0,"numberOfCores":0,"clockSpeedMhz":12.5,"family":0,"level":0,)"
       R"("numberOfLogicalProcessors":0,"version":""})"},
      {"system empty", json::Marshal(AssetSystem{}),
       R"({"systemName":"","domainRole":0,"chassisTypes":null,"hypervisorName":""})"},
      {"system chassis made empty", json::Marshal(chassis_made_empty),
       R"({"systemName":"","domainRole":0,"chassisTypes":[],"hypervisorName":""})"},
      {"system chassis filled", json::Marshal(chassis_filled),
       R"({"systemName":"","domainRole":0,"chassisTypes":[23,17],"hypervisorName":""})"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports all the rows that differ.
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.name;
  }
}

// Members the plug-in leaves empty still have their keys and places on the wire.
TEST(AssetRecordJsonTest, EveryMemberSetUsesItsKeyInTableOrder) {
  // Values are matched to members by position, so this list depends on the declaration order of
  // the record. A member inserted in the middle moves all later values by one place, and the short
  // distinct texts then show up under the wrong keys. Unix time 0 must be written as 1970 and not
  // be taken for an unset time.
  AssetOs os{"p",  "m",  "l",  "s",  "v",  Time::FromUnix(0),
             "t",  "a",  "sp", "d",  "b",  "pi",
             "pk", "bv", "bm", "u",  "vm", "bk",
             "bd", "kv", "r",  "dv", "it"};
  EXPECT_EQ(json::Marshal(os),
            R"({"product":"p","manufacturer":"m","osLanguage":"l","serialNumber":"s",)"
            R"("version":"v","installDate":"1970-01-01T00:00:00Z","type":"t","arch":"a",)"
            R"("servicePack":"sp","osInstalledDrive":"d","buildNumber":"b","productID":"pi",)"
            R"("productKey":"pk","bootVolume":"bv","bootMode":"bm","userName":"u","virMem":"vm",)"
            R"("bitKerExt":"bk","bootDuration":"bd","kernelVersion":"kv","releaseID":"r",)"
            R"("displayVersion":"dv","installationType":"it"})");

  // The numbers 1, 2, 3.25, 4, 5 and 6 are all different, so mixing up two numeric members changes
  // the text.
  AssetProcessor cpu{"p", 1, 2, 3.25, 4, "m", "pt", "s", 5, "l2", "l3", "br", 6, "v"};
  EXPECT_EQ(json::Marshal(cpu),
            R"({"product":"p","numberOfProcessors":1,"numberOfCores":2,"clockSpeedMhz":3.25,)"
            R"("family":4,"manufacturer":"m","processorType":"pt","serialNumber":"s","level":5,)"
            R"("l2Cache":"l2","l3Cache":"l3","bootRom":"br","numberOfLogicalProcessors":6,)"
            R"("version":"v"})");

  AssetBios bios{"p", "m", "v", "s", "sm"};
  EXPECT_EQ(json::Marshal(bios),
            R"({"product":"p","manufacturer":"m","version":"v","serialNumber":"s",)"
            R"("smbiosVersion":"sm"})");

  // Single values and their lists get related but different texts, such as "4" and {"4l"}, and the
  // lease times are one second apart, so neither pair can be swapped unseen. The speed of
  // 10000000000 needs more than 32 bits.
  AssetNetwork n{"ve",
                 "pr",
                 true,
                 "ds",
                 {"ds1"},
                 Time::FromUnix(1),
                 Time::FromUnix(2),
                 {"dns"},
                 true,
                 "4",
                 {"4l"},
                 "6",
                 {"6l"},
                 "sm",
                 {"sml"},
                 "gw",
                 {"gwl"},
                 "mac",
                 "wp",
                 "ws",
                 "ln",
                 7,
                 10000000000LL,
                 "v",
                 "cn",
                 "ns",
                 {"em"},
                 "es",
                 "dd",
                 86400,
                 "mt",
                 "ro",
                 "dsm"};
  EXPECT_EQ(json::Marshal(n),
            R"({"vendor":"ve","product":"pr","dhcpEnabled":true,"dhcpServer":"ds",)"
            R"("dhcpServers":["ds1"],"dhcpLeaseObtained":"1970-01-01T00:00:01Z",)"
            R"("dhcpLeaseExpires":"1970-01-01T00:00:02Z","dnsServers":["dns"],"ipEnabled":true,)"
            R"("ipv4":"4","ipv4List":["4l"],"ipv6":"6","ipv6List":["6l"],"subnetMask":"sm",)"
            R"("subnetMasks":["sml"],"defaultIPGateway":"gw","defaultIPGateways":["gwl"],)"
            R"("macAddress":"mac","winsPrimaryServer":"wp","winsSecondaryServer":"ws",)"
            R"("logicalName":"ln","interfaceIndex":7,"speed":10000000000,"version":"v",)"
            R"("ipv4IntfCname":"cn","ipv4NtSign":"ns","ethMedoption":["em"],"ethMedSubtype":"es",)"
            R"("dhcpDomainname":"dd","dhcpLeaseDuration":86400,"dhcpMsgType":"mt",)"
            R"("dhcpRouters":"ro","dhcpSubnetmask":"dsm"})");

  // The chassis list is given as an explicit vector because the member also has an unset state.
  // chassisTypes and chassis are separate keys, a list of numbers and a text.
  AssetSystem sys{"p",  "m", "tz", "tzd", "s", "sn", "c", "d", 3, std::vector<std::int32_t>{1},
                  "ch", "h", "tzl"};
  EXPECT_EQ(json::Marshal(sys),
            R"({"product":"p","model":"m","timeZone":"tz","timeZoneDescription":"tzd",)"
            R"("serialNumber":"s","systemName":"sn","category":"c","domain":"d","domainRole":3,)"
            R"("chassisTypes":[1],"chassis":"ch","hypervisorName":"h","timeZoneLocation":"tzl"})");

  // 4294967295 and 18446744073709551615 are the largest unsigned 32-bit and 64-bit values. They
  // must appear digit for digit, neither negative nor rounded through floating point.
  Service svc{
      "sn", "dn", "ep", "st", "ss", "lo", true, true, 4294967295U, 2, 18446744073709551615ULL};
  EXPECT_EQ(
      json::Marshal(svc),
      R"({"serviceName":"sn","displayName":"dn","executablePath":"ep","startupType":"st",)"
      R"("serviceStatus":"ss","logOnAs":"lo","stopEnableAction":true,"delayedAutoStart":true,)"
      R"("win32ExitCode":4294967295,"serviceSpecificExitCode":2,)"
      R"("winServiceType":18446744073709551615})");

  // The last two keys are spelled totalwidth and datawidth, without the inner capital that
  // sizeBytes and partNumber have.
  PhysicalMemory mem{"m", "s", 1, "e", "sl", "t", "sp", "st", "pn", 64, 72};
  EXPECT_EQ(json::Marshal(mem),
            R"({"manufacturer":"m","serialNumber":"s","sizeBytes":1,"ecc":"e","slot":"sl",)"
            R"("type":"t","speed":"sp","status":"st","partNumber":"pn","totalwidth":64,)"
            R"("datawidth":72})");

  EXPECT_EQ(json::Marshal(SoftwareLicenses{"n", "i", "k"}),
            R"({"productName":"n","productID":"i","productKey":"k"})");
  EXPECT_EQ(json::Marshal(PCIDevice{"d", "n", "v", "i"}),
            R"({"deviceId":"d","deviceName":"n","vendorName":"v","id":"i"})");
}

}  // namespace
}  // namespace vmwp::model::asset
