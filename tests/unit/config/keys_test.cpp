/*
 * Checks the key table that drives configuration parsing, using the table itself as the list of
 * cases. For each row a sample value is made from the type of its target field, sent through Parse
 * once from a file and once per environment variable, and the resulting records are compared.
 * Other tests pin a selection of variable names and hold the generated reference document to the
 * same table. A new row is thus covered without a new test, provided SampleFor knows its type.
 */
#include "config/keys.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

namespace vmwp::config {
namespace {

// A value of the key's type that differs from the built-in one, as environment text and as a
// JSON member value.
struct Sample {
  std::string env;
  std::string json;
};

// Chooses by the position of the pointer type in Target, so reordering or inserting alternatives
// there means renumbering these cases. The samples must also survive loading: "7s" and "1s" are
// not below the 1 s bound, and 7 lies inside the ranges enforced for page size and requests per
// server.
Sample SampleFor(const Target& t) {
  switch (t.index()) {
    case 0:
      return {"/marker", "\"/marker\""};
    case 1:
      return {"7s", "\"7s\""};
    case 2:
      // No fixed boolean differs from both possible defaults, so the sample is the opposite of
      // what the default record holds.
      return {*std::get<bool*>(t) ? "false" : "true", *std::get<bool*>(t) ? "false" : "true"};
    case 3:
    case 4:
      return {"7", "7"};
    case 5:
      return {"hostsInfo:1s", R"({"hostsInfo":"1s"})"};
    default:
      // The remaining type is the log level, which has no environment variable, so its environment
      // text is left empty.
      return {"", "\"debug\""};
  }
}

// Wraps the value in the smallest file that sets this key, such as {"webFunctionCallAttempt":7} at
// the top level or {"pluginPath":{"hosts":"/marker"}} inside a record.
std::string FileWith(const Key& k, const std::string& value) {
  const std::string member = "\"" + std::string(k.key) + "\":" + value;
  if (k.record.empty()) return "{" + member + "}";
  return "{\"" + std::string(k.recordKey) + "\":{" + member + "}}";
}

EnvLookup OneVariable(std::string name, std::string value) {
  return [name, value](const std::string& n) -> std::optional<std::string> {
    if (n == name) return value;
    return std::nullopt;
  };
}

// Every row of the table reaches its field from the file and from each of its environment
// variables, and no two rows reach the same field.
TEST(ConfigKeys, EveryKeyIsReadFromTheFileAndTheEnvironment) {
  // Holds one record per row seen so far. Each differs from the defaults in the field its row
  // reached, so an equal pair means that two rows wrote the same field.
  std::vector<Config> changed;
  for (const Key& k : Keys()) {
    SCOPED_TRACE(std::string(k.record) + "." + std::string(k.field));
    Config probe;
    const Sample sample = SampleFor(k.target(probe));

    auto fromFile = Parse(FileWith(k, sample.json), OneVariable("", ""));
    ASSERT_TRUE(fromFile.ok()) << ErrorText(fromFile.error());
    // Without this check a key that is silently ignored would give a default record, and a
    // variable ignored in the same way would then match it.
    EXPECT_NE(*fromFile, Config{});
    for (const Config& other : changed) EXPECT_NE(*fromFile, other) << "two keys, one field";
    changed.push_back(*fromFile);

    const auto names = EnvNames(k);
    // The fromEnv flag and the list of names have to agree in both directions.
    EXPECT_EQ(names.empty(), !k.fromEnv);
    for (const auto& name : names) {
      auto fromEnv = Parse("{}", OneVariable(name, sample.env));
      ASSERT_TRUE(fromEnv.ok()) << name << ": " << ErrorText(fromEnv.error());
      // Comparing whole records shows that the variable set the right field and touched no other.
      EXPECT_EQ(*fromEnv, *fromFile) << name;
    }
  }
}

// The long name joins the prefix, the record and the explicit name, which is why VMWP appears
// twice in VMWP_AGENTPATH_VMWP_AGENT_DATA_PATH. The order in each list matters, as the vectors are
// compared element by element. Top-level fields have an empty record, so their map keys start with
// a dot.
TEST(ConfigKeys, EnvironmentNamesFollowTheRecordAndExplicitNames) {
  std::map<std::string, std::vector<std::string>> byField;
  for (const Key& k : Keys())
    byField[std::string(k.record) + "." + std::string(k.field)] = EnvNames(k);
  const std::map<std::string, std::vector<std::string>> expected = {
      {".ConnectRetryCount", {"VMWP_CONNECTRETRYCOUNT"}},
      {".MaxResponseSizeInMB", {"VMWP_MAXRESPONSESIZEINMB"}},
      {".LogLevel", {}},
      {"PluginPath.Hosts", {"VMWP_PLUGINPATH_VMWP_HOSTS_PATH", "VMWP_HOSTS_PATH"}},
      {"PluginPath.ReloadConfig", {"VMWP_PLUGINPATH_RELOADCONFIG"}},
      {"AgentPath.Data", {"VMWP_AGENTPATH_VMWP_AGENT_DATA_PATH", "VMWP_AGENT_DATA_PATH"}},
      {"Watchdog.PingInterval",
       {"VMWP_WATCHDOG_VMWP_WATCHDOG_PING_TIMEOUT", "VMWP_WATCHDOG_PING_TIMEOUT"}},
      {"SnapshotInterval.HostInfo", {"VMWP_SNAPSHOTINTERVAL_HOSTINFO"}},
      {"BrokerPath.GenericPerfBroker", {"VMWP_BROKERPATH_GENERICPERFBROKER"}},
  };
  for (const auto& [field, names] : expected) EXPECT_EQ(byField.at(field), names) << field;
}

// docs/configuration.md is the generator's output for this table; regenerate it with
// `cmake --build build --target configuration-doc`.
TEST(ConfigKeys, ReferenceDocumentMatchesTheTable) {
  std::ifstream in(VMWP_SOURCE_DIR "/docs/configuration.md");
  ASSERT_TRUE(in) << "docs/configuration.md is missing";
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), ReferenceMarkdown())
      << "docs/configuration.md differs from the key table: run "
         "`cmake --build build --target configuration-doc`";
}

