#pragma once
// Decoding JSON into records the way Go's encoding/json does: object members are matched to
// fields by exact name first, then without regard to ASCII case; unknown members are ignored;
// members that are absent (or null, for plain values) leave the target unchanged; a type
// mismatch is reported with Go's text ("json: cannot unmarshal string into Go value of type
// int64") while the other fields are still decoded (the first mismatch is returned).
//
// Decoding convention: a record type T provides, in its own namespace (found by ADL),
//
//   vmwp::Error ReadJson(const boost::json::value& v, T& out);
//
// usually written with ObjectReader:
//
//   vmwp::Error ReadJson(const boost::json::value& v, Host& h) {
//     vmwp::json::ObjectReader r(v, "model.Host");
//     r.Field("address", h.Address).Field("uuid", h.UUID).Field("targetIPs", h.TargetIPs);
//     return r.error();
//   }
//
// Null handling follows Go: null into a vector, map or optional clears/resets it; null into a
// text, number, bool, time or record leaves it unchanged. A JSON array replaces a vector's
// elements (elements start default-constructed); a JSON object adds to a map's entries.
#include <boost/json.hpp>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/time.h"

namespace vmwp::json {

// The member named key: an exact match first, else the last member whose name equals key
// without regard to ASCII case (Go applies members in order, so the last one wins). Null when
// there is none.
[[nodiscard]] const boost::json::value* FindMember(const boost::json::object& obj,
                                                   std::string_view key);

// Go's name for the kind of a JSON value in error texts: "string", "number", "bool", "array",
// "object", "null".
[[nodiscard]] std::string_view KindName(const boost::json::value& v);

// A value that does not fit its target: Go's *json.UnmarshalTypeError.
class UnmarshalTypeError : public ErrorBase {
 public:
  // value: "string", "number", "number 1.5", ...; type: Go-style name ("int64", "model.Host").
  UnmarshalTypeError(std::string value, std::string type, std::string strct = {},
                     std::string field = {})
      : value_(std::move(value)),
        type_(std::move(type)),
        struct_(std::move(strct)),
        field_(std::move(field)) {}
  // "json: cannot unmarshal <value> into Go value of type <type>", or with a field:
  // "json: cannot unmarshal <value> into Go struct field <Struct>.<field> of type <type>".
  [[nodiscard]] std::string What() const override;
  [[nodiscard]] const std::string& Value() const { return value_; }
  [[nodiscard]] const std::string& Type() const { return type_; }
  [[nodiscard]] const std::string& Struct() const { return struct_; }
  [[nodiscard]] const std::string& Field() const { return field_; }

 private:
  std::string value_, type_, struct_, field_;
};

// A malformed JSON text: Go's *json.SyntaxError ("unexpected end of JSON input",
// "invalid character 'x' looking for beginning of value", ...).
class SyntaxError : public ErrorBase {
 public:
  SyntaxError(std::string message, std::size_t offset)
      : message_(std::move(message)), offset_(offset) {}
  [[nodiscard]] std::string What() const override { return message_; }
  [[nodiscard]] std::size_t Offset() const { return offset_; }

