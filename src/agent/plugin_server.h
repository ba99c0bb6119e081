#pragma once
// The server through which the agent core calls the plug-in: HTTP/1.1 requests (keep-alive) on
// the core-to-plug-in socket, dispatched by path to the handlers that the owning services
// register for the configuration's plug-in routes.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/protocol.h"
#include "agent/socket.h"
#include "config/config.h"
#include "core/context.h"
#include "core/error.h"

namespace vmwp::agent {

// The plug-in routes of the configuration.
enum class RouteKey {
  Hosts,
  Shutdown,
  Performance,
  HostServices,
  Events,
  Datastores,
  Sensors,
  ReloadConfig,
  ValidateConnection,
  Asset,
  Systemstate,
  HostsInventory,
  Relations,
  HostsPerformance,
  Action,
  HostsUpdate,
  GenericPerf,
  Status,
};

// The configured path of a route; empty when the route is not served.
const std::string& RoutePath(const config::PluginPath& paths, RouteKey key);

struct PluginServerOptions {
  std::size_t max_request_body = 4 * 1024 * 1024;
  // Time allowed for a whole request, headers and body, to arrive, counted from when the server
  // starts waiting for it; so also the idle time of a kept-alive connection. One deadline per
  // request: a peer that sends a byte now and then cannot hold a connection longer.
  std::chrono::milliseconds request_timeout{30'000};
  // Time allowed for writing a whole response.
  std::chrono::milliseconds write_timeout{30'000};
  std::size_t max_connections = 32;
  // Accepts a connection of the listening socket as accept(2) does; accept4 when unset.
  std::function<int(int listener)> accept;
};

class PluginServer {
 public:
  virtual ~PluginServer() = default;
  // Installs the handler of a route (replacing an earlier one). Register before Process.
  virtual void RegisterRoute(RouteKey key, HandleRoute handler) = 0;
  // Serves the listening socket until ctx is cancelled or the shutdown route is called; a
  // handler registered for the shutdown route runs before the server stops. Each request's Ctx
  // is a child of ctx that is cancelled as the server stops, before it waits for the handlers
  // still running.
  virtual Error Process(const Context& ctx, UniqueFd listener, std::string_view transactionID) = 0;
};
using PluginServerPtr = std::unique_ptr<PluginServer>;

PluginServerPtr NewPluginServer(config::PluginPath paths, PluginServerOptions options = {});

}  // namespace vmwp::agent
