#pragma once
// Typed records for the properties the plug-in reads from HostSystem and VirtualMachine objects.
// std::optional keeps "absent in the server's answer" apart from "present but empty".
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/time.h"
#include "vsphere/property.h"

namespace vmwp::vsphere {

struct HostVirtualNic {
  std::string device;
  std::string portgroup;
  std::string mac;                        // spec.mac
  std::optional<std::string> ip_address;  // spec.ip.ipAddress; nullopt without spec.ip
  std::optional<std::vector<std::string>> ipv6_addresses;  // spec.ip.ipV6Config.ipV6Address[]
  std::string key = {};                                    // e.g. "key-vim.host.VirtualNic-vmk0"
  std::string subnet_mask = {};  // spec.ip.subnetMask; empty without spec.ip
  bool dhcp = false;             // spec.ip.dhcp; false without spec.ip
  // spec.ipRouteSpec.ipRouteConfig.defaultGateway; nullopt unless both the route specification
  // and its configuration are present (then possibly empty).
  std::optional<std::string> default_gateway = {};
};

struct PhysicalNic {
  std::string device;
  std::string mac;
  std::string key = {};  // e.g. "key-vim.host.PhysicalNic-vmnic0"
};

// config.network.portgroup[]
struct HostPortGroup {
  std::string key;   // e.g. "key-vim.host.PortGroup-VM Network"
  std::string name;  // spec.name
};

// config.network.vswitch[]: a standard switch with the keys of its port groups and adapters.
struct HostVirtualSwitch {
  std::string name;
  std::vector<std::string> portgroup;
  std::vector<std::string> pnic;
};

struct KeyValue {
  std::string key;
  std::string value;
};

// config.network.proxySwitch[]: this host's part of a distributed switch.
struct HostProxySwitch {
  std::string dvs_name;
  std::vector<std::string> pnic;
  std::vector<KeyValue> uplink_port;
};

struct HostNetworkInfo {
  std::vector<HostVirtualNic> vnic;
  std::vector<HostVirtualNic> console_vnic;
  std::vector<PhysicalNic> pnic = {};
  std::vector<HostPortGroup> portgroup = {};
  std::vector<HostVirtualSwitch> vswitch = {};
  std::vector<HostProxySwitch> proxy_switch = {};
};

struct HostService {
  std::string key;
  std::string label;
  bool running = false;
  std::string policy;
};

struct HostNumericSensor {
  std::string name;
  std::string health_key;    // healthState.key ("green", ...)
  std::string health_label;  // healthState.label
  std::string sensor_type;
  std::int64_t current_reading = 0;
  std::int32_t unit_modifier = 0;
  std::string base_units;
};

// summary.config.product
struct HostProduct {
  std::string full_name;
  std::string os_type;
  std::string version;
};

// runtime.healthSystemRuntime.hardwareStatusInfo.storageStatusInfo[]
struct HostStorageElement {
  std::string name;
  std::string status_key;  // status.key ("green", ...)
};

struct HostSummary {
  std::optional<std::string> name;           // summary.config.name
  std::optional<std::string> power_state;    // summary.runtime.powerState
  std::optional<std::string> hardware_uuid;  // summary.hardware.uuid
  std::int64_t memory_size = 0;              // summary.hardware.memorySize (bytes)
  std::int64_t cpu_mhz = 0;                  // summary.hardware.cpuMhz
  std::int64_t num_cpu_cores = 0;            // summary.hardware.numCpuCores
  std::int64_t overall_cpu_usage = 0;        // summary.quickStats.overallCpuUsage (MHz)
  std::int64_t overall_memory_usage = 0;     // summary.quickStats.overallMemoryUsage (MB)
  std::optional<std::string> management_server_ip;
  std::optional<HostProduct> product;    // summary.config.product
  bool has_hardware = false;             // summary.hardware was returned
  std::optional<std::string> cpu_model;  // summary.hardware.cpuModel
  std::optional<std::string> vendor;     // summary.hardware.vendor (the server's maker)
  std::int64_t num_cpu_pkgs = 0;         // summary.hardware.numCpuPkgs
  std::int64_t num_cpu_threads = 0;      // summary.hardware.numCpuThreads
};

// hardware.systemInfo.otherIdentifyingInfo[]
struct HostSystemIdentification {
  std::string type_key;  // identifierType.key ("ServiceTag", "AssetTag", ...)
  std::string value;     // identifierValue
};

// hardware.systemInfo
struct HostSystemIdentity {
  std::string vendor;
  std::string uuid;
  std::string serial_number;
  std::string model;
  std::vector<HostSystemIdentification> other_identifying_info;  // in the server's order
};

// hardware.biosInfo
struct HostBiosInfo {
  std::string vendor;
  std::string bios_version;
};

// hardware.pciDevice[]
struct HostPciDevice {
  std::string id;  // bus address, e.g. "0000:03:00.0"
  // xsd:short on the wire: identifiers above 0x7FFF are negative (0xA0F3 reads as -24333).
  std::int16_t device_id = 0;
  std::string device_name;
  std::string vendor_name;
};

// Present whenever "hardware" was returned; biosInfo may still be absent.
struct HostHardware {
  HostSystemIdentity system_info;
  std::int64_t memory_size = 0;  // hardware.memorySize (bytes)
  std::optional<HostBiosInfo> bios_info;
  std::vector<HostPciDevice> pci_devices;
};

struct HostConfig {
  std::optional<std::string> product_name;           // config.product.name
  std::optional<std::string> product_version;        // config.product.version
  std::optional<HostNetworkInfo> network;            // config.network
  std::optional<std::string> time_zone_description;  // config.dateTimeInfo.timeZone.description
  std::optional<std::vector<HostService>> services;  // config.service.service
  std::optional<std::string> product_vendor;         // config.product.vendor
  std::optional<std::string> product_build;          // config.product.build
  // config.dateTimeInfo.timeZone.gmtOffset in seconds; nullopt without config.dateTimeInfo.
  std::optional<std::int32_t> time_zone_gmt_offset;
};

struct HostSystem {
  ManagedObjectReference self;
  std::optional<std::string> name;
  std::optional<HostSummary> summary;
  std::optional<HostConfig> config;
  std::optional<HostHardware> hardware;  // "hardware"
  std::optional<Time> boot_time;         // runtime.bootTime
  std::optional<std::vector<HostNumericSensor>> sensors;
  std::optional<std::vector<HostStorageElement>> storage_elements;
  std::vector<ManagedObjectReference> vm;
  std::vector<ManagedObjectReference> datastore;
  std::vector<ManagedObjectReference> network = {};
  std::optional<ManagedObjectReference> parent;  // "parent", when it was read
};

struct GuestNic {
  std::string network;
  std::string mac_address;
  bool connected = false;
  std::vector<std::string> ip_address;
};

struct VmGuest {
  std::string tools_running_status;
  std::string guest_full_name;
  std::string host_name;
  std::string ip_address;
  std::vector<GuestNic> net;
};

struct VmConfig {
  std::string uuid;
  std::string instance_uuid;
  std::string location_id;
};

struct VirtualMachine {
  ManagedObjectReference self;
  std::optional<std::string> name;             // summary.config.name
  std::optional<std::string> guest_full_name;  // summary.config.guestFullName
  std::optional<std::string> power_state;      // summary.runtime.powerState
  std::optional<VmConfig> config;
  std::optional<VmGuest> guest;
};

struct Datastore {
  ManagedObjectReference self;
  std::string name;
  std::int64_t capacity = 0;
  std::int64_t free_space = 0;
  std::string type;
  std::string maintenance_mode;
  bool accessible = false;
};

HostSystem DecodeHostSystem(const ObjectContent& oc);
VirtualMachine DecodeVirtualMachine(const ObjectContent& oc);
Datastore DecodeDatastore(const ObjectContent& oc);

}  // namespace vmwp::vsphere
