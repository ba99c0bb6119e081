#include "core/exception.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vmwp::exception {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

__attribute__((noinline)) vmwp::Error MakeCoded(vmwp::Error inner) {
  auto err = New("JSONFileNotFound", std::move(inner));
  asm volatile("" ::: "memory");  // no tail call: New must return into this function
  return err;
}

TEST(ExceptionTest, CarriesCodeInnerAndCallers) {
  auto inner = MakeError("open /x/y: no such file or directory");
  auto err = MakeCoded(inner);
  const auto* ex = ErrorAs<Exception>(err);
  ASSERT_NE(ex, nullptr);
  EXPECT_EQ(ex->Error(), "JSONFileNotFound");
  EXPECT_EQ(ex->GetErrorCode(), "JSONFileNotFound");
  EXPECT_EQ(ErrorText(err), "JSONFileNotFound");
  EXPECT_EQ(ex->GetInnerError(), inner);
  EXPECT_TRUE(ex->GetData().empty());

  const auto* impl = dynamic_cast<const ExceptionImpl*>(ex);
  ASSERT_NE(impl, nullptr);
  ASSERT_FALSE(impl->Callers().empty());
  EXPECT_LE(impl->Callers().size(), 32u);
  // The first frame is a return address inside the function that called New.
  const auto pc = impl->Callers().front();
  const auto fn = reinterpret_cast<std::uintptr_t>(&MakeCoded);
  EXPECT_GT(pc, fn);
  EXPECT_LT(pc, fn + 4096);  // sanitizer builds make the function larger
  EXPECT_EQ(impl->Frames().front().pc, pc);
  EXPECT_FALSE(impl->Frames().front().function.empty());
}

__attribute__((noinline)) vmwp::Error Deep(int n) {
  if (n == 0) return New("Deep");
  auto e = Deep(n - 1);
  asm volatile("" ::: "memory");  // keep the recursion from becoming a loop
  return e;
}

TEST(ExceptionTest, KeepsAtMost32Callers) {
  auto err = Deep(60);
  EXPECT_EQ(dynamic_cast<const ExceptionImpl*>(err.get())->Callers().size(), 32u);
}

TEST(ExceptionTest, Renderings) {
  auto err = MakeCoded(New("Inner", MakeError("disk on fire")));
  EXPECT_EQ(FormatS(err), "JSONFileNotFound\n");

  const std::string v = FormatV(err);
  // Code, one frame, then the inner Exception rendered the same way, each followed by "\n".
  EXPECT_THAT(v, MatchesRegex("JSONFileNotFound\n\t\t[^\n]+ [^\n]+:[^\n]+\n"
                              "Inner\n\t\t[^\n]*\ndisk on fire\n\n"));

  const std::string plus = FormatPlusV(err);
  EXPECT_THAT(plus, StartsWith("JSONFileNotFound\n\t\t"));
  auto count = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };
  EXPECT_GT(count(plus), count(v));  // every recorded frame of both errors
  EXPECT_THAT(plus, HasSubstr("\ndisk on fire\n\n"));

  // A missing inner error renders as Go prints a nil value.
  EXPECT_THAT(FormatV(New("Alone")), MatchesRegex("Alone\n\t\t[^\n]*\n<nil>\n"));
  EXPECT_EQ(FormatV(MakeError("plain")), "plain");
  EXPECT_EQ(FormatS(nullptr), "<nil>");
}

TEST(ExceptionTest, DataIsRenderedAsGoMap) {
  ExceptionImpl ex("Code", nullptr, {}, {{"b", "2"}, {"a", "1"}});
  auto err = std::shared_ptr<const ExceptionImpl>(&ex, [](const ExceptionImpl*) {});
  EXPECT_EQ(FormatV(err), "Code\n\tdata-map[a:1 b:2]\n<nil>\n");
}

}  // namespace
}  // namespace vmwp::exception
