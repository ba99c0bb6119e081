/*
 * Checks a Sprintf that follows the verbs of Go's fmt package, for matching arguments and for
 * mismatches. A wrong, missing or surplus argument leaves a marker in the result, so a bad log
 * call still gives a readable message.
 */
#include "log/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace vmwp::log {
namespace {

TEST(Sprintf, GoStyleVerbs) {
  const Error err = Wrap(MakeError("connection refused"), "dial");
  struct Case {
    std::string got, want;
  };
  // The results are computed while the table is built, since the calls differ in the number and
  // types of their arguments. A null error prints as "<nil>".
  const Case cases[] = {
      {Sprintf("Error while reading config: %v", err),
       "Error while reading config: dial: connection refused"},
      {Sprintf("%s|%+v|%#v", err, err, err),
       "dial: connection refused|dial: connection refused|dial: connection refused"},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("%s and %d", std::string("host-1"), 5), "host-1 and 5"},
      {Sprintf("%v %v %v", std::string_view("sv"), true, 1.5), "sv true 1.5"},
      {Sprintf("%v", std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Sprintf("%v|%s", -7, 12), "-7|12"},
      {Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {Sprintf("[%5d|%-5s|%02d]", 42, "ab", 7), "[   42|ab   |07]"},
      {Sprintf("%.1f%%", 2.26), "2.3%"},
      {Sprintf("%x %X %o", 255, 255, 8), "ff FF 10"},
      {Sprintf("%T %t %c", 5, false, 'z'), "int false z"},
      {Sprintf("%v", std::chrono::seconds(5)), "5s"},
      {Sprintf("no verbs"), "no verbs"},
      {Sprintf("100%%"), "100%"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, MismatchesAreReportedInlineNeverThrown) {
  // The marker names the verb, then the argument's type and value.
  EXPECT_EQ(Sprintf("%d", "x"), "%!d(string=x)");
  EXPECT_EQ(Sprintf("%v and %v", 1), "1 and %!v(MISSING)");
  EXPECT_EQ(Sprintf("%v", 1, "two"), "1%!(EXTRA string=two)");
  EXPECT_EQ(Sprintf("tail %"), "tail %!(NOVERB)");
  EXPECT_EQ(Sprintf("%f", true), "%!f(bool=true)");
}

TEST(Sprintf, ArgumentCopiesKeepOwnedTexts) {
  FmtArg a(MakeError("owned text"));
  FmtArg b = a;
  // Overwriting the source shows that the copy does not point into the source's text.
  a = FmtArg(1);
  EXPECT_EQ(b.s(), "owned text");
}

}  // namespace
}  // namespace vmwp::log
