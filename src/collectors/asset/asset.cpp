/*
 * Builds the asset message body for one host out of the host object kept by the last SetAttribute,
 * and asks the server only for the licence. GetData fills one record section by section, mostly
 * through the free Collect functions, which read nothing but their argument and so can be called
 * on their own. Optional parts of the host object are tested before they are read, so a missing
 * part leaves its section empty or at defaults. A failed licence lookup is logged and the other
 * sections are still returned.
 */
#include "collectors/asset/asset.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "log/shared_log.h"
#include "model/parent_data.h"
#include "vsphere/license.h"

namespace vmwp::collectors::asset {
namespace {

constexpr std::string_view kManagementNetwork = "Management Network";

ma::SoftwareLicenses FromLicense(const vsphere::LicenseInfo& l) {
  ma::SoftwareLicenses out;
  out.ProductName = l.license_key;  // the key is reported as the product name
  out.ProductKey = l.name;
  return out;
}

// Gives one entry per adapter in input order. An adapter without an IPv4 address still takes up a
// default entry, so the result is empty only when the input is.
std::vector<ma::AssetNetwork> getHostVnicDetails(const std::vector<vsphere::HostVirtualNic>& nics) {
  std::vector<ma::AssetNetwork> out;
  for (const vsphere::HostVirtualNic& nic : nics) {
    ma::AssetNetwork& n = out.emplace_back();
    if (!nic.ip_address || nic.ip_address->empty()) continue;  // added empty
    n.LogicalName = nic.key;
    n.Product = nic.device;
    // An exact, case-sensitive match on the port group name: an adapter on a port group with
    // another name reports false even if it has an address.
    n.IPEnabled = nic.portgroup == kManagementNetwork;
    n.MacAddress = nic.mac;
    n.IPv4 = *nic.ip_address;
    n.IPv4List = {*nic.ip_address};
    n.SubnetMask = nic.subnet_mask;
    n.DhcpEnabled = nic.dhcp;
    if (nic.ipv6_addresses) n.IPv6List = *nic.ipv6_addresses;
    // The first listed IPv6 address doubles as the single one. The test is needed because front()
    // on an empty vector is undefined.
    if (!n.IPv6List.empty()) n.IPv6 = n.IPv6List.front();
    n.DefaultIPGateway = nic.default_gateway.value_or("");
  }
  return out;
}

class lic final : public LicenseService {
 public:
  Result<ma::SoftwareLicenses> CollectLicenseInfo(const Context& ctx,
                                                  const vsphere::GovClient& conn,
                                                  std::string_view hostAddress) override {
    // A vCenter answers for many hosts, so that path needs the address to pick one assignment; the
    // direct path has no use for it.
    if (conn.Content().about.api_type == "VirtualCenter") {
      return CollectLicenseInfoUsingVcenter(ctx, conn, hostAddress);
    }
    return CollectLicenseInfoUsingEsxi(ctx, conn);
  }

 private:
  static Result<ma::SoftwareLicenses> CollectLicenseInfoUsingVcenter(const Context& ctx,
                                                                     const vsphere::GovClient& conn,
                                                                     std::string_view hostAddress) {
    auto assignments = vsphere::QueryAllAssignedLicenses(ctx, conn.GetVim(), conn.Content());
    if (!assignments) return assignments.error();
    ma::SoftwareLicenses out;
    for (const vsphere::LicenseAssignment& a : *assignments) {
      // There is no break, so a later match replaces an earlier one. No match leaves a default
      // record, which counts as success and is reported by GetData like a found licence.
      if (a.entity_display_name == hostAddress) out = FromLicense(a.assigned);
    }
    return out;
  }

  static Result<ma::SoftwareLicenses> CollectLicenseInfoUsingEsxi(const Context& ctx,
                                                                  const vsphere::GovClient& conn) {
    auto licenses = vsphere::ReadLicenses(ctx, conn.GetVim(), conn.Content());
    if (!licenses) return licenses.error();
    ma::SoftwareLicenses out;
    // Each pass overwrites the one before: a list of A then B returns B, and an empty list returns
    // a default record.
    for (const vsphere::LicenseInfo& l : *licenses) out = FromLicense(l);
    return out;
  }
};

class fullAsset final : public HostCollector {
 public:
  fullAsset(LicenseServicePtr lic, std::shared_ptr<Clock> clock)
      : lic_(std::move(lic)), clock_(std::move(clock)) {}