TEST(ConfigKeys, ReferenceListsEveryKeyVariableAndBroadcaster) {
  const std::string doc = ReferenceMarkdown();
  for (const Key& k : Keys()) {
    const std::string key =
        k.record.empty() ? std::string(k.key) : std::string(k.recordKey) + "." + std::string(k.key);
    // The closing backtick and bar are part of the search, so a longer key that merely starts with
    // this one does not count.
    EXPECT_NE(doc.find("| `" + key + "` |"), std::string::npos) << key;
    for (const auto& name : EnvNames(k)) EXPECT_NE(doc.find(name), std::string::npos) << name;
  }
  for (auto name : kBroadcasterNames) {
    EXPECT_NE(doc.find("| `" + std::string(name) + "` |"), std::string::npos) << name;
  }
  EXPECT_NE(doc.find("| `pluginPath.hosts` | text | `\"/vmware/hosts\"` |"), std::string::npos);
  EXPECT_NE(doc.find("| `webFunctionCallAttempt` | integer | `2` |"), std::string::npos);
  EXPECT_NE(doc.find("empty or unparsable: 10s"), std::string::npos);
}

// The reference states, row by row, which values loading replaces and with what.
TEST(ConfigKeys, ReferenceStatesTheValuesReplacedAtLoad) {
  const std::string doc = ReferenceMarkdown();
  // Returns the table line whose first cell is the key, or an empty string, in which no note can
  // be found. The match starts at the preceding newline: with that at 100 and the next at 160, the
  // result is the 59 characters from 101 to 159.
  auto row = [&](const std::string& key) {
    const auto at = doc.find("\n| `" + key + "` |");
    if (at == std::string::npos) return std::string();
    return doc.substr(at + 1, doc.find('\n', at + 1) - at - 1);
  };
  // The wording mirrors the loading rules: maxAttemptInterval says "negative" where the other
  // durations say "below 1s", because small values are allowed there.
  const std::pair<std::string, std::string> notes[] = {
      {"broadcastInterval", "below 1s, empty or unparsable: 10m0s"},
      {"reconnectMaxInterval", "below 1s, empty or unparsable: 10m0s"},
      {"watchdog.pingInterval", "below 1s, empty or unparsable: 10s"},
      {"watchdog.maxAttemptInterval", "negative, empty or unparsable: 1m0s"},
      {"snapshotIntervalInSecond.hostsInfo", "negative: 0"},
      {"snapshotIntervalInSecond.datastore", "negative: 0"},
      {"snapshotIntervalInSecond.services", "negative: 0"},
      {"snapshotIntervalInSecond.events", "negative: 0"},
      {"snapshotIntervalInSecond.sensors", "negative: 0"},
      {"snapshotIntervalInSecond.hostsInventory", "negative: 0"},
  };
  for (const auto& [key, note] : notes) {
    EXPECT_NE(row(key).find(note), std::string::npos) << key << ": " << row(key);
  }
  EXPECT_NE(doc.find("| Interval when the text does not parse or is below 1s |"),
            std::string::npos);
}

}  // namespace
}  // namespace vmwp::config
