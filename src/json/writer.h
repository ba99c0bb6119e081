#pragma once
// A streaming JSON writer whose output matches Go's encoding/json byte for byte: compact by
// default (or indented like json.MarshalIndent), "<", ">" and "&" escaped as \u003c, \u003e and
// \u0026 unless disabled, U+2028/U+2029 escaped, invalid UTF-8 replaced by \ufffd, float64 text
// as Go formats it, times as RFC 3339 with up to nine fraction digits.
//
// Record encoding convention: a record type T provides, in its own namespace (found by ADL),
//
//   void WriteJson(vmwp::json::Writer& w, const T& v);          // writes one JSON value
//
// and, when it may be embedded in another record (its keys spliced into the enclosing object),
//
//   void WriteJsonMembers(vmwp::json::Writer& w, const T& v);   // writes only its members
//
// Lists and maps follow Go's nil/empty distinction:
//   - std::vector<T> / std::map<std::string, T>: empty means "absent" (a Go nil slice or map) and
//     is written as null; non-empty is written as an array / object.
//   - std::optional<std::vector<T>> / std::optional<std::map<...>>: nullopt is written as null,
//     an engaged empty value as [] / {}.
// FieldOmitEmpty leaves the key out for "", false, 0, 0.0, nullopt and empty lists/maps (also an
// engaged empty optional list/map, as Go's omitempty does on len 0). Records and times are never
// "empty" (Go never omits a struct); make such a member std::optional to omit it when absent.
//
// NaN and infinities have no JSON form (Go's encoder fails with "json: unsupported value: NaN").
// The writer writes null in their place so the output stays well-formed, and records the first
// such failure in error(); TryMarshal and the JSON file serializer report it as an error.
#include <algorithm>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/time.h"

namespace vmwp::json {

struct WriterOptions {
  // Escape "<", ">" and "&" as \u003c, \u003e, \u0026 (Go's Marshal default).
  bool escape_html = true;
  // Non-empty: indented output like Go's json.MarshalIndent(v, prefix, indent).
  std::string indent;
  std::string prefix;
};

class Writer;

// Writes a string-keyed map as an object with keys in ascending byte order (also when empty).
template <class M>
void WriteMap(Writer& w, const M& m);

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class V, class H, class E, class A>
struct IsStringMap<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};

template <class T>
concept HasWriteJson = requires(Writer& w, const T& v) {
  WriteJson(w, v);
};
template <class T>
concept HasWriteJsonMembers = requires(Writer& w, const T& v) {
  WriteJsonMembers(w, v);
};
template <class T>
concept StringLike = std::is_convertible_v<const T&, std::string_view>;
}  // namespace detail

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  Writer(std::string& out, WriterOptions options);

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view s);
  void Bool(bool b);
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  // float64 text as Go writes it; NaN/Inf: null and an error (see above).
  void Double(double v);
  void Null();
  // RFC 3339 with up to nine fraction digits, trailing zeros dropped, as a JSON string.
  void Time(const vmwp::Time& t);
  // Splices a complete, valid JSON value as-is (not re-indented).
  void Raw(std::string_view json);

  // Any supported value: texts, bool, integers, floating point, Time, optional (nullopt = null),
  // vectors, string-keyed maps (keys sorted by byte order) and records with WriteJson.
  template <class T>
  void Value(const T& v);

  // Always-written member.
  template <class T>
  void Field(std::string_view key, const T& v) {
    Key(key);
    Value(v);
  }
  // Member left out when the value is empty (see above).
  template <class T>
  void FieldOmitEmpty(std::string_view key, const T& v) {
    if (IsEmpty(v)) return;
    Key(key);
    Value(v);
  }
  // The members of an embedded record, at this position; an absent optional embeds nothing.
  template <class T>
  void Embed(const T& v) {
    if constexpr (detail::IsOptional<T>::value) {
      if (v) Embed(*v);
    } else {
      WriteJsonMembers(*this, v);
    }
  }

  // Whether a value counts as empty for FieldOmitEmpty.
  template <class T>
  static bool IsEmpty(const T& v);

  // The first encoding failure (NaN/Inf), or null.
  [[nodiscard]] const vmwp::Error& error() const { return error_; }
  [[nodiscard]] std::string& out() { return out_; }

 private:
  void BeforeValue();
  // The separator before a value into buf (compact mode) and the key state; 0 or 1 chars.
  std::size_t Sep(char* buf);
  void Newline(std::size_t depth);

  std::string& out_;
  vmwp::Error error_;
  std::string indent_;
  std::string prefix_;
  std::size_t depth_ = 0;
  bool need_comma_ = false;
  bool after_key_ = false;
  bool escape_html_ = true;
  bool pretty_ = false;
};

