/*
 * Builds typed host, virtual machine and datastore records from the properties returned for one
 * object. The decoders look up dotted paths with Find, so a field is filled whether the server
 * sent a whole branch or the single property. Has decides whether the summary, config and hardware
 * branches of a host exist at all, and ForEachListItem hides the two shapes a list can arrive in.
 * Absent branches mostly stay nullopt, while plain strings, numbers and flags inside a present
 * branch fall back to empty, 0 and false.
 */
#include "vsphere/records.h"

#include "vsphere/xml.h"

namespace vmwp::vsphere {
namespace {

using xml::Child;

// Used for both the vnic and the consoleVnic lists. The nested lookups chain through empty nodes,
// so a missing spec leaves the address fields at their defaults instead of failing.
HostVirtualNic DecodeVnic(pugi::xml_node n) {
  HostVirtualNic v;
  v.key = Child(n, "key").child_value();
  v.device = Child(n, "device").child_value();
  v.portgroup = Child(n, "portgroup").child_value();
  pugi::xml_node spec = Child(n, "spec");
  v.mac = Child(spec, "mac").child_value();
  if (pugi::xml_node route = Child(Child(spec, "ipRouteSpec"), "ipRouteConfig")) {
    v.default_gateway = Child(route, "defaultGateway").child_value();
  }
  if (pugi::xml_node ip = Child(spec, "ip")) {
    v.ip_address = Child(ip, "ipAddress").child_value();
    v.subnet_mask = Child(ip, "subnetMask").child_value();
    v.dhcp = Bool(Child(ip, "dhcp"));
    if (pugi::xml_node v6 = Child(ip, "ipV6Config")) {
      // Created before the loop, so an ipV6Config without addresses gives an empty list, and
      // nullopt is left to mean that there was no ipV6Config.
      auto& list = v.ipv6_addresses.emplace();
      ForEachElement(v6, "ipV6Address", [&](pugi::xml_node a) {
        list.emplace_back(Child(a, "ipAddress").child_value());
      });
    }
  }
  return v;
}

// Calls fn for each item of a property that is a list: either the items of an ArrayOfX value
// (a propSet requested at exactly that path) or the repeated elements inside a parent value.
void ForEachListItem(const ObjectContent& oc, std::string_view path, std::string_view item,
                     const std::function<void(pugi::xml_node)>& fn) {
  for (const PropertyValue& p : oc.props) {
    if (p.path == path) {
      // The children of an array value are named after their type rather than after the property,
      // so no name filter is applied and each element child counts as an item.
      ForEachElement(p.val, {}, fn);
      // An exact match settles the matter even when its array is empty; going on to the lookup
      // below would treat the array node itself as an item.
      return;
    }
  }
  // Here the list sits inside a larger value: with only "config" returned, "config.network.vnic"
  // leads to a vnic element, and its siblings of the same name are the further items. An absent
  // path gives an empty node and no calls.
  pugi::xml_node first = oc.Find(path);
  for (pugi::xml_node n = first; n; n = xml::NextSame(n, item)) fn(n);
}

// Whether any property at or below `root` was returned.
bool Has(const ObjectContent& oc, std::string_view root) {
  for (const PropertyValue& p : oc.props) {
    if (p.path.starts_with(root) && (p.path.size() == root.size() || p.path[root.size()] == '.')) {
      return true;
    }
  }
  return false;
}

// A host's network configuration, read whole ("config" or "config.network") or as lists
// requested one by one ("config.network.vnic", ...): either gives the same record.
HostNetworkInfo DecodeNetwork(const ObjectContent& oc) {
  // Each list is looked up separately, so some may come from an array property and others from an
  // enclosing value. A list that was not returned stays empty, just like one without items.
  HostNetworkInfo net;
  ForEachListItem(oc, "config.network.vnic", "vnic",
                  [&](pugi::xml_node c) { net.vnic.push_back(DecodeVnic(c)); });
  ForEachListItem(oc, "config.network.consoleVnic", "consoleVnic",
                  [&](pugi::xml_node c) { net.console_vnic.push_back(DecodeVnic(c)); });
  ForEachListItem(oc, "config.network.pnic", "pnic", [&](pugi::xml_node c) {
    net.pnic.push_back({Child(c, "device").child_value(), Child(c, "mac").child_value(),
                        Child(c, "key").child_value()});
  });
  ForEachListItem(oc, "config.network.portgroup", "portgroup", [&](pugi::xml_node c) {
    net.portgroup.push_back(
        {Child(c, "key").child_value(), Child(Child(c, "spec"), "name").child_value()});
  });
  ForEachListItem(oc, "config.network.vswitch", "vswitch", [&](pugi::xml_node c) {
    // The reference stays valid through the nested loops because they only grow the lists of this
    // switch, never net.vswitch itself.
    HostVirtualSwitch& sw = net.vswitch.emplace_back();
    sw.name = Child(c, "name").child_value();
    // Each repeated portgroup element holds a key as its text; it is kept as it is and not
    // resolved against net.portgroup.
    ForEachElement(c, "portgroup",
                   [&](pugi::xml_node k) { sw.portgroup.emplace_back(k.child_value()); });
    ForEachElement(c, "pnic", [&](pugi::xml_node k) { sw.pnic.emplace_back(k.child_value()); });
  });
  ForEachListItem(oc, "config.network.proxySwitch", "proxySwitch", [&](pugi::xml_node c) {
    HostProxySwitch& ps = net.proxy_switch.emplace_back();
    ps.dvs_name = Child(c, "dvsName").child_value();
    ForEachElement(c, "pnic", [&](pugi::xml_node k) { ps.pnic.emplace_back(k.child_value()); });
    ForEachElement(c, "uplinkPort", [&](pugi::xml_node u) {
      ps.uplink_port.push_back({Child(u, "key").child_value(), Child(u, "value").child_value()});
    });
  });
  return net;
}

}  // namespace

// Each branch is decoded independently, so a caller may request any subset of the properties.
// Within a present branch, an optional text field still tells absent from empty, but a number that
// is absent or does not parse reads as 0.
HostSystem DecodeHostSystem(const ObjectContent& oc) {
  HostSystem h;
  h.self = oc.obj;
  h.name = OptText(oc.Find("name"));
  // A single returned property such as "summary.runtime.powerState" is enough to create the
  // summary; its other fields then keep nullopt or 0.
  if (Has(oc, "summary")) {
    HostSummary& s = h.summary.emplace();
    s.name = OptText(oc.Find("summary.config.name"));
    s.power_state = OptText(oc.Find("summary.runtime.powerState"));
    s.hardware_uuid = OptText(oc.Find("summary.hardware.uuid"));
    s.memory_size = Int(oc.Find("summary.hardware.memorySize"));
    s.cpu_mhz = Int(oc.Find("summary.hardware.cpuMhz"));
    s.num_cpu_cores = Int(oc.Find("summary.hardware.numCpuCores"));
    s.overall_cpu_usage = Int(oc.Find("summary.quickStats.overallCpuUsage"));
    s.overall_memory_usage = Int(oc.Find("summary.quickStats.overallMemoryUsage"));
    s.management_server_ip = OptText(oc.Find("summary.managementServerIp"));
    if (pugi::xml_node p = oc.Find("summary.config.product")) {
      s.product = HostProduct{Child(p, "fullName").child_value(), Child(p, "osType").child_value(),
                              Child(p, "version").child_value()};
    }
    // Lets a reader tell zero counts in a returned hardware block from a block that is missing. It
    // needs the node itself: "summary" or "summary.hardware" provides it, whereas
    // "summary.hardware.uuid" alone fills the uuid and leaves this false.
    s.has_hardware = static_cast<bool>(oc.Find("summary.hardware"));
    s.cpu_model = OptText(oc.Find("summary.hardware.cpuModel"));
    s.vendor = OptText(oc.Find("summary.hardware.vendor"));
    s.num_cpu_pkgs = Int(oc.Find("summary.hardware.numCpuPkgs"));
    s.num_cpu_threads = Int(oc.Find("summary.hardware.numCpuThreads"));
  }
  if (Has(oc, "config")) {
    HostConfig& c = h.config.emplace();
    c.product_name = OptText(oc.Find("config.product.name"));
    c.product_version = OptText(oc.Find("config.product.version"));
    c.product_vendor = OptText(oc.Find("config.product.vendor"));
    c.product_build = OptText(oc.Find("config.product.build"));
    // Both tests are needed. Find succeeds when the network lies inside a returned "config" or is
    // itself the property; Has also succeeds when only lists below it came back, such as
    // "config.network.vnic", where Find has no node to return.
    if (oc.Find("config.network") || Has(oc, "config.network")) c.network = DecodeNetwork(oc);
    c.time_zone_description = OptText(oc.Find("config.dateTimeInfo.timeZone.description"));
    // The test is on the time zone node, so a zone without gmtOffset gives 0 and not nullopt.
    if (pugi::xml_node tz = oc.Find("config.dateTimeInfo.timeZone")) {
      c.time_zone_gmt_offset = static_cast<std::int32_t>(Int(Child(tz, "gmtOffset")));
    }
    if (pugi::xml_node svc = oc.Find("config.service")) {
      // A service node with no entries gives an empty list; nullopt means the node was absent.
      auto& list = c.services.emplace();
      ForEachElement(svc, "service", [&](pugi::xml_node n) {
        list.push_back({Child(n, "key").child_value(), Child(n, "label").child_value(),
                        Bool(Child(n, "running")), Child(n, "policy").child_value()});
      });
    }
  }
  if (Has(oc, "hardware")) {
    HostHardware& hw = h.hardware.emplace();
    HostSystemIdentity& id = hw.system_info;
    hw.memory_size = Int(oc.Find("hardware.memorySize"));
    // When systemInfo is missing, si is empty and the identity keeps empty strings and no extra
    // identifiers, while the hardware record itself still exists.
    pugi::xml_node si = oc.Find("hardware.systemInfo");
    id.vendor = Child(si, "vendor").child_value();
    id.uuid = Child(si, "uuid").child_value();
    id.serial_number = Child(si, "serialNumber").child_value();
    id.model = Child(si, "model").child_value();
    ForEachElement(si, "otherIdentifyingInfo", [&](pugi::xml_node n) {
      id.other_identifying_info.push_back({Child(Child(n, "identifierType"), "key").child_value(),
                                           Child(n, "identifierValue").child_value()});
    });
    if (pugi::xml_node bios = oc.Find("hardware.biosInfo")) {
      hw.bios_info = HostBiosInfo{Child(bios, "vendor").child_value(),
                                  Child(bios, "biosVersion").child_value()};
    }
    ForEachListItem(oc, "hardware.pciDevice", "pciDevice", [&](pugi::xml_node n) {
      HostPciDevice d;
      d.id = Child(n, "id").child_value();
      // Wraps an unsigned spelling (41203) to the same value as the signed one (-24333).
      d.device_id = static_cast<std::int16_t>(Int(Child(n, "deviceId")));
      d.device_name = Child(n, "deviceName").child_value();
      d.vendor_name = Child(n, "vendorName").child_value();
      hw.pci_devices.push_back(std::move(d));
    });
  }
  h.boot_time = OptTime(oc.Find("runtime.bootTime"));
  if (pugi::xml_node shi = oc.Find("runtime.healthSystemRuntime.systemHealthInfo")) {
    // Set as soon as the health node exists, so a host reporting no sensors has an empty list and
    // one without health data has nullopt.
    auto& list = h.sensors.emplace();
    ForEachElement(shi, "numericSensorInfo", [&](pugi::xml_node n) {
      HostNumericSensor s;
      s.name = Child(n, "name").child_value();
      pugi::xml_node hs = Child(n, "healthState");
      s.health_key = Child(hs, "key").child_value();
      s.health_label = Child(hs, "label").child_value();
      s.sensor_type = Child(n, "sensorType").child_value();
      // The reading is stored unscaled, next to its modifier and units: 4200 with modifier -2
      // stays as those two numbers, and scaling is left to the reader of the record.
      s.current_reading = Int(Child(n, "currentReading"));
      s.unit_modifier = static_cast<std::int32_t>(Int(Child(n, "unitModifier")));
      s.base_units = Child(n, "baseUnits").child_value();
      list.push_back(std::move(s));
    });
  }
  if (pugi::xml_node hwi = oc.Find("runtime.healthSystemRuntime.hardwareStatusInfo")) {
    auto& list = h.storage_elements.emplace();
    ForEachElement(hwi, "storageStatusInfo", [&](pugi::xml_node n) {
      list.push_back(
          {Child(n, "name").child_value(), Child(Child(n, "status"), "key").child_value()});
    });
  }
  // These three paths have no dot, so no shorter property can contain them: the items come from
  // the array property of exactly that name. A property that was not returned and an empty array
  // both leave the vector empty.
  ForEachListItem(oc, "vm", "ManagedObjectReference",
                  [&](pugi::xml_node n) { h.vm.push_back(DecodeRef(n)); });
  ForEachListItem(oc, "datastore", "ManagedObjectReference",
                  [&](pugi::xml_node n) { h.datastore.push_back(DecodeRef(n)); });
  ForEachListItem(oc, "network", "ManagedObjectReference",
                  [&](pugi::xml_node n) { h.network.push_back(DecodeRef(n)); });
  if (pugi::xml_node p = oc.Find("parent")) h.parent = DecodeRef(p);
  return h;
}

VirtualMachine DecodeVirtualMachine(const ObjectContent& oc) {
  VirtualMachine vm;
  vm.self = oc.obj;
  vm.name = OptText(oc.Find("summary.config.name"));
  vm.guest_full_name = OptText(oc.Find("summary.config.guestFullName"));
  vm.power_state = OptText(oc.Find("summary.runtime.powerState"));
  // Any returned property below "config" creates the record. Its fields are plain strings, so an
  // identifier the server left out reads as empty.
  if (Has(oc, "config")) {
    VmConfig& c = vm.config.emplace();
    c.uuid = oc.Text("config.uuid").value_or("");
    c.instance_uuid = oc.Text("config.instanceUuid").value_or("");
    c.location_id = oc.Text("config.locationId").value_or("");
  }
  // Unlike config, this needs the whole "guest" value, because the fields are read as children of
  // its node; a lone "guest.net" property leaves guest as nullopt.
  if (pugi::xml_node g = oc.Find("guest")) {
    VmGuest& guest = vm.guest.emplace();
    guest.tools_running_status = Child(g, "toolsRunningStatus").child_value();
    guest.guest_full_name = Child(g, "guestFullName").child_value();
    guest.host_name = Child(g, "hostName").child_value();
    guest.ip_address = Child(g, "ipAddress").child_value();
    ForEachElement(g, "net", [&](pugi::xml_node n) {
      GuestNic nic;
      nic.network = Child(n, "network").child_value();
      nic.mac_address = Child(n, "macAddress").child_value();
      nic.connected = Bool(Child(n, "connected"));
      // An adapter can carry several addresses, one per repeated element. They are separate from
      // the single guest.ip_address read above.
      ForEachElement(n, "ipAddress",
                     [&](pugi::xml_node a) { nic.ip_address.emplace_back(a.child_value()); });
      guest.net.push_back(std::move(nic));
    });
  }
  return vm;
}

Datastore DecodeDatastore(const ObjectContent& oc) {
  Datastore d;
  d.self = oc.obj;
  pugi::xml_node s = oc.Find("summary");
  // A returned summary decides the name, even if its name is empty; the separate "name" property
  // is consulted only when there is no summary node.
  d.name = s ? Child(s, "name").child_value() : oc.Text("name").value_or("");
  // Without a summary these lookups run on an empty node, giving 0, empty strings and false, so an
  // unread datastore looks the same as an inaccessible one of size 0.
  d.capacity = Int(Child(s, "capacity"));
  d.free_space = Int(Child(s, "freeSpace"));
  d.type = Child(s, "type").child_value();
  d.maintenance_mode = Child(s, "maintenanceMode").child_value();
  d.accessible = Bool(Child(s, "accessible"));
  return d;
}

}  // namespace vmwp::vsphere
