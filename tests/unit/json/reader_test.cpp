/*
 * Checks how JSON text is decoded into C++ values, including key matching, nulls, type mismatches,
 * syntax errors and broken UTF-8. The record types describe their fields to an ObjectReader in a
 * ReadJson function, and Unmarshal parses the text and fills them. A null error means success; on
 * a type mismatch the target may still be partly filled. The expected error texts follow those of
 * Go's encoding/json.
 */
#include "json/reader.h"

#include <gtest/gtest.h>

namespace demo {

// Has one field for each kind of decoding under test: text, sized integer, flag, list, map,
// optional and time.
struct Target {
  std::string address;
  std::int32_t port = 0;
  bool enabled = false;
  std::vector<std::string> ips;
  std::map<std::string, std::uint8_t> levels;
  std::optional<double> ratio;
  vmwp::Time at;
};

// The Field calls are chained and the error is fetched once at the end, so a bad member does not
// stop the later ones from being read.
vmwp::Error ReadJson(const boost::json::value& v, Target& t) {
  vmwp::json::ObjectReader r(v, "model.Target");
  r.Field("address", t.address)
      .Field("port", t.port)
      .Field("enabled", t.enabled)
      .Field("ips", t.ips)
      .Field("levels", t.levels)
      .Field("ratio", t.ratio)
      .Field("at", t.at);
  return r.error();
}

// Nests the other record directly and in a list, which gives the errors a path of more than one
// step.
struct Outer {
  Target target;
  std::vector<Target> list;
};
vmwp::Error ReadJson(const boost::json::value& v, Outer& o) {
  vmwp::json::ObjectReader r(v, "model.Outer");
  r.Field("target", o.target).Field("list", o.list);
  return r.error();
}

}  // namespace demo

