/*
 * Holds the table of the plug-in's routes and renders it as a Markdown reference. RouteContracts
 * builds the table once and hands out a reference to it; a row joins a route key to the way it is
 * run, its kind and the texts on body, answer and failures. RouteReferenceMarkdown goes through
 * the rows in table order, takes each path from a default configuration and finds the matching
 * configuration key by address. The plug-in server registers its collecting routes from the same
 * rows, so editing their key, run type or kind changes what is served as well as the document.
 */
#include "app/routes.h"

#include <variant>

#include "config/keys.h"

namespace vmwp::app {
namespace {

using agent::RouteKey;

// Texts shared by several rows, so that one edit changes them all alike.
constexpr std::string_view kNoBody = "none (ignored)";
constexpr std::string_view kMonitoringSuccess =
    "JSON array of host-data records, one per host system reported";
constexpr std::string_view kMonitoringFailures = "500: the collection failed";
// Raw strings because the text is full of quotes; the two adjacent literals join into one.
constexpr std::string_view kResourceSuccess =
    R"(JSON array, one element per host collected: `{"Header":{...},"Data":...}`, the )"
    R"(identity headers and the message body; `[]` when none was)";
constexpr std::string_view kResourceFailures = "500: a body could not be encoded";

// The configuration key of a route ("pluginPath.hosts"): the key whose value is the route's path.
std::string ConfigKeyOf(RouteKey key) {
  // A scratch configuration: the addresses of its members matter here, not their values.
  config::Config c;
  // The address tells which member holds the route's path. Comparing the strings instead would
  // confuse routes with equal paths, such as two empty ones.
  const std::string* path = &agent::RoutePath(c.PluginPath, key);
  for (const config::Key& k : config::Keys()) {
    // The target has to come from the same object c, or no address could match.
    const config::Target t = k.target(c);
    // A target that is not a string yields null here and is passed over.
    if (const auto* s = std::get_if<std::string*>(&t); s != nullptr && *s == path) {
      return std::string(k.recordKey) + "." + std::string(k.key);
    }
  }
  // Reached when no configuration key points at the path; the reference then shows an empty key.
  return "";
}

// A bare bar would end the table cell, so it gets a backslash: "a|b" becomes "a\|b".
std::string Cell(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '|') {
      out += "\\|";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// The rows are built on the first call and never change afterwards, so callers may keep references
// to them.
const std::vector<RouteContract>& RouteContracts() {
  // A row gives key, run type, kind, request body, success answer and failures, in that order. For
  // monitoring and resource rows the kind is the name by which registration finds the collector,
  // so it has to be spelled as it is there; a resource kind that is not found gets no route. Rows
  // marked kOther leave the kind empty, as the registration loop skips them.
  static const std::vector<RouteContract> rows = {
      {RouteKey::Hosts, RouteRuns::kOther, "", kNoBody,
       "JSON array of the servers with their host systems and guests",
       "500: the host information could not be read or encoded"},
      {RouteKey::Shutdown, RouteRuns::kOther, "", kNoBody,
       "empty; the plug-in stops after answering", ""},
      {RouteKey::Performance, RouteRuns::kMonitoring, "performance", kNoBody, kMonitoringSuccess,
       kMonitoringFailures},
      {RouteKey::HostServices, RouteRuns::kMonitoring, "services", kNoBody, kMonitoringSuccess,
       kMonitoringFailures},
      {RouteKey::Events, RouteRuns::kMonitoring, "events", kNoBody,
       "JSON array of host-data records with the events since the events broadcaster's last "
       "window; that window is not moved",
       kMonitoringFailures},
      {RouteKey::Datastores, RouteRuns::kMonitoring, "datastores", kNoBody, kMonitoringSuccess,
       kMonitoringFailures},
      {RouteKey::Sensors, RouteRuns::kMonitoring, "sensors", kNoBody, kMonitoringSuccess,
       kMonitoringFailures},
      {RouteKey::ReloadConfig, RouteRuns::kOther, "", kNoBody, R"(`{"status":"reloaded"}`)",
       "500: the configuration file could not be read"},
      {RouteKey::ValidateConnection, RouteRuns::kOther, "",
       R"(credential record: `{"address","username","password","port","protocol"}`)",
       "JSON object: host system name to its management addresses",
       "400: the body is not a credential record; 500: login or reading the host systems "
       "failed"},
      {RouteKey::Asset, RouteRuns::kResource, "asset", kNoBody, kResourceSuccess,
       kResourceFailures},
      {RouteKey::Systemstate, RouteRuns::kResource, "systemstate", kNoBody, kResourceSuccess,
       kResourceFailures},
      {RouteKey::HostsInventory, RouteRuns::kResource, "hostsInventory", kNoBody, kResourceSuccess,
       kResourceFailures},
      {RouteKey::Relations, RouteRuns::kResource, "relations", kNoBody, kResourceSuccess,
       kResourceFailures},
      {RouteKey::HostsPerformance, RouteRuns::kResource, "hostsPerformance", kNoBody,
       kResourceSuccess, kResourceFailures},
      {RouteKey::Action, RouteRuns::kOther, "",
       "power-action record: `{\"uuid\",\"ipAddress\",\"actionType\",\"instanceId\","
       "\"guestName\",...}`",
       R"(`{"status":"success"}` once the action ended)",
       "400: the body is not a power-action record or names an unknown action; 404: unknown "
       "host or machine; 409: the action is not allowed in the machine's state; 500: the action "
       "failed"},
      {RouteKey::HostsUpdate, RouteRuns::kOther, "", kNoBody,
       "empty; the host list is fetched again", "503: the service is stopping"},
      {RouteKey::GenericPerf, RouteRuns::kResource, "genericperformancecounterinfo", kNoBody,
       kResourceSuccess, "500: the counter file could not be read, or a body could not be encoded"},
      {RouteKey::Status, RouteRuns::kOther, "", kNoBody,
       R"(`{"kinds":[...],"servers":[...]}`: per broadcaster kind (`kind`) its last pass )"
       R"((`lastStart`, `durationSeconds`, `collected` and `failed` hosts, `soapRequests`) and )"
       R"(`nextStart`, the pass members absent before the first pass ends; per vSphere server )"
       R"((`server`) the sessions kept (`sessionsKept`) and the requests in flight and queued )"
       R"((`inFlight`, `queued`))",
       ""},
  };
  return rows;
}

// The text depends on the route table, the configuration keys and the built-in paths, not on a
// loaded configuration, so the same program produces the same document each time.
std::string RouteReferenceMarkdown() {
  std::string out =
      "# Route reference\n"
      "\n"
      "<!-- Generated from the route table in src/app/routes.cpp: run\n"
      "     `cmake --build build --target route-doc` after changing it.\n"
      "     A unit test fails when this file and the code differ. -->\n"
      "\n"
      "The agent core calls the plug-in over HTTP/1.1 on its socket. Each route's path is a\n"
      "configuration key (docs/configuration.md); a route whose path is empty is not served.\n"
      "The method is not looked at.\n"
      "\n"
      "Every route shares these answers:\n"
      "\n"
      "- 404 with the text body `404 page not found` for a path that is not served;\n"
      "- 500 when its handler fails unexpectedly;\n"
      "- an error status carries the error text in the `Tallowmir-Plugin-Error-Code` header and\n"
      "  the body (`text/plain`); a JSON answer is `application/json`;\n"
      "- the answer's `X-Request-Id` is the request's.\n"
      "\n"
      "| Configuration key | Built-in path | Request body | 200 answer | Other statuses |\n"
      "|---|---|---|---|---|\n";
  // Default-constructed, so the second column shows built-in paths.
  const config::PluginPath defaults;
  for (const RouteContract& r : RouteContracts()) {
    const std::string& path = agent::RoutePath(defaults, r.key);
    // A row needs exactly five cells to fit the header above. The free texts go through Cell,
    // while the key and path are put in backticks as they are. An empty path reads "none (not
    // served)", and empty failures become a dash.
    out += "| `" + ConfigKeyOf(r.key) + "` | " +
           (path.empty() ? std::string("none (not served)") : "`" + path + "`") + " | " +
           Cell(r.request) + " | " + Cell(r.success) + " | " +
           (r.failures.empty() ? std::string("—") : Cell(r.failures)) + " |\n";
  }
  // Fixed text that follows the table. It describes the log line and the status answer in its own
  // words, so it has to be edited by hand when either changes. The four leading spaces make
  // Markdown show the log line as code, which keeps "<kind>" from being taken for a tag.
  out +=
      "\n"
      "## Self-report\n"
      "\n"
      "After every pass of a broadcaster kind the log has one info line:\n"
      "\n"
      "    <kind>Broadcaster pass: <N> hosts collected, <M> failed, took <duration>, <R> SOAP "
      "requests\n"
      "\n"
      "The hosts are the targets of the host list the pass went through (none for `hostsInfo` "
      "and\n"
      "`vcenterInfo`, which send what the hosts service holds); the SOAP requests are those the "
      "pass\n"
      "made, logins included. The status route (`pluginPath.status`, not served while empty) "
      "answers\n"
      "the same per kind as of its last pass, with the time of the next one, and per vSphere "
      "server the\n"
      "sessions the collections keep and the requests in flight and queued. A kind is listed "
      "from the\n"
      "start of its loop; its pass members appear when its first pass ends. Times are RFC 3339 "
      "in UTC.\n";
  return out;
}

}  // namespace vmwp::app
