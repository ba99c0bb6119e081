#pragma once
// The configuration of one logger.
#include <string>

#include "log/level.h"

namespace vmwp::log {

struct Config {
  std::string Name;
  std::string FileName;
  int MaxSize = 0;     // megabytes; below 1 means 20
  int MaxAge = 0;      // days; below 1 means 30
  int MaxBackups = 0;  // rotated files kept; below 1 means 5
  std::string ServiceName;
  std::string ServiceVersion;
  std::string ServiceOwner;
  std::string CommitSHA;
  std::string BuildNumber;
  std::string BuildVersion;
  std::string CurrentEnvironment;
  std::string Filler;
  log::LogLevel LogLevel;
  log::Destination Destination;
  std::string LogFormat;  // "JSON" selects JSON records, anything else text
  // Accepted for compatibility; the reported caller is the location captured at the call site.
  int RelativeCallDepth = 0;

  [[nodiscard]] Config Clone() const { return *this; }
};

// The last element of the program path (cached).
const std::string& ProcessName();
// The directory part of the program path (cached; "." when the path has none).
const std::string& ProgramDirectory();
// The system host name (cached); empty when it cannot be read.
const std::string& SystemHostName();

// The logger name, an empty one replaced by the process name (stored back into `c`).
const std::string& DefaultName(Config& c);
// The log file path, an empty one replaced by "<prefix>.log" in the program directory, the
// prefix being the process name, plus "-" and the logger name without blanks when the name
// differs from the process name (stored back into `c`).
const std::string& DefaultFileName(Config& c);

}  // namespace vmwp::log
