#pragma once
// Log levels and destinations with their text and JSON forms.
#include <string_view>

namespace vmwp::log {

// A log level: a higher order is more verbose. `name` is padded to six characters for text
// records; `value` is the JSON form (a quoted name).
struct LogLevel {
  int order = 0;
  std::string_view name;
  std::string_view value;

  friend bool operator==(const LogLevel& a, const LogLevel& b) {
    return a.order == b.order && a.name == b.name && a.value == b.value;
  }
};

inline constexpr LogLevel kLevelOff{0, "OFF   ", "\"OFF\""};
inline constexpr LogLevel kLevelFatal{10, "FATAL ", "\"FATAL\""};
inline constexpr LogLevel kLevelError{20, "ERROR ", "\"ERROR\""};
inline constexpr LogLevel kLevelWarn{30, "WARN  ", "\"WARN\""};
inline constexpr LogLevel kLevelInfo{40, "INFO  ", "\"INFO\""};
inline constexpr LogLevel kLevelDebug{50, "DEBUG ", "\"DEBUG\""};
inline constexpr LogLevel kLevelTrace{60, "TRACE ", "\"TRACE\""};

// The level in force: a level with an empty name counts as INFO.
constexpr LogLevel EffectiveLevel(const LogLevel& l) { return l.name.empty() ? kLevelInfo : l; }

// Reads a level from a raw JSON token (e.g. `"warn"` with its quotes): white space is trimmed,
// the token upper-cased and compared with the quoted level values. Anything else gives INFO.
LogLevel ParseLogLevel(std::string_view raw_json);
// The same for a bare name without quotes ("warn", "DEBUG").
LogLevel LogLevelFromName(std::string_view name);

// Where records go. MEMORY shares order 2 with STDOUT; `value` tells them apart.
struct Destination {
  int order = 0;
  std::string_view value;

  friend bool operator==(const Destination& a, const Destination& b) {
    return a.order == b.order && a.value == b.value;
  }
};

inline constexpr Destination kDestFile{1, "\"FILE\""};
inline constexpr Destination kDestStdout{2, "\"STDOUT\""};
inline constexpr Destination kDestMemory{2, "\"MEMORY\""};
inline constexpr Destination kDestStderr{3, "\"STDERR\""};
inline constexpr Destination kDestDiscard{4, "\"DISCARD\""};

// Reads a destination from a raw JSON token; anything other than FILE, STDOUT, STDERR and
// DISCARD (MEMORY included) gives FILE.
Destination ParseDestination(std::string_view raw_json);

}  // namespace vmwp::log