 private:
  std::string message_;
  std::size_t offset_;
};

// "json: cannot unmarshal <kind of v> into Go value of type <type>".
[[nodiscard]] Error TypeError(const boost::json::value& v, std::string_view type);

// Parses the first JSON value of text and ignores what follows it (one Decode of a Go
// json.Decoder). Empty or blank input: "EOF"; an incomplete value: "unexpected EOF".
[[nodiscard]] Result<boost::json::value> ParseFirst(std::string_view text);

// ---- ReadJson for plain types -------------------------------------------------------------

Error ReadJson(const boost::json::value& v, std::string& out);
Error ReadJson(const boost::json::value& v, bool& out);
Error ReadJson(const boost::json::value& v, double& out);
Error ReadJson(const boost::json::value& v, float& out);
Error ReadJson(const boost::json::value& v, vmwp::Time& out);          // RFC 3339 text
Error ReadJson(const boost::json::value& v, boost::json::value& out);  // copy, like interface{}
Error ReadJson(const boost::json::value& v, std::int64_t& out);
Error ReadJson(const boost::json::value& v, std::uint64_t& out);

template <class I>
requires std::integral<I> &&(!std::same_as<I, bool>)&&(!std::same_as<I, std::int64_t>)&&(
    !std::same_as<I, std::uint64_t>)Error ReadJson(const boost::json::value& v, I& out);

template <class T>
Error ReadJson(const boost::json::value& v, std::optional<T>& out);
template <class T, class A>
Error ReadJson(const boost::json::value& v, std::vector<T, A>& out);
template <class V, class C, class A>
Error ReadJson(const boost::json::value& v, std::map<std::string, V, C, A>& out);
template <class V, class H, class E, class A>
Error ReadJson(const boost::json::value& v, std::unordered_map<std::string, V, H, E, A>& out);

namespace detail {
// Go's type name of an integer type ("int", "int64", "uint8", ...).
template <class I>
constexpr std::string_view IntTypeName() {
  if constexpr (std::is_signed_v<I>) {
    if constexpr (sizeof(I) == 1) return "int8";
    if constexpr (sizeof(I) == 2) return "int16";
    if constexpr (sizeof(I) == 4) return "int32";
    return "int64";
  } else {
    if constexpr (sizeof(I) == 1) return "uint8";
    if constexpr (sizeof(I) == 2) return "uint16";
    if constexpr (sizeof(I) == 4) return "uint32";
    return "uint64";
  }
}
// Reads an integer within [lo, hi]; the Go type name is used in error texts.
Error ReadInteger(const boost::json::value& v, std::int64_t lo, std::uint64_t hi,
                  std::string_view type, std::int64_t& s, std::uint64_t& u, bool& negative);
// Adds the member name to a type error from a field of struct_name.
Error AddFieldContext(Error err, std::string_view struct_name, std::string_view key);
}  // namespace detail

template <class I>
requires std::integral<I> &&(!std::same_as<I, bool>)&&(!std::same_as<I, std::int64_t>)&&(
    !std::same_as<I, std::uint64_t>)Error ReadJson(const boost::json::value& v, I& out) {
  std::int64_t s = 0;
  std::uint64_t u = 0;
  bool negative = false;
  auto lo = static_cast<std::int64_t>(std::numeric_limits<I>::min());
  auto hi = static_cast<std::uint64_t>(std::numeric_limits<I>::max());
  if (v.is_null()) return nullptr;
  if (auto err = detail::ReadInteger(v, lo, hi, detail::IntTypeName<I>(), s, u, negative)) {
    return err;
  }
  out = negative ? static_cast<I>(s) : static_cast<I>(u);
  return nullptr;
}

template <class T>
Error ReadJson(const boost::json::value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return nullptr;
  }
  if (!out) out.emplace();
  return ReadJson(v, *out);
}

template <class T, class A>
Error ReadJson(const boost::json::value& v, std::vector<T, A>& out) {
  if (v.is_null()) {
    out.clear();
    return nullptr;
  }
  if (!v.is_array()) return TypeError(v, "[]");
  const auto& arr = v.get_array();
  out.clear();
  out.resize(arr.size());
  Error first;
  for (std::size_t i = 0; i < arr.size(); ++i) {
    if (auto err = ReadJson(arr[i], out[i]); err && !first) first = err;
  }
  return first;
}

namespace detail {
template <class M>
Error ReadMap(const boost::json::value& v, M& out) {
  if (v.is_null()) {
    out.clear();
    return nullptr;
  }
  if (!v.is_object()) return TypeError(v, "map[string]");
  Error first;
  for (const auto& kv : v.get_object()) {
    auto& slot = out[std::string(kv.key())];
    if (auto err = ReadJson(kv.value(), slot); err && !first) first = err;
  }
  return first;
}
}  // namespace detail

template <class V, class C, class A>
Error ReadJson(const boost::json::value& v, std::map<std::string, V, C, A>& out) {
  return detail::ReadMap(v, out);
}
template <class V, class H, class E, class A>
Error ReadJson(const boost::json::value& v, std::unordered_map<std::string, V, H, E, A>& out) {
  return detail::ReadMap(v, out);
}

// Decodes the members of one JSON object into the fields of a record. A JSON null leaves the
// record unchanged; any other non-object gives a type error naming type_name. Field errors do
// not stop decoding; error() is the first one.
class ObjectReader {
 public:
  ObjectReader(const boost::json::value& v, std::string_view type_name);

  template <class T>
  ObjectReader& Field(std::string_view key, T& out) {
    if (obj_ == nullptr) return *this;
    if (const auto* m = FindMember(*obj_, key)) {
      if (auto err = ReadJson(*m, out); err && !error_) {
        error_ = detail::AddFieldContext(std::move(err), type_name_, key);
      }
    }
    return *this;
  }
  // The object, or null when the value is not an object.
  [[nodiscard]] const boost::json::object* object() const { return obj_; }
  [[nodiscard]] const Error& error() const { return error_; }

 private:
  const boost::json::object* obj_ = nullptr;
  std::string_view type_name_;
  Error error_;
};

// Decodes the first JSON value of text into target (see ParseFirst and ReadJson).
template <class T>
Error Unmarshal(std::string_view text, T& target) {
  auto parsed = ParseFirst(text);
  if (!parsed) return parsed.error();
  return ReadJson(*parsed, target);
}

}  // namespace vmwp::json
