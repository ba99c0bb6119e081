/*
 * Checks how errors chain: wrapping puts the new message before the cause, a typed error stays
 * findable beneath its wrappers, and Result carries either a value or an error.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace vmwp {
namespace {

// Adds nothing but a distinct type for ErrorAs to search for.
struct CodedError : SimpleError {
  using SimpleError::SimpleError;
};

TEST(Error, WrapJoinsMessageAndCauseWithColon) {
  Error inner = MakeError("connection refused");
  Error outer = Wrap(Wrap(inner, "failed to dial"), "failed to create new hosts service");
  EXPECT_EQ(ErrorText(outer),
            "failed to create new hosts service: failed to dial: connection refused");
  // With no cause the message stands alone, without a trailing colon.
  EXPECT_EQ(ErrorText(Wrap(nullptr, "alone")), "alone");
  EXPECT_EQ(ErrorText(nullptr), "");
}

TEST(Error, ErrorAsFindsTypedCauseInChain) {
  Error coded = std::make_shared<CodedError>("code", nullptr);
  Error outer = Wrap(coded, "context");
  EXPECT_NE(ErrorAs<CodedError>(outer), nullptr);
  EXPECT_EQ(ErrorAs<CodedError>(MakeError("x")), nullptr);
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 7;
  Result<int> bad = MakeError("boom");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(ErrorText(bad.error()), "boom");
}

}  // namespace
}  // namespace vmwp