  agent::JsonBody GetData(std::string_view transactionID) override {
    model::parentData<ma::AssetCollection> out;
    out.IsVCenter = IsVCenter(conn_);
    ma::AssetCollection& a = out.Data;
    a.CreatedBy = "/agent/plugin/vmware";
    a.Name = "asset";
    a.Type = "assetCollection";
    a.ResourceType = "Server";
    a.SubResourceType = "Physical";
    a.VirtualType = "Host";
    // The value of Now() is dropped, so the call matters only for what it does to the clock; keep
    // it ahead of UTC(), which reads the same clock.
    clock_->Now();
    a.CreateTimeUTC = clock_->UTC();
    if (host_.config) {
      ma::AssetOs& os = a.Os.emplace();
      os.Product = host_.config->product_name.value_or("");
      os.Manufacturer = host_.config->product_vendor.value_or("");
      os.Version = host_.config->product_version.value_or("");
      os.BuildNumber = host_.config->product_build.value_or("");
      os.Type = "vmware esxi";
    }
    // Added before the hardware test, so the message holds one processor entry even when no
    // hardware summary was read.
    ma::AssetProcessor& cpu = a.Processors.emplace_back();
    const bool hasHardware = host_.summary && host_.summary->has_hardware;
    if (hasHardware) {
      const vsphere::HostSummary& s = *host_.summary;
      cpu.Product = s.cpu_model.value_or("");
      cpu.ClockSpeedMhz = static_cast<double>(s.cpu_mhz);
      // These are totals for the host, not per package: two packages of 8 cores with two threads
      // each give 2, 16 and 32.
      cpu.NumberOfProcessors = static_cast<std::int32_t>(s.num_cpu_pkgs);
      cpu.NumberOfCores = static_cast<std::int32_t>(s.num_cpu_cores);
      cpu.NumberOfLogicalProcessors = static_cast<std::int32_t>(s.num_cpu_threads);
      cpu.Manufacturer = s.vendor.value_or("");
      cpu.SerialNumber = s.hardware_uuid.value_or("");
    }
    a.Bios = CollectBIOSInfo(host_);
    a.Networks = CollectNetworkData(host_);
    a.System = CollectSystemData(host_);
    a.Services = CollectHostServices(host_);
    // Without a hardware summary the one record reports size 0.
    a.PhysicalMemory.emplace_back().SizeBytes =
        hasHardware ? static_cast<std::uint64_t>(host_.summary->memory_size) : 0;
    // Both pointers are null until SetAttribute has run, and the lookup dereferences them, so it
    // is skipped and logged instead.
    if (conn_ == nullptr || ctx_ == nullptr) {
      log::SharedLog().Info(transactionID, "Error in getting software liceses info %v for host %s",
                            MakeError("no vSphere session"), ip_);
    } else if (auto license = lic_->CollectLicenseInfo(*ctx_, *conn_, ip_); !license) {
      log::SharedLog().Info(transactionID, "Error in getting software liceses info %v for host %s",
                            license.error(), ip_);
    } else {
      // `license` is still in scope here, because a name declared in an if condition lives through
      // its else branch.
      a.SoftwareLicenses = {*license};
    }
    a.PCIDevices = CollectPciDeviceInfo(host_);
    return agent::JsonBody(out);
  }