namespace vmwp::json {
namespace {

TEST(ReaderTest, DecodesMembersCaseInsensitivelyAndIgnoresUnknown) {
  demo::Target t;
  // A value other than the default shows that a missing member leaves the field alone instead of
  // resetting it to 0.
  t.port = 99;
  ASSERT_EQ(Unmarshal(R"({"ADDRESS":"10.0.0.1","Enabled":true,"IPs":["a","b"],"extra":{"x":1},)"
                      R"("levels":{"x":7},"ratio":0.25,"at":"2024-03-01T12:00:05.12Z"})",
                      t),
            nullptr);
  EXPECT_EQ(t.address, "10.0.0.1");
  EXPECT_EQ(t.port, 99);  // absent: unchanged
  EXPECT_TRUE(t.enabled);
  EXPECT_EQ(t.ips, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(t.levels.at("x"), 7);
  EXPECT_EQ(t.ratio, 0.25);
  EXPECT_EQ(t.at.FormatRFC3339Nano(), "2024-03-01T12:00:05.12Z");
}

TEST(ReaderTest, ExactMatchIsPreferredOverFoldedOne) {
  demo::Target t;
  // The exact key wins although a key differing only in case comes after it, so position does not
  // matter once an exact match exists.
  ASSERT_EQ(Unmarshal(R"({"Address":"folded","address":"exact","ADDRESS":"last folded"})", t),
            nullptr);
  EXPECT_EQ(t.address, "exact");
  ASSERT_EQ(Unmarshal(R"({"Address":"first","ADDRESS":"last"})", t), nullptr);
  EXPECT_EQ(t.address, "last");  // Go applies members in order
}

TEST(ReaderTest, NullsFollowGo) {
  demo::Target t;
  t.address = "keep";
  t.ips = {"x"};
  t.ratio = 1.0;
  // Null has two meanings: it leaves a plain value such as the address as it was, but empties a
  // list and resets an optional.
  ASSERT_EQ(Unmarshal(R"({"address":null,"ips":null,"ratio":null})", t), nullptr);
  EXPECT_EQ(t.address, "keep");
  EXPECT_TRUE(t.ips.empty());
  EXPECT_FALSE(t.ratio.has_value());
}

TEST(ReaderTest, DecodesOnlyTheFirstValue) {
  std::vector<int> v;
  // Parsing ends with the closing bracket, so the text behind it is not checked at all.
  ASSERT_EQ(Unmarshal("  [1,2] trailing garbage {", v), nullptr);
  EXPECT_EQ(v, (std::vector<int>{1, 2}));
  std::int64_t n = 0;
  // A bare number has no closing character; the end of the input completes it.
  ASSERT_EQ(Unmarshal("42", n), nullptr);
  EXPECT_EQ(n, 42);
}

TEST(ReaderTest, TypeMismatchesUseGoTextsAndDecodingContinues) {
  struct Case {
    const char* json;
    const char* error;
  };
  // The number itself is quoted when it doesn't fit the integer type: 1.5 has a fraction,
  // 4294967296 is 2^32 and too large for int32, and -1 is below the uint8 range. For a wrong kind
  // of value only the kind is named. An error inside a map names the field, not the map key.
  const Case cases[] = {
      {R"({"address":5})",
       "json: cannot unmarshal number into Go struct field Target.address of type string"},
      {R"({"port":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field Target.port of type int32"},
      {R"({"port":4294967296})",
       "json: cannot unmarshal number 4294967296 into Go struct field Target.port of type int32"},
      {R"({"levels":{"a":-1}})",
       "json: cannot unmarshal number -1 into Go struct field Target.levels of type uint8"},
      {R"({"enabled":"yes"})",
       "json: cannot unmarshal string into Go struct field Target.enabled of type bool"},
      {R"([1])", "json: cannot unmarshal array into Go value of type model.Target"},
  };
  for (const auto& c : cases) {
    demo::Target t;
    EXPECT_EQ(ErrorText(Unmarshal(c.json, t)), c.error) << c.json;
  }
  demo::Target t;
  EXPECT_NE(Unmarshal(R"({"address":5,"enabled":true})", t), nullptr);
  EXPECT_TRUE(t.enabled);  // later members are still decoded

  demo::Outer o;
  // The text starts with the innermost record's type name, followed by the path from the root:
  // "Target", then "target.port".
  EXPECT_EQ(ErrorText(Unmarshal(R"({"target":{"port":"x"}})", o)),
            "json: cannot unmarshal string into Go struct field Target.target.port of type int32");
}

TEST(ReaderTest, SyntaxErrors) {
  std::string s;
  // Input with nothing but blanks gives "EOF", while input cut off inside a value gives
  // "unexpected EOF".
  EXPECT_EQ(ErrorText(Unmarshal("", s)), "EOF");
  EXPECT_EQ(ErrorText(Unmarshal(" \n", s)), "EOF");
  EXPECT_EQ(ErrorText(Unmarshal(R"({"a":)", s)), "unexpected EOF");
  auto err = Unmarshal(R"({"a" 1})", s);
  ASSERT_NE(ErrorAs<SyntaxError>(err), nullptr);
  // The offset counts from zero: the brace is 0, the quoted key takes 1 to 3, the blank is 4 and
  // the digit is 5.
  EXPECT_EQ(ErrorText(err), "invalid character '1' at offset 5");
}

TEST(ReaderTest, InvalidUtf8InTextsBecomesReplacementCharacter) {
  std::string s;
  // The literal is split because a hex escape takes in every hex digit that follows, and "b" is
  // one.
  ASSERT_EQ(Unmarshal("\"a\xff"
                      "b\"",
                      s),
            nullptr);
  // The single bad byte becomes U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(s,
            "a\xef\xbf\xbd"
            "b");
}

TEST(ReaderTest, FindMember) {
  auto v = boost::json::parse(R"({"KeyName":1,"keyname":2})");
  EXPECT_EQ(FindMember(v.as_object(), "KeyName")->as_int64(), 1);
  // No key matches exactly and both match when case is ignored, so the last one is taken.
  EXPECT_EQ(FindMember(v.as_object(), "KEYNAME")->as_int64(), 2);
  // A prefix of a key is not a match, and a failed search gives a null pointer.
  EXPECT_EQ(FindMember(v.as_object(), "key"), nullptr);
}

}  // namespace
}  // namespace vmwp::json
