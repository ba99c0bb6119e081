#pragma once
// printf-style formatting with the verbs the code base uses: %v (any value in its natural
// form), %+v and %#v (same as %v), %s, %d, %q (quoted), %t, %x/%X/%o/%b, %c, %f/%e/%g, %p,
// %T, %%; flags, width and precision as in printf. Mismatches never throw: a verb without an
// argument gives "%!v(MISSING)", surplus arguments give "%!(EXTRA type=value, ...)".
#include <chrono>
#include <concepts>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/error.h"
#include "core/time.h"

namespace vmwp::log {

// One argument of Sprintf, converted to a small set of kinds.
class FmtArg {
 public:
  enum class Kind { kInt, kUint, kDouble, kBool, kChar, kString, kPointer };

  FmtArg(bool b) : kind_(Kind::kBool), i_(b ? 1 : 0), type_("bool") {}  // NOLINT
  FmtArg(char c) : kind_(Kind::kChar), i_(c), type_("char") {}          // NOLINT
  template <std::signed_integral T>
  FmtArg(T v) : kind_(Kind::kInt), i_(v), type_("int") {}  // NOLINT
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) FmtArg(T v)
      : kind_(Kind::kUint), u_(v), type_("uint") {}  // NOLINT
  template <std::floating_point T>
  FmtArg(T v) : kind_(Kind::kDouble), d_(static_cast<double>(v)), type_("float64") {}  // NOLINT
  template <class T>
  requires std::is_enum_v<T> FmtArg(T v)
      : FmtArg(static_cast<std::underlying_type_t<T>>(v)) {}                             // NOLINT
  FmtArg(const char* s) : kind_(Kind::kString), s_(s ? s : "<nil>"), type_("string") {}  // NOLINT
  FmtArg(const std::string& s) : kind_(Kind::kString), s_(s), type_("string") {}         // NOLINT
  FmtArg(std::string_view s) : kind_(Kind::kString), s_(s), type_("string") {}           // NOLINT
  FmtArg(const Error& e) : FmtArg(Owned(), e ? ErrorText(e) : "<nil>", "error") {}       // NOLINT
  FmtArg(const std::error_code& e) : FmtArg(Owned(), e.message(), "error") {}            // NOLINT
  FmtArg(const std::exception& e) : FmtArg(Owned(), e.what(), "error") {}                // NOLINT
  FmtArg(const Time& t) : FmtArg(Owned(), t.FormatRFC3339Nano(), "time") {}              // NOLINT
  FmtArg(std::nullptr_t) : FmtArg(Owned(), "<nil>", "nil") {}                            // NOLINT
  template <class T>
  FmtArg(T* p) : kind_(Kind::kPointer), u_(reinterpret_cast<std::uintptr_t>(p)), type_("ptr") {}
  // Any other type that fmt can format ({} form), e.g. std::chrono durations.
  template <class T>
  requires(!std::is_arithmetic_v<T> && !std::is_enum_v<T> && !std::is_pointer_v<T> &&
           !std::is_convertible_v<const T&, std::string_view> &&
           !std::is_convertible_v<const T&, Error> && fmt::is_formattable<T>::value)
      FmtArg(const T& v)
      : FmtArg(Owned(), fmt::format("{}", v), "value") {}  // NOLINT

  FmtArg(const FmtArg& o) { *this = o; }
  FmtArg& operator=(const FmtArg& o);

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] long long i() const { return i_; }
  [[nodiscard]] unsigned long long u() const { return u_; }
  [[nodiscard]] double d() const { return d_; }
  [[nodiscard]] std::string_view s() const { return s_; }
  [[nodiscard]] std::string_view type() const { return type_; }

 private:
  struct Owned {};
  FmtArg(Owned, std::string s, std::string_view type)
      : kind_(Kind::kString), owned_(std::move(s)), s_(owned_), type_(type) {}

  Kind kind_ = Kind::kString;
  long long i_ = 0;
  unsigned long long u_ = 0;
  double d_ = 0;
  std::string owned_;
  std::string_view s_;
  std::string_view type_;
};

// A text double-quoted with Go-style escapes (the %q form).
std::string Quote(std::string_view s);

// Formats `format` with already converted arguments.
std::string FormatArgs(std::string_view format, std::span<const FmtArg> args);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return FormatArgs(format, {});
  } else {
    const FmtArg converted[] = {FmtArg(args)...};
    return FormatArgs(format, converted);
  }
}

}  // namespace vmwp::log
