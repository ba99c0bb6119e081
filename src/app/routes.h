#pragma once
// The routes on which the agent core calls the plug-in, as one table: what each takes, answers and
// fails with. The route registration reads the kind of the collecting routes from it, and the
// route reference (docs/routes.md) is written from it, so code and reference cannot drift apart.
#include <string>
#include <string_view>
#include <vector>

#include "agent/plugin_server.h"

namespace vmwp::app {

// What the collecting routes run.
enum class RouteRuns {
  kOther,       // a handler of its own
  kMonitoring,  // the monitoring dispatch of `kind`
  kResource,    // the resource dispatch of `kind`
};

struct RouteContract {
  agent::RouteKey key;
  RouteRuns runs = RouteRuns::kOther;
  std::string_view kind;      // the dispatch key of a collecting route
  std::string_view request;   // the request body
  std::string_view success;   // the body of a 200 answer
  std::string_view failures;  // the other statuses and when they come
};

// One row per route key, in RouteKey order.
[[nodiscard]] const std::vector<RouteContract>& RouteContracts();

// The route reference in Markdown: the table with each route's configuration key and built-in
// path, and the answers every route shares.
[[nodiscard]] std::string RouteReferenceMarkdown();

}  // namespace vmwp::app
