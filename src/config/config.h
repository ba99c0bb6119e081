#pragma once
// The plug-in's configuration: one JSON file read at start-up over built-in values, then
// environment variables with the prefix "VMWP" applied on top, held by a lock-guarded holder.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/duration.h"
#include "core/error.h"
#include "log/level.h"

namespace vmwp::config {

// Broadcaster name -> loop interval text.
using BroadcastInterval = std::map<std::string, DurationString>;

// Routes on which the agent core calls the plug-in.
struct PluginPath {
  std::string Hosts = "/vmware/hosts";
  std::string Shutdown = "/vmware/shutdown";
  std::string Performance = "/vmware/metrics/performance";
  std::string HostServices = "/vmware/metrics/services";
  std::string Events = "/vmware/metrics/events";
  std::string Datastores = "/vmware/metrics/datastores";
  std::string Sensors = "/vmware/metrics/sensors";
  std::string ReloadConfig;
  std::string ValidateConnection;
  std::string Asset;
  std::string Systemstate;
  std::string HostsInventory;
  std::string Relations;
  std::string HostsPerformance;
  std::string Action;
  std::string HostsUpdate = "/vmware/hostsUpdate";
  std::string GenericPerf = "/vmware/generic_performance_counter";
  std::string Status;
  friend bool operator==(const PluginPath&, const PluginPath&) = default;
};

// Paths of the agent core's services that the plug-in calls.
struct AgentPath {
  std::string Data = "/vmware/data";
  std::string Registration = "/vmware/registration";
  std::string Heartbeat = "/vmware/heartbeat";
  std::string WebFunction = "/vmware/webfunction";
  friend bool operator==(const AgentPath&, const AgentPath&) = default;
};

// The broker path placed in the header of each message kind.
struct BrokerPath {
  std::string Heartbeat = "/heartbeat";
  std::string Vmware = "/vmware";
  std::string Datastore;
  std::string Service;
  std::string Event;
  std::string Performance;
  std::string Sensor;
  std::string Asset;
  std::string Systemstate;
  std::string HostsInventory;
  std::string Relations;
  std::string HostsPerformance;
  std::string Action;
  std::string GenericPerfBroker;
  friend bool operator==(const BrokerPath&, const BrokerPath&) = default;
};

struct Watchdog {
  DurationString MaxAttemptInterval;  // fallback 60 s
  DurationString PingInterval;        // fallback 10 s
  DurationString VCInterval;
  friend bool operator==(const Watchdog&, const Watchdog&) = default;
};

// Snapshot intervals in whole seconds per data group.
struct BrokerName {
  std::int64_t HostInfo = 0;
  std::int64_t Datastore = 0;
  std::int64_t Service = 0;
  std::int64_t Event = 0;
  std::int64_t Sensor = 0;
  std::int64_t HostsInventory = 0;
  friend bool operator==(const BrokerName&, const BrokerName&) = default;
};

// Objects per page of a property retrieval when the configuration does not say.
inline constexpr std::int64_t kDefaultRetrievePageSize = 500;
// Requests in flight per vSphere server when the configuration does not say, and the most allowed.
inline constexpr std::int64_t kDefaultMaxRequestsPerServer = 16;
inline constexpr std::int64_t kMaxMaxRequestsPerServer = 256;

struct Config {
  config::BroadcastInterval BroadcastInterval;
  config::PluginPath PluginPath;
  config::AgentPath AgentPath;
  config::BrokerPath BrokerPath;
  std::uint64_t ConnectRetryCount = 0;
  DurationString ExecutionTimeout;  // key "scriptTimeout"
  DurationString RequestTimeout;
  log::LogLevel LogLevel;  // empty (counts as INFO) when the key is absent
  std::string LogFile;     // key "logFilePath"; start-up takes the log path from the command line
  std::int64_t LogMaxFileSize = 0;   // megabytes; 0 or less: the logger's default
  std::int64_t LogKeepOldFiles = 0;  // files; 0 or less: the logger's default
  config::Watchdog Watchdog;
  std::string DbName;
  bool EnableSecDescOnNamedPipe = false;
  bool EnableRealTimeEvent = true;
  BrokerName SnapshotInterval;  // key "snapshotIntervalInSecond"
  DurationString ReconnectMaxInterval;
  std::string WebFunctionName = "GetVmwareHosts";
  std::string ProviderName = "VmwareHostsDetails";
  std::int64_t WebFunctionCallAttempt = 2;
  // TLS towards vSphere servers: certificates are verified unless this is set.
  bool InsecureSkipVerify = false;
  // PEM bundle of trusted CAs; empty means the system's store.
  std::string CABundlePath;
  // Largest vSphere response body in megabytes; 0 or less: 256.
  std::int64_t MaxResponseSizeMB = 0;
  // Objects per page of a property retrieval (maxObjects of RetrievePropertiesEx): bounds the
  // response text and tree held at once. 1 to 2147483647; anything else fails to load.
  std::int64_t RetrievePageSize = kDefaultRetrievePageSize;
  // Requests in flight at once per vSphere server (host:port); more wait in order. 1 to 256.
  std::int64_t MaxRequestsPerServer = kDefaultMaxRequestsPerServer;

