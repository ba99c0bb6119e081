// The asset collector: the complete record's exact JSON and the rules of each section.
#include "collectors/asset/asset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json/writer.h"
#include "unit/collect/fakes.h"

namespace vmwp::collectors::asset {
namespace {

using collect::testing::OfflineConnection;
using ::testing::HasSubstr;

// Stands in for the licence lookup. A test sets `answer` to a record or an error before the run,
// and `asked` keeps the address of each call in order, so a test can check both the number of
// lookups and their argument.
class FakeLicense : public LicenseService {
 public:
  Result<ma::SoftwareLicenses> answer = ma::SoftwareLicenses{};
  std::vector<std::string> asked;
  Result<ma::SoftwareLicenses> CollectLicenseInfo(const Context&, const vsphere::GovClient&,
                                                  std::string_view address) override {
    asked.emplace_back(address);
    return answer;
  }
};

// The MAC is the same for every adapter built here. Subnet mask, DHCP, IPv6 addresses and gateway
// stay unset, and a test that needs them fills them in afterwards, as FullHost does for vmk0.
vsphere::HostVirtualNic Nic(std::string key, std::string device, std::string portgroup,
                            std::optional<std::string> ip) {
  vsphere::HostVirtualNic n;
  n.key = std::move(key);
  n.device = std::move(device);
  n.portgroup = std::move(portgroup);
  n.mac = "00:50:56:aa:bb:cc";
  n.ip_address = std::move(ip);
  return n;
}

// A host with every section the collector reads.
vsphere::HostSystem FullHost() {
  vsphere::HostSystem h;
  h.self = {"HostSystem", "host-21"};
  auto& s = h.summary.emplace();
  s.has_hardware = true;
  s.name = "esx-01.lab";
  s.cpu_model = "Intel(R) Xeon(R) Gold 6130";
  s.cpu_mhz = 2100;
  s.num_cpu_pkgs = 2;
  s.num_cpu_cores = 32;
  s.num_cpu_threads = 64;
  s.vendor = "Dell Inc.";
  s.hardware_uuid = "4c4c4544-0042";
  // 256 GiB in bytes, a value that does not fit in 32 bits.
  s.memory_size = 274877906944;
  auto& c = h.config.emplace();
  c.product_name = "VMware ESXi";
  c.product_vendor = "VMware, Inc.";
  c.product_version = "8.0.2";
  c.product_build = "22380479";
  // -19800 seconds are 330 minutes, or 5 h 30 min, so the record shows "-0530". The description
  // next to it is copied as text and plays no part in the offset.
  c.time_zone_gmt_offset = -19800;
  c.time_zone_description = "India";
  auto& net = c.network.emplace();
  auto vmk0 = Nic("key-vmk0", "vmk0", "Management Network", "10.0.0.11");
  vmk0.subnet_mask = "255.255.255.0";
  vmk0.dhcp = true;
  vmk0.ipv6_addresses = std::vector<std::string>{"fe80::1", "2001:db8::11"};
  vmk0.default_gateway = "10.0.0.1";
  // vmk1 has no IP address. It keeps its place in the networks list, but its entry holds just the
  // fixed members: the device name, key and MAC given here do not appear in the expected JSON.
  net.vnic = {vmk0, Nic("key-vmk1", "vmk1", "vMotion", std::nullopt)};
  c.services = std::vector<vsphere::HostService>{{"TSM-SSH", "SSH", false, "off"}};
  auto& hw = h.hardware.emplace();
  hw.system_info.vendor = "Dell Inc.";
  hw.system_info.model = "PowerEdge R740";
  // `serial_number` stays unset so that the serial number has to come from this list. The first
  // ServiceTag is a placeholder and AssetTag is another type, which leaves "7XK2Q13" for both the
  // bios and the system section.
  hw.system_info.other_identifying_info = {
      {"ServiceTag", "To be filled by O.E.M."}, {"AssetTag", "A-1"}, {"ServiceTag", "7XK2Q13"}};
  hw.bios_info = vsphere::HostBiosInfo{"Dell Inc.", "2.19.1"};
  // The id is a signed 16-bit number and is printed as such: 0xA0F3 is 41203, and 41203 - 65536
  // gives the "-24333" of the expected record.
  hw.pci_devices = {{"0000:3b:00.0", static_cast<std::int16_t>(0xA0F3), "NetXtreme", "Broadcom"}};
  return h;
}

// Runs one host system through a new collector and returns the JSON. The licence fake and the
// clock belong to the run, so `asked` grows with each call of Body.
struct AssetRun {
  std::shared_ptr<FakeLicense> lic = std::make_shared<FakeLicense>();
  // A clock that stands still makes createTimeUTC an exact value. The quarter second shows that
  // fractions are kept and written without trailing zeros.
  std::shared_ptr<ManualClock> clock =
      std::make_shared<ManualClock>(*Time::ParseRFC3339("2024-05-01T10:20:30.25Z"));
  // `apiType` decides isVCenter: "HostAgent" gives false, "VirtualCenter" gives true.
  std::string Body(const vsphere::HostSystem& hs, const std::string& apiType = "HostAgent") {
    auto collector = NewAssetCollector(lic, clock);
    const vsphere::GovClient conn = OfflineConnection(apiType);
    model::Host host;
    host.Address = "10.0.0.11";
    const Context ctx = Context::Background();
    // SetAttribute has to come first: it fills the record from the host system, and GetData then
    // returns that record as text.
    collector->SetAttribute(ctx, conn, host, hs, {});
    return collector->GetData("tx").text();
  }
};

// The whole text is compared, so a member that moves, appears or disappears fails the test even
// when the values stay right.
TEST(AssetCollector, CompleteRecordInKeyOrder) {
  AssetRun run;
  // The empty second value leaves no member behind: the softwareLicenses entry has two members,
  // not three.
  run.lic->answer = ma::SoftwareLicenses{"AAAAA-BBBBB", "", "vSphere 8 Enterprise Plus"};
  EXPECT_EQ(
      run.Body(FullHost()),
      R"({"isVCenter":false,"createTimeUTC":"2024-05-01T10:20:30.25Z",)"
      R"("agentInstalledUTC":"0001-01-01T00:00:00Z","createdBy":"/agent/plugin/vmware",)"
      R"("name":"asset","type":"assetCollection","friendlyName":"","resourceType":"Server",)"
      R"("rolesFeatures":null,"subResourceType":"Physical",)"
      R"("bios":{"manufacturer":"Dell Inc.","version":"2.19.1","serialNumber":"7XK2Q13"},)"
      R"("physicalMemory":[{"sizeBytes":274877906944}],)"
      R"("networks":[{"product":"vmk0","dhcpEnabled":true,)"
      R"("dhcpLeaseObtained":"0001-01-01T00:00:00Z","dhcpLeaseExpires":"0001-01-01T00:00:00Z",)"
      R"("ipEnabled":true,"ipv4":"10.0.0.11","ipv4List":["10.0.0.11"],"ipv6":"fe80::1",)"
      R"("ipv6List":["fe80::1","2001:db8::11"],"subnetMask":"255.255.255.0",)"
      R"("defaultIPGateway":"10.0.0.1","macAddress":"00:50:56:aa:bb:cc","logicalName":"key-vmk0",)"
      R"("interfaceIndex":0,"speed":0,"dhcpLeaseDuration":0},)"
      R"({"dhcpEnabled":false,"dhcpLeaseObtained":"0001-01-01T00:00:00Z",)"
      R"("dhcpLeaseExpires":"0001-01-01T00:00:00Z","ipEnabled":false,"interfaceIndex":0,)"
      R"("speed":0,"dhcpLeaseDuration":0}],)"
      R"("os":{"product":"VMware ESXi","manufacturer":"VMware, Inc.","version":"8.0.2",)"
      R"("installDate":"0001-01-01T00:00:00Z","type":"vmware esxi","servicePack":"",)"
      R"("osInstalledDrive":"","buildNumber":"22380479","installationType":""},)"
      R"("processors":[{"product":"Intel(R) Xeon(R) Gold 6130","numberOfProcessors":2,)"
      R"("numberOfCores":32,"clockSpeedMhz":2100,"family":0,"manufacturer":"Dell Inc.",)"
      R"("serialNumber":"4c4c4544-0042","level":0,"numberOfLogicalProcessors":64,"version":""}],)"
      R"("system":{"product":"Dell Inc.","model":"PowerEdge R740","timeZone":"-0530",)"
      R"("timeZoneDescription":"India","serialNumber":"7XK2Q13","systemName":"esx-01.lab",)"
      R"("domainRole":0,"chassisTypes":null,"hypervisorName":""},)"
      R"("services":[{"serviceName":"TSM-SSH","displayName":"SSH","serviceStatus":"stopped",)"
      R"("stopEnableAction":false,"delayedAutoStart":false,"win32ExitCode":0,)"
      R"("serviceSpecificExitCode":0,"winServiceType":0}],)"
      R"("softwareLicenses":[{"productName":"AAAAA-BBBBB","productKey":"vSphere 8 Enterprise Plus"}],)"
      R"("pciDevices":[{"deviceId":"-24333","deviceName":"NetXtreme","vendorName":"Broadcom",)"
      R"("id":"0000:3b:00.0"}],"gatewayStatus":"","virtualType":"Host"})");
  // One lookup for the run, made with the address of the configured host.
  EXPECT_EQ(run.lic->asked, std::vector<std::string>{"10.0.0.11"});
}

TEST(AssetCollector, EmptyHostSystemKeepsTheFixedShape) {
  // A vCenter host system that matched nothing: only fixed members, one empty processor, size 0.
  AssetRun run;
  // A failed licence lookup does not fail the record. The softwareLicenses section is left out and
  // the error goes to the log at INFO level.
  run.lic->answer = MakeError("ServerFaultCode: NotAuthenticated");
  // The capture must exist before Body runs, because the message is logged while the record is
  // collected.
  collect::testing::LogCapture logs("asset-test");
  EXPECT_EQ(run.Body(vsphere::HostSystem{}, "VirtualCenter"),
            R"({"isVCenter":true,"createTimeUTC":"2024-05-01T10:20:30.25Z",)"
            R"("agentInstalledUTC":"0001-01-01T00:00:00Z","createdBy":"/agent/plugin/vmware",)"
            R"("name":"asset","type":"assetCollection","friendlyName":"","resourceType":"Server",)"
            R"("rolesFeatures":null,"subResourceType":"Physical","bios":{},)"
            R"("physicalMemory":[{"sizeBytes":0}],)"
            R"("processors":[{"numberOfProcessors":0,"numberOfCores":0,"clockSpeedMhz":0,)"
            R"("family":0,"level":0,"numberOfLogicalProcessors":0,"version":""}],)"
            R"("gatewayStatus":"","virtualType":"Host"})");
  EXPECT_THAT(logs.Text(),
              HasSubstr("INFO   Error in getting software liceses info ServerFaultCode: "
                        "NotAuthenticated for host 10.0.0.11"));
}

// After the licence check the section functions are called directly. `id` and later `h` are
// changed step by step, so each expectation builds on the changes above it and the order of the
// blocks matters.
TEST(AssetCollector, SectionRules) {
  // An empty licence record is still reported.
  AssetRun run;
  // The fake's default answer is a record without values, which gives one empty entry. That
  // differs from a lookup error, where the section is missing.
  EXPECT_THAT(run.Body(FullHost()), HasSubstr(R"("softwareLicenses":[{}])"));

  // Serial number: systemInfo first, then the first real service tag.
  vsphere::HostSystemIdentity id;
  // An empty tag and the placeholder text are both skipped, and with no other tag the result is an
  // empty string.
  id.other_identifying_info = {{"ServiceTag", ""}, {"ServiceTag", "To be filled by O.E.M."}};
  EXPECT_EQ(SerialNumber(id), "");
  id.other_identifying_info.push_back({"ServiceTag", "TAG9"});
  EXPECT_EQ(SerialNumber(id), "TAG9");
  // TAG9 is still in the list here, so the next check shows that the system's own serial number
  // wins over a usable tag.
  id.serial_number = "SN1";
  EXPECT_EQ(SerialNumber(id), "SN1");

  // Offsets in seconds, truncated to whole minutes.
  const std::pair<std::int64_t, const char*> zones[] = {
      {0, "+0000"},     {59, "+0000"},   {-59, "+0000"},   {-19800, "-0530"},
      {20700, "+0545"}, {3600, "+0100"}, {-43200, "-1200"}};
  // 59 and -59 seconds both cut to zero minutes and give "+0000", so a minus sign never stands
  // before a zero offset. 20700 seconds are 345 minutes, hence "+0545".
  for (const auto& [seconds, text] : zones) {
    EXPECT_EQ(timeZoneMinuteToHourStr(seconds), text) << seconds;
  }

  // No VMkernel adapter: the console adapters are reported instead.
  vsphere::HostSystem h = FullHost();
  // `vnic` has to be emptied first, since FullHost fills it and the console adapters are a
  // fallback.
  h.config->network->vnic.clear();
  h.config->network->console_vnic = {Nic("key-vswif0", "vswif0", "Service Console", "10.0.0.12")};
  auto nets = CollectNetworkData(h);
  ASSERT_EQ(nets.size(), 1u);
  EXPECT_EQ(nets[0].Product, "vswif0");
  EXPECT_FALSE(nets[0].IPEnabled);
  EXPECT_EQ(nets[0].DefaultIPGateway, "");  // no route specification
  EXPECT_TRUE(nets[0].IPv6List.empty());

  // Without biosInfo the BIOS record is empty; without date and time no time zone.
  h.hardware->bios_info.reset();
  h.config->time_zone_gmt_offset.reset();
  h.config->time_zone_description.reset();
  // The service tag is still present in `h`, but without biosInfo the serial number is not
  // reported in this section either.
  EXPECT_EQ(json::Marshal(CollectBIOSInfo(h)), "{}");
  const auto sys = CollectSystemData(h);
  ASSERT_TRUE(sys.has_value());
  // A missing offset gives an empty string, which keeps it apart from a real offset of zero,
  // "+0000".
  EXPECT_EQ(sys->TimeZone, "");
  // Hardware and summary are still set, but the system section needs the configuration and is
  // dropped as a whole. Services come from the configuration too, so their list is empty.
  h.config.reset();
  EXPECT_FALSE(CollectSystemData(h).has_value());
  EXPECT_TRUE(CollectHostServices(h).empty());
}

}  // namespace
}  // namespace vmwp::collectors::asset