 private:
  // GetData calls through this pointer and the clock without a null test, so NewAssetCollector
  // must be given both.
  LicenseServicePtr lic_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace

std::string GetSerialNumberFromOtherInfo(const vsphere::HostSystemIdentity& info) {
  for (const vsphere::HostSystemIdentification& id : info.other_identifying_info) {
    // A rejected value does not end the search: an empty "ServiceTag" followed by one holding "X1"
    // returns "X1".
    if (id.type_key == "ServiceTag" && !id.value.empty() && id.value != "To be filled by O.E.M.") {
      return id.value;
    }
  }
  return "";
}

std::string SerialNumber(const vsphere::HostSystemIdentity& info) {
  return info.serial_number.empty() ? GetSerialNumberFromOtherInfo(info) : info.serial_number;
}

std::string timeZoneMinuteToHourStr(std::int64_t gmtOffsetSeconds) {
  // 19800 gives 330 minutes and "+0530", -12600 gives -210 and "-0330", and -59 gives 0 and so
  // "+0000", never "-0000".
  const std::int64_t minutes = gmtOffsetSeconds / 60;  // toward zero
  if (minutes == 0) return "+0000";
  // The sign is taken off before the split, since / and % would both keep it: -210 would yield -3
  // and -30.
  const std::int64_t abs = std::llabs(minutes);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%02lld%02lld", minutes < 0 ? "-" : "+",
                static_cast<long long>(abs / 60), static_cast<long long>(abs % 60));
  return buf;
}

// The serial number is filled only when BIOS information is present; without it this record stays
// blank although CollectSystemData may still report the number.
ma::AssetBios CollectBIOSInfo(const vsphere::HostSystem& host) {
  ma::AssetBios bios;
  if (!host.hardware || !host.hardware->bios_info) return bios;
  bios.Manufacturer = host.hardware->bios_info->vendor;
  bios.Version = host.hardware->bios_info->bios_version;
  bios.SerialNumber = SerialNumber(host.hardware->system_info);
  return bios;
}

std::vector<ma::AssetNetwork> CollectNetworkData(const vsphere::HostSystem& host) {
  if (!host.config || !host.config->network) return {};
  auto out = getHostVnicDetails(host.config->network->vnic);
  // The console adapters are a fallback for an empty adapter list only, and are never merged with
  // the others.
  if (out.empty()) out = getHostVnicDetails(host.config->network->console_vnic);
  return out;
}

// Presence depends on the configuration alone: without it there is no system record even if
// hardware was read, and without hardware the record can still carry the name and time zone.
std::optional<ma::AssetSystem> CollectSystemData(const vsphere::HostSystem& host) {
  if (!host.config) return std::nullopt;
  ma::AssetSystem sys;
  if (host.hardware) {
    const vsphere::HostSystemIdentity& info = host.hardware->system_info;
    sys.Product = info.vendor;
    sys.Model = info.model;
    sys.SerialNumber = SerialNumber(info);
  }
  if (host.summary) sys.SystemName = host.summary->name.value_or("");
  // Without date and time information the time zone members stay empty (left out).
  if (host.config->time_zone_gmt_offset) {
    // An offset of 0 is written as "+0000", which keeps a host on GMT distinct from one that gave
    // no offset.
    sys.TimeZone = timeZoneMinuteToHourStr(*host.config->time_zone_gmt_offset);
  }
  sys.TimeZoneDescription = host.config->time_zone_description.value_or("");
  return sys;
}

std::vector<ma::Service> CollectHostServices(const vsphere::HostSystem& host) {
  std::vector<ma::Service> out;
  if (!host.config || !host.config->services) return out;
  for (const vsphere::HostService& s : *host.config->services) {
    ma::Service& svc = out.emplace_back();
    svc.ServiceName = s.key;
    svc.DisplayName = s.label;
    svc.ServiceStatus = s.running ? "running" : "stopped";
  }
  return out;
}

std::vector<ma::PCIDevice> CollectPciDeviceInfo(const vsphere::HostSystem& host) {
  std::vector<ma::PCIDevice> out;
  if (!host.hardware) return out;
  for (const vsphere::HostPciDevice& d : host.hardware->pci_devices) {
    // The values are matched by position, so their order must follow ma::PCIDevice. The device id
    // is written in decimal: 0x1572 becomes "5490".
    out.push_back({std::to_string(d.device_id), d.device_name, d.vendor_name, d.id});
  }
  return out;
}

LicenseServicePtr NewLicenseService() { return std::make_shared<lic>(); }

NonVirtualizationMetricsPtr NewAssetCollector(LicenseServicePtr lic, std::shared_ptr<Clock> clock) {
  return std::make_unique<fullAsset>(std::move(lic), std::move(clock));
}

}  // namespace vmwp::collectors::asset
