// The route table: one row per route, each with its configuration key, and docs/routes.md as the
// generator writes it from the table.
#include "app/routes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

namespace vmwp::app {
namespace {

using agent::RouteKey;

TEST(RouteTable, OneRowPerRouteInKeyOrderWithItsKindAndAnswers) {
  const auto& rows = RouteContracts();
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(RouteKey::Status) + 1);
  std::set<std::string_view> kinds;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const RouteContract& r = rows[i];
    EXPECT_EQ(static_cast<std::size_t>(r.key), i);
    EXPECT_FALSE(r.request.empty()) << i;
    EXPECT_FALSE(r.success.empty()) << i;
    // A collecting route names its kind, once; the others none.
    EXPECT_EQ(r.kind.empty(), r.runs == RouteRuns::kOther) << i;
    if (!r.kind.empty()) {
      EXPECT_TRUE(kinds.insert(r.kind).second) << r.kind;
    }
  }
  // Every route has a configuration key in the reference.
  const std::string doc = RouteReferenceMarkdown();
  for (const char* key :
       {"pluginPath.hosts", "pluginPath.shutdown", "pluginPath.action",
        "pluginPath.validateConnection", "pluginPath.performanceCounter", "pluginPath.status"}) {
    EXPECT_NE(doc.find(std::string("| `") + key + "` |"), std::string::npos) << key;
  }
  EXPECT_EQ(doc.find("| `` |"), std::string::npos) << "a route without a configuration key";
}

// docs/routes.md is the generator's output for the table; regenerate it with
// `cmake --build build --target route-doc`.
TEST(RouteTable, ReferenceDocumentMatchesTheTable) {
  std::ifstream in(VMWP_SOURCE_DIR "/docs/routes.md");
  ASSERT_TRUE(in) << "docs/routes.md is missing";
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), RouteReferenceMarkdown())
      << "docs/routes.md differs from the route table: run "
         "`cmake --build build --target route-doc`";
}

}  // namespace
}  // namespace vmwp::app
