// Environment overrides of the configuration, one variable per key of the key table (keys.h):
// VMWP_<FIELD> for a top-level field, VMWP_<RECORD>_<FIELD> for a field of a record, and for
// fields with an explicit name first VMWP_<RECORD>_<EXPLICIT> and then the explicit name itself.
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "config/config.h"
#include "config/keys.h"

namespace vmwp::config {
namespace {

// Integers in decimal, "0x" hexadecimal, "0o" or a leading "0" octal, "0b" binary; a sign only
// for signed targets. Returns the error detail, empty on success.
std::string ParseInteger(const std::string& text, bool is_signed, int bits, std::int64_t& s,
                         std::uint64_t& u) {
  const std::string quoted = "parsing \"" + text + "\": ";
  std::string_view t = text;
  bool neg = false;
  if (is_signed && !t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return quoted + "invalid syntax";
  int base = 10;
  // A lone "0" stays decimal. "010" is read as octal and gives 8, "08" fails because 8 is no octal
  // digit, and "0x1F" gives 31.
  if (t[0] == '0' && t.size() > 1) {
    // Setting bit 0x20 turns an ASCII capital into its small letter, so "0X" works like "0x";
    // digits already have that bit and stay as they are.
    const char p = static_cast<char>(t[1] | 0x20);
    if (p == 'x') {
      base = 16;
      t.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      t.remove_prefix(2);
    } else if (p == 'b') {
      base = 2;
      t.remove_prefix(2);
    } else {
      base = 8;
      t.remove_prefix(1);
    }
    if (t.empty()) return quoted + "invalid syntax";
  }
  // Shifting a 64-bit value by 64 is undefined, hence the separate case.
  const std::uint64_t max_unsigned =
      bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
  bool overflow = false;
  std::uint64_t v = 0;
  for (char c : t) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'z') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'Z') {
      d = c - 'A' + 10;
    } else {
      return quoted + "invalid syntax";
    }
    if (d >= base) return quoted + "invalid syntax";
    // Characters after an overflow are still checked, so a text with a bad character reports
    // invalid syntax rather than a range error.
    if (overflow) continue;
    // Tested before multiplying, because v * base + d would wrap silently. With 64 bits, base 10
    // and v = 1844674407370955161, a digit 5 still fits but a 6 does not.
    if (v > (max_unsigned - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) {
      overflow = true;
      continue;
    }
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  if (overflow) return quoted + "value out of range";
  if (!is_signed) {
    u = v;
    return {};
  }
  const std::uint64_t limit = std::uint64_t{1} << (bits - 1);
  // The negative side reaches one further: with 64 bits, 9223372036854775808 is accepted with a
  // minus sign and refused without one.
  if ((!neg && v >= limit) || (neg && v > limit)) return quoted + "value out of range";
  // Negating in unsigned arithmetic also works for the lowest value, whose magnitude does not fit
  // the signed type.
  s = neg ? static_cast<std::int64_t>(std::uint64_t{0} - v) : static_cast<std::int64_t>(v);
  return {};
}

std::string ParseBool(const std::string& text, bool& out) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (text == t) {
      out = true;
      return {};
    }
  }
  for (const char* f : kFalse) {
    if (text == f) {
      out = false;
      return {};
    }
  }
  return "parsing \"" + text + "\": invalid syntax";
}

// "name:duration,name:duration"; blank text gives an empty map.
std::string ParseIntervals(const std::string& text, BroadcastInterval& out) {
  // Filled aside and moved at the end, so a bad item leaves the target as it was. On success the
  // whole map is replaced, whereas a JSON object adds to the entries already there.
  BroadcastInterval m;
  if (text.find_first_not_of(" \t\n\v\f\r") != std::string::npos) {
    std::size_t i = 0;
    for (;;) {
      std::size_t j = text.find(',', i);
      const std::string pair = text.substr(i, j == std::string::npos ? std::string::npos : j - i);
      const std::size_t colon = pair.find(':');
      // An item needs exactly one colon. A trailing comma leaves an empty last item, which fails
      // here.
      if (colon == std::string::npos || pair.find(':', colon + 1) != std::string::npos) {
        return "invalid map item: \"" + pair + "\"";
      }
      // Names and durations are taken as written, blanks included, and a repeated name keeps its
      // last duration.
      m[pair.substr(0, colon)] = DurationString(pair.substr(colon + 1));
      if (j == std::string::npos) break;
      i = j + 1;
    }
  }
  out = std::move(m);
  return {};
}

// Stores text into the target; the error detail, empty on success.
std::string Assign(const Target& target, const std::string& text) {
  // There is no catch-all overload, so a new alternative in Target does not compile until its
  // conversion is written here.
  struct Visitor {
    const std::string& text;
    std::string operator()(std::string* p) const {
      *p = text;
      return {};
    }
    std::string operator()(DurationString* p) const {
      *p = DurationString(text);
      return {};
    }
    std::string operator()(bool* p) const { return ParseBool(text, *p); }
    std::string operator()(std::int64_t* p) const {
      std::uint64_t unused = 0;
      return ParseInteger(text, true, 64, *p, unused);
    }
    std::string operator()(std::uint64_t* p) const {
      std::int64_t unused = 0;
      return ParseInteger(text, false, 64, unused, *p);
    }
    std::string operator()(BroadcastInterval* p) const { return ParseIntervals(text, *p); }
    std::string operator()(log::LogLevel*) const { return "not settable from the environment"; }
  };
  return std::visit(Visitor{text}, target);
}

}  // namespace

EnvLookup ProcessEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

// Parse calls this after decoding the JSON and before CheckRanges and ClampValues, so values set
// here are held to the same bounds as those from the file.
Error ApplyEnvironment(Config& c, const EnvLookup& env) {
  for (const Key& k : Keys()) {
    for (const std::string& var : EnvNames(k)) {
      auto value = env(var);
      // A variable set to an empty text counts as set: it empties a string field but is an error
      // for a number or a bool.
      if (!value) continue;
      const Target target = k.target(c);
      if (auto detail = Assign(target, *value); !detail.empty()) {
        const std::string field = k.record.empty()
                                      ? std::string(k.field)
                                      : std::string(k.record) + "." + std::string(k.field);
        return MakeError("assigning " + var + " to " + field + ": converting '" + *value +
                         "' to type " + TypeName(target) + ": " + detail);
      }
      break;  // the first name that is set wins
    }
  }
  return nullptr;
}

}  // namespace vmwp::config
