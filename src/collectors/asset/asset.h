#pragma once
// The asset collector: for one ESXi host, the hypervisor as operating system, the processor
// package summary, BIOS, memory size, VMkernel adapters, system identity with serial number and
// time zone, host services, the licence in use and the PCI devices. Every section but the
// licence is computed from the host object the dispatch read; the licence is looked up on the
// server.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/collector.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "model/asset.h"
#include "vsphere/client.h"
#include "vsphere/records.h"

namespace vmwp::collectors::asset {

namespace ma = model::asset;

// The first "ServiceTag" identifier whose value is neither empty nor "To be filled by O.E.M.".
std::string GetSerialNumberFromOtherInfo(const vsphere::HostSystemIdentity& info);
// hardware.systemInfo.serialNumber, else the service tag.
std::string SerialNumber(const vsphere::HostSystemIdentity& info);
// A GMT offset in seconds as "+hhmm" / "-hhmm" of whole minutes; "+0000" for less than one.
std::string timeZoneMinuteToHourStr(std::int64_t gmtOffsetSeconds);

ma::AssetBios CollectBIOSInfo(const vsphere::HostSystem& host);
std::vector<ma::AssetNetwork> CollectNetworkData(const vsphere::HostSystem& host);
std::optional<ma::AssetSystem> CollectSystemData(const vsphere::HostSystem& host);
std::vector<ma::Service> CollectHostServices(const vsphere::HostSystem& host);
std::vector<ma::PCIDevice> CollectPciDeviceInfo(const vsphere::HostSystem& host);

// The licence of one host: through a vCenter its assignment (matched by display name, the last
// match wins), on a host reached directly the last licence of its list. Any server error ends
// the lookup.
class LicenseService {
 public:
  virtual ~LicenseService() = default;
  virtual Result<ma::SoftwareLicenses> CollectLicenseInfo(const Context& ctx,
                                                          const vsphere::GovClient& conn,
                                                          std::string_view hostAddress) = 0;
};
using LicenseServicePtr = std::shared_ptr<LicenseService>;
LicenseServicePtr NewLicenseService();

// One collector per dispatch object.
NonVirtualizationMetricsPtr NewAssetCollector(LicenseServicePtr lic, std::shared_ptr<Clock> clock);

}  // namespace vmwp::collectors::asset
