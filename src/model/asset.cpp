/*
 * Turns the host asset records into JSON, one function per record type; the collection at the end
 * pulls the nested records in through the same set of overloads. For each member a function picks
 * Field, which writes the key whatever the value, or FieldOmitEmpty, which leaves an empty value
 * out. That choice and the literal key form the contract with whoever reads the message, so
 * changing either alters the message although the C++ still compiles. The functions keep no state
 * and pass values on without checking them.
 */
#include "model/asset.h"

namespace vmwp::model::asset {

// A default record still gives product, version, installDate, servicePack, osInstalledDrive,
// buildNumber and installationType, the strings among them as "". The other keys disappear when
// their value is empty, so for those a reader cannot tell "unknown" from "empty".
void WriteJson(json::Writer& w, const AssetOs& v) {
  w.BeginObject();
  w.Field("product", v.Product);
  w.FieldOmitEmpty("manufacturer", v.Manufacturer);
  w.FieldOmitEmpty("osLanguage", v.OsLanguage);
  w.FieldOmitEmpty("serialNumber", v.SerialNumber);
  w.Field("version", v.Version);
  w.Field("installDate", v.InstallDate);
  w.FieldOmitEmpty("type", v.Type);
  w.FieldOmitEmpty("arch", v.Arch);
  w.Field("servicePack", v.ServicePack);
  w.Field("osInstalledDrive", v.OsInstalledDrive);
  w.Field("buildNumber", v.BuildNumber);
  w.FieldOmitEmpty("productID", v.ProductID);
  w.FieldOmitEmpty("productKey", v.ProductKey);
  w.FieldOmitEmpty("bootVolume", v.BootVolume);
  w.FieldOmitEmpty("bootMode", v.BootMode);
  w.FieldOmitEmpty("userName", v.UserName);
  w.FieldOmitEmpty("virMem", v.VirMem);
  w.FieldOmitEmpty("bitKerExt", v.BitKerExt);
  w.FieldOmitEmpty("bootDuration", v.BootDuration);
  w.FieldOmitEmpty("kernelVersion", v.KernelVersion);
  w.FieldOmitEmpty("releaseID", v.ReleaseID);
  w.FieldOmitEmpty("displayVersion", v.DisplayVersion);
  w.Field("installationType", v.InstallationType);
  w.EndObject();
}

// The counts, clock speed, family and level are written even at 0, so a 0 can also mean that
// nobody filled the value in. The cache sizes are strings, not numbers, and vanish when empty.
void WriteJson(json::Writer& w, const AssetProcessor& v) {
  w.BeginObject();
  w.FieldOmitEmpty("product", v.Product);
  w.Field("numberOfProcessors", v.NumberOfProcessors);
  w.Field("numberOfCores", v.NumberOfCores);
  w.Field("clockSpeedMhz", v.ClockSpeedMhz);
  w.Field("family", v.Family);
  w.FieldOmitEmpty("manufacturer", v.Manufacturer);
  w.FieldOmitEmpty("processorType", v.ProcessorType);
  w.FieldOmitEmpty("serialNumber", v.SerialNumber);
  w.Field("level", v.Level);
  w.FieldOmitEmpty("l2Cache", v.L2Cache);
  w.FieldOmitEmpty("l3Cache", v.L3Cache);
  w.FieldOmitEmpty("bootRom", v.BootROM);
  w.Field("numberOfLogicalProcessors", v.NumberOfLogicalProcessors);
  w.Field("version", v.Version);
  w.EndObject();
}

// No member is mandatory here: a default record comes out as {}.
void WriteJson(json::Writer& w, const AssetBios& v) {
  w.BeginObject();
  w.FieldOmitEmpty("product", v.Product);
  w.FieldOmitEmpty("manufacturer", v.Manufacturer);
  w.FieldOmitEmpty("version", v.Version);
  w.FieldOmitEmpty("serialNumber", v.SerialNumber);
  w.FieldOmitEmpty("smbiosVersion", v.SmbiosVersion);
  w.EndObject();
}

// Single values and their lists are independent members: ipv4 is not derived from ipv4List, nor
// subnetMask from subnetMasks. Whoever fills the record has to set both, or one of the two keys
// will be missing.
void WriteJson(json::Writer& w, const AssetNetwork& v) {
  w.BeginObject();
  w.FieldOmitEmpty("vendor", v.Vendor);
  w.FieldOmitEmpty("product", v.Product);
  // Written with Field because false is an answer too; if it were omitted, a statically configured
  // adapter would look like one whose DHCP setting is unknown. The same holds for ipEnabled.
  w.Field("dhcpEnabled", v.DhcpEnabled);
  w.FieldOmitEmpty("dhcpServer", v.DhcpServer);
  w.FieldOmitEmpty("dhcpServers", v.DhcpServers);
  w.Field("dhcpLeaseObtained", v.DhcpLeaseObtained);
  w.Field("dhcpLeaseExpires", v.DhcpLeaseExpires);
  w.FieldOmitEmpty("dnsServers", v.DNSServers);
  w.Field("ipEnabled", v.IPEnabled);
  w.FieldOmitEmpty("ipv4", v.IPv4);
  w.FieldOmitEmpty("ipv4List", v.IPv4List);
  w.FieldOmitEmpty("ipv6", v.IPv6);
  w.FieldOmitEmpty("ipv6List", v.IPv6List);
  w.FieldOmitEmpty("subnetMask", v.SubnetMask);
  w.FieldOmitEmpty("subnetMasks", v.SubnetMasks);
  w.FieldOmitEmpty("defaultIPGateway", v.DefaultIPGateway);
  w.FieldOmitEmpty("defaultIPGateways", v.DefaultIPGateways);
  w.FieldOmitEmpty("macAddress", v.MacAddress);
  w.FieldOmitEmpty("winsPrimaryServer", v.WinsPrimaryServer);
  w.FieldOmitEmpty("winsSecondaryServer", v.WinsSecondaryServer);
  w.FieldOmitEmpty("logicalName", v.LogicalName);
  w.Field("interfaceIndex", v.InterfaceIndex);
  w.Field("speed", v.Speed);
  w.FieldOmitEmpty("version", v.Version);
  w.FieldOmitEmpty("ipv4IntfCname", v.IPv4IntfCname);
  w.FieldOmitEmpty("ipv4NtSign", v.IPv4NtSign);
  // This key and a few below, such as dhcpDomainname, do not follow the camel case of the rest.
  // They are part of the message format and have to stay as spelled.
  w.FieldOmitEmpty("ethMedoption", v.EthMedoption);
  w.FieldOmitEmpty("ethMedSubtype", v.EthMedSubtype);
  w.FieldOmitEmpty("dhcpDomainname", v.DhcpDomainname);
  w.Field("dhcpLeaseDuration", v.DhcpLeaseDuration);
  w.FieldOmitEmpty("dhcpMsgType", v.DhcpMsgType);
  w.FieldOmitEmpty("dhcpRouters", v.DhcpRouters);
  w.FieldOmitEmpty("dhcpSubnetmask", v.DhcpSubnetmask);
  w.EndObject();
}

void WriteJson(json::Writer& w, const AssetSystem& v) {
  w.BeginObject();
  w.FieldOmitEmpty("product", v.Product);
  w.FieldOmitEmpty("model", v.Model);
  w.FieldOmitEmpty("timeZone", v.TimeZone);
  w.FieldOmitEmpty("timeZoneDescription", v.TimeZoneDescription);
  w.FieldOmitEmpty("serialNumber", v.SerialNumber);
  w.Field("systemName", v.SystemName);
  w.FieldOmitEmpty("category", v.Category);
  w.FieldOmitEmpty("domain", v.Domain);
  w.Field("domainRole", v.DomainRole);
  // Has to stay Field: FieldOmitEmpty would lose the difference between no list and an empty list,
  // which the std::optional carries.
  w.Field("chassisTypes", v.ChassisTypes);
  w.FieldOmitEmpty("chassis", v.Chassis);
  w.Field("hypervisorName", v.HypervisorName);
  w.FieldOmitEmpty("timeZoneLocation", v.TimeZoneLocation);
  w.EndObject();
}

void WriteJson(json::Writer& w, const Service& v) {
  w.BeginObject();
  w.FieldOmitEmpty("serviceName", v.ServiceName);
  w.FieldOmitEmpty("displayName", v.DisplayName);
  w.FieldOmitEmpty("executablePath", v.ExecutablePath);
  w.FieldOmitEmpty("startupType", v.StartupType);
  w.FieldOmitEmpty("serviceStatus", v.ServiceStatus);
  w.FieldOmitEmpty("logOnAs", v.LogOnAs);
  w.Field("stopEnableAction", v.StopEnableAction);
  w.Field("delayedAutoStart", v.DelayedAutoStart);
  // Written even at 0, because 0 is the Windows code for success and must not look like a missing
  // value.
  w.Field("win32ExitCode", v.Win32ExitCode);
  w.Field("serviceSpecificExitCode", v.ServiceSpecificExitCode);
  w.Field("winServiceType", v.WinServiceType);
  w.EndObject();
}

void WriteJson(json::Writer& w, const PhysicalMemory& v) {
  w.BeginObject();
  w.FieldOmitEmpty("manufacturer", v.Manufacturer);
  w.FieldOmitEmpty("serialNumber", v.SerialNumber);
  // The size is written even at 0, while the two widths below are left out when empty, which for
  // an integer can only mean 0.
  w.Field("sizeBytes", v.SizeBytes);
  w.FieldOmitEmpty("ecc", v.ECC);
  w.FieldOmitEmpty("slot", v.Slot);
  w.FieldOmitEmpty("type", v.Type);
  w.FieldOmitEmpty("speed", v.Speed);
  w.FieldOmitEmpty("status", v.Status);
  w.FieldOmitEmpty("partNumber", v.PartNumber);
  // This key and the next are all lower case, unlike sizeBytes and partNumber, so they cannot be
  // derived from the member names.
  w.FieldOmitEmpty("totalwidth", v.TotalWidth);
  w.FieldOmitEmpty("datawidth", v.DataWidth);
  w.EndObject();
}

void WriteJson(json::Writer& w, const SoftwareLicenses& v) {
  w.BeginObject();
  w.FieldOmitEmpty("productName", v.ProductName);
  w.FieldOmitEmpty("productID", v.ProductID);
  w.FieldOmitEmpty("productKey", v.ProductKey);
  w.EndObject();
}

// deviceId and id are filled from two separate members; neither is a fallback for the other.
void WriteJson(json::Writer& w, const PCIDevice& v) {
  w.BeginObject();
  w.FieldOmitEmpty("deviceId", v.DeviceID);
  w.FieldOmitEmpty("deviceName", v.DeviceName);
  w.FieldOmitEmpty("vendorName", v.VendorName);
  w.FieldOmitEmpty("id", v.ID);
  w.EndObject();
}

// Writes the members without enclosing braces, so the caller must already have an object open.
// This split lets the same members be placed inside a larger object, while WriteJson below gives
// the stand-alone form.
void WriteJsonMembers(json::Writer& w, const AssetCollection& v) {
  w.Field("createTimeUTC", v.CreateTimeUTC);
  w.Field("agentInstalledUTC", v.AgentInstalledUTC);
  w.FieldOmitEmpty("createdBy", v.CreatedBy);
  w.FieldOmitEmpty("name", v.Name);
  w.FieldOmitEmpty("type", v.Type);
  w.FieldOmitEmpty("endpointID", v.EndpointID);
  w.FieldOmitEmpty("partnerID", v.PartnerID);
  w.FieldOmitEmpty("clientID", v.ClientID);
  w.FieldOmitEmpty("siteID", v.SiteID);
  w.FieldOmitEmpty("regID", v.RegID);
  w.Field("friendlyName", v.FriendlyName);
  w.FieldOmitEmpty("remoteAddress", v.RemoteAddress);
  w.FieldOmitEmpty("resourceType", v.ResourceType);
  w.FieldOmitEmpty("endpointType", v.EndpointType);
  w.Field("rolesFeatures", v.RolesFeatures);
  w.FieldOmitEmpty("subResourceType", v.SubResourceType);
  // bios, os and system are optional records: with nullopt the key is missing altogether, not
  // present with null as for rolesFeatures.
  w.FieldOmitEmpty("bios", v.Bios);
  w.FieldOmitEmpty("physicalMemory", v.PhysicalMemory);
  w.FieldOmitEmpty("networks", v.Networks);
  w.FieldOmitEmpty("os", v.Os);
  w.FieldOmitEmpty("processors", v.Processors);
  w.FieldOmitEmpty("system", v.System);
  w.FieldOmitEmpty("services", v.Services);
  w.FieldOmitEmpty("softwareLicenses", v.SoftwareLicenses);
  w.FieldOmitEmpty("pciDevices", v.PCIDevices);
  w.Field("gatewayStatus", v.GatewayStatus);
  // A plain vector, so "no tags known" and "no tags" are the same state, and both leave the key
  // out.
  w.FieldOmitEmpty("tags", v.Tags);
  w.Field("virtualType", v.VirtualType);
}

void WriteJson(json::Writer& w, const AssetCollection& v) {
  w.BeginObject();
  WriteJsonMembers(w, v);
  w.EndObject();
}

}  // namespace vmwp::model::asset
