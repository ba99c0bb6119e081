#pragma once
// The host–guest relation message: the ESXi host as a relation that lists its virtual machines
// as related relations.
#include <string>
#include <vector>

#include "json/writer.h"

namespace vmwp::model {

using RelationshipType = std::string;

inline constexpr const char* kRelationshipHost = "Host";    // the ESXi host
inline constexpr const char* kRelationshipGuest = "Guest";  // a virtual machine

struct Relation {
  std::string Name;
  std::string EndpointID;
  std::string PartnerID;
  std::string ClientID;
  std::string SiteID;
  std::string ProbeEndpointID;
  std::string UniqueID;
  model::RelationshipType RelationshipType;
  std::vector<Relation> RelatedTo;
};

void WriteJsonMembers(json::Writer& w, const Relation& v);
void WriteJson(json::Writer& w, const Relation& v);

}  // namespace vmwp::model
