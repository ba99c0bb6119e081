/*
 * Fixes how a Relation becomes JSON: empty texts and an empty RelatedTo leave no key, and related
 * entries follow the same rules one level down. Rel builds the short cases from a name, an id and
 * a type, and the tests compare whole strings.
 */
#include "model/relation.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "json/writer.h"

namespace vmwp::model {
namespace {

Relation Rel(std::string name, std::string unique_id, RelationshipType type) {
  Relation r;
  r.Name = std::move(name);
  r.UniqueID = std::move(unique_id);
  r.RelationshipType = std::move(type);
  return r;
}

TEST(RelationJsonTest, HostWithoutGuestsHasNoRelatedTo) {
  Relation host = Rel("esx1", "4c4c4544-0042", kRelationshipHost);
  EXPECT_EQ(json::Marshal(host),
            R"({"name":"esx1","uniqueId":"4c4c4544-0042","relationshipType":"Host"})");
  EXPECT_EQ(json::Marshal(Relation{}), "{}");
}

TEST(RelationJsonTest, HostListsItsGuestsAsRelations) {
  Relation host = Rel("esx1", "h-1", kRelationshipHost);
  host.RelatedTo.push_back(Rel("web", "vm-1", kRelationshipGuest));
  // Positional order is name, endpoint, partner, client, site, probe endpoint, unique id, type and
  // related list; a different value in each text shows a swapped field.
  host.RelatedTo.push_back({"db", "ep-2", "pa", "cl", "si", "pr", "vm-2", kRelationshipGuest, {}});
  EXPECT_EQ(json::Marshal(host),
            R"({"name":"esx1","uniqueId":"h-1","relationshipType":"Host","relatedTo":[)"
            R"({"name":"web","uniqueId":"vm-1","relationshipType":"Guest"},)"
            R"({"name":"db","endpointId":"ep-2","partnerId":"pa","clientId":"cl","siteId":"si",)"
            R"("probeEndpointId":"pr","uniqueId":"vm-2","relationshipType":"Guest"}]})");
}

}  // namespace
}  // namespace vmwp::model