  friend bool operator==(const Config&, const Config&) = default;
};

// Names recognised as keys of "broadcastInterval".
inline constexpr std::string_view kBroadcasterNames[] = {"hostsInfo",
                                                         "vcenterInfo",
                                                         "performance",
                                                         "services",
                                                         "events",
                                                         "sensors",
                                                         "datastores",
                                                         "asset",
                                                         "systemstate",
                                                         "hostsInventory",
                                                         "relations",
                                                         "hostsPerformance",
                                                         "genericperformancecounterinfo"};

inline constexpr std::chrono::seconds kDefaultBroadcastInterval{600};
inline constexpr std::chrono::seconds kDefaultReconnectMaxInterval{600};
inline constexpr std::chrono::seconds kDefaultPingInterval{10};
inline constexpr std::chrono::seconds kDefaultMaxAttemptInterval{60};
// The shortest broadcast interval, reconnectMaxInterval and pingInterval accepted at load: a
// shorter one would keep a loop, a rebuild or a probe running almost back to back.
inline constexpr std::chrono::seconds kLeastInterval{1};

// The loop interval of a broadcaster: nullopt when the name is absent (the loop is disabled),
// 600 s when its text does not parse.
[[nodiscard]] std::optional<std::chrono::nanoseconds> BroadcastIntervalOf(const Config& c,
                                                                          std::string_view name);
// Upper bound of the reconnection back-off (600 s when unset or unparsable).
[[nodiscard]] std::chrono::nanoseconds ReconnectMaxInterval(const Config& c);
// Heartbeat ping interval (10 s when unset or unparsable).
[[nodiscard]] std::chrono::nanoseconds PingInterval(const Config& c);
// Longest wait between heartbeat attempts (60 s when unset or unparsable).
[[nodiscard]] std::chrono::nanoseconds MaxAttemptInterval(const Config& c);

// Reads one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
// The process environment.
[[nodiscard]] EnvLookup ProcessEnvironment();

// Applies the VMWP_* variables to c. A value that does not convert gives an error naming the
// variable, the field and the value; c is then partly updated.
[[nodiscard]] Error ApplyEnvironment(Config& c, const EnvLookup& env);

// Decodes a configuration file's text (its first JSON value) over the built-in values and
// applies the environment. Member names match without regard to case; unknown ones are ignored.
// A value out of its key's range (retrievePageSize) is an error. Durations that would make a loop
// spin (broadcast intervals, reconnectMaxInterval or pingInterval below kLeastInterval; a negative
// maxAttemptInterval) are replaced by their fallbacks and negative snapshot intervals by 0, each
// with a warning line.
[[nodiscard]] Result<Config> Parse(std::string_view text, const EnvLookup& env);

// Reads the file at the cleaned path, decodes it, applies the process environment, makes the
// result the holder's current record and returns it.
[[nodiscard]] Result<std::shared_ptr<const Config>> Load(const std::string& path);
// Load with an explicit environment (tests, reload).
[[nodiscard]] Result<std::shared_ptr<const Config>> Load(const std::string& path,
                                                         const EnvLookup& env);
// The path given to the last Load (empty before).
[[nodiscard]] std::string LoadedPath();

// The holder of the current configuration.
class CfgSrv {
 public:
  virtual ~CfgSrv() = default;
  // The current record; null until the first Load.
  [[nodiscard]] virtual std::shared_ptr<const Config> Get() const = 0;
  virtual void ReplaceConfig(std::shared_ptr<const Config> cfg) = 0;
};

class sConfig final : public CfgSrv {
 public:
  [[nodiscard]] std::shared_ptr<const Config> Get() const override;
  void ReplaceConfig(std::shared_ptr<const Config> cfg) override;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Config> cfg_;
};

// The process-wide holder.
[[nodiscard]] CfgSrv& Holder();
// Shorthands for Holder().Get() / Holder().ReplaceConfig().
[[nodiscard]] std::shared_ptr<const Config> Get();
void ReplaceConfig(std::shared_ptr<const Config> cfg);

// Lexical clean-up of a path: repeated separators, "." and ".." elements resolved; "" -> ".".
[[nodiscard]] std::string CleanPath(std::string_view path);

}  // namespace vmwp::config
