/*
 * Checks the exact text that the writer produces for records, maps, numbers, strings and times,
 * both compact and indented. Record types provide a WriteJson function that opens an object,
 * writes its fields and closes it; Marshal does this into a new string, while other tests drive a
 * Writer by hand on a string of their own. Output order is the order of the calls, except that map
 * entries are sorted by key. The expected texts follow Go's encoding/json, so a changed byte here
 * is a changed format.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_map>

namespace demo {

struct Product {
  std::string type;
  std::string version;
};
// Writes members without opening or closing an object, so that Embed can place them straight into
// the object of the surrounding record.
void WriteJsonMembers(vmwp::json::Writer& w, const Product& p) {
  w.FieldOmitEmpty("type", p.type);
  w.FieldOmitEmpty("version", p.version);
}

struct Nic {
  std::string name;
  bool connected = false;
  std::vector<std::string> ip;
};
// The flag is written even when false, whereas an empty address list is left out.
void WriteJson(vmwp::json::Writer& w, const Nic& n) {
  w.BeginObject();
  w.Field("name", n.name);
  w.Field("connected", n.connected);
  w.FieldOmitEmpty("ip", n.ip);
  w.EndObject();
}

struct Host {
  std::optional<Product> product;  // embedded, may be absent
  std::string uuid;
  std::optional<Nic> details;
  std::vector<Nic> nics;                          // always written: null when empty
  std::optional<std::vector<std::string>> names;  // always written: null when absent, [] when empty
  std::map<std::string, std::vector<std::string>> network;
  std::int64_t count = 0;
  double load = 0;
  vmwp::Time seen;
  std::optional<vmwp::Time> last;
};
// The order of these calls is the order of the members in the output. An absent product adds
// nothing, not even a null.
void WriteJson(vmwp::json::Writer& w, const Host& h) {
  w.BeginObject();
  w.Embed(h.product);
  w.Field("uuid", h.uuid);
  w.FieldOmitEmpty("details", h.details);
  w.Field("nics", h.nics);
  w.Field("names", h.names);
  w.FieldOmitEmpty("network", h.network);
  w.FieldOmitEmpty("count", h.count);
  w.FieldOmitEmpty("load", h.load);
  w.Field("seen", h.seen);
  w.FieldOmitEmpty("last", h.last);
  w.EndObject();
}

}  // namespace demo

namespace vmwp::json {
namespace {

TEST(WriterTest, RecordOmitRulesNullsAndOrder) {
  demo::Host empty;
  // Only the fields written with plain Field remain: an empty text stays "", an empty list and an
  // absent optional become null, and the default time is year 1.
  EXPECT_EQ(Marshal(empty),
            R"({"uuid":"","nics":null,"names":null,"seen":"0001-01-01T00:00:00Z"})");

  demo::Host h;
  // The empty version is dropped on its own; the type is still written.
  h.product = demo::Product{"ESXi", ""};
  h.uuid = "u-1";
  h.details = demo::Nic{"VM Network", false, {}};
  h.nics = {demo::Nic{"a", true, {"10.0.0.1", "fe80::1"}}};
  // A set but empty list gives [], in contrast to the null of an absent one.
  h.names = std::vector<std::string>{};
  // Keys sort by byte value, so "B" (0x42) comes before "a" (0x61). The empty list under "B" is
  // written as null, as it is for a field.
  h.network = {{"b", {"2"}}, {"B", {}}, {"a", {"1"}}};
  h.count = -3;
  h.load = 0.5;
  h.seen = Time::FromUnix(1700000000, 120000000);
  // The optional is set, so it is written although it holds the default time.
  h.last = Time();
  EXPECT_EQ(Marshal(h),
            R"({"type":"ESXi","uuid":"u-1","details":{"name":"VM Network","connected":false},)"
            R"("nics":[{"name":"a","connected":true,"ip":["10.0.0.1","fe80::1"]}],"names":[],)"
            R"("network":{"B":null,"a":["1"],"b":["2"]},"count":-3,"load":0.5,)"
            R"("seen":"2023-11-14T22:13:20.12Z","last":"0001-01-01T00:00:00Z"})");
}

TEST(WriterTest, OmitEmptyPerKind) {
  std::string out;
  Writer w(out);
  w.BeginObject();
  w.FieldOmitEmpty("s", std::string());
  w.FieldOmitEmpty("b", false);
  w.FieldOmitEmpty("i", 0);
  w.FieldOmitEmpty("u", 0u);
  w.FieldOmitEmpty("d", 0.0);
  w.FieldOmitEmpty("o", std::optional<std::string>());
  // A set optional around an empty list is dropped, unlike the set optional around an empty text
  // below.
  w.FieldOmitEmpty("ov", std::optional<std::vector<int>>(std::vector<int>{}));
  w.FieldOmitEmpty("m", std::map<std::string, int>{});
  w.FieldOmitEmpty("os", std::optional<std::string>(""));  // a set pointer is kept, as in Go
  w.FieldOmitEmpty("t", Time());                           // structs are never empty
  w.EndObject();
  EXPECT_EQ(out, R"({"os":"","t":"0001-01-01T00:00:00Z"})");
}

TEST(WriterTest, FloatsMatchGo) {
  // Expected texts are what Go's json.Marshal writes for the same float64 values.
  const std::pair<double, const char*> cases[] = {
      {1e-7, "1e-7"},
      {1e21, "1e+21"},
      {0.1, "0.1"},
      {100, "100"},
      {-0.0, "-0"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1.5e-6, "0.0000015"},
      {1e-6, "0.000001"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {-2.5e-10, "-2.5e-10"},
      {1e100, "1e+100"},
      {12345678.9, "12345678.9"},
  };
  // Plain digits are used from 1e-6 up to below 1e21 and an exponent outside that range, so 1e20
  // is written out but 1e21 is not. Small exponents have no padding zero: "1e-7", not "1e-07".
  // Negative zero keeps its sign.
  for (const auto& [v, want] : cases) EXPECT_EQ(Marshal(v), want) << v;
}

TEST(WriterTest, IntegersAtTheirLimits) {
  EXPECT_EQ(Marshal(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(Marshal(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  // An int8_t is a character type in C++, but it has to come out as a number.
  EXPECT_EQ(Marshal(std::int8_t{-5}), "-5");
}

TEST(WriterTest, NonFiniteIsNullAndAnError) {
  // Marshal has no way to report an error and writes null in place of the value; TryMarshal
  // returns the error instead of a text.
  EXPECT_EQ(Marshal(std::vector<double>{1, NAN}), "[1,null]");
  auto r = TryMarshal(std::vector<double>{1, -INFINITY});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(ErrorText(r.error()), "json: unsupported value: -Inf");
  EXPECT_EQ(*TryMarshal(2.5), "2.5");
}

TEST(WriterTest, StringEscapesMatchGo) {
  const std::string in =
      "a<b>&"
      "c\"\\\n\r\t\b\f\x01\x7f\u2028\u2029\xff\xed\xa0\x80\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  EXPECT_EQ(Marshal(in),
            "\"a\\u003cb\\u003e\\u0026c\\\"\\\\\\n\\r\\t\\u0008\\u000c\\u0001\x7f\\u2028\\u2029"
            "\\ufffd\\ufffd\\ufffd\\ufffd\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"");
  // Truncated multi-byte sequences at the end and an overlong encoding.
  EXPECT_EQ(Marshal(std::string("x\xe2\x82")), "\"x\\ufffd\\ufffd\"");
  EXPECT_EQ(Marshal(std::string("\xc0\xaf")), "\"\\ufffd\\ufffd\"");

  std::string out;
  WriterOptions plain;
  // Leaves <, > and & as they are; they are escaped by default.
  plain.escape_html = false;
  Writer w(out, plain);
  w.String("<a&b>");
  EXPECT_EQ(out, "\"<a&b>\"");
}

TEST(WriterTest, KeysAreEscapedAndKeptInWrittenOrder) {
  std::string out;
  Writer w(out);
  w.BeginObject();
  w.Field("z<", 1);
  // An unordered map has no stable order, so sorting is what makes the output predictable. The
  // first byte of "é" is C3, which puts it after the ASCII keys.
  w.Field("a", std::unordered_map<std::string, int>{{"y", 1}, {"x", 2}, {"\xc3\xa9", 3}});
  w.Key("raw");
  // The text goes in as it is, as the value of the key just written.
  w.Raw(R"({"k":[1,2]})");
  w.EndObject();
  EXPECT_EQ(out, R"({"z\u003c":1,"a":{"x":2,"y":1,"é":3},"raw":{"k":[1,2]}})");
}

TEST(WriterTest, IndentedLikeMarshalIndent) {
  // Same output as Go's json.MarshalIndent(v, "", "   "): empty containers stay on one line.
  std::string out;
  WriterOptions opts;
  opts.indent = "   ";
  Writer w(out, opts);
  w.BeginObject();
  w.Field("s", "x");
  // A key written by hand must be followed by exactly one value, here an empty array.
  w.Key("l");
  w.BeginArray();
  w.EndArray();
  w.Field("m", std::map<std::string, int>{{"b", 1}, {"B", 2}});
  w.Key("arr");
  w.BeginArray();
  w.BeginObject();
  w.Field("a", "q");
  w.EndObject();
  w.EndArray();
  w.Key("em");
  w.BeginObject();
  w.EndObject();
  w.EndObject();
  // No line feed follows the last brace; the file writer's output does end with one.
  EXPECT_EQ(
      out,
      "{\n   \"s\": \"x\",\n   \"l\": [],\n   \"m\": {\n      \"B\": 2,\n      \"b\": 1\n"
      "   },\n   \"arr\": [\n      {\n         \"a\": \"q\"\n      }\n   ],\n   \"em\": {}\n}");
}

TEST(WriterTest, TimesKeepTheirOffsetAndDropTrailingZeros) {
  // Five nanoseconds need all nine decimals, as there are no trailing zeros to drop.
  EXPECT_EQ(Marshal(Time::FromUnix(0, 5)), R"("1970-01-01T00:00:00.000000005Z")");
  // The offset of 19800 seconds is 5 h 30 min, so midnight UTC is shown as 05:30, and 100000000 ns
  // shortens to ".1".
  EXPECT_EQ(Marshal(Time::FromUnix(0, 100000000, 19800)), R"("1970-01-01T05:30:00.1+05:30")");
  EXPECT_EQ(Marshal(std::optional<Time>()), "null");
}

}  // namespace
}  // namespace vmwp::json
