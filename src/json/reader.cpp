/*
 * Turns JSON text into a Boost.JSON tree and converts values of that tree into C++ targets.
 * ParseFirst builds the tree; the ReadJson overloads for plain types then check the kind of a
 * value and assign the target only after accepting it. The integer overloads share
 * detail::ReadInteger for their range checks. ObjectReader keeps a pointer into the tree, so the
 * tree must outlive it. A type error starts without a field path and gains a name from each
 * enclosing record through AddFieldContext.
 */
#include "json/reader.h"

#include <cmath>
#include <cstdio>

#include "json/utf8.h"
#include "json/writer.h"

namespace vmwp::json {
namespace {

// Folds only A to Z, so "UUID" matches "uuid" while bytes from 0x80 up must be identical.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// v must hold a number, since the last branch takes a double unchecked. Integers are printed from
// their own type because a detour through double would turn 9007199254740993 into
// 9007199254740992.
std::string NumberText(const boost::json::value& v) {
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  std::string out;
  AppendDouble(out, v.get_double());
  return out;
}

// "model.Host" gives "Host"; a name without a dot comes back whole. The result is a view into
// type_name.
std::string_view ShortTypeName(std::string_view type_name) {
  auto dot = type_name.rfind('.');
  return dot == std::string_view::npos ? type_name : type_name.substr(dot + 1);
}

}  // namespace

const boost::json::value* FindMember(const boost::json::object& obj, std::string_view key) {
  // An exact hit ends the search even if a case variant comes later: in {"id":1,"ID":2} the key
  // "id" finds 1. The returned pointer refers into obj and is valid only while obj is unchanged.
  if (auto it = obj.find(key); it != obj.end()) return &it->value();
  const boost::json::value* found = nullptr;
  for (const auto& kv : obj) {
    if (EqualFoldAscii(kv.key(), key)) found = &kv.value();
  }
  return found;
}

std::string_view KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

std::string UnmarshalTypeError::What() const {
  if (!struct_.empty() || !field_.empty()) {
    return "json: cannot unmarshal " + value_ + " into Go struct field " + struct_ + "." + field_ +
           " of type " + type_;
  }
  return "json: cannot unmarshal " + value_ + " into Go value of type " + type_;
}

Error TypeError(const boost::json::value& v, std::string_view type) {
  return std::make_shared<UnmarshalTypeError>(std::string(KindName(v)), std::string(type));
}

Result<boost::json::value> ParseFirst(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && IsBlank(text[start])) ++start;
  // Blanks are skipped by hand so that input without a value gives "EOF", while a cut-off value
  // such as "[1" gives "unexpected EOF" below.
  if (start == text.size()) return Error(std::make_shared<SyntaxError>("EOF", text.size()));

  boost::json::parse_options opts;
  opts.max_depth = 10000;          // Go's nesting limit
  opts.allow_invalid_utf8 = true;  // replaced by U+FFFD when read into a text, as Go does
  boost::json::stream_parser parser({}, opts);
  boost::system::error_code ec;
  // write_some stops after one complete value, so trailing text is no error; write would reject
  // it.
  const std::size_t used = parser.write_some(text.data() + start, text.size() - start, ec);
  // A top-level number such as 12 could still continue, so only finish() completes it. For an open
  // array or object, finish() sets the incomplete error instead.
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec) {
    // used counts from start, so the skipped blanks are added back to get an offset into text.
    const std::size_t at = start + used;
    if (at >= text.size() || ec == boost::json::error::incomplete) {
      return Error(std::make_shared<SyntaxError>("unexpected EOF", text.size()));
    }
    std::string ch(1, text[at]);
    // Control bytes and the single quote would garble the quoted message, so they appear in hex: a
    // newline becomes \x0a.
    if (static_cast<unsigned char>(text[at]) < 0x20 || text[at] == '\'') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[at]));
      ch = buf;
    }
    return Error(std::make_shared<SyntaxError>(
        "invalid character '" + ch + "' at offset " + std::to_string(at), at));
  }
  return parser.release();
}

Error ReadJson(const boost::json::value& v, std::string& out) {
  if (v.is_null()) return nullptr;
  if (!v.is_string()) return TypeError(v, "string");
  // Bytes are repaired only here; member keys and values copied as boost::json::value keep what
  // the parser stored.
  out = detail::CoerceUtf8(v.get_string());
  return nullptr;
}

Error ReadJson(const boost::json::value& v, bool& out) {
  if (v.is_null()) return nullptr;
  if (!v.is_bool()) return TypeError(v, "bool");
  out = v.get_bool();
  return nullptr;
}

Error ReadJson(const boost::json::value& v, double& out) {
  if (v.is_null()) return nullptr;
  if (v.is_double()) {
    out = v.get_double();
  } else if (v.is_int64()) {
    // Integers beyond 2^53 may be rounded here without an error.
    out = static_cast<double>(v.get_int64());
  } else if (v.is_uint64()) {
    out = static_cast<double>(v.get_uint64());
  } else {
    return TypeError(v, "float64");
  }
  return nullptr;
}

