#pragma once
// The plug-in server's dependencies and the routes through which the agent core calls the
// plug-in: host list, host-list update, configuration reload, the monitoring and resource
// kinds, power actions and credential checks.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <map>
#include "agent/client.h"
#include "agent/plugin_server.h"
#include "agent/socket.h"
#include "broadcast/broadcaster.h"
#include "broadcast/pass_board.h"
#include "broadcast/resource_broadcaster.h"

#include "collect/monitoring.h"
#include "collect/power_action.h"
#include "collect/resource.h"
#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "hosts/manager.h"
#include "vsphere/metrics.h"

namespace vmwp::app {

struct Controller {
  hosts::ManagerPtr Hm;
};

// Starts the broadcaster table of a configuration under a reload context; the returned object
// keeps it running until it is destroyed.
using StartTableFunc =
    std::function<std::shared_ptr<void>(const Context& reload_ctx, const config::Config& cfg)>;

struct PluginServerImpl {
  agent::PluginServerPtr Server;
  config::Config Cfg;
  Controller Ctrl;
  Context Ctx;
  Context* CtxReloadCfg = nullptr;
  vmwp::CancelFunc CancelFunc;
  vmwp::CancelFunc* CancelReload = nullptr;
  agent::Client* AgentClient = nullptr;
  broadcast::BroadcasterSerPtr CommonBroadcaster;
  hosts::BoolChannel ReloadEvent;
  hosts::BoolChannel Event;
  // The per-host dispatch behind the monitoring routes.
  collect::MonitoringDispatchPtr Dispatch;
  // Resource kind key -> the dispatch behind its route (kinds without a collector are absent).
  std::map<std::string, collect::ResourceDispatchPtr, std::less<>> Resources;
  // Carries out the power actions of the action route.
  collect::PowerActionDispatchPtr PowerActions;
  // Checks one set of credentials for the connection-validation route.
  std::shared_ptr<vsphere::Metrics> Validator;
  // Reads the counter file for the performance-counters route.
  broadcast::CounterConfigReader CounterConfig;
  // What the status route answers: the loops' passes and the sessions kept per server.
  broadcast::PassBoardPtr Board;
  // Reads the configuration file again for the reload route.
  std::function<Result<std::shared_ptr<const config::Config>>()> LoadConfig;
  StartTableFunc StartTable;
  std::shared_ptr<void> Table;

  // Registers the routes and serves the listener until the context ends or the agent core
  // asks the plug-in to shut down.
  Error Process(const Context& ctx, agent::UniqueFd listener, std::string_view transactionID);

 private:
  void RegisterRoutes();
  Result<agent::Response> ReloadConfiguration(const agent::Request& req);
  std::mutex reload_mu_;
};

}  // namespace vmwp::app
