#pragma once
// The registration record of a monitored host (an agent-core endpoint) and the message the
// host-down processor forwards.
#include <string>
#include <vector>

#include "core/time.h"
#include "json/writer.h"
#include "model/host.h"

namespace vmwp::model {

// The hardware and software description of an endpoint. Every member is always written.
struct SystemInfo {
  Time TimestampUTC;
  std::string OsType;
  std::string OsName;
  std::string OsVersion;
  std::string OsSerialNumber;
  std::string HostName;
  std::string MacAddress;
  std::string ProcessorID;
  std::string ProcessorType;
  std::string HardDriveSerialNumber;
  std::string Memory;
  std::string MotherboardAdapter;
  std::string CdromSerial;
  std::string LogicalDiskVolumeSerialNumber;
  std::string BiosSerial;
  std::string VirtualMachineIdentity;
  std::string SystemManufacturerReference;
  std::string Mode;
  std::string EndpointType;
};

// The agent core's identifiers of an endpoint; its keys stand directly in ProvisioningData.
struct EndpointMapping {
  std::string EndpointID;
  std::string AgentID;
  std::string AgentPublicID;
  std::string PartnerID;
  std::string SiteID;
  std::string ClientID;
  std::string LegacyRegID;
  bool Installed = false;
  std::string Mode;
  std::string EndpointType;
};

// The registration record sent to the agent core's registration path.
struct ProvisioningData {
  EndpointMapping Endpoint;  // embedded
  SystemInfo SysInfo;
  SystemInfo SysInfoAPI;
  std::string PublicIPAddress;
  std::string Token;
  std::string AgentInstalledVersion;
  Time DcTimestampUTC;
  Time DcAgentInstalledTSUTC;
  std::string CollectionMethod;
  std::string AgentPublicKey;
  std::string SbaUUID;
  std::string SubResourceType;
  std::string HyperVisorName;
  std::string VMHostUUID;
  std::string ProbeEndpointID;
  std::vector<std::string> Tags;
};

// The host-down processor's message: {"Message": <host status>}.
struct BroadcastData {
  HostStatus Message;
};

void WriteJson(json::Writer& w, const SystemInfo& v);
void WriteJsonMembers(json::Writer& w, const EndpointMapping& v);
void WriteJson(json::Writer& w, const EndpointMapping& v);
void WriteJson(json::Writer& w, const ProvisioningData& v);
void WriteJson(json::Writer& w, const BroadcastData& v);

}  // namespace vmwp::model
