#pragma once
// Conversions from vSphere host and virtual-machine objects into the host–guest mapping records,
// and small helpers over host objects shared by the collectors.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"
#include "model/host_model.h"
#include "vsphere/records.h"

namespace vmwp::vsphere {

// "VMware ESXi" -> "ESXi", "VMware vCenter Server" -> "vCenter", any other name unchanged.
model::HostType ProductType(std::string_view product_name);

// One virtual-machine record; `Details` only for a powered-on VM whose tools are not reported
// as not running.
model::VirtualMachine ConvertVirtualMachine(const VirtualMachine& vm);

// One host record per object, in order; `with_vm_names` also fills VirtualMachineSelfNames.
std::vector<model::HostSystem> convertHostSystems(const std::vector<HostSystem>& hosts,
                                                  bool with_vm_names);

// IPv4 addresses of the virtual NICs that have one, else those of the console NICs.
std::vector<std::string> GetHostIPs(const std::optional<HostNetworkInfo>& network);

// How often `address` is among GetHostIPs(network), without building the list: matching a
// target against every host system of a vCenter is done once per target and host system.
std::size_t CountHostIP(const std::optional<HostNetworkInfo>& network, std::string_view address);

// Management-network addresses joined by "/" (falls back to the first virtual NIC).
std::string GetNameByIPs(const HostSystem& host);

// MAC address -> IPv4 then IPv6 addresses of the virtual NICs; nullopt without network data.
std::optional<model::NetworkMap> parseNetworkMap(const std::optional<HostNetworkInfo>& network);

// SelfName -> record; a later record with the same name replaces an earlier one.
std::map<std::string, model::VirtualMachine> transformToMap(
    const std::vector<model::VirtualMachine>& vms);

// The boot time with its wall-clock reading taken as local time of the host's time zone, in UTC.
// "UTC" returns the boot time unchanged; an unknown zone is logged and the reading is taken as
// UTC; an absent boot time gives the zero time.
Time GetLastBootUpTime(std::string_view transaction_id, const HostSystem& host);

}  // namespace vmwp::vsphere
