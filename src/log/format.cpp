/*
 * Turns a format text and converted arguments into the finished string. FormatArgs scans the text
 * once from left to right, copies plain characters, splits each directive into a spec and a verb,
 * and hands both with the next argument to FormatOne. That function passes numbers to fmt::sprintf
 * and renders other values through Natural first. A verb that doesn't suit its argument leaves a
 * marker in the output instead of failing. String arguments may be mere views, so the texts behind
 * them have to outlive the call.
 */
#include "log/format.h"

#include <fmt/printf.h>

namespace vmwp::log {

// The copy constructor delegates here, so this is the one place that decides where s_ points. A
// view of a caller's text is copied as a view and still depends on that text's lifetime.
FmtArg& FmtArg::operator=(const FmtArg& o) {
  if (this == &o) return *this;
  kind_ = o.kind_;
  i_ = o.i_;
  u_ = o.u_;
  d_ = o.d_;
  type_ = o.type_;
  owned_ = o.owned_;
  // An owned text must point at this object's copy.
  s_ = o.s_.data() == o.owned_.data() && !o.owned_.empty() ? std::string_view(owned_) : o.s_;
  return *this;
}

// Go-style double-quoted text with escapes.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  // Iterating as unsigned char keeps bytes from 0x80 up out of the control range test, so UTF-8
  // sequences pass through unchanged, while byte 0x01 becomes \x01.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

namespace {

using Kind = FmtArg::Kind;

// The natural (%v) form of an argument.
std::string Natural(const FmtArg& a) {
  switch (a.kind()) {
    case Kind::kInt:
      return fmt::format("{}", a.i());
    case Kind::kUint:
      return fmt::format("{}", a.u());
    case Kind::kDouble:
      return fmt::format("{}", a.d());
    case Kind::kBool:
      return a.i() ? "true" : "false";
    case Kind::kChar:
      return std::string(1, static_cast<char>(a.i()));
    case Kind::kString:
      return std::string(a.s());
    case Kind::kPointer:
      return fmt::format("0x{:x}", a.u());
  }
  return {};
}

// The marker for a verb that cannot take this kind: %d with the text "abc" gives
// "%!d(string=abc)".
std::string Bad(char verb, const FmtArg& a) {
  return fmt::format("%!{}({}={})", verb, a.type(), Natural(a));
}

// Formats one argument for the verb `verb` with the printf flags/width/precision in `spec`
// (without the leading '%' and the verb).
std::string FormatOne(std::string spec, char verb, const FmtArg& a) {
  auto text_spec = [&](std::string_view text) {
    std::string s = spec;
    std::erase_if(s, [](char c) { return c == '+' || c == '#' || c == '0'; });
    return fmt::sprintf("%" + s + "s", std::string(text));
  };
  switch (verb) {
    case 'v':
    case 's':
      // A float takes the printf path only when the spec has a width or precision, so "%.2v" of
      // 3.14159 gives "3.1"; a plain %v keeps fmt's shortest form.
      if (a.kind() == Kind::kDouble && verb == 'v' && !spec.empty() &&
          spec.find_first_of("123456789.") != std::string::npos) {
        return fmt::sprintf("%" + spec + "g", a.d());
      }
      return text_spec(Natural(a));
    case 'q':
      if (a.kind() == Kind::kChar) return text_spec("'" + Natural(a) + "'");
      return text_spec(Quote(Natural(a)));
    case 't':
      return a.kind() == Kind::kBool ? text_spec(Natural(a)) : Bad(verb, a);
    case 'T':
      return text_spec(a.type());
    case 'c':
      if (a.kind() == Kind::kInt || a.kind() == Kind::kUint || a.kind() == Kind::kChar) {
        return text_spec(
            std::string(1, static_cast<char>(a.kind() == Kind::kUint ? a.u() : a.i())));
      }
      return Bad(verb, a);
    case 'p':
      return a.kind() == Kind::kPointer ? text_spec(Natural(a)) : Bad(verb, a);
    case 'd':
    case 'x':
    case 'X':
    case 'o':
    case 'b': {
      // Texts are dumped byte by byte with two digits each, so %x of "hi" gives "6869".
      if (a.kind() == Kind::kString && verb != 'd' && verb != 'b' && verb != 'o') {
        std::string hex;
        for (unsigned char c : a.s())
          hex += verb == 'x' ? fmt::format("{:02x}", c) : fmt::format("{:02X}", c);
        return text_spec(hex);
      }
      if (a.kind() != Kind::kInt && a.kind() != Kind::kUint && a.kind() != Kind::kChar &&
          a.kind() != Kind::kBool && a.kind() != Kind::kPointer) {
        return Bad(verb, a);
      }
      if (verb == 'b') {
        return a.kind() == Kind::kUint ? fmt::format("{:b}", a.u()) : fmt::format("{:b}", a.i());
      }
      const std::string f = "%" + spec + (verb == 'd' ? "lld" : std::string("ll") + verb);
      if (a.kind() == Kind::kUint || a.kind() == Kind::kPointer) {
        // Unsigned values need "llu": through "lld" the largest 64-bit value would print as -1.
        return fmt::sprintf(verb == 'd' ? "%" + spec + "llu" : f, a.u());
      }
      return fmt::sprintf(f, a.i());
    }
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G': {
      // Integers are widened so that "%.1f" of 3 gives "3.0"; beyond 2^53 they may be rounded.
      double d = 0;
      if (a.kind() == Kind::kDouble) {
        d = a.d();
      } else if (a.kind() == Kind::kInt) {
        d = static_cast<double>(a.i());
      } else if (a.kind() == Kind::kUint) {
        d = static_cast<double>(a.u());
      } else {
        return Bad(verb, a);
      }
      return fmt::sprintf("%" + spec + verb, d);
    }
    default:
      return fmt::format("%!{}({}={})", verb, a.type(), Natural(a));
  }
}

}  // namespace

std::string FormatArgs(std::string_view format, std::span<const FmtArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  // Index of the next unused argument. Neither "%%" nor a MISSING marker advances it.
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    std::size_t j = i + 1;
    std::string spec;
    while (j < format.size() && std::string_view("+-# 0").find(format[j]) != std::string::npos) {
      spec += format[j++];
    }
    while (j < format.size() &&
           (std::isdigit(static_cast<unsigned char>(format[j])) || format[j] == '.')) {
      spec += format[j++];
    }
    // The text ended inside a directive: "50%" gives "50%!(NOVERB)", and the arguments left over
    // are still listed below.
    if (j >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = format[j];
    // Moves to the verb itself, so the loop's increment resumes just after it.
    i = j;
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += fmt::format("%!{}(MISSING)", verb);
      continue;
    }
    // fmt throws on a spec it rejects, such as a width too large for it. The marker is built
    // without the spec, so it avoids the same error.
    try {
      out += FormatOne(spec, verb, args[next]);
    } catch (const std::exception&) {
      out += Bad(verb, args[next]);
    }
    // A mismatched argument is used up too, which keeps later verbs paired with their own
    // arguments.
    ++next;
  }
  // The format "a" with arguments 1 and "b" gives "a%!(EXTRA int=1, string=b)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += fmt::format("{}={}", args[k].type(), Natural(args[k]));
    }
    out += ')';
  }
  return out;
}

}  // namespace vmwp::log
