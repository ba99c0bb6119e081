#include "config/config.h"

#include <boost/json.hpp>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "config/keys.h"
#include "json/json_file.h"
#include "json/reader.h"
#include "log/shared_log.h"

namespace vmwp::config {
namespace {

// Stores one key of the key table from its record's reader.
struct KeyReader {
  json::ObjectReader& r;
  std::string_view key;
  // Duration texts are read through a plain text so that a wrong JSON type is reported.
  void operator()(DurationString* p) const {
    std::string text = p->Text();
    r.Field(key, text);
    *p = DurationString(std::move(text));
  }
  // A JSON object adds to the map's entries and null clears it, as for any map member.
  void operator()(BroadcastInterval* p) const {
    std::map<std::string, std::string> intervals;
    for (const auto& [name, text] : *p) intervals[name] = text.Text();
    r.Field(key, intervals);
    p->clear();
    for (auto& [name, text] : intervals) (*p)[name] = DurationString(std::move(text));
  }
  // A level never fails to read: unknown names, numbers and null give INFO. Blanks around the
  // name inside the quotes are ignored too.
  void operator()(log::LogLevel* p) const {
    if (r.object() == nullptr) return;
    if (const auto* m = json::FindMember(*r.object(), key)) {
      *p = m->is_string() ? log::LogLevelFromName(m->get_string())
                          : log::ParseLogLevel(boost::json::serialize(*m));
    }
  }
  template <class T>
  void operator()(T* p) const {
    r.Field(key, *p);
  }
};

void ReadKey(json::ObjectReader& r, std::string_view key, const Target& target) {
  std::visit(KeyReader{r, key}, target);
}

// Decodes the configuration object over c, key by key in table order. The keys of a nested
// record are read from that record's object, whose errors carry its type and member name.
Error ReadConfig(const boost::json::value& v, Config& c) {
  json::ObjectReader r(v, "config.Config");
  if (r.object() == nullptr) return r.error();
  Error first;
  const auto& keys = Keys();
  for (std::size_t i = 0; i < keys.size();) {
    const Key& k = keys[i];
    if (k.record.empty()) {
      ReadKey(r, k.key, k.target(c));
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < keys.size() && keys[end].record == k.record) ++end;
    if (const auto* m = json::FindMember(*r.object(), k.recordKey)) {
      const std::string type =
          "config." +
          std::string(k.record == "SnapshotInterval" ? std::string_view("BrokerName") : k.record);
      json::ObjectReader nested(*m, type);
      for (std::size_t j = i; j < end; ++j) ReadKey(nested, keys[j].key, keys[j].target(c));
      if (nested.error() && !first && !r.error()) {
        first = json::detail::AddFieldContext(nested.error(), "config.Config", k.recordKey);
      }
    }
    i = end;
  }
  if (r.error() && !first) return r.error();
  return first;
}

// The range checks of keys whose out-of-range values have no sensible reading.
Error CheckRanges(const Config& c) {
  constexpr std::int64_t kMaxPageSize = std::numeric_limits<std::int32_t>::max();
  if (c.RetrievePageSize < 1 || c.RetrievePageSize > kMaxPageSize) {
    return MakeError("retrievePageSize must be between 1 and " + std::to_string(kMaxPageSize) +
                     " objects, not " + std::to_string(c.RetrievePageSize));
  }
  if (c.MaxRequestsPerServer < 1 || c.MaxRequestsPerServer > kMaxMaxRequestsPerServer) {
    return MakeError("maxRequestsPerServer must be between 1 and " +
                     std::to_string(kMaxMaxRequestsPerServer) + ", not " +
                     std::to_string(c.MaxRequestsPerServer));
  }
  return nullptr;
}

// A duration that parses to a value below `least` is replaced by `fallback`, with a note of it.
// Texts that do not parse are left to their users' own fallbacks.
void ClampDuration(DurationString& d, std::string_view what, std::chrono::nanoseconds least,
                   std::chrono::nanoseconds fallback, std::vector<std::string>& notes) {
  const auto parsed = d.Duration();
  if (!parsed || *parsed >= least) return;
  std::string why;
  if (parsed->count() < 0 && least.count() == 0) {
    why = "negative";
  } else if (parsed->count() <= 0) {
    why = "not a positive duration";
  } else {
    why = "below " + FormatDuration(least);
  }
  const std::string replacement = FormatDuration(fallback);
  notes.push_back(std::string(what) + " of \"" + d.Text() + "\" is " + why + "; using " +
                  replacement);
  d = DurationString(replacement);
}

// Values that would make a loop spin, a target rebuild back to back or a sum overflow are
// replaced at load by the fallback their users apply to an unparsable text (a negative integer
// by 0), each with a note for the log. The bounds are the key table's, which the configuration
// reference states too.
std::vector<std::string> ClampValues(Config& c) {
  std::vector<std::string> notes;
  for (const Key& k : Keys()) {
    const std::string what = k.recordKey.empty()
                                 ? std::string(k.key)
                                 : std::string(k.recordKey) + " " + std::string(k.key);
    const Target target = k.target(c);
    if (k.fallback.count() != 0) {
      if (auto* const* d = std::get_if<DurationString*>(&target)) {
        ClampDuration(**d, what, k.least, k.fallback, notes);
      } else if (auto* const* m = std::get_if<BroadcastInterval*>(&target)) {
        for (auto& [name, interval] : **m) {
          ClampDuration(interval, what + " \"" + name + "\"", k.least, k.fallback, notes);
        }
      }
    }
    if (k.negativeIsZero) {
      if (auto* const* n = std::get_if<std::int64_t*>(&target); n && **n < 0) {
        notes.push_back(std::string(k.recordKey) + " \"" + std::string(k.key) + "\" of " +
                        std::to_string(**n) + " is negative; using 0");
        **n = 0;
      }
    }
  }
  return notes;
}

}  // namespace

namespace {

// The parsed value when it is at least `least`, else the fallback (also for a text that does not
// parse). Records built without Parse are held to this weaker bound: no zero or negative wait.
std::chrono::nanoseconds AtLeast(const DurationString& d, std::chrono::nanoseconds least,
                                 std::chrono::nanoseconds fallback) {
  const auto parsed = d.Duration();
  return parsed && *parsed >= least ? *parsed : fallback;
}

}  // namespace

std::optional<std::chrono::nanoseconds> BroadcastIntervalOf(const Config& c,
                                                            std::string_view name) {
  auto it = c.BroadcastInterval.find(std::string(name));
  if (it == c.BroadcastInterval.end()) return std::nullopt;
  return AtLeast(it->second, std::chrono::nanoseconds(1), kDefaultBroadcastInterval);
}

std::chrono::nanoseconds ReconnectMaxInterval(const Config& c) {
  return AtLeast(c.ReconnectMaxInterval, std::chrono::nanoseconds(1), kDefaultReconnectMaxInterval);
}

std::chrono::nanoseconds PingInterval(const Config& c) {
  return AtLeast(c.Watchdog.PingInterval, std::chrono::nanoseconds(1), kDefaultPingInterval);
}

std::chrono::nanoseconds MaxAttemptInterval(const Config& c) {
  return AtLeast(c.Watchdog.MaxAttemptInterval, std::chrono::nanoseconds(0),
                 kDefaultMaxAttemptInterval);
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
  if (auto err = ReadConfig(*parsed, cfg)) return err;
  if (auto err = ApplyEnvironment(cfg, env)) return Wrap(err, "failed to read env vars");
  if (auto err = CheckRanges(cfg)) return err;
  for (const std::string& note : ClampValues(cfg)) {
    log::SharedLog().Warn("", "configuration: %s", note);
  }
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
