/*
 * Maps text tokens to the predefined levels and destinations. Both parsers normalise the token
 * with TrimUpper and compare it with the quoted value of each candidate. Neither reports a
 * failure: an unmatched token yields the fallback.
 */
#include "log/level.h"

#include <array>
#include <cctype>
#include <string>

namespace vmwp::log {
namespace {

std::string TrimUpper(std::string_view raw) {
  while (!raw.empty() && std::isspace(static_cast<unsigned char>(raw.front())))
    raw.remove_prefix(1);
  while (!raw.empty() && std::isspace(static_cast<unsigned char>(raw.back()))) raw.remove_suffix(1);
  std::string out(raw);
  // The cast to unsigned char is required because toupper is undefined for negative values other
  // than EOF.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

LogLevel ParseLogLevel(std::string_view raw_json) {
  static constexpr std::array kLevels = {kLevelOff,  kLevelFatal, kLevelError, kLevelWarn,
                                         kLevelInfo, kLevelDebug, kLevelTrace};
  const std::string token = TrimUpper(raw_json);
  for (const auto& l : kLevels) {
    if (token == l.value) return l;
  }
  return kLevelInfo;
}

LogLevel LogLevelFromName(std::string_view name) {
  // Trimming comes before quoting, since blanks inside the quotes would survive the parser's own
  // trim and prevent a match.
  return ParseLogLevel("\"" + TrimUpper(name) + "\"");
}

Destination ParseDestination(std::string_view raw_json) {
  static constexpr std::array kDests = {kDestFile, kDestStdout, kDestStderr, kDestDiscard};
  const std::string token = TrimUpper(raw_json);
  for (const auto& d : kDests) {
    if (token == d.value) return d;
  }
  return kDestFile;
}

}  // namespace vmwp::log
