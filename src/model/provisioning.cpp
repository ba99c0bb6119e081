/*
 * Turns the registration record, its parts and the host-down message into JSON. Each WriteJson
 * overload opens one object on the caller's writer, writes its keys in a fixed order and closes
 * the object again. A registration takes in the endpoint identifiers at its own level and nests
 * two system descriptions beside them. The literal keys are the wire format and differ from the
 * member names in places, so renaming a member must leave its key alone.
 */
#include "model/provisioning.h"

namespace vmwp::model {

void WriteJson(json::Writer& w, const SystemInfo& v) {
  w.BeginObject();
  w.Field("timestamp_utc", v.TimestampUTC);
  w.Field("osType", v.OsType);
  w.Field("osName", v.OsName);
  w.Field("osVersion", v.OsVersion);
  w.Field("osSerialNumber", v.OsSerialNumber);
  w.Field("hostName", v.HostName);
  w.Field("macAddress", v.MacAddress);
  w.Field("processorid", v.ProcessorID);
  w.Field("processorType", v.ProcessorType);
  w.Field("hardDriveSerialNumber", v.HardDriveSerialNumber);
  w.Field("memory", v.Memory);
  w.Field("motherboardAdapter", v.MotherboardAdapter);
  w.Field("cdromSerial", v.CdromSerial);
  w.Field("logicalDiskVolumeSerialNumber", v.LogicalDiskVolumeSerialNumber);
  w.Field("biosSerial", v.BiosSerial);
  w.Field("virtualMachineIdentity", v.VirtualMachineIdentity);
  w.Field("systemManufacturerReference", v.SystemManufacturerReference);
  w.Field("mode", v.Mode);
  w.Field("endpointType", v.EndpointType);
  w.EndObject();
}

// Writes the keys without braces, so that one list serves both a standalone mapping and the
// embedding in a registration. The caller must have an object open.
void WriteJsonMembers(json::Writer& w, const EndpointMapping& v) {
  w.FieldOmitEmpty("endpointID", v.EndpointID);
  w.FieldOmitEmpty("agentID", v.AgentID);
  w.FieldOmitEmpty("agentPublicID", v.AgentPublicID);
  w.FieldOmitEmpty("partnerID", v.PartnerID);
  w.FieldOmitEmpty("siteID", v.SiteID);
  w.FieldOmitEmpty("clientID", v.ClientID);
  w.FieldOmitEmpty("legacyRegID", v.LegacyRegID);
  w.FieldOmitEmpty("installed", v.Installed);
  w.FieldOmitEmpty("mode", v.Mode);
  w.FieldOmitEmpty("endpointType", v.EndpointType);
}

void WriteJson(json::Writer& w, const EndpointMapping& v) {
  w.BeginObject();
  WriteJsonMembers(w, v);
  w.EndObject();
}

void WriteJson(json::Writer& w, const ProvisioningData& v) {
  w.BeginObject();
  // The identifiers land at this level, so "endpointID" stands beside "sysInfo". A key added below
  // must not repeat one of EndpointMapping's.
  w.Embed(v.Endpoint);
  w.Field("sysInfo", v.SysInfo);
  w.Field("sysInfoAPI", v.SysInfoAPI);
  w.FieldOmitEmpty("publicIPAddress", v.PublicIPAddress);
  w.FieldOmitEmpty("token", v.Token);
  w.FieldOmitEmpty("agentInstalledVersion", v.AgentInstalledVersion);
  // Both times use Field, unlike the optional strings around them, so their keys stay in the
  // record whatever they hold.
  w.Field("dcTimestampUTC", v.DcTimestampUTC);
  w.Field("dcAgentInstalledTSUTC", v.DcAgentInstalledTSUTC);
  w.FieldOmitEmpty("collectionMethod", v.CollectionMethod);
  w.FieldOmitEmpty("agentPublicKey", v.AgentPublicKey);
  w.FieldOmitEmpty("sbauuid", v.SbaUUID);
  w.Field("subResourceType", v.SubResourceType);
  w.FieldOmitEmpty("hyperVisorName", v.HyperVisorName);
  w.FieldOmitEmpty("vmHostUUID", v.VMHostUUID);
  w.FieldOmitEmpty("probeEndpointID", v.ProbeEndpointID);
  w.FieldOmitEmpty("tags", v.Tags);
  w.EndObject();
}

void WriteJson(json::Writer& w, const BroadcastData& v) {
  w.BeginObject();
  w.Field("Message", v.Message);
  w.EndObject();
}

}  // namespace vmwp::model
