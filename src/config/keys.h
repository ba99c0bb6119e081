#pragma once
// The configuration keys as one table: JSON key, type, storage in the record and environment
// variable of every setting. The file decoder, the environment overrides and the configuration
// reference (docs/configuration.md) all read this table, so they cannot disagree.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.h"

namespace vmwp::config {

// Where a key's value lives in a record.
using Target = std::variant<std::string*, DurationString*, bool*, std::int64_t*, std::uint64_t*,
                            BroadcastInterval*, log::LogLevel*>;

struct Key {
  // The record holding the key ("" for a top-level key) by field name and by JSON key.
  std::string_view record;
  std::string_view recordKey;
  // The field name: forms the environment variable and names the field in error texts.
  std::string_view field;
  std::string_view key;  // JSON key inside its record
  // A shorter environment variable looked up after the long form; empty when there is none.
  std::string_view explicitEnv;
  bool fromEnv = true;  // false: the file alone sets it
  Target (*target)(Config&) = nullptr;
  std::string_view note;  // what the value does, for the reference
  // The value its user takes when the duration text is empty or does not parse; zero for none.
  std::chrono::nanoseconds fallback{0};
  // With a fallback: the least duration accepted at load; a shorter one is replaced by the
  // fallback, with a warning (zero: only negative durations are).
  std::chrono::nanoseconds least{0};
  // An integer whose negative values are replaced by 0 at load, with a warning.
  bool negativeIsZero = false;
};

// Every key in the order the file decoder and the environment apply them.
[[nodiscard]] const std::vector<Key>& Keys();

// The environment variables of a key, in lookup order (none when fromEnv is false).
[[nodiscard]] std::vector<std::string> EnvNames(const Key& k);

// "config.DurationString", "bool", ...: the type name of a target in error texts.
[[nodiscard]] std::string TypeName(const Target& t);

// What each broadcaster key of "broadcastInterval" sends, in kBroadcasterNames order.
struct BroadcasterKey {
  std::string_view name;
  std::string_view sends;
};
[[nodiscard]] const std::vector<BroadcasterKey>& BroadcasterKeys();

// The configuration reference in Markdown, generated from the tables above and the built-in
// values of a default record.
[[nodiscard]] std::string ReferenceMarkdown();

}  // namespace vmwp::config
