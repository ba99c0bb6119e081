/*
 * Converts between duration texts and signed 64-bit nanosecond counts. The parser strips the sign,
 * then takes number, fraction and unit in turn from the front of one shrinking view, summing an
 * unsigned magnitude; the sign is applied last. The formatter fills a fixed buffer from its end
 * towards its start, so the smallest unit is written first. Parse failures come back as error
 * values that quote the whole input.
 */
#include "core/duration.h"

#include <cstdint>
#include <limits>

namespace vmwp {
namespace {

// One more than the largest positive count; magnitudes are held to it while the sign is still
// pending.
constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // |INT64_MIN|

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

Error Invalid(std::string_view orig) { return MakeError("time: invalid duration " + Quote(orig)); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Leading decimal integer; false on overflow beyond 2^63.
bool LeadingInt(std::string_view& s, std::uint64_t& x) {
  x = 0;
  std::size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Checked before multiplying so that x * 10 plus a digit cannot wrap. At x =
    // 922337203685477580 a next digit 8 gives exactly 2^63 and passes, while 9 fails the second
    // check.
    if (x > kLimit / 10) return false;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > kLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Leading fraction digits: their value and 10^(digits kept). Digits beyond the precision of the
// counter are consumed and ignored.
void LeadingFraction(std::string_view& s, std::uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  std::size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Surplus digits are still consumed so that the unit comes next, and scale stays in step with
    // the digits kept in x.
    if (overflow) continue;
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    std::uint64_t y = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Returns 0 for an unknown unit; the caller must test for that before dividing by the result.
std::uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" /* U+00B5 */ || u == "\xCE\xBCs" /* U+03BC */) return 1000;
  if (u == "ms") return 1000'000;
  if (u == "s") return 1000'000'000;
  if (u == "m") return 60ULL * 1000'000'000;
  if (u == "h") return 3600ULL * 1000'000'000;
  return 0;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only a single zero may lack a unit: "-0" passes here, "00" fails later for its missing unit.
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) return Invalid(orig);

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Invalid(orig);
    std::uint64_t v = 0;
    std::size_t before = s.size();
    if (!LeadingInt(s, v)) return Invalid(orig);
    // Comparing lengths tells a written zero from no digits at all, since both leave v at 0. So
    // "1.s" and ".5s" parse.
    const bool pre = before != s.size();

    std::uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      before = s.size();
      LeadingFraction(s, frac, scale);
      post = before != s.size();
    }
    if (!pre && !post) return Invalid(orig);  // "." alone

    // The unit runs up to the next digit or dot, so a space or an inner sign becomes part of its
    // name and makes it unknown.
    std::size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) return MakeError("time: missing unit in duration " + Quote(orig));
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    const std::uint64_t unit = UnitNanos(u);
    if (unit == 0) {
      return MakeError("time: unknown unit " + Quote(u) + " in duration " + Quote(orig));
    }
    if (v > kLimit / unit) return Invalid(orig);
    v *= unit;
    if (frac > 0) {
      // The cast drops parts of a nanosecond: "1.5us" adds 5 * (1000 / 10) = 500, "0.5ns" adds 0.
      v += static_cast<std::uint64_t>(static_cast<double>(frac) *
                                      (static_cast<double>(unit) / scale));
      if (v > kLimit) return Invalid(orig);
    }
    total += v;
    if (total > kLimit) return Invalid(orig);
  }
  if (neg) {
    // total <= 2^63, so the negation is representable.
    return std::chrono::nanoseconds{total == kLimit ? std::numeric_limits<std::int64_t>::min()
                                                    : -static_cast<std::int64_t>(total)};
  }
  // Without a minus sign 2^63 itself does not fit, so 9223372036854775807ns is the largest value
  // accepted.
  if (total > kLimit - 1) return Invalid(orig);
  return std::chrono::nanoseconds{static_cast<std::int64_t>(total)};
}

namespace {

// Writes the fraction digits of v / 10^prec (trailing zeros omitted, with a '.' when any digit is
// written) in front of position w; returns the new position and v / 10^prec.
std::size_t FmtFrac(char* buf, std::size_t w, std::uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    // Digits come lowest first, so zeros are skipped until a non-zero digit appears: v = 1500 with
    // prec 3 writes ".5" and leaves v = 1.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

std::size_t FmtInt(char* buf, std::size_t w, std::uint64_t v) {
  // The loop below writes nothing for zero, and texts such as "1h0m0s" need the digit.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[32];
  std::size_t w = sizeof buf;
  const std::int64_t n = d.count();
  const bool neg = n < 0;
  // Negating in unsigned arithmetic is defined even for the minimum value, where it gives 2^63.
  std::uint64_t u =
      neg ? std::uint64_t{0} - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  if (u < 1000'000'000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      buf[--w] = 'n';
    } else if (u < 1000'000ULL) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 micro sign in UTF-8
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FmtFrac(buf, w, u, prec);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FmtFrac(buf, w, u, 9);
    // u now holds whole seconds: 5400 writes "0s", then 90 minutes write "30m", then "1h".
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

std::chrono::nanoseconds DurationString::DurationDefault(std::chrono::nanoseconds fallback) const {
  auto r = Duration();
  return r.ok() ? *r : fallback;
}

}  // namespace vmwp
