#include "core/transaction_id.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace vmwp {
namespace {

TEST(TransactionID, IsLowerCaseVersion4UUIDAndUnique) {
  const std::regex uuid4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  std::set<char> third_group_starts;
  for (int i = 0; i < 5000; ++i) {
    std::string id = GetTransactionID();
    ASSERT_EQ(id.size(), 36u);
    ASSERT_TRUE(std::regex_match(id, uuid4)) << id;
    third_group_starts.insert(id[19]);
    seen.insert(std::move(id));
  }
  EXPECT_EQ(seen.size(), 5000u);
  // All four variant values occur: the variant bits are set, not the whole nibble.
  EXPECT_EQ(third_group_starts.size(), 4u);
}

}  // namespace
}  // namespace vmwp
