// Environment overrides of the configuration: VMWP_<FIELD> for a top-level field,
// VMWP_<RECORD>_<FIELD> for a field of a record, and for fields with an explicit name first
// VMWP_<RECORD>_<EXPLICIT> and then the explicit name itself.
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "config/config.h"

namespace vmwp::config {
namespace {

// Integers in decimal, "0x" hexadecimal, "0o" or a leading "0" octal, "0b" binary; a sign only
// for signed targets. Returns the error detail, empty on success.
std::string ParseInteger(const std::string& text, bool is_signed, int bits, std::int64_t& s,
                         std::uint64_t& u) {
  const std::string quoted = "parsing \"" + text + "\": ";
  std::string_view t = text;
  bool neg = false;
  if (is_signed && !t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return quoted + "invalid syntax";
  int base = 10;
  if (t[0] == '0' && t.size() > 1) {
    const char p = static_cast<char>(t[1] | 0x20);
    if (p == 'x') {
      base = 16;
      t.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      t.remove_prefix(2);
    } else if (p == 'b') {
      base = 2;
      t.remove_prefix(2);
    } else {
      base = 8;
      t.remove_prefix(1);
    }
    if (t.empty()) return quoted + "invalid syntax";
  }
  const std::uint64_t max_unsigned =
      bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
  bool overflow = false;
  std::uint64_t v = 0;
  for (char c : t) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'z') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'Z') {
      d = c - 'A' + 10;
    } else {
      return quoted + "invalid syntax";
    }
    if (d >= base) return quoted + "invalid syntax";
    if (overflow) continue;
    if (v > (max_unsigned - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) {
      overflow = true;
      continue;
    }
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  if (overflow) return quoted + "value out of range";
  if (!is_signed) {
    u = v;
    return {};
  }
  const std::uint64_t limit = std::uint64_t{1} << (bits - 1);
  if ((!neg && v >= limit) || (neg && v > limit)) return quoted + "value out of range";
  s = neg ? static_cast<std::int64_t>(std::uint64_t{0} - v) : static_cast<std::int64_t>(v);
  return {};
}

std::string ParseBool(const std::string& text, bool& out) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (text == t) {
      out = true;
      return {};
    }
  }
  for (const char* f : kFalse) {
    if (text == f) {
      out = false;
      return {};
    }
  }
  return "parsing \"" + text + "\": invalid syntax";
}

// "name:duration,name:duration"; blank text gives an empty map.
std::string ParseIntervals(const std::string& text, BroadcastInterval& out) {
  BroadcastInterval m;
  if (text.find_first_not_of(" \t\n\v\f\r") != std::string::npos) {
    std::size_t i = 0;
    for (;;) {
      std::size_t j = text.find(',', i);
      const std::string pair = text.substr(i, j == std::string::npos ? std::string::npos : j - i);
      const std::size_t colon = pair.find(':');
      if (colon == std::string::npos || pair.find(':', colon + 1) != std::string::npos) {
        return "invalid map item: \"" + pair + "\"";
      }
      m[pair.substr(0, colon)] = DurationString(pair.substr(colon + 1));
      if (j == std::string::npos) break;
      i = j + 1;
    }
  }
  out = std::move(m);
  return {};
}

using Target = std::variant<std::string*, DurationString*, bool*, std::int64_t*, std::uint64_t*,
                            BroadcastInterval*>;

struct Binding {
  std::string name;           // VMWP_<RECORD>_<FIELD> or VMWP_<FIELD>
  std::string explicit_name;  // looked up when `name` is not set; may be empty
  std::string field;          // qualified field name for error texts
  Target target;
};

std::string TypeName(const Target& t) {
  switch (t.index()) {
    case 0:
      return "string";
    case 1:
      return "config.DurationString";
    case 2:
      return "bool";
    case 3:
      return "int64";
    case 4:
      return "uint";
    default:
      return "config.BroadcastInterval";
  }
}

// Stores text into the target; the error detail, empty on success.
std::string Assign(const Target& target, const std::string& text) {
  struct Visitor {
    const std::string& text;
    std::string operator()(std::string* p) const {
      *p = text;
      return {};
    }
    std::string operator()(DurationString* p) const {
      *p = DurationString(text);
      return {};
    }
    std::string operator()(bool* p) const { return ParseBool(text, *p); }
    std::string operator()(std::int64_t* p) const {
      std::uint64_t unused = 0;
      return ParseInteger(text, true, 64, *p, unused);
    }
    std::string operator()(std::uint64_t* p) const {
      std::int64_t unused = 0;
      return ParseInteger(text, false, 64, unused, *p);
    }
    std::string operator()(BroadcastInterval* p) const { return ParseIntervals(text, *p); }
  };
  return std::visit(Visitor{text}, target);
}