Error ReadJson(const boost::json::value& v, float& out) {
  if (v.is_null()) return nullptr;
  if (!v.is_number()) return TypeError(v, "float32");
  double d = 0;
  (void)ReadJson(v, d);
  // The range is checked before narrowing because converting an out-of-range double to float is
  // undefined. 1e39 fails with "number 1e+39".
  if (std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
    return std::make_shared<UnmarshalTypeError>("number " + NumberText(v), "float32");
  }
  out = static_cast<float>(d);
  return nullptr;
}

Error ReadJson(const boost::json::value& v, vmwp::Time& out) {
  if (v.is_null()) return nullptr;
  if (!v.is_string()) return TypeError(v, "time.Time");
  std::string_view s = v.get_string();
  auto t = Time::ParseRFC3339(s);
  if (!t) return MakeError("parsing time \"" + std::string(s) + "\" as RFC 3339: invalid time");
  out = *t;
  return nullptr;
}

Error ReadJson(const boost::json::value& v, boost::json::value& out) {
  // Null is copied too, so unlike the other plain overloads this one overwrites the target on
  // null.
  out = v;
  return nullptr;
}

namespace detail {

// No single integer type spans both bounds, so a negative result goes to s with negative set, and
// any other goes to u. Callers must initialise all three, as only the matching ones are written.
// With lo -128 and hi 127, -5 sets s, 100 sets u, and -129 and 200 are range errors.
Error ReadInteger(const boost::json::value& v, std::int64_t lo, std::uint64_t hi,
                  std::string_view type, std::int64_t& s, std::uint64_t& u, bool& negative) {
  auto range_error = [&] {
    return std::make_shared<UnmarshalTypeError>("number " + NumberText(v), std::string(type));
  };
  if (v.is_int64()) {
    const std::int64_t x = v.get_int64();
    if (x < 0) {
      if (x < lo) return range_error();
      negative = true;
      s = x;
    } else {
      if (static_cast<std::uint64_t>(x) > hi) return range_error();
      u = static_cast<std::uint64_t>(x);
    }
    return nullptr;
  }
  if (v.is_uint64()) {
    if (v.get_uint64() > hi) return range_error();
    u = v.get_uint64();
    return nullptr;
  }
  // Even 1.0 is stored as a double and is refused.
  if (v.is_double()) return range_error();  // a fraction or exponent never fits an integer
  return TypeError(v, type);
}

// Called once per record level while the error travels outwards. A bad "port" in a Host first gets
// struct "Host" and field "port"; the enclosing record's "host" member then makes the field
// "host.port" and keeps the innermost struct name. Other errors pass through unchanged.
Error AddFieldContext(Error err, std::string_view struct_name, std::string_view key) {
  const auto* te = dynamic_cast<const UnmarshalTypeError*>(err.get());
  if (te == nullptr) return err;
  if (te->Struct().empty() && te->Field().empty()) {
    return std::make_shared<UnmarshalTypeError>(
        te->Value(), te->Type(), std::string(ShortTypeName(struct_name)), std::string(key));
  }
  return std::make_shared<UnmarshalTypeError>(te->Value(), te->Type(), te->Struct(),
                                              std::string(key) + "." + te->Field());
}

}  // namespace detail

Error ReadJson(const boost::json::value& v, std::int64_t& out) {
  std::int64_t s = 0;
  std::uint64_t u = 0;
  bool negative = false;
  if (v.is_null()) return nullptr;
  if (auto err =
          detail::ReadInteger(v, std::numeric_limits<std::int64_t>::min(),
                              std::numeric_limits<std::int64_t>::max(), "int64", s, u, negative)) {
    return err;
  }
  // The cast cannot overflow, since hi limited u to the int64 maximum.
  out = negative ? s : static_cast<std::int64_t>(u);
  return nullptr;
}

Error ReadJson(const boost::json::value& v, std::uint64_t& out) {
  std::int64_t s = 0;
  std::uint64_t u = 0;
  bool negative = false;
  if (v.is_null()) return nullptr;
  // With lo at 0 every negative number is a range error, so the result is in u whenever this
  // succeeds.
  if (auto err = detail::ReadInteger(v, 0, std::numeric_limits<std::uint64_t>::max(), "uint64", s,
                                     u, negative)) {
    return err;
  }
  out = u;
  return nullptr;
}

// obj_ stays null for null and for mismatches, which turns later Field calls into no-ops; only a
// mismatch sets error_. type_name is kept as a view, so its text must outlive the reader.
ObjectReader::ObjectReader(const boost::json::value& v, std::string_view type_name)
    : type_name_(type_name) {
  if (v.is_object()) {
    obj_ = &v.get_object();
  } else if (!v.is_null()) {
    error_ = TypeError(v, type_name);
  }
}

}  // namespace vmwp::json
