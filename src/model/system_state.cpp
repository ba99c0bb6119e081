/*
 * Writes a host's boot-time message as one JSON object, with the startup status as an object
 * nested in it.
 */
#include "model/system_state.h"

namespace vmwp::model {

void WriteJson(json::Writer& w, const StartupStatus& v) {
  w.BeginObject();
  w.FieldOmitEmpty("lastBootUpTimeUTC", v.LastBootUpTimeUTC);
  w.EndObject();
}

// Leaves the braces to the caller, so the keys can also go into an object that is already open.
void WriteJsonMembers(json::Writer& w, const SystemStateCollection& v) {
  w.FieldOmitEmpty("createTimeUTC", v.CreateTimeUTC);
  w.FieldOmitEmpty("createdBy", v.CreatedBy);
  w.FieldOmitEmpty("name", v.Name);
  w.FieldOmitEmpty("type", v.Type);
  w.FieldOmitEmpty("endpointID", v.EndpointID);
  w.FieldOmitEmpty("partnerID", v.PartnerID);
  w.FieldOmitEmpty("clientID", v.ClientID);
  w.FieldOmitEmpty("siteID", v.SiteID);
  w.FieldOmitEmpty("startupStatus", v.StartupStatus);
}

void WriteJson(json::Writer& w, const SystemStateCollection& v) {
  w.BeginObject();
  WriteJsonMembers(w, v);
  w.EndObject();
}

}  // namespace vmwp::model
