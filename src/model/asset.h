#pragma once
// The asset message of one ESXi host: hypervisor, processor package, BIOS, memory, VMkernel
// adapters, system identity, host services, licence and PCI devices, in the JSON form the agent
// core reads.
//
// Members the plug-in never fills (base board, drives, firewall, peripherals, ...) are lists or
// optional records left out when empty, so they are not modelled. Always-written lists are held
// as std::optional<std::vector<...>>: nullopt is written as null, an engaged empty list as [].
// Time members are always written; a time never set is written as 0001-01-01T00:00:00Z.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/time.h"
#include "json/writer.h"

namespace vmwp::model::asset {

struct AssetOs {
  std::string Product;
  std::string Manufacturer;
  std::string OsLanguage;
  std::string SerialNumber;
  std::string Version;
  Time InstallDate;
  std::string Type;
  std::string Arch;
  std::string ServicePack;
  std::string OsInstalledDrive;
  std::string BuildNumber;
  std::string ProductID;
  std::string ProductKey;
  std::string BootVolume;
  std::string BootMode;
  std::string UserName;
  std::string VirMem;
  std::string BitKerExt;
  std::string BootDuration;
  std::string KernelVersion;
  std::string ReleaseID;
  std::string DisplayVersion;
  std::string InstallationType;
};

struct AssetProcessor {
  std::string Product;
  std::int32_t NumberOfProcessors = 0;
  std::int32_t NumberOfCores = 0;
  double ClockSpeedMhz = 0;
  std::int32_t Family = 0;
  std::string Manufacturer;
  std::string ProcessorType;
  std::string SerialNumber;
  std::int32_t Level = 0;
  std::string L2Cache;
  std::string L3Cache;
  std::string BootROM;
  std::int32_t NumberOfLogicalProcessors = 0;
  std::string Version;
};

struct AssetBios {
  std::string Product;
  std::string Manufacturer;
  std::string Version;
  std::string SerialNumber;
  std::string SmbiosVersion;
};

// One network adapter.
struct AssetNetwork {
  std::string Vendor;
  std::string Product;
  bool DhcpEnabled = false;
  std::string DhcpServer;
  std::vector<std::string> DhcpServers;
  Time DhcpLeaseObtained;
  Time DhcpLeaseExpires;
  std::vector<std::string> DNSServers;
  bool IPEnabled = false;
  std::string IPv4;
  std::vector<std::string> IPv4List;
  std::string IPv6;
  std::vector<std::string> IPv6List;
  std::string SubnetMask;
  std::vector<std::string> SubnetMasks;
  std::string DefaultIPGateway;
  std::vector<std::string> DefaultIPGateways;
  std::string MacAddress;
  std::string WinsPrimaryServer;
  std::string WinsSecondaryServer;
  std::string LogicalName;
  std::int32_t InterfaceIndex = 0;
  std::int64_t Speed = 0;
  std::string Version;
  std::string IPv4IntfCname;
  std::string IPv4NtSign;
  std::vector<std::string> EthMedoption;
  std::string EthMedSubtype;
  std::string DhcpDomainname;
  std::int32_t DhcpLeaseDuration = 0;
  std::string DhcpMsgType;
  std::string DhcpRouters;
  std::string DhcpSubnetmask;
};

struct AssetSystem {
  std::string Product;
  std::string Model;
  std::string TimeZone;
  std::string TimeZoneDescription;
  std::string SerialNumber;
  std::string SystemName;
  std::string Category;
  std::string Domain;
  std::int32_t DomainRole = 0;
  std::optional<std::vector<std::int32_t>> ChassisTypes;  // always written: null when nullopt
  std::string Chassis;
  std::string HypervisorName;
  std::string TimeZoneLocation;
};

// A host service (distinct from the server-monitoring service record).
struct Service {
  std::string ServiceName;
  std::string DisplayName;
  std::string ExecutablePath;
  std::string StartupType;
  std::string ServiceStatus;
  std::string LogOnAs;
  bool StopEnableAction = false;
  bool DelayedAutoStart = false;
  std::uint32_t Win32ExitCode = 0;
  std::uint32_t ServiceSpecificExitCode = 0;
  std::uint64_t WinServiceType = 0;
};

struct PhysicalMemory {
  std::string Manufacturer;
  std::string SerialNumber;
  std::uint64_t SizeBytes = 0;
  std::string ECC;
  std::string Slot;
  std::string Type;
  std::string Speed;
  std::string Status;
  std::string PartNumber;
  std::uint64_t TotalWidth = 0;
  std::uint64_t DataWidth = 0;
};

struct SoftwareLicenses {
  std::string ProductName;
  std::string ProductID;
  std::string ProductKey;
};

// A PCI device (distinct from the server-monitoring PCI record).
struct PCIDevice {
  std::string DeviceID;
  std::string DeviceName;
  std::string VendorName;
  std::string ID;
};

// The asset message.
struct AssetCollection {
  Time CreateTimeUTC;
  Time AgentInstalledUTC;
  std::string CreatedBy;
  std::string Name;
  std::string Type;
  std::string EndpointID;
  std::string PartnerID;
  std::string ClientID;
  std::string SiteID;
  std::string RegID;
  std::string FriendlyName;
  std::string RemoteAddress;
  std::string ResourceType;
  std::string EndpointType;
  std::optional<std::vector<std::string>> RolesFeatures;  // always written: null when nullopt
  std::string SubResourceType;
  std::optional<AssetBios> Bios;
  std::vector<asset::PhysicalMemory> PhysicalMemory;
  std::vector<AssetNetwork> Networks;
  std::optional<AssetOs> Os;
  std::vector<AssetProcessor> Processors;
  std::optional<AssetSystem> System;
  std::vector<Service> Services;
  std::vector<asset::SoftwareLicenses> SoftwareLicenses;
  std::vector<PCIDevice> PCIDevices;
  std::string GatewayStatus;
  std::vector<std::string> Tags;
  std::string VirtualType;
};

void WriteJson(json::Writer& w, const AssetOs& v);
void WriteJson(json::Writer& w, const AssetProcessor& v);
void WriteJson(json::Writer& w, const AssetBios& v);
void WriteJson(json::Writer& w, const AssetNetwork& v);
void WriteJson(json::Writer& w, const AssetSystem& v);
void WriteJson(json::Writer& w, const Service& v);
void WriteJson(json::Writer& w, const PhysicalMemory& v);
void WriteJson(json::Writer& w, const SoftwareLicenses& v);
void WriteJson(json::Writer& w, const PCIDevice& v);
void WriteJsonMembers(json::Writer& w, const AssetCollection& v);
void WriteJson(json::Writer& w, const AssetCollection& v);

}  // namespace vmwp::model::asset
