#include "config/config.h"

#include <boost/json.hpp>
#include <cstdlib>
#include <vector>

#include "json/json_file.h"
#include "json/reader.h"

namespace vmwp::config {
namespace {

// Reads a duration text member through a plain text so that a wrong JSON type is reported.
void DurationField(json::ObjectReader& r, std::string_view key, DurationString& out) {
  std::string text = out.Text();
  r.Field(key, text);
  out = DurationString(std::move(text));
}

}  // namespace

Error ReadJson(const boost::json::value& v, PluginPath& p) {
  json::ObjectReader r(v, "config.PluginPath");
  r.Field("hosts", p.Hosts)
      .Field("shutdown", p.Shutdown)
      .Field("performance", p.Performance)
      .Field("host_services", p.HostServices)
      .Field("events", p.Events)
      .Field("datastores", p.Datastores)
      .Field("sensors", p.Sensors)
      .Field("reloadConfig", p.ReloadConfig)
      .Field("validateConnection", p.ValidateConnection)
      .Field("asset", p.Asset)
      .Field("systemstate", p.Systemstate)
      .Field("hostsInventory", p.HostsInventory)
      .Field("relations", p.Relations)
      .Field("hostsPerformance", p.HostsPerformance)
      .Field("action", p.Action)
      .Field("hostsUpdate", p.HostsUpdate)
      .Field("performanceCounter", p.GenericPerf);
  return r.error();
}

Error ReadJson(const boost::json::value& v, AgentPath& p) {
  json::ObjectReader r(v, "config.AgentPath");
  r.Field("data", p.Data)
      .Field("registration", p.Registration)
      .Field("heartbeat", p.Heartbeat)
      .Field("webFunction", p.WebFunction);
  return r.error();
}

Error ReadJson(const boost::json::value& v, BrokerPath& p) {
  json::ObjectReader r(v, "config.BrokerPath");
  r.Field("heartbeat", p.Heartbeat)
      .Field("vmware", p.Vmware)
      .Field("datastore", p.Datastore)
      .Field("service", p.Service)
      .Field("event", p.Event)
      .Field("performance", p.Performance)
      .Field("sensor", p.Sensor)
      .Field("asset", p.Asset)
      .Field("systemstate", p.Systemstate)
      .Field("hostsInventory", p.HostsInventory)
      .Field("relations", p.Relations)
      .Field("hostsPerformance", p.HostsPerformance)
      .Field("action", p.Action)
      .Field("performanceCounterBrokerPath", p.GenericPerfBroker);
  return r.error();
}

Error ReadJson(const boost::json::value& v, Watchdog& w) {
  json::ObjectReader r(v, "config.Watchdog");
  DurationField(r, "maxAttemptInterval", w.MaxAttemptInterval);
  DurationField(r, "pingInterval", w.PingInterval);
  DurationField(r, "vcInterval", w.VCInterval);
  return r.error();
}

Error ReadJson(const boost::json::value& v, BrokerName& b) {
  json::ObjectReader r(v, "config.BrokerName");
  r.Field("hostsInfo", b.HostInfo)
      .Field("datastore", b.Datastore)
      .Field("services", b.Service)
      .Field("events", b.Event)
      .Field("sensors", b.Sensor)
      .Field("hostsInventory", b.HostsInventory);
  return r.error();
}

Error ReadJson(const boost::json::value& v, Config& c) {
  json::ObjectReader r(v, "config.Config");
  if (r.object() == nullptr) return r.error();

  // A JSON object adds to the map's entries and null clears it, as for any map member.
  std::map<std::string, std::string> intervals;
  for (const auto& [name, text] : c.BroadcastInterval) intervals[name] = text.Text();
  r.Field("broadcastInterval", intervals);
  c.BroadcastInterval.clear();
  for (auto& [name, text] : intervals) c.BroadcastInterval[name] = DurationString(std::move(text));

  r.Field("pluginPath", c.PluginPath)
      .Field("agentPath", c.AgentPath)
      .Field("brokerPath", c.BrokerPath)
      .Field("connectRetryCount", c.ConnectRetryCount);
  DurationField(r, "scriptTimeout", c.ExecutionTimeout);
  DurationField(r, "requestTimeout", c.RequestTimeout);
  // A level never fails to read: unknown names, numbers and null give INFO. Blanks around the
  // name inside the quotes are ignored too.
  if (const auto* m = json::FindMember(*r.object(), "logLevel")) {
    c.LogLevel = m->is_string() ? log::LogLevelFromName(m->get_string())
                                : log::ParseLogLevel(boost::json::serialize(*m));
  }
  r.Field("logFilePath", c.LogFile)
      .Field("maxLogFileSizeInMB", c.LogMaxFileSize)
      .Field("oldLogFileToKeep", c.LogKeepOldFiles)
      .Field("watchdog", c.Watchdog)
      .Field("dbname", c.DbName)
      .Field("enableSecDescOnNamedPipe", c.EnableSecDescOnNamedPipe)
      .Field("enableRealTimeEvent", c.EnableRealTimeEvent)
      .Field("snapshotIntervalInSecond", c.SnapshotInterval);
  DurationField(r, "reconnectMaxInterval", c.ReconnectMaxInterval);
  r.Field("webFunctionName", c.WebFunctionName)
      .Field("providerName", c.ProviderName)
      .Field("webFunctionCallAttempt", c.WebFunctionCallAttempt)
      .Field("insecureSkipVerify", c.InsecureSkipVerify)
      .Field("caBundlePath", c.CABundlePath)
      .Field("maxResponseSizeInMB", c.MaxResponseSizeMB);
  return r.error();
}

std::optional<std::chrono::nanoseconds> BroadcastIntervalOf(const Config& c,
                                                            std::string_view name) {
  auto it = c.BroadcastInterval.find(std::string(name));
  if (it == c.BroadcastInterval.end()) return std::nullopt;
  return it->second.DurationDefault(kDefaultBroadcastInterval);
}

std::chrono::nanoseconds ReconnectMaxInterval(const Config& c) {
  return c.ReconnectMaxInterval.DurationDefault(kDefaultReconnectMaxInterval);
}

std::chrono::nanoseconds PingInterval(const Config& c) {
  return c.Watchdog.PingInterval.DurationDefault(kDefaultPingInterval);
}

std::chrono::nanoseconds MaxAttemptInterval(const Config& c) {
  return c.Watchdog.MaxAttemptInterval.DurationDefault(kDefaultMaxAttemptInterval);
}

Result<Config> Parse(std::string_view text, const EnvLookup& env) {
  auto parsed = json::ParseFirst(text);
  if (!parsed) return parsed.error();
  Config cfg;
  if (parsed->is_null()) {
    // Decoding null leaves no record to apply the environment to.
    return Wrap(MakeError("the configuration file holds null instead of an object"),
                "failed to read env vars");
  }
  if (auto err = ReadJson(*parsed, cfg)) return err;
  if (auto err = ApplyEnvironment(cfg, env)) return Wrap(err, "failed to read env vars");
  return cfg;
}

namespace {

std::mutex g_path_mu;
std::string g_loaded_path;
}  // namespace

Result<std::shared_ptr<const Config>> Load(const std::string& path) {
  return Load(path, ProcessEnvironment());
}

Result<std::shared_ptr<const Config>> Load(const std::string& path, const EnvLookup& env) {
  {
    std::lock_guard lock(g_path_mu);
    g_loaded_path = path;
  }
  auto text = json::ReadWholeFile(CleanPath(path));
  if (!text) return text.error();
  auto cfg = Parse(*text, env);
  if (!cfg) return cfg.error();
  ReplaceConfig(std::make_shared<const Config>(std::move(cfg).value()));
  return Get();
}

std::string LoadedPath() {
  std::lock_guard lock(g_path_mu);
  return g_loaded_path;
}

std::shared_ptr<const Config> sConfig::Get() const {
  std::lock_guard lock(mu_);
  return cfg_;
}

void sConfig::ReplaceConfig(std::shared_ptr<const Config> cfg) {
  std::lock_guard lock(mu_);
  cfg_ = std::move(cfg);
}

CfgSrv& Holder() {
  static sConfig holder;
  return holder;
}

std::shared_ptr<const Config> Get() { return Holder().Get(); }
void ReplaceConfig(std::shared_ptr<const Config> cfg) { Holder().ReplaceConfig(std::move(cfg)); }

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

}  // namespace vmwp::config
