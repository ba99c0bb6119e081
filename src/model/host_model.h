#pragma once
// Watched targets, their ESXi hosts and virtual machines, and vCenter information, in the JSON
// form the agent core receives.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/writer.h"

namespace vmwp::model {

using HostType = std::string;   // "ESXi", "vCenter", or the product name the server reports
using HostState = std::string;  // power state of a host
using VMState = std::string;    // power state of a virtual machine
using EventType = std::string;

inline constexpr const char* kHostTypeESXi = "ESXi";
inline constexpr const char* kHostTypeVCenter = "vCenter";

struct ProductInfo {
  HostType Type;
  std::string Version;
};

// The agent platform's view of an endpoint; the plug-in never fills one.
struct EndpointInfo {
  std::string PartnerID;
  std::string SiteID;
  std::string ClientID;
  std::string EndpointID;
  bool HasAgent = false;
  bool Monitored = false;
};

struct NIC {
  std::string Name;
  std::string MAC;
  bool Connected = false;
  std::vector<std::string> IP;
};

struct GuestInfo {
  std::string OS;
  std::string Hostname;
  std::string IPAddress;
  std::vector<NIC> Network;
};

struct VirtualMachine {
  std::optional<model::EndpointInfo> EndpointInfo;
  std::string UUID;
  std::string Name;
  std::string Type;
  std::string LocationID;
  std::string InstanceUUID;
  VMState State;
  std::optional<GuestInfo> Details;
  std::string SelfName;  // not written: the virtual machine's own vCenter reference
};

// MAC address -> IP addresses of the host's virtual NICs with that MAC, IPv4 first.
using NetworkMap = std::map<std::string, std::vector<std::string>>;

struct HostInfo {
  std::string Hostname;
  NetworkMap Network;
};

struct HostSystem {
  std::optional<model::EndpointInfo> EndpointInfo;
  model::ProductInfo ProductInfo;
  std::optional<HostInfo> Details;
  HostState State;
  std::string UUID;
  std::string NodeName;
  std::vector<HostSystem> Children;
  std::vector<VirtualMachine> VirtualMachines;
  std::vector<std::string> VirtualMachineSelfNames;  // not written: used to attach the VMs
};

// One watched target: a stand-alone host, a vCenter, or a vCenter-managed host.
struct Server {
  model::ProductInfo ProductInfo;
  std::string UUID;
  std::string GUID;
  std::string Address;
  std::vector<HostSystem> Hosts;
  bool IsVCenter = false;
};

using Servers = std::vector<Server>;

struct VCenterInfo {
  std::string Name;
  std::string FullName;
  std::string Vendor;
  std::string Version;
  std::string Build;
  std::string OsType;
  std::string ProductLineID;
  std::string APIType;
  std::string UUID;
  std::string LicenseProductName;
  std::string LicenseProductVersion;
};

void WriteJsonMembers(json::Writer& w, const ProductInfo& v);
void WriteJson(json::Writer& w, const ProductInfo& v);
void WriteJsonMembers(json::Writer& w, const EndpointInfo& v);
void WriteJson(json::Writer& w, const EndpointInfo& v);
void WriteJson(json::Writer& w, const NIC& v);
void WriteJson(json::Writer& w, const GuestInfo& v);
void WriteJson(json::Writer& w, const VirtualMachine& v);
void WriteJson(json::Writer& w, const HostInfo& v);
void WriteJson(json::Writer& w, const HostSystem& v);
void WriteJson(json::Writer& w, const Server& v);
void WriteJson(json::Writer& w, const VCenterInfo& v);

}  // namespace vmwp::model
