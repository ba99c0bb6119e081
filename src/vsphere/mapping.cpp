/*
 * Turns decoded vSphere objects into mapping records and answers small questions about a host: its
 * addresses, a display name and its boot time. The functions keep no data between calls, apart
 * from a mutex around time zone work. Absent optional data mostly becomes empty strings or empty
 * containers, so callers get a record even for a sparsely filled object. convertHostSystems builds
 * on ProductType and parseNetworkMap, while the address helpers each walk the NIC lists
 * themselves.
 */
#include "vsphere/mapping.h"

#include <date/tz.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <mutex>

#include "log/shared_log.h"

namespace vmwp::vsphere {

model::HostType ProductType(std::string_view product_name) {
  if (product_name == "VMware ESXi") return model::kHostTypeESXi;
  if (product_name == "VMware vCenter Server") return model::kHostTypeVCenter;
  return std::string(product_name);
}

model::VirtualMachine ConvertVirtualMachine(const VirtualMachine& vm) {
  model::VirtualMachine out;
  out.Name = vm.name.value_or("");
  out.Type = vm.guest_full_name.value_or("");
  out.State = vm.power_state.value_or("");
  out.SelfName = vm.self.value;
  if (vm.config) {
    out.UUID = vm.config->uuid;
    out.LocationID = vm.config->location_id;
    out.InstanceUUID = vm.config->instance_uuid;
  }
  // Only the exact text "guestToolsNotRunning" shuts the details out; a status such as
  // "guestToolsExecutingScripts" still produces them.
  if (out.State == "poweredOn" && vm.guest &&
      vm.guest->tools_running_status != "guestToolsNotRunning") {
    model::GuestInfo& d = out.Details.emplace();
    d.OS = vm.guest->guest_full_name;
    d.Hostname = vm.guest->host_name;
    d.IPAddress = vm.guest->ip_address;
    d.Network.reserve(vm.guest->net.size());
    for (const GuestNic& n : vm.guest->net) {
      d.Network.push_back({n.network, n.mac_address, n.connected, n.ip_address});
    }
  }
  return out;
}

std::vector<model::HostSystem> convertHostSystems(const std::vector<HostSystem>& hosts,
                                                  bool with_vm_names) {
  std::vector<model::HostSystem> out;
  out.reserve(hosts.size());
  for (const HostSystem& h : hosts) {
    model::HostSystem r;
    // Details is created before the optional parts are looked at, so it exists even for a host
    // with neither summary nor config.
    model::HostInfo& details = r.Details.emplace();
    if (h.summary) {
      details.Hostname = h.summary->name.value_or("");
      r.State = h.summary->power_state.value_or("");
      r.UUID = h.summary->hardware_uuid.value_or("");
    }
    if (h.config) {
      r.ProductInfo.Type = ProductType(h.config->product_name.value_or(""));
      r.ProductInfo.Version = h.config->product_version.value_or("");
      // Missing network data and NICs without usable addresses both end up as an empty map here.
      details.Network = parseNetworkMap(h.config->network).value_or(model::NetworkMap{});
    }
    if (with_vm_names) {
      for (const ManagedObjectReference& ref : h.vm) r.VirtualMachineSelfNames.push_back(ref.value);
    }
    out.push_back(std::move(r));
  }
  return out;
}

namespace {
void AppendAddresses(const std::vector<HostVirtualNic>& nics, std::vector<std::string>& out) {
  for (const HostVirtualNic& n : nics) {
    if (n.ip_address && !n.ip_address->empty()) out.push_back(*n.ip_address);
  }
}
}  // namespace

std::vector<std::string> GetHostIPs(const std::optional<HostNetworkInfo>& network) {
  std::vector<std::string> out;
  if (!network) return out;
  AppendAddresses(network->vnic, out);
  // The console NICs are a fallback, not an addition: one address on a virtual NIC is enough to
  // leave them out.
  if (out.empty()) AppendAddresses(network->console_vnic, out);
  return out;
}

std::size_t CountHostIP(const std::optional<HostNetworkInfo>& network, std::string_view address) {
  if (!network) return 0;
  // As GetHostIPs: the virtual NICs with an address, else the console NICs.
  const auto count = [&](const std::vector<HostVirtualNic>& nics, bool& any) {
    std::size_t n = 0;
    for (const HostVirtualNic& nic : nics) {
      if (!nic.ip_address || nic.ip_address->empty()) continue;
      // Set before the comparison, because the fallback depends on an address existing, not on a
      // match. With A on a virtual NIC and B on a console NIC, asking for B gives 0, just as B is
      // absent from GetHostIPs.
      any = true;
      if (*nic.ip_address == address) ++n;
    }
    return n;
  };
  bool any = false;
  const std::size_t n = count(network->vnic, any);
  return any ? n : count(network->console_vnic, any);
}

std::string GetNameByIPs(const HostSystem& host) {
  if (!host.config || !host.config->network) return {};
  const std::vector<HostVirtualNic>& vnics = host.config->network->vnic;
  std::vector<std::string> ips;
  for (const HostVirtualNic& n : vnics) {
    std::string pg = n.portgroup;
    // std::tolower is undefined for negative values other than EOF, hence the unsigned char
    // parameter.
    std::transform(pg.begin(), pg.end(), pg.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // A NIC without IP configuration contributes an empty address, like one with an empty one.
    if (pg == "management network") ips.push_back(n.ip_address.value_or(""));
  }
  // The fallback applies only when no port group matched. A matching NIC without an address has
  // already added an empty entry, so the first NIC is not consulted; entries "a" and "" join to
  // "a/".
  if (ips.empty() && !vnics.empty()) ips.push_back(vnics.front().ip_address.value_or(""));
  std::string out;
  for (std::size_t i = 0; i < ips.size(); ++i) {
    if (i > 0) out += '/';
    out += ips[i];
  }
  return out;
}

std::optional<model::NetworkMap> parseNetworkMap(const std::optional<HostNetworkInfo>& network) {
  if (!network) return std::nullopt;
  model::NetworkMap out;
  for (const HostVirtualNic& n : network->vnic) {
    // A NIC without an IPv4 address is skipped whole, including any IPv6 addresses it has.
    if (n.mac.empty() || !n.ip_address || n.ip_address->empty()) continue;
    // NICs that share a MAC address append to the same list.
    std::vector<std::string>& list = out[n.mac];
    list.push_back(*n.ip_address);
    if (n.ipv6_addresses) {
      list.insert(list.end(), n.ipv6_addresses->begin(), n.ipv6_addresses->end());
    }
  }
  return out;
}

std::map<std::string, model::VirtualMachine> transformToMap(
    const std::vector<model::VirtualMachine>& vms) {
  std::map<std::string, model::VirtualMachine> out;
  for (const model::VirtualMachine& vm : vms) out.insert_or_assign(vm.SelfName, vm);
  return out;
}

Time GetLastBootUpTime(std::string_view transaction_id, const HostSystem& host) {
  if (!host.boot_time) return Time();
  const Time boot = *host.boot_time;
  std::string zone;
  if (host.config && host.config->time_zone_description) zone = *host.config->time_zone_description;
  if (zone == "UTC") return boot;

  using namespace std::chrono;
  // Only the calendar fields are kept; they are then read again in the host's zone. A reading of
  // 08:00 with zone "Europe/Berlin" in winter becomes 07:00 UTC.
  const Time::Fields f = boot.Local();
  const std::int64_t days =
      DaysFromCivil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day));
  // Seconds are counted without any zone: days = 1 with 02:03:04 gives 86400 + 7200 + 180 + 4 =
  // 93784. The nanoseconds travel separately in f.nanos.
  const auto wall =
      date::local_seconds(seconds(days * 86400 + f.hour * 3600 + f.minute * 60 + f.second));
  // An empty zone name reads the wall clock as UTC, as does a zone that cannot be loaded.
  if (zone.empty()) return Time::FromUnix(wall.time_since_epoch().count(), f.nanos);
  // The zone library loads a zone's rules on first use, with its own once-only guard inside a
  // shared library the thread sanitizer does not see; the calls (one per host and pass) take
  // turns here, so that checking builds report no false race.
  static std::mutex zones;
  const std::lock_guard lock(zones);
  const date::time_zone* tz = nullptr;
  try {
    tz = date::locate_zone(zone);
  } catch (const std::exception& e) {
    log::SharedLog().Info(transaction_id, "Failed to Load Location. Error: %v", e.what());
    return Time::FromUnix(wall.time_since_epoch().count(), f.nanos);
  }
  try {
    // When clocks go back, a wall time occurs twice and choose::earliest takes the first: 02:30 in
    // Berlin on that night is still summer time, so 00:30 UTC. Without a choice, to_sys throws for
    // such ambiguous times.
    const sys_seconds utc = tz->to_sys(wall, date::choose::earliest);
    return Time::FromUnix(utc.time_since_epoch().count(), f.nanos);
  } catch (const std::exception& e) {
    log::SharedLog().Info(transaction_id, "Failed to parse in location. Error: %v", e.what());
    // Unlike a zone that cannot be loaded, a failed conversion gives the zero time, not the UTC
    // reading.
    return Time();
  }
}

}  // namespace vmwp::vsphere
