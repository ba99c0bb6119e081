/*
 * Converts configured targets and host status events to and from JSON, and reduces a target to the
 * identity that is kept for it. Reading and writing use the same key texts, so a key changed on
 * one side has to be changed on the other for a record to survive the round trip.
 */
#include "model/host.h"

#include "json/reader.h"

namespace vmwp::model {

HostInformation HostInformation::FromHost(const Host& h) {
  // The initialisers are matched by position, and all six members are strings. Reordering
  // HostInformation would therefore still compile but put values in the wrong members.
  return HostInformation{h.UUID, h.GUID, h.Address, h.VCenterIP, h.RegID, h.KeyName};
}

void WriteJson(json::Writer& w, const Host& v) {
  w.BeginObject();
  w.FieldOmitEmpty("regID", v.RegID);
  w.Field("address", v.Address);
  w.Field("username", v.Username);
  w.Field("password", v.Password);
  w.Field("uuid", v.UUID);
  w.Field("guid", v.GUID);
  w.Field("targetIPs", v.TargetIPs);
  w.Field("vcenterIP", v.VCenterIP);
  w.Field("KeyName", v.KeyName);
  w.EndObject();
}

vmwp::Error ReadJson(const boost::json::value& v, Host& out) {
  // A JSON null counts as success and leaves `out` exactly as the caller passed it.
  if (v.is_null()) return nullptr;
  json::ObjectReader r(v, "model.Host");
  if (r.object() == nullptr) return json::TypeError(v, "model.Host");
  r.Field("regID", out.RegID)
      .Field("address", out.Address)
      .Field("username", out.Username)
      .Field("password", out.Password)
      .Field("uuid", out.UUID)
      .Field("guid", out.GUID)
      .Field("targetIPs", out.TargetIPs)
      .Field("vcenterIP", out.VCenterIP)
      .Field("KeyName", out.KeyName);
  // The chained Field calls do not return early, so a conversion error shows up only here; by then
  // `out` may be partly filled.
  return r.error();
}

void WriteJson(json::Writer& w, const HostStatus& v) {
  w.BeginObject();
  w.Field("type", v.Type);
  w.Field("eventType", v.EventType);
  w.Field("uuid", v.UUID);
  w.Field("hostname", v.Hostname);
  // The key is hoststate although the member is State; ReadJson below expects the same text.
  w.Field("hoststate", v.State);
  w.Field("eventTimestampUtc", v.EventTimestampUtc);
  w.Field("address", v.Address);
  w.Field("error", v.Error);
  w.EndObject();
}

vmwp::Error ReadJson(const boost::json::value& v, HostStatus& out) {
  if (v.is_null()) return nullptr;
  json::ObjectReader r(v, "model.HostStatus");
  if (r.object() == nullptr) return json::TypeError(v, "model.HostStatus");
  r.Field("type", out.Type)
      .Field("eventType", out.EventType)
      .Field("uuid", out.UUID)
      .Field("hostname", out.Hostname)
      .Field("hoststate", out.State)
      .Field("eventTimestampUtc", out.EventTimestampUtc)
      .Field("address", out.Address)
      .Field("error", out.Error);
  return r.error();
}

Result<std::vector<Host>> ParseHostList(std::string_view text) {
  std::vector<Host> hosts;
  // On failure only the error is returned, so a caller never receives a partly decoded list.
  if (Error err = json::Unmarshal(text, hosts)) return err;
  return hosts;
}

}  // namespace vmwp::model