std::vector<Binding> Bindings(Config& c) {
  std::vector<Binding> b;
  auto top = [&](const char* field, Target t) {
    std::string upper = field;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    b.push_back({"VMWP_" + upper, "", field, t});
  };
  auto nested = [&](const char* record, const char* field, Target t, const char* explicit_name) {
    std::string rec = record, fld = explicit_name ? explicit_name : field;
    for (auto& ch : rec) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (auto& ch : fld) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    b.push_back({"VMWP_" + rec + "_" + fld, explicit_name ? explicit_name : "",
                 std::string(record) + "." + field, t});
  };

  top("BroadcastInterval", &c.BroadcastInterval);

  auto& pp = c.PluginPath;
  nested("PluginPath", "Hosts", &pp.Hosts, "VMWP_HOSTS_PATH");
  nested("PluginPath", "Shutdown", &pp.Shutdown, "VMWP_SHUTDOWN_PATH");
  nested("PluginPath", "Performance", &pp.Performance, "VMWP_PERFORMANCE_PATH");
  nested("PluginPath", "HostServices", &pp.HostServices, "VMWP_SERVICES_PATH");
  nested("PluginPath", "Events", &pp.Events, "VMWP_EVENTS_PATH");
  nested("PluginPath", "Datastores", &pp.Datastores, "VMWP_DATASTORES_PATH");
  nested("PluginPath", "Sensors", &pp.Sensors, "VMWP_SENSORS_PATH");
  nested("PluginPath", "ReloadConfig", &pp.ReloadConfig, nullptr);
  nested("PluginPath", "ValidateConnection", &pp.ValidateConnection, nullptr);
  nested("PluginPath", "Asset", &pp.Asset, nullptr);
  nested("PluginPath", "Systemstate", &pp.Systemstate, nullptr);
  nested("PluginPath", "HostsInventory", &pp.HostsInventory, nullptr);
  nested("PluginPath", "Relations", &pp.Relations, nullptr);
  nested("PluginPath", "HostsPerformance", &pp.HostsPerformance, nullptr);
  nested("PluginPath", "Action", &pp.Action, nullptr);
  nested("PluginPath", "HostsUpdate", &pp.HostsUpdate, nullptr);
  nested("PluginPath", "GenericPerf", &pp.GenericPerf, nullptr);

  auto& ap = c.AgentPath;
  nested("AgentPath", "Data", &ap.Data, "VMWP_AGENT_DATA_PATH");
  nested("AgentPath", "Registration", &ap.Registration, nullptr);
  nested("AgentPath", "Heartbeat", &ap.Heartbeat, nullptr);
  nested("AgentPath", "WebFunction", &ap.WebFunction, nullptr);

  auto& bp = c.BrokerPath;
  nested("BrokerPath", "Heartbeat", &bp.Heartbeat, nullptr);
  nested("BrokerPath", "Vmware", &bp.Vmware, nullptr);
  nested("BrokerPath", "Datastore", &bp.Datastore, nullptr);
  nested("BrokerPath", "Service", &bp.Service, nullptr);
  nested("BrokerPath", "Event", &bp.Event, nullptr);
  nested("BrokerPath", "Performance", &bp.Performance, nullptr);
  nested("BrokerPath", "Sensor", &bp.Sensor, nullptr);
  nested("BrokerPath", "Asset", &bp.Asset, nullptr);
  nested("BrokerPath", "Systemstate", &bp.Systemstate, nullptr);
  nested("BrokerPath", "HostsInventory", &bp.HostsInventory, nullptr);
  nested("BrokerPath", "Relations", &bp.Relations, nullptr);
  nested("BrokerPath", "HostsPerformance", &bp.HostsPerformance, nullptr);
  nested("BrokerPath", "Action", &bp.Action, nullptr);
  nested("BrokerPath", "GenericPerfBroker", &bp.GenericPerfBroker, nullptr);

  top("ConnectRetryCount", &c.ConnectRetryCount);
  top("ExecutionTimeout", &c.ExecutionTimeout);
  top("RequestTimeout", &c.RequestTimeout);
  top("LogFile", &c.LogFile);
  top("LogMaxFileSize", &c.LogMaxFileSize);
  top("LogKeepOldFiles", &c.LogKeepOldFiles);

  auto& wd = c.Watchdog;
  nested("Watchdog", "MaxAttemptInterval", &wd.MaxAttemptInterval, "VMWP_WATCHDOG_MAX_INTERVAL");
  nested("Watchdog", "PingInterval", &wd.PingInterval, "VMWP_WATCHDOG_PING_TIMEOUT");
  nested("Watchdog", "VCInterval", &wd.VCInterval, "VMWP_WATCHDOG_ON_ERROR_INTERVAL");

  top("DbName", &c.DbName);
  top("EnableSecDescOnNamedPipe", &c.EnableSecDescOnNamedPipe);
  top("EnableRealTimeEvent", &c.EnableRealTimeEvent);

  // Snapshot intervals: whole seconds, as in the file.
  auto& si = c.SnapshotInterval;
  nested("SnapshotInterval", "HostInfo", &si.HostInfo, nullptr);
  nested("SnapshotInterval", "Datastore", &si.Datastore, nullptr);
  nested("SnapshotInterval", "Service", &si.Service, nullptr);
  nested("SnapshotInterval", "Event", &si.Event, nullptr);
  nested("SnapshotInterval", "Sensor", &si.Sensor, nullptr);
  nested("SnapshotInterval", "HostsInventory", &si.HostsInventory, nullptr);

  top("ReconnectMaxInterval", &c.ReconnectMaxInterval);
  top("WebFunctionName", &c.WebFunctionName);
  top("ProviderName", &c.ProviderName);
  top("WebFunctionCallAttempt", &c.WebFunctionCallAttempt);
  top("InsecureSkipVerify", &c.InsecureSkipVerify);
  top("CABundlePath", &c.CABundlePath);
  top("MaxResponseSizeInMB", &c.MaxResponseSizeMB);
  return b;
}

}  // namespace

EnvLookup ProcessEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

Error ApplyEnvironment(Config& c, const EnvLookup& env) {
  for (const auto& b : Bindings(c)) {
    std::string var = b.name;
    auto value = env(var);
    if (!value && !b.explicit_name.empty()) {
      var = b.explicit_name;
      value = env(var);
    }
    if (!value) continue;
    if (auto detail = Assign(b.target, *value); !detail.empty()) {
      return MakeError("assigning " + var + " to " + b.field + ": converting '" + *value +
                       "' to type " + TypeName(b.target) + ": " + detail);
    }
  }
  return nullptr;
}

}  // namespace vmwp::config
