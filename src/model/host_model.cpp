/*
 * Writes watched targets, their hosts, virtual machines and vCenter data as JSON. The records nest
 * from server to host to virtual machine to guest, and each level hands its children to the
 * writer. Product and endpoint data have a members-only form next to the braced one, because they
 * also appear as part of other records.
 */
#include "model/host_model.h"

namespace vmwp::model {

// Needs an object already opened by the caller; it adds no braces of its own.
void WriteJsonMembers(json::Writer& w, const ProductInfo& v) {
  w.FieldOmitEmpty("type", v.Type);
  w.FieldOmitEmpty("version", v.Version);
}

void WriteJson(json::Writer& w, const ProductInfo& v) {
  w.BeginObject();
  WriteJsonMembers(w, v);
  w.EndObject();
}

void WriteJsonMembers(json::Writer& w, const EndpointInfo& v) {
  w.FieldOmitEmpty("partnerId", v.PartnerID);
  w.FieldOmitEmpty("siteId", v.SiteID);
  w.FieldOmitEmpty("clientId", v.ClientID);
  w.FieldOmitEmpty("endpointId", v.EndpointID);
  // The two flags are written even when false, so an endpoint record always has these keys,
  // whereas its IDs can all be missing.
  w.Field("hasAgent", v.HasAgent);
  w.Field("monitored", v.Monitored);
}

void WriteJson(json::Writer& w, const EndpointInfo& v) {
  w.BeginObject();
  WriteJsonMembers(w, v);
  w.EndObject();
}

void WriteJson(json::Writer& w, const NIC& v) {
  w.BeginObject();
  w.Field("name", v.Name);
  w.Field("mac", v.MAC);
  w.Field("connected", v.Connected);
  w.FieldOmitEmpty("ip", v.IP);
  w.EndObject();
}

void WriteJson(json::Writer& w, const GuestInfo& v) {
  w.BeginObject();
  w.Field("os", v.OS);
  w.Field("hostname", v.Hostname);
  w.Field("ip", v.IPAddress);
  w.FieldOmitEmpty("network", v.Network);
  w.EndObject();
}

void WriteJson(json::Writer& w, const VirtualMachine& v) {
  w.BeginObject();
  // Embedded rather than written under a key of its own, so the endpoint members belong to the
  // virtual machine's object; a new key here must not clash with names such as endpointId or
  // monitored.
  w.Embed(v.EndpointInfo);
  w.Field("uuid", v.UUID);
  w.Field("name", v.Name);
  w.Field("type", v.Type);
  w.Field("locationId", v.LocationID);
  w.Field("instanceUuid", v.InstanceUUID);
  w.Field("state", v.State);
  w.FieldOmitEmpty("details", v.Details);
  w.EndObject();
}

void WriteJson(json::Writer& w, const HostInfo& v) {
  w.BeginObject();
  w.Field("hostname", v.Hostname);
  // Network is a map keyed by MAC address, so the addresses become keys of a JSON object, not
  // entries of an array.
  w.FieldOmitEmpty("network", v.Network);
  w.EndObject();
}

void WriteJson(json::Writer& w, const HostSystem& v) {
  w.BeginObject();
  w.Embed(v.EndpointInfo);
  w.Embed(v.ProductInfo);
  w.FieldOmitEmpty("details", v.Details);
  w.Field("state", v.State);
  w.Field("uuid", v.UUID);
  w.FieldOmitEmpty("nodeName", v.NodeName);
  // Children are themselves HostSystem values, so this leads back into the same function; the
  // recursion ends at a host whose list is empty, which gets no children key.
  w.FieldOmitEmpty("children", v.Children);
  w.FieldOmitEmpty("virtualMachines", v.VirtualMachines);
  w.EndObject();
}

void WriteJson(json::Writer& w, const Server& v) {
  w.BeginObject();
  w.Embed(v.ProductInfo);
  w.Field("uuid", v.UUID);
  w.Field("guid", v.GUID);
  w.Field("address", v.Address);
  w.FieldOmitEmpty("hosts", v.Hosts);
  w.Field("isVCenter", v.IsVCenter);
  w.EndObject();
}

void WriteJson(json::Writer& w, const VCenterInfo& v) {
  w.BeginObject();
  w.FieldOmitEmpty("name", v.Name);
  w.FieldOmitEmpty("fullName", v.FullName);
  w.FieldOmitEmpty("vendor", v.Vendor);
  w.FieldOmitEmpty("version", v.Version);
  w.FieldOmitEmpty("build", v.Build);
  w.FieldOmitEmpty("osType", v.OsType);
  w.FieldOmitEmpty("productLineID", v.ProductLineID);
  w.FieldOmitEmpty("apiType", v.APIType);
  // Upper case here, whereas the host, virtual machine and server records use uuid.
  w.FieldOmitEmpty("UUID", v.UUID);
  w.FieldOmitEmpty("licenseProductName", v.LicenseProductName);
  w.FieldOmitEmpty("licenseProductVersion", v.LicenseProductVersion);
  w.EndObject();
}

}  // namespace vmwp::model
