#pragma once
// A wall-clock instant with nanosecond precision and a fixed zone offset, covering the years
// 1..9999 (the zero value is 0001-01-01T00:00:00Z, the "never set" time of the message records).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vmwp {

class Time {
 public:
  // The zero time: 0001-01-01T00:00:00Z.
  constexpr Time() = default;
  static Time Now();
  static Time FromUnix(std::int64_t seconds, std::int32_t nanos = 0,
                       std::int32_t offset_seconds = 0);
  static Time FromSys(std::chrono::system_clock::time_point tp);
  // Parses RFC 3339 ("2024-03-01T12:00:05.12Z", "...+05:30"); nullopt when malformed.
  static std::optional<Time> ParseRFC3339(std::string_view text);

  [[nodiscard]] bool IsZero() const { return seconds_ == kZeroSeconds && nanos_ == 0; }
  [[nodiscard]] std::int64_t Unix() const { return seconds_; }
  [[nodiscard]] std::int32_t Nanos() const { return nanos_; }
  [[nodiscard]] std::int32_t OffsetSeconds() const { return offset_; }
  [[nodiscard]] std::chrono::system_clock::time_point ToSys() const;
  // The same instant with offset 0.
  [[nodiscard]] Time UTC() const { return FromUnix(seconds_, nanos_, 0); }
  [[nodiscard]] Time In(std::int32_t offset_seconds) const {
    return FromUnix(seconds_, nanos_, offset_seconds);
  }
  [[nodiscard]] Time Add(std::chrono::nanoseconds d) const;
  [[nodiscard]] std::chrono::nanoseconds Sub(const Time& other) const;
  [[nodiscard]] bool Before(const Time& o) const { return Compare(o) < 0; }
  [[nodiscard]] bool After(const Time& o) const { return Compare(o) > 0; }
  [[nodiscard]] bool Equal(const Time& o) const { return Compare(o) == 0; }

  // RFC 3339 with up to nine fraction digits, trailing zeros dropped, "Z" for offset 0.
  [[nodiscard]] std::string FormatRFC3339Nano() const;
  // RFC 3339 without a fraction.
  [[nodiscard]] std::string FormatRFC3339() const;

  // Calendar fields in the time's own offset.
  struct Fields {
    int year, month, day, hour, minute, second;
    std::int32_t nanos;
    int weekday;  // 0 = Sunday
  };
  [[nodiscard]] Fields Local() const;

 private:
  [[nodiscard]] int Compare(const Time& o) const;
  static constexpr std::int64_t kZeroSeconds = -62135596800LL;
  std::int64_t seconds_ = kZeroSeconds;  // since 1970-01-01T00:00:00Z
  std::int32_t nanos_ = 0;               // 0..999999999
  std::int32_t offset_ = 0;              // zone offset east of UTC, seconds
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d);
void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d);

}  // namespace vmwp
