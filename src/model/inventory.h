#pragma once
// The host inventory message (one ESXi host with its datastores, virtual switches, cluster and
// guests), the single-guest record of real-time updates, and the two records the plug-in reads
// from the agent core: a power-action request and a credential to validate.
//
// Members the plug-in never fills are still modelled where they are plain keys, so the records
// read as the agent core sees them. Optional booleans written as null when unset are
// std::optional<bool>.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/time.h"
#include "json/writer.h"

namespace vmwp::model::inventory {

using HostType = std::string;
using SwitchType = std::string;

inline constexpr const char* kHostTypeESXi = "ESXi";
inline constexpr const char* kStandardVirtualSwitch = "StandardVirtualSwitch";
inline constexpr const char* kDistributedVirtualSwitch = "DistributedVirtualSwitch";

// An IP address text in its usual form (dotted decimal, or compressed colon-separated
// hexadecimal groups); "" when `text` does not parse as an address.
std::string FormatIP(std::string_view text);

struct LUN {
  std::string DiskName;
  std::int32_t NoOfPartition = 0;
};

struct ISCSI {
  std::string TargetName;
  std::string Status;
  std::vector<LUN> LUNs;
};

struct Datastore {
  std::string GUID;
  std::string Name;
  std::uint64_t CapacityInBytes = 0;
  std::uint64_t CommittedBytes = 0;
  std::uint64_t UncommittedBytes = 0;
  std::string Type;
  bool MultipleHostAccess = false;
  std::vector<LUN> LUNs;
};

struct Storage {
  std::vector<ISCSI> ISCSIs;
  std::vector<Datastore> Datastores;
};

struct PhysicalNIC {
  std::string Key;
  std::string Name;
  std::string Mac;
  std::string Description;
  std::int32_t IfIndex = 0;
  std::int32_t LinkSpeed = 0;
  std::string Status;
  std::string TeamName;
  std::string TeamingMode;
  std::string LoadBalancingMode;
};

struct PortGroup {
  std::string Key;
  std::string Name;
};

struct Uplink {
  std::string Key;
  std::string Value;
};

struct UplinkPortGroup {
  std::string Name;
  std::vector<Uplink> Uplinks;
};

struct VirtualSwitch {
  SwitchType Type;
  std::string Name;
  std::vector<PhysicalNIC> PhysicalNICs;
  std::vector<PortGroup> PortGroups;
  std::vector<UplinkPortGroup> UplinkPortGroups;
  bool AllowManagementOS = false;
};

struct ClusterState {
  std::string Name;
  std::string State;
};

struct ClusterNode {
  std::string Name;
  std::string State;
};

struct CSV {
  std::string Name;
  std::uint64_t CapacityInBytes = 0;
  std::uint64_t FreeSpaceInBytes = 0;
  std::string Hostname;
};

struct Cluster {
  std::string DataCenterName;
  std::string Name;
  std::optional<bool> HaEnabled;
  std::int32_t FailOverLevel = 0;
  std::string HostMonitoring;
  std::string VMMonitoring;
  std::optional<bool> DpmEnabled;
  std::optional<bool> DrsEnabled;
  std::string DrsBehaviour;
  std::int32_t VMotionRate = 0;
  std::int32_t TotalVmotions = 0;
  std::string EVCMode;
  std::vector<ClusterState> States;
  std::string QuorumPolicy;
  std::vector<ClusterNode> Nodes;
  std::vector<CSV> CSVs;
};

// The host of the inventory message (not the configured target).
struct Host {
  std::string Name;
  std::string UUID;
  std::vector<VirtualSwitch> VirtualSwitches;
  std::optional<inventory::Storage> Storage;
  std::optional<inventory::Cluster> Cluster;
};

struct OS {
  std::string Name;
  std::string Version;
  std::string BuildNumber;
  std::string ReleaseID;
};

// One guest network adapter. Addresses are held already formatted (see FormatIP).
struct Network {
  std::string MacAddress;
  std::vector<std::string> IPv4;
  std::vector<std::string> IPv6;
  bool IPEnabled = false;
  std::string Portgroup;
  std::int64_t VlanID = 0;
  std::string VswitchName;
};

struct Memory {
  std::uint64_t AllocatedBytes = 0;
  std::uint64_t StartupBytes = 0;
  std::uint64_t MinimumBytes = 0;
  std::uint64_t MaximumBytes = 0;
  std::string MemoryType;
};

struct Disk {
  std::string DiskPath;
  std::uint64_t CapacityInBytes = 0;
  std::uint64_t ConsumptionInBytes = 0;
};

struct Snapshot {
  std::string Name;
  std::string Description;
  std::string ID;
  Time CreateTime;
  std::vector<Snapshot> ChildSnapshots;
  std::string State;
  bool Quiesced = false;
  bool ReplaySupported = false;
  std::int64_t SizeInBytes = 0;
};

struct Replication {
  std::string State;
  std::string Health;
  std::string Mode;
  std::optional<Time> LastReplicationTimeUTC;
  std::int32_t FrequencyInSec = 0;
  std::string PrimaryServer;
  std::string ReplicaServer;
  std::string AuthenticationType;
  std::string Port;
  std::string RelationshipType;
};

struct IntegrationService {
  std::string Name;
  bool State = false;
};

// One virtual machine.
struct Guest {
  std::string InstanceID;
  std::string PartnerID;
  std::string ClientID;
  std::string SiteID;
  std::string EndpointID;
  std::string GuestName;
  std::string MachineName;
  std::string FriendlyName;
  std::string VMState;
  std::string VMStatus;
  std::uint64_t VMUptimeSeconds = 0;
  std::string DependentToolsInstalled;
  std::string DependentToolsRunning;
  std::string MorefID;
  std::optional<inventory::OS> OS;
  std::string VMGeneration;
  std::vector<Network> Networks;
  std::optional<inventory::Memory> Memory;
  std::int32_t NoOfvCPU = 0;
  std::vector<Datastore> Datastores;
  std::string VMPath;
  std::vector<Snapshot> Snapshots;
  std::vector<Snapshot> SnapshotsList;
  std::int32_t SnapshotsCount = 0;
  std::vector<Disk> Disks;
  std::vector<Replication> Replications;
  std::vector<IntegrationService> IntegrationServices;
};

// The host inventory message; carried in parentData (model/parent_data.h).
struct Inventory {
  std::optional<Time> CreateTimeUTC;
  std::string PartnerID;
  std::string SiteID;
  std::string ClientID;
  std::string EndpointID;
  inventory::HostType HostType;
  std::optional<inventory::Host> Host;
  std::vector<Guest> Guests;
};

void WriteJson(json::Writer& w, const LUN& v);
void WriteJson(json::Writer& w, const ISCSI& v);
void WriteJson(json::Writer& w, const Datastore& v);
void WriteJson(json::Writer& w, const Storage& v);
void WriteJson(json::Writer& w, const PhysicalNIC& v);
void WriteJson(json::Writer& w, const PortGroup& v);
void WriteJson(json::Writer& w, const Uplink& v);
void WriteJson(json::Writer& w, const UplinkPortGroup& v);
void WriteJson(json::Writer& w, const VirtualSwitch& v);
void WriteJson(json::Writer& w, const ClusterState& v);
void WriteJson(json::Writer& w, const ClusterNode& v);
void WriteJson(json::Writer& w, const CSV& v);
void WriteJson(json::Writer& w, const Cluster& v);
void WriteJson(json::Writer& w, const Host& v);
void WriteJson(json::Writer& w, const OS& v);
void WriteJson(json::Writer& w, const Network& v);
void WriteJson(json::Writer& w, const Memory& v);
void WriteJson(json::Writer& w, const Disk& v);
void WriteJson(json::Writer& w, const Snapshot& v);
void WriteJson(json::Writer& w, const Replication& v);
void WriteJson(json::Writer& w, const IntegrationService& v);
void WriteJson(json::Writer& w, const Guest& v);
void WriteJsonMembers(json::Writer& w, const Inventory& v);
void WriteJson(json::Writer& w, const Inventory& v);

// A power-action request from the agent core.
struct ManageActions {
  std::string Name;
  std::string UUID;
  std::string IPAddress;
  inventory::HostType HostType;
  std::string ActionType;
  std::string TimeOut;
  std::string TransactionID;
  std::string InstanceID;
  std::string GuestName;
  std::string MachineName;
  std::string CreatedBy;
};

// The address and login of a host handed to credential validation.
struct Credential {
  std::int32_t Port = 0;
  std::string Protocol;
  std::string Address;
  std::string Username;
  std::string Password;
};

// Readers of request bodies: a JSON object with the keys above (unknown keys ignored, missing
// keys left empty); anything else is an error.
Result<ManageActions> ReadManageActions(std::string_view body);
Result<Credential> ReadCredential(std::string_view body);

}  // namespace vmwp::model::inventory
