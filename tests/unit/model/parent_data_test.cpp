/*
 * Checks that parentData writes isVCenter first and then puts the members of its Data into the
 * same JSON object instead of nesting them. Three payload types go through json::Marshal and are
 * compared as whole strings, so member order, left-out members and the spelling of null are all
 * fixed.
 */
#include "model/parent_data.h"

#include <gtest/gtest.h>

#include "json/writer.h"
#include "model/asset.h"
#include "model/relation.h"
#include "model/system_state.h"

namespace vmwp::model {
namespace {

TEST(ParentDataJsonTest, IsVCenterFirstThenTheCarriedMembers) {
  parentData<Relation> rel;
  rel.Data.Name = "esx1";
  rel.Data.RelationshipType = kRelationshipHost;
  rel.Data.RelatedTo.push_back({"web", "", "", "", "", "", "", kRelationshipGuest, {}});
  EXPECT_EQ(json::Marshal(rel), R"({"isVCenter":false,"name":"esx1","relationshipType":"Host",)"
                                R"("relatedTo":[{"name":"web","relationshipType":"Guest"}]})");

  parentData<SystemStateCollection> state;
  state.IsVCenter = true;
  state.Data.CreatedBy = "/agent/plugin/vmware";
  EXPECT_EQ(json::Marshal(state), R"({"isVCenter":true,"createdBy":"/agent/plugin/vmware"})");
  EXPECT_EQ(json::Marshal(parentData<SystemStateCollection>{}), R"({"isVCenter":false})");

  // Unset times still appear here as the zero time and rolesFeatures as null, whereas the system
  // state above drops its unset members.
  parentData<asset::AssetCollection> a;
  a.Data.VirtualType = "Host";
  EXPECT_EQ(json::Marshal(a), R"({"isVCenter":false,"createTimeUTC":"0001-01-01T00:00:00Z",)"
                              R"("agentInstalledUTC":"0001-01-01T00:00:00Z","friendlyName":"",)"
                              R"("rolesFeatures":null,"gatewayStatus":"","virtualType":"Host"})");
}

}  // namespace
}  // namespace vmwp::model
