/*
 * Converts between Unix seconds with nanoseconds and a UTC offset, calendar fields, and RFC 3339
 * text. FromUnix() brings the nanoseconds into 0 to 999999999, which Compare() and Format() rely
 * on. Local() adds the offset, splits the result into days and time of day, and gets the date from
 * CivilFromDays(); ParseRFC3339() goes the other way through DaysFromCivil() and subtracts the
 * offset.
 */
#include "core/time.h"

#include <charconv>
#include <cstdio>

namespace vmwp {
namespace {

// Rounds down where C++ division rounds toward zero, so times before 1970 split properly: -1 s
// over 86400 gives day -1 with 86399 s left, not day 0 with -1 s.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Takes exactly `n` ASCII digits, without sign or space. On failure `out` may hold a partial
// value.
bool ParseDigits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  const std::int64_t era = FloorDiv(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // (153 * k + 2) / 5 is the number of days before month k counted from March: k = 1 (April) gives
  // 31, k = 2 (May) gives 61.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years. 719468 is the distance from 0000-03-01 to
  // 1970-01-01, so 1970-01-01 gives 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = FloorDiv(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. Day 1460, the first leap day of the era, gives
  // 1459 / 365 = 3; uncorrected it would fall into year 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Inverts the month formula above: day 31 gives 157 / 153 = 1, which is April, and then day 1 of
  // it.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

Time Time::Now() { return FromSys(std::chrono::system_clock::now()); }

Time Time::FromUnix(std::int64_t seconds, std::int32_t nanos, std::int32_t offset_seconds) {
  Time t;
  // Carries whole seconds out of `nanos`, also downwards: -1 becomes one second less and
  // 999999999.
  seconds += FloorDiv(nanos, 1000000000);
  nanos = static_cast<std::int32_t>(nanos - FloorDiv(nanos, 1000000000) * 1000000000);
  t.seconds_ = seconds;
  t.nanos_ = nanos;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::FromSys(std::chrono::system_clock::time_point tp) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  const std::int64_t secs = FloorDiv(ns, 1000000000);
  return FromUnix(secs, static_cast<std::int32_t>(ns - secs * 1000000000));
}

std::chrono::system_clock::time_point Time::ToSys() const {
  using namespace std::chrono;
  return system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(seconds_) + nanoseconds(nanos_)));
}

Time Time::Add(std::chrono::nanoseconds d) const {
  const std::int64_t total = d.count();
  const std::int64_t secs = FloorDiv(total, 1000000000);
  const auto ns = static_cast<std::int32_t>(total - secs * 1000000000);
  // Both parts are below 1000000000, so their sum fits 32 bits; FromUnix() carries the excess.
  return FromUnix(seconds_ + secs, nanos_ + ns, offset_);
}

// The difference must fit 64-bit nanoseconds, about 292 years either way.
std::chrono::nanoseconds Time::Sub(const Time& other) const {
  return std::chrono::nanoseconds((seconds_ - other.seconds_) * 1000000000 +
                                  (nanos_ - other.nanos_));
}

// Ignores the offset: the same instant written in two zones compares equal.
int Time::Compare(const Time& o) const {
  if (seconds_ != o.seconds_) return seconds_ < o.seconds_ ? -1 : 1;
  if (nanos_ != o.nanos_) return nanos_ < o.nanos_ ? -1 : 1;
  return 0;
}

Time::Fields Time::Local() const {
  const std::int64_t local = seconds_ + offset_;
  const std::int64_t days = FloorDiv(local, 86400);
  const std::int64_t rem = local - days * 86400;
  std::int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  Fields f{};
  f.year = static_cast<int>(y);
  f.month = static_cast<int>(m);
  f.day = static_cast<int>(d);
  f.hour = static_cast<int>(rem / 3600);
  f.minute = static_cast<int>(rem % 3600 / 60);
  f.second = static_cast<int>(rem % 60);
  f.nanos = nanos_;
  // Sunday is 0. Day 0 gives 4; the floored term keeps earlier days in 0 to 6, so day -5 gives 7 -
  // 5 + 4 = 6, a Saturday.
  f.weekday = static_cast<int>(FloorDiv(days + 4, 7) * -7 + days + 4);  // 1970-01-01 was a Thursday
  return f;
}

namespace {

std::string Format(const Time& t, bool with_fraction) {
  const Time::Fields f = t.Local();
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", f.year, f.month, f.day,
                        f.hour, f.minute, f.second);
  std::string out(buf, static_cast<std::size_t>(n));
  if (with_fraction && f.nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, "%09d", f.nanos);
    // Trailing zeros go: 120000000 is written as ".12".
    std::string_view fs(frac, 9);
    while (!fs.empty() && fs.back() == '0') fs.remove_suffix(1);
    out += '.';
    out += fs;
  }
  const std::int32_t off = t.OffsetSeconds();
  if (off == 0) {
    out += 'Z';
  } else {
    const std::int32_t a = off < 0 ? -off : off;
    n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", off < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

std::string Time::FormatRFC3339Nano() const { return Format(*this, true); }
std::string Time::FormatRFC3339() const { return Format(*this, false); }

std::optional<Time> Time::ParseRFC3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // 20 characters is the shortest valid form, with "Z" as its zone; the size test runs before the
  // first direct index into `s`.
  if (!ParseDigits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !ParseDigits(s, 5, 2, month) ||
      s[7] != '-' || !ParseDigits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !ParseDigits(s, 11, 2, hour) || s[13] != ':' || !ParseDigits(s, 14, 2, minute) ||
      s[16] != ':' || !ParseDigits(s, 17, 2, second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are read but dropped, which truncates and keeps `nanos` within 32
      // bits.
      if (digits < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction up: ".12" holds 12 after two digits, and seven more steps make it
    // 120000000.
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  std::int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!ParseDigits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !ParseDigits(s, pos + 4, 2, om)) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const std::int64_t days =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const std::int64_t local = days * 86400 + hour * 3600 + minute * 60 + second;
  // The text gives local time, so 12:00+02:00 is stored as 10:00 UTC with offset 7200.
  return FromUnix(local - offset, nanos, offset);
}

}  // namespace vmwp
