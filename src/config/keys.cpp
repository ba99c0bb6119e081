/*
 * Holds the table that ties each configuration field to its JSON key, its environment variables,
 * its storage and its bounds. ReadConfig, ApplyEnvironment and ClampValues all walk this one
 * table, so a new row is picked up by the three of them without further code. A row finds its
 * storage through a function that takes the Config being filled, which lets the same table serve
 * any number of records. EnvNames and TypeName derive the variable names and the type names in
 * error texts from a row. A second, smaller table describes the broadcasters and is checked
 * against kBroadcasterNames when it is first built.
 */
#include "config/keys.h"

#include <cctype>
#include <stdexcept>

namespace vmwp::config {
namespace {

// No fallback and no least duration: the key is no duration.
constexpr std::chrono::nanoseconds kNoDuration{0};

// The storage of one field of the record.
#define VMWP_AT(member) [](Config& c) -> Target { return &c.member; }

std::string Upper(std::string_view s) {
  std::string out(s);
  // std::toupper is defined for values of unsigned char and EOF, so a negative char has to be
  // converted before the call.
  for (auto& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return out;
}

}  // namespace

// Row order matters. ReadConfig decodes in this order and reads each run of neighbouring rows with
// the same record through one nested reader, so the rows of a record belong together.
// ApplyEnvironment also goes from top to bottom and stops at the first value that does not
// convert, with the rows above already applied. The field text is separate from the member it
// points to: "MaxResponseSizeInMB" stores into MaxResponseSizeMB, and changing the text renames
// the environment variable.
const std::vector<Key>& Keys() {
  // The durations at the end of a row are its fallback and its least value, in that order, and
  // ClampValues skips the duration check when the fallback is zero. A value that is too small
  // becomes the fallback, not the least: a broadcast interval of 500 ms is below 1 s and is set to
  // 600 s. The snapshot rows pass kNoDuration twice just to reach the last flag, which turns a
  // negative count such as -5 into 0.
  static const std::vector<Key> keys = {
      {"", "", "BroadcastInterval", "broadcastInterval", "", true, VMWP_AT(BroadcastInterval),
       "loop interval per broadcaster key (see below); an absent key disables that loop",
       kDefaultBroadcastInterval, kLeastInterval},

      {"PluginPath", "pluginPath", "Hosts", "hosts", "VMWP_HOSTS_PATH", true,
       VMWP_AT(PluginPath.Hosts), ""},
      {"PluginPath", "pluginPath", "Shutdown", "shutdown", "VMWP_SHUTDOWN_PATH", true,
       VMWP_AT(PluginPath.Shutdown), ""},
      {"PluginPath", "pluginPath", "Performance", "performance", "VMWP_PERFORMANCE_PATH", true,
       VMWP_AT(PluginPath.Performance), ""},
      {"PluginPath", "pluginPath", "HostServices", "host_services", "VMWP_SERVICES_PATH", true,
       VMWP_AT(PluginPath.HostServices), ""},
      {"PluginPath", "pluginPath", "Events", "events", "VMWP_EVENTS_PATH", true,
       VMWP_AT(PluginPath.Events), ""},
      {"PluginPath", "pluginPath", "Datastores", "datastores", "VMWP_DATASTORES_PATH", true,
       VMWP_AT(PluginPath.Datastores), ""},
      {"PluginPath", "pluginPath", "Sensors", "sensors", "VMWP_SENSORS_PATH", true,
       VMWP_AT(PluginPath.Sensors), ""},
      {"PluginPath", "pluginPath", "ReloadConfig", "reloadConfig", "", true,
       VMWP_AT(PluginPath.ReloadConfig), "re-reads the configuration file"},
      {"PluginPath", "pluginPath", "ValidateConnection", "validateConnection", "", true,
       VMWP_AT(PluginPath.ValidateConnection), ""},
      {"PluginPath", "pluginPath", "Asset", "asset", "", true, VMWP_AT(PluginPath.Asset), ""},
      {"PluginPath", "pluginPath", "Systemstate", "systemstate", "", true,
       VMWP_AT(PluginPath.Systemstate), ""},
      {"PluginPath", "pluginPath", "HostsInventory", "hostsInventory", "", true,
       VMWP_AT(PluginPath.HostsInventory), ""},
      {"PluginPath", "pluginPath", "Relations", "relations", "", true,
       VMWP_AT(PluginPath.Relations), ""},
      {"PluginPath", "pluginPath", "HostsPerformance", "hostsPerformance", "", true,
       VMWP_AT(PluginPath.HostsPerformance), ""},
      {"PluginPath", "pluginPath", "Action", "action", "", true, VMWP_AT(PluginPath.Action),
       "power actions on virtual machines"},
      {"PluginPath", "pluginPath", "HostsUpdate", "hostsUpdate", "", true,
       VMWP_AT(PluginPath.HostsUpdate), "fetches the host list again"},
      {"PluginPath", "pluginPath", "GenericPerf", "performanceCounter", "", true,
       VMWP_AT(PluginPath.GenericPerf), ""},
      {"PluginPath", "pluginPath", "Status", "status", "", true, VMWP_AT(PluginPath.Status),
       "the plug-in's own status: passes per kind, sessions per server"},

      {"AgentPath", "agentPath", "Data", "data", "VMWP_AGENT_DATA_PATH", true,
       VMWP_AT(AgentPath.Data), "every data message"},
      {"AgentPath", "agentPath", "Registration", "registration", "", true,
       VMWP_AT(AgentPath.Registration), "endpoint registration"},
      {"AgentPath", "agentPath", "Heartbeat", "heartbeat", "", true, VMWP_AT(AgentPath.Heartbeat),
       "heartbeats and deregistration"},
      {"AgentPath", "agentPath", "WebFunction", "webFunction", "", true,
       VMWP_AT(AgentPath.WebFunction), "the host-list web function"},

      {"BrokerPath", "brokerPath", "Heartbeat", "heartbeat", "", true,
       VMWP_AT(BrokerPath.Heartbeat), ""},
      {"BrokerPath", "brokerPath", "Vmware", "vmware", "", true, VMWP_AT(BrokerPath.Vmware), ""},
      {"BrokerPath", "brokerPath", "Datastore", "datastore", "", true,
       VMWP_AT(BrokerPath.Datastore), "datastores messages"},
      {"BrokerPath", "brokerPath", "Service", "service", "", true, VMWP_AT(BrokerPath.Service),
       "services messages"},
      {"BrokerPath", "brokerPath", "Event", "event", "", true, VMWP_AT(BrokerPath.Event),
       "events messages"},
      {"BrokerPath", "brokerPath", "Performance", "performance", "", true,
       VMWP_AT(BrokerPath.Performance), "performance messages"},
      {"BrokerPath", "brokerPath", "Sensor", "sensor", "", true, VMWP_AT(BrokerPath.Sensor),
       "sensors messages"},
      {"BrokerPath", "brokerPath", "Asset", "asset", "", true, VMWP_AT(BrokerPath.Asset),
       "asset messages"},
      {"BrokerPath", "brokerPath", "Systemstate", "systemstate", "", true,
       VMWP_AT(BrokerPath.Systemstate), "system-state messages"},
      {"BrokerPath", "brokerPath", "HostsInventory", "hostsInventory", "", true,
       VMWP_AT(BrokerPath.HostsInventory), "host inventory messages"},
      {"BrokerPath", "brokerPath", "Relations", "relations", "", true,
       VMWP_AT(BrokerPath.Relations), "relations messages"},
      {"BrokerPath", "brokerPath", "HostsPerformance", "hostsPerformance", "", true,
       VMWP_AT(BrokerPath.HostsPerformance), "host performance messages"},
      {"BrokerPath", "brokerPath", "Action", "action", "", true, VMWP_AT(BrokerPath.Action), ""},
      {"BrokerPath", "brokerPath", "GenericPerfBroker", "performanceCounterBrokerPath", "", true,
       VMWP_AT(BrokerPath.GenericPerfBroker), "generic performance counter messages"},

      {"", "", "ConnectRetryCount", "connectRetryCount", "", true, VMWP_AT(ConnectRetryCount),
       "held, not acted on"},
      {"", "", "ExecutionTimeout", "scriptTimeout", "", true, VMWP_AT(ExecutionTimeout),
       "held, not acted on"},
      {"", "", "RequestTimeout", "requestTimeout", "", true, VMWP_AT(RequestTimeout),
       "held, not acted on"},
      {"", "", "LogLevel", "logLevel", "", false, VMWP_AT(LogLevel),
       "level name, any case; unknown or absent: INFO"},
      {"", "", "LogFile", "logFilePath", "", true, VMWP_AT(LogFile),
       "held, not acted on: the log path comes from the command line"},
      {"", "", "LogMaxFileSize", "maxLogFileSizeInMB", "", true, VMWP_AT(LogMaxFileSize),
       "megabytes before the log rotates; 0 or less: 20"},
      {"", "", "LogKeepOldFiles", "oldLogFileToKeep", "", true, VMWP_AT(LogKeepOldFiles),
       "rotated log files kept; 0 or less: 5"},

      {"Watchdog", "watchdog", "MaxAttemptInterval", "maxAttemptInterval",
       "VMWP_WATCHDOG_MAX_INTERVAL", true, VMWP_AT(Watchdog.MaxAttemptInterval),
       "longest wait between heartbeat attempts", kDefaultMaxAttemptInterval},
      {"Watchdog", "watchdog", "PingInterval", "pingInterval", "VMWP_WATCHDOG_PING_TIMEOUT", true,
       VMWP_AT(Watchdog.PingInterval), "heartbeat interval", kDefaultPingInterval, kLeastInterval},
      {"Watchdog", "watchdog", "VCInterval", "vcInterval", "VMWP_WATCHDOG_ON_ERROR_INTERVAL", true,
       VMWP_AT(Watchdog.VCInterval), "held, not acted on"},

      {"", "", "DbName", "dbname", "", true, VMWP_AT(DbName), "held, not acted on"},
      {"", "", "EnableSecDescOnNamedPipe", "enableSecDescOnNamedPipe", "", true,
       VMWP_AT(EnableSecDescOnNamedPipe), "held, not acted on"},
      {"", "", "EnableRealTimeEvent", "enableRealTimeEvent", "", true, VMWP_AT(EnableRealTimeEvent),
       "follows the event stream of every host"},

      {"SnapshotInterval", "snapshotIntervalInSecond", "HostInfo", "hostsInfo", "", true,
       VMWP_AT(SnapshotInterval.HostInfo), "seconds an unchanged host information stays unsent",
       kNoDuration, kNoDuration, true},
      {"SnapshotInterval", "snapshotIntervalInSecond", "Datastore", "datastore", "", true,
       VMWP_AT(SnapshotInterval.Datastore), "seconds unchanged datastores stay unsent", kNoDuration,
       kNoDuration, true},
      {"SnapshotInterval", "snapshotIntervalInSecond", "Service", "services", "", true,
       VMWP_AT(SnapshotInterval.Service), "seconds unchanged services stay unsent", kNoDuration,
       kNoDuration, true},
      {"SnapshotInterval", "snapshotIntervalInSecond", "Event", "events", "", true,
       VMWP_AT(SnapshotInterval.Event), "", kNoDuration, kNoDuration, true},
      {"SnapshotInterval", "snapshotIntervalInSecond", "Sensor", "sensors", "", true,
       VMWP_AT(SnapshotInterval.Sensor), "", kNoDuration, kNoDuration, true},
      {"SnapshotInterval", "snapshotIntervalInSecond", "HostsInventory", "hostsInventory", "", true,
       VMWP_AT(SnapshotInterval.HostsInventory), "", kNoDuration, kNoDuration, true},

      {"", "", "ReconnectMaxInterval", "reconnectMaxInterval", "", true,
       VMWP_AT(ReconnectMaxInterval), "upper bound of the reconnection back-off",
       kDefaultReconnectMaxInterval, kLeastInterval},
      {"", "", "WebFunctionName", "webFunctionName", "", true, VMWP_AT(WebFunctionName),
       "web function that returns the host list"},
      {"", "", "ProviderName", "providerName", "", true, VMWP_AT(ProviderName),
       "provider of that web function"},
      {"", "", "WebFunctionCallAttempt", "webFunctionCallAttempt", "", true,
       VMWP_AT(WebFunctionCallAttempt), "attempts to obtain the host list"},
      {"", "", "InsecureSkipVerify", "insecureSkipVerify", "", true, VMWP_AT(InsecureSkipVerify),
       "true: vSphere server certificates are not verified"},
      {"", "", "CABundlePath", "caBundlePath", "", true, VMWP_AT(CABundlePath),
       "PEM bundle of trusted CAs; empty: the system's store"},
      {"", "", "MaxResponseSizeInMB", "maxResponseSizeInMB", "", true, VMWP_AT(MaxResponseSizeMB),
       "largest vSphere response body in megabytes; 0 or less: 256"},
      {"", "", "RetrievePageSize", "retrievePageSize", "", true, VMWP_AT(RetrievePageSize),
       "objects per page of a vSphere property retrieval; 1 to 2147483647, anything else is "
       "refused"},
      {"", "", "MaxRequestsPerServer", "maxRequestsPerServer", "", true,
       VMWP_AT(MaxRequestsPerServer),
       "vSphere requests in flight at once per server (host:port), default 16; more wait in "
       "order; 1 to 256, anything else is refused"},
  };
  // The table is built once, on the first call, and later calls return the same object, so callers
  // may keep references to its rows while the program runs.
  return keys;
}

#undef VMWP_AT

std::vector<std::string> EnvNames(const Key& k) {
  // An empty list makes ApplyEnvironment pass over the key. The logLevel row relies on this, as
  // Assign has no conversion for a log level.
  if (!k.fromEnv) return {};
  std::string name = "VMWP_";
  if (!k.record.empty()) name += Upper(k.record) + "_";
  // The name comes from the field, not from the JSON key: "scriptTimeout" is set by
  // VMWP_EXECUTIONTIMEOUT, and the snapshot key "hostsInfo" by VMWP_SNAPSHOTINTERVAL_HOSTINFO. An
  // explicit name takes the field's place whole, with its own prefix, so the hosts route gets
  // VMWP_PLUGINPATH_VMWP_HOSTS_PATH.
  name += k.explicitEnv.empty() ? Upper(k.field) : Upper(k.explicitEnv);
  std::vector<std::string> out{name};
  // The order decides precedence, since ApplyEnvironment stops at the first name that is set:
  // VMWP_PLUGINPATH_VMWP_HOSTS_PATH wins over plain VMWP_HOSTS_PATH. The explicit name is added as
  // written in the table, without upper-casing.
  if (!k.explicitEnv.empty()) out.emplace_back(k.explicitEnv);
  return out;
}

std::string TypeName(const Target& t) {
  // The numbers are positions in the variant Target and must follow the order of its alternatives.
  // Reordering them there would still compile but put wrong type names into the errors of
  // ApplyEnvironment.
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
    case 5:
      return "config.BroadcastInterval";
    // An alternative added to the end of Target would also land here and be reported as a log
    // level until it gets its own case.
    default:
      return "log.LogLevel";
  }
}

const std::vector<BroadcasterKey>& BroadcasterKeys() {
  // The checks run once, as part of building the static. If one throws, the static stays unbuilt,
  // the exception reaches the caller, and the next call builds and checks again.
  static const std::vector<BroadcasterKey> keys = [] {
    // Adding, removing or moving a broadcaster here needs the same change in kBroadcasterNames, or
    // the first call throws.
    const std::vector<BroadcasterKey> sends = {
        {"hostsInfo", "host-guest mapping of every ESXi host (change-detected)"},
        {"vcenterInfo", "product information of every vCenter"},
        {"performance", "performance counters per host"},
        {"services", "host services (change-detected)"},
        {"events", "events since the previous cycle"},
        {"sensors", "hardware sensors"},
        {"datastores", "datastores (change-detected)"},
        {"asset", "asset records"},
        {"systemstate", "system state"},
        {"hostsInventory", "host inventory: guests, datastores, virtual switches, clusters"},
        {"relations", "host-guest relations"},
        {"hostsPerformance", "host performance: processors, memory, storage"},
        {"genericperformancecounterinfo", "the counters of vmware_perf_counter_cfg.json"},
    };
    // The same names in the same order as the loops know them.
    if (sends.size() != std::size(kBroadcasterNames)) {
      throw std::logic_error("broadcaster keys and kBroadcasterNames differ");
    }
    // The sizes are equal at this point, so one index is valid for both lists. With "events" and
    // "sensors" swapped above, the loop would stop at index 4 and name "sensors" as out of order.
    for (std::size_t i = 0; i < sends.size(); ++i) {
      if (sends[i].name != kBroadcasterNames[i]) {
        throw std::logic_error("broadcaster key " + std::string(sends[i].name) + " out of order");
      }
    }
    return sends;
  }();
  return keys;
}

}  // namespace vmwp::config