template <class T>
bool Writer::IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (detail::StringLike<T>) {
    return std::string_view(v).empty();
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!v) return true;
    using U = typename T::value_type;
    if constexpr (detail::IsVector<U>::value || detail::IsStringMap<U>::value) {
      return v->empty();
    } else {
      return false;
    }
  } else if constexpr (detail::IsVector<T>::value || detail::IsStringMap<T>::value) {
    return v.empty();
  } else {
    return false;  // records and times are never empty
  }
}

template <class T>
void Writer::Value(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    Int(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    Uint(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    Double(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, vmwp::Time>) {
    Time(v);
  } else if constexpr (detail::StringLike<T>) {
    String(std::string_view(v));
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!v) {
      Null();
    } else {
      using U = typename T::value_type;
      if constexpr (detail::IsVector<U>::value) {
        BeginArray();
        for (const auto& e : *v) Value(e);
        EndArray();
      } else if constexpr (detail::IsStringMap<U>::value) {
        WriteMap(*this, *v);
      } else {
        Value(*v);
      }
    }
  } else if constexpr (detail::IsVector<T>::value) {
    if (v.empty()) {
      Null();
    } else {
      BeginArray();
      for (const auto& e : v) Value(e);
      EndArray();
    }
  } else if constexpr (detail::IsStringMap<T>::value) {
    if (v.empty()) {
      Null();
    } else {
      WriteMap(*this, v);
    }
  } else {
    static_assert(detail::HasWriteJson<T>, "no WriteJson(Writer&, const T&) for this type");
    WriteJson(*this, v);
  }
}

// Writes a string-keyed map as an object with keys in ascending byte order (also when empty).
template <class M>
void WriteMap(Writer& w, const M& m) {
  w.BeginObject();
  if constexpr (requires { typename M::key_compare; }) {
    // std::map<std::string, ...> with std::less compares bytes as unsigned char: already ordered.
    for (const auto& [k, val] : m) {
      w.Key(k);
      w.Value(val);
    }
  } else {
    std::vector<const typename M::value_type*> items;
    items.reserve(m.size());
    for (const auto& kv : m) items.push_back(&kv);
    std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
    for (const auto* kv : items) {
      w.Key(kv->first);
      w.Value(kv->second);
    }
  }
  w.EndObject();
}

// Compact JSON text of a value (Go's json.Marshal). NaN/Inf are written as null.
template <class T>
std::string Marshal(const T& v) {
  std::string out;
  Writer w(out);
  w.Value(v);
  return out;
}

// Like Marshal, but fails like Go's encoder on NaN/Inf ("json: unsupported value: NaN").
template <class T>
vmwp::Result<std::string> TryMarshal(const T& v, WriterOptions options = {}) {
  std::string out;
  Writer w(out, std::move(options));
  w.Value(v);
  if (w.error()) return w.error();
  return out;
}

// Appends s as a quoted JSON string with Go's escaping rules.
void AppendQuoted(std::string& out, std::string_view s, bool escape_html = true);
// Appends a float64 as Go's encoding/json writes it (finite values only).
void AppendDouble(std::string& out, double v);

}  // namespace vmwp::json
