/*
 * Writes a relation as one JSON object; its related relations have the same type, so a host and
 * its guests go through the same code.
 */
#include "model/relation.h"

namespace vmwp::model {

void WriteJsonMembers(json::Writer& w, const Relation& v) {
  w.FieldOmitEmpty("name", v.Name);
  w.FieldOmitEmpty("endpointId", v.EndpointID);
  w.FieldOmitEmpty("partnerId", v.PartnerID);
  w.FieldOmitEmpty("clientId", v.ClientID);
  w.FieldOmitEmpty("siteId", v.SiteID);
  w.FieldOmitEmpty("probeEndpointId", v.ProbeEndpointID);
  w.FieldOmitEmpty("uniqueId", v.UniqueID);
  w.FieldOmitEmpty("relationshipType", v.RelationshipType);
  // An empty list ends the nesting, as for a guest without relations of its own.
  w.FieldOmitEmpty("relatedTo", v.RelatedTo);
}

void WriteJson(json::Writer& w, const Relation& v) {
  w.BeginObject();
  WriteJsonMembers(w, v);
  w.EndObject();
}

}  // namespace vmwp::model
