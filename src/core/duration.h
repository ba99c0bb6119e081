#pragma once
// Duration texts: a sequence of decimal numbers, each with an optional fraction and a unit
// ("ns", "us", "µs", "ms", "s", "m", "h"), with an optional leading sign, e.g. "300s", "1h30m",
// "1.5s", "-250ms". "0" alone is allowed. Durations are formatted back the same way
// ("1h30m0s", "1.6s", "100ms", "0s").
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace vmwp {

// Parses a duration text; errors for an empty text, a missing or unknown unit, a malformed number
// and a value outside the range of a signed 64-bit count of nanoseconds.
[[nodiscard]] Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// Formats a duration as "72h3m0.5s", "1.6s", "100ms", "1µs", "0s", "-5s".
[[nodiscard]] std::string FormatDuration(std::chrono::nanoseconds d);

// A configured duration text, parsed when it is used so that each user applies its own fallback.
class DurationString {
 public:
  DurationString() = default;
  DurationString(std::string text) : text_(std::move(text)) {}  // NOLINT: implicit by design
  DurationString(const char* text) : text_(text) {}             // NOLINT: implicit by design

  [[nodiscard]] const std::string& Text() const { return text_; }
  [[nodiscard]] bool Empty() const { return text_.empty(); }

  [[nodiscard]] Result<std::chrono::nanoseconds> Duration() const { return ParseDuration(text_); }
  // The parsed value, or `fallback` when the text does not parse (an empty text does not).
  [[nodiscard]] std::chrono::nanoseconds DurationDefault(std::chrono::nanoseconds fallback) const;

  friend bool operator==(const DurationString&, const DurationString&) = default;

 private:
  std::string text_;
};

}  // namespace vmwp
