// The configuration reference (docs/configuration.md), written from the key table and the
// built-in values of a default record.
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/keys.h"
#include "core/duration.h"

namespace vmwp::config {
namespace {

// Ties one heading of the reference to one record of the key table. The record text must equal
// Key::record exactly, because KeyTable selects rows by comparing the two; a key whose record has
// no entry in kSections appears in no table.
struct Section {
  std::string_view record;  // "" for the top-level keys
  std::string_view title;
};

// The array order is the order of the sections in the document.
constexpr Section kSections[] = {
    {"", "Top-level keys"},
    {"PluginPath",
     "Routes on which the agent core calls the plug-in (an empty route is not served)"},
    {"AgentPath", "Paths of the agent core's services that the plug-in calls"},
    {"BrokerPath", "Broker path placed in the header of each message kind"},
    {"Watchdog", "Heartbeat timing"},
    {"SnapshotInterval",
     "Snapshot intervals: whole seconds an unchanged body stays unsent (0: sent every cycle)"},
};

// The case numbers are positions in the Target variant, so reordering its alternatives changes the
// texts without a compile error. Position 6, the log level, falls to the default, as would an
// alternative added at the end.
std::string TypeText(const Target& t) {
  switch (t.index()) {
    case 0:
      return "text";
    case 1:
      return "duration";
    case 2:
      return "boolean";
    case 3:
      return "integer";
    case 4:
      return "unsigned integer";
    case 5:
      return "map: broadcaster key to duration";
    default:
      return "level name";
  }
}

// The inner quotes keep an empty text visible as a pair of quotes instead of a blank table cell.
std::string Quoted(std::string_view s) { return "`\"" + std::string(s) + "\"`"; }

// Dispatches on the pointer type, not on its position as TypeText does, so a new Target
// alternative needs an overload here before this compiles.
std::string BuiltInText(const Target& t) {
  struct Visitor {
    std::string operator()(const std::string* p) const { return Quoted(*p); }
    std::string operator()(const DurationString* p) const { return Quoted(p->Text()); }
    std::string operator()(const bool* p) const { return *p ? "`true`" : "`false`"; }
    std::string operator()(const std::int64_t* p) const { return "`" + std::to_string(*p) + "`"; }
    std::string operator()(const std::uint64_t* p) const { return "`" + std::to_string(*p) + "`"; }
    // Joins the entries in the map's iteration order: a at 10s and b at 20s give a:10s, b:20s
    // inside one code span.
    std::string operator()(const BroadcastInterval* p) const {
      if (p->empty()) return "`{}`";
      std::string out;
      for (const auto& [name, text] : *p)
        out += (out.empty() ? "" : ", ") + name + ":" + text.Text();
      return "`" + out + "`";
    }
    std::string operator()(const log::LogLevel* p) const {
      return p->name.empty() ? "none (INFO)" : std::string(p->name);
    }
  };
  return std::visit(Visitor{}, t);
}

// The separator carries the opening backtick of the next name, so names A and B become `A`, then
// `B`. A key without variables gets a dash.
std::string EnvText(const Key& k) {
  std::string out;
  for (const auto& name : EnvNames(k)) out += (out.empty() ? "`" : ", then `") + name + "`";
  return out.empty() ? "—" : out;
}

// Appends the load rules to the key's own note, adding "; " only when text precedes them. A
// fallback of 10s with a least of 1s adds "below 1s, empty or unparsable: 10s". The least value is
// read only when there is a fallback.
std::string NoteText(const Key& k) {
  std::string out(k.note);
  if (k.fallback.count() != 0) {
    const std::string refused =
        k.least.count() > 0 ? "below " + FormatDuration(k.least) : std::string("negative");
    out += (out.empty() ? "" : "; ") + refused +
           ", empty or unparsable: " + FormatDuration(k.fallback);
  }
  // One operand has to be a std::string, since two character pointers cannot be added.
  if (k.negativeIsZero) out += (out.empty() ? "" : "; ") + std::string("negative: 0");
  return out;
}

// Rows follow the order of Keys(). The record is passed as non-const because the target functions
// take a Config&; the values are only read here.
std::string KeyTable(std::string_view record, Config& defaults) {
  std::string out =
      "| Key | Type | Built-in value | Environment variable | Notes |\n"
      "|---|---|---|---|---|\n";
  for (const Key& k : Keys()) {
    if (k.record != record) continue;
    // Rows are selected by the record's field name but show its JSON key, so recordKey r and key k
    // print as r.k.
    const std::string key =
        k.record.empty() ? std::string(k.key) : std::string(k.recordKey) + "." + std::string(k.key);
    // This points into defaults, which must outlive its use. Every listed key needs its target
    // function set, as it is called unchecked.
    const Target target = k.target(defaults);
    out += "| `" + key + "` | " + TypeText(target) + " | " + BuiltInText(target) + " | " +
           EnvText(k) + " | " + NoteText(k) + " |\n";
  }
  return out;
}

}  // namespace

// Builds the whole text from one default-constructed record, without reading a configuration file
// or the environment itself. The introduction is fixed text, so a change to the loading rules has
// to be made there by hand, while the tables follow the key table.
std::string ReferenceMarkdown() {
  Config defaults;
  std::string out =
      "# Configuration reference\n"
      "\n"
      "<!-- Generated from the key table in src/config/keys.cpp: run\n"
      "     `cmake --build build --target configuration-doc` after changing it.\n"
      "     A unit test fails when this file and the code differ. -->\n"
      "\n"
      "The plug-in reads one JSON file, `vmware_agent_plugin_cfg.json` by default (argument 1 of\n"
      "the command line). The built-in values below apply first, then the members of the file\n"
      "(member names match without regard to case; unknown members are ignored; a nested record\n"
      "replaces only the members it names), then the environment variables, which apply also\n"
      "when set to an empty text. Where two variables are listed, the first one that is set\n"
      "wins.\n"
      "\n"
      "Value forms in the environment: texts and durations as written; integers in decimal\n"
      "(`0x` hexadecimal, a leading `0` octal); booleans `1`, `t`, `T`, `TRUE`, `true`, `True`\n"
      "or `0`, `f`, `F`, `FALSE`, `false`, `False`; `broadcastInterval` as `name:duration` pairs\n"
      "separated by commas, which replace the whole map. A value that does not convert stops\n"
      "loading with \"failed to read env vars\".\n"
      "\n"
      "Durations are texts such as `10s`, `1m30s` or `250ms` (units `ns`, `us`, `ms`, `s`, `m`,\n"
      "`h`). A duration that is empty or does not parse is no error at load: its user takes the\n"
      "fallback given in the notes. A duration below the least one the notes give, and a negative\n"
      "integer where the notes say so, are replaced at load as the notes say, with a warning in\n"
      "the log naming the key and the value.\n";
  for (const Section& s : kSections) {
    // The blank line after the title separates the heading from the table; KeyTable ends its last
    // row with a newline, so the next heading starts cleanly.
    out += "\n## " + std::string(s.title) + "\n\n" + KeyTable(s.record, defaults);
  }
  out +=
      "\n## Broadcaster keys of `broadcastInterval`\n"
      "\n"
      "Each key present runs one loop that collects from every host and sends at that interval;\n"
      "a key that is absent disables its loop.\n"
      "\n"
      "| Key | Sends | Built-in interval | Interval when the text does not parse or is below " +
      FormatDuration(kLeastInterval) +
      " |\n"
      "|---|---|---|---|\n";
  // Iterates over the broadcaster table, not the default map, so each broadcaster gets a row
  // whatever the built-in values hold. The last column repeats one shared constant.
  for (const BroadcasterKey& b : BroadcasterKeys()) {
    out += "| `" + std::string(b.name) + "` | " + std::string(b.sends) + " | " +
           (BroadcastIntervalOf(defaults, b.name) ? "enabled" : "disabled") + " | " +
           FormatDuration(kDefaultBroadcastInterval) + " |\n";
  }
  return out;
}

}  // namespace vmwp::config
