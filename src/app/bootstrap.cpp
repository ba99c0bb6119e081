#include "app/bootstrap.h"

#include <cstdlib>
#include <exception>
#include <thread>

#include "agent/client.h"
#include "agent/plugin_server.h"
#include "agent/socket.h"
#include "agent/web_function.h"
#include "app/args.h"
#include "app/plugin_handler.h"
#include "app/run.h"
#include "broadcast/checksum.h"
#include "broadcast/loop.h"
#include "broadcast/sender.h"
#include "collect/dispatch.h"
#include "core/clock.h"
#include "hosts/host_down.h"
#include "hosts/manager.h"
#include "log/shared_log.h"
#include "vsphere/client.h"
#include "vsphere/metrics.h"

namespace vmwp::app {
namespace {

// The decipher channel's settings; VMWP_DECIPHER_DIR moves its socket out of /tmp (used when
// several plug-ins share a machine, e.g. under test).
agent::webfunctionService DecipherSettings() {
  agent::webfunctionService s;
  if (const char* dir = std::getenv("VMWP_DECIPHER_DIR"); dir != nullptr && *dir != '\0') {
    s.Dir = dir;
    if (s.Dir.back() != '/') s.Dir += '/';
  }
  return s;
}

Error Wire(const Context& main_ctx, const config::Config& cfg, const CancelFunc& main_cancel,
           Context& reload_ctx, CancelFunc& reload_cancel, const std::string& tx) {
  // Every vSphere connection verifies certificates as configured.
  vsphere::SetTlsSettings({cfg.InsecureSkipVerify, cfg.CABundlePath});

  hosts::BoolChannel reload_event(0);
  hosts::BoolChannel reconnect(0);
  hosts::BoolChannel event(0);

  agent::WebFunctionServicePtr web_function = agent::NewWebFunctionService(DecipherSettings());
  agent::ClientImpl agent_client(PluginToCorePipe);

  // Everything below runs until the main context ends; on the way out it is cancelled first so
  // that the tasks it owns stop before their owners are destroyed.
  auto scope = WithCancel(main_ctx);
  const Context ctx = scope.first;
  const CancelFunc cancel = scope.second;
  struct CancelOnExit {
    CancelFunc cancel;
    ~CancelOnExit() { cancel(); }
  };

  auto hm = hosts::NewService(ctx, agent_client, tx, *web_function, reload_event, reconnect, event);
  if (!hm) return Wrap(hm.error(), "failed to create new hosts service");
  hosts::ManagerPtr manager = *hm;
  CancelOnExit stop_services{cancel};

  const config::AgentPath& paths = cfg.AgentPath;
  hosts::HostDownProcessorPtr host_down = hosts::NewHostDownProcessor(
      paths.Data, paths.Registration, paths.Heartbeat, paths.WebFunction, agent_client, nullptr);
  std::jthread host_down_task([&host_down, ctx = ctx, status = manager->Disconnected(),
                               tx]() mutable { host_down->Handle(ctx, status, tx); });
  CancelOnExit stop_tasks{cancel};  // before the task above is joined

  broadcast::ChecksumServPtr checksum = broadcast::GetHandler();
  auto sender =
      std::make_shared<broadcast::BroadCast>(checksum, agent_client, std::make_shared<realClock>());

  auto start_table = [&, manager, sender](const Context& reload) -> std::shared_ptr<void> {
    return std::shared_ptr<broadcast::Broadcasters>(
        broadcast::StartBroadcasters(ctx, agent_client, sender, manager, reload, tx, reload_event));
  };

  PluginServerImpl server;
  server.Server = agent::NewPluginServer(cfg.PluginPath);
  server.Cfg = cfg;
  server.Ctrl.Hm = manager;
  server.Ctx = ctx;
  server.CtxReloadCfg = &reload_ctx;
  server.CancelFunc = main_cancel;
  server.CancelReload = &reload_cancel;
  server.AgentClient = &agent_client;
  server.CommonBroadcaster = sender;
  server.ReloadEvent = reload_event;
  server.Event = event;
  server.Dispatch = collect::NewMetrics(std::make_shared<vsphere::metrics>(),
                                        broadcast::GetHandler(), std::make_shared<realClock>());
  server.LoadConfig = [] { return config::Load(ConfigPath()); };
  server.StartTable = start_table;
  server.Table = start_table(reload_ctx);

  auto listener = agent::ListenPipe(CoreToPluginPipe);
  if (!listener) return Wrap(listener.error(), "failed to start plugin server");
  Error err = server.Process(ctx, std::move(*listener), tx);
  cancel();
  server.Table.reset();
  if (err) return Wrap(err, "failed to start plugin server");
  return nullptr;
}

}  // namespace

BootstrapFunc Bootstrap = [](const Context& main_ctx, const config::Config& cfg,
                             const CancelFunc& main_cancel, Context& reload_ctx,
                             CancelFunc& reload_cancel, const std::string& tx) -> Error {
  return RecoverFatal(
      [&] { return Wire(main_ctx, cfg, main_cancel, reload_ctx, reload_cancel, tx); });
};

Error RecoverFatal(const std::function<Error()>& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return MakeError(std::string("fatal error: ") + e.what());
  } catch (...) {
    return MakeError("fatal error: unknown exception");
  }
}

}  // namespace vmwp::app
