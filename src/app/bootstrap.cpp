/*
 * Builds the running plug-in out of its parts and keeps it alive until the server stops. Wire
 * creates the hosts service, the host-down task, the sender, the broadcaster loops and the plug-in
 * server, and joins them through shared channels, contexts and one status board. The broadcaster
 * table is built by the same function at start-up and for a reload, while the manager, sender and
 * real-time dispatch are made once. Shutdown relies on the order of the local variables in Wire:
 * guards cancel the context before the tasks and objects that use it are destroyed. Factories lets
 * a caller replace the main parts.
 */
#include "app/bootstrap.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <limits>
#include <thread>

#include "agent/client.h"
#include "agent/plugin_server.h"
#include "agent/socket.h"
#include "agent/web_function.h"
#include "app/args.h"
#include "app/plugin_handler.h"
#include "app/run.h"
#include "broadcast/hosts_info.h"
#include "broadcast/metric_broadcasters.h"
#include "broadcast/realtime_broadcaster.h"
#include "broadcast/resource_broadcaster.h"
#include "broadcast/sender.h"
#include "checksum/store.h"
#include "collect/realtime.h"
#include "collectors/asset/asset.h"
#include "collectors/inventory/host_inventory.h"
#include "collectors/manage/actions.h"
#include "collectors/performance/counter_file.h"
#include "collectors/performance/performance.h"
#include "collectors/relations/relations.h"
#include "core/signal.h"
#include "hosts/service.h"
#include "hosts/vcenter.h"
#include "log/shared_log.h"
#include "vsphere/client.h"

namespace vmwp::app {
namespace {

// From the signal to the end of the closing work (logouts of every session, side by side), so
// the process ends within 2 s whatever is hung.
constexpr std::chrono::milliseconds kExitBudget{1500};

// The decipher channel's settings; VMWP_DECIPHER_DIR moves its socket out of /tmp (used when
// several plug-ins share a machine, e.g. under test).
agent::webfunctionService DecipherSettings() {
  agent::webfunctionService s;
  // A variable that is set but empty counts as unset.
  if (const char* dir = std::getenv("VMWP_DECIPHER_DIR"); dir != nullptr && *dir != '\0') {
    s.Dir = dir;
    // PipeName joins Dir and Name without a separator, so the slash is added here: "/run/a" leads
    // to "/run/a/decipher-service-channel".
    if (s.Dir.back() != '/') s.Dir += '/';
  }
  return s;
}

checksum::ChecksumServPtr NewChecksums(const config::Config& cfg, const std::string& file,
                                       std::shared_ptr<Clock> clock) {
  // The handler gets its own copy of cfg, so it does not depend on how long the caller's record
  // lives.
  return checksum::NewChecksumHandler({checksum::NewChecksumFileService(file),
                                       std::make_shared<const config::Config>(cfg),
                                       std::move(clock)});
}

// Ends each pass of a broadcaster that keeps checksums or events windows by writing the
// checksum records once, without the entries of targets no longer configured.
class flushingBroadcaster final : public broadcast::Broadcaster {
 public:
  // The store must be the one the inner broadcaster's checksums write to, otherwise the flush
  // would miss this pass's records.
  flushingBroadcaster(broadcast::BroadcasterPtr inner, checksum::StorePtr store,
                      collect::HostListReader hostList)
      : inner_(std::move(inner)), store_(std::move(store)), hostList_(std::move(hostList)) {}

  Error Broadcast(std::string_view transactionID, const Context& ctx,
                  agent::Client& client) override {
    Error err = inner_->Broadcast(transactionID, ctx, client);
    // Without a reader or a list it is unknown which targets are configured, so nothing is
    // dropped. A list that exists but is empty does reach Retain, with no addresses.
    if (const hosts::HostList list = hostList_ ? hostList_() : nullptr) {
      std::vector<std::string> addresses;
      addresses.reserve(list->size());
      for (const model::Host& host : *list) addresses.push_back(host.Address);
      store_->Retain(addresses);
    }
    (void)store_->Flush(transactionID);  // logged by the store
    // The records are flushed after a failed pass as well, and the caller still gets the pass's
    // own error.
    return err;
  }

 private:
  const broadcast::BroadcasterPtr inner_;
  const checksum::StorePtr store_;
  const collect::HostListReader hostList_;
};

checksum::CfgServicePtr ChecksumFile(const TableDeps& deps) {
  // A store given in deps is preferred; otherwise one is made for the checksum file's path.
  return deps.checksumStore ? deps.checksumStore
                            : checksum::NewChecksumFileService(deps.checksumFile);
}

}  // namespace

std::map<std::string, CollectorFactory, std::less<>> DefaultCollectors() {
  // The keys must equal those of the resource list in BuildBroadcasterTable, which looks the
  // factories up by them; a key spelt differently would silently leave its kind out. The values
  // are functions, so nothing is built until a dispatch object calls them.
  return {
      {"asset",
       [] {
         return collectors::asset::NewAssetCollector(collectors::asset::NewLicenseService(),
                                                     NewRealClock());
       }},
      {"systemstate",
       [] { return collectors::relations::NewSystemStateCollector(NewRealClock()); }},
      {"relations",
       [] {
         return collectors::relations::NewRelationsCollector(collectors::inventory::NewMOService);
       }},
      {"hostsInventory",
       [] {
         return collectors::inventory::NewHostInventoryCollector(
             collectors::inventory::NewInventoryServices, NewRealClock());
       }},
      {"hostsPerformance",
       [] {
         return collectors::performance::NewHostPerformanceCollector(
             collectors::performance::NewPerfQueries(), NewRealClock());
       }},
      {"genericperformancecounterinfo",
       [] {
         return collectors::performance::NewGenericPerformanceCollector(
             collectors::performance::NewPerfQueries(), NewRealClock());
       }},
  };
}

broadcast::CounterConfigReader CounterFileReader(const std::string& programDir) {
  auto service = collectors::performance::NewPerfCfgService(
      std::make_shared<const json::FactoryJSONImpl>(),
      collectors::performance::CounterFilePath(programDir));
  // The reader holds its own copy of the service pointer and can therefore be called long after
  // this function has returned.
  return [service] { return service->GetPerformanceCounterConfig(); };
}

Factories DefaultFactories() {
  Factories f;
  f.NewService = [](const Context& ctx, const config::Config& cfg, agent::Client& client,
                    std::string tx, agent::WebFunctionService& web, hosts::BoolChannel reload,
                    hosts::BoolChannel reconnect, hosts::BoolChannel event) {
    hosts::ServiceDeps deps;
    // The service gets a copy of the configuration, independent of the caller's record.
    deps.cfg = std::make_shared<const config::Config>(cfg);
    return hosts::NewServiceWith(ctx, client, std::move(tx), web, std::move(reload),
                                 std::move(reconnect), std::move(event), std::move(deps));
  };
  f.NewHostDownProcessor = hosts::NewHostDownProcessor;
  f.StartBroadcasters = broadcast::StartBroadcasters;
  // Wire is itself an entry of the set it later receives as its factories argument, so a caller
  // can replace the whole wiring or just single parts of it.
  f.Bootstrap = Wire;
  f.Collectors = DefaultCollectors();
  return f;
}

broadcast::BroadcasterTable BuildBroadcasterTable(const config::Config& cfg,
                                                  const TableDeps& deps) {
  const std::string& data = cfg.AgentPath.Data;
  const config::BrokerPath& broker = cfg.BrokerPath;
  // Snapshot intervals of this configuration.
  const checksum::CfgServicePtr file = ChecksumFile(deps);
  // Built from the configuration passed in, so a table made for a reload works with the new
  // intervals while the store behind it is found through the same checksum file.
  const checksum::ChecksumServPtr checksums =
      checksum::NewChecksumHandler({file, std::make_shared<const config::Config>(cfg), deps.clock});
  const checksum::StorePtr store = checksum::StoreOf(file);
  // Captures by reference and is used within this function alone; the broadcaster it makes holds
  // copies of the store and the reader.
  auto flushing = [&](broadcast::BroadcasterPtr b) -> broadcast::BroadcasterPtr {
    return std::make_shared<flushingBroadcaster>(std::move(b), store, deps.hostList);
  };

  broadcast::BroadcasterTable table;
  table["hostsInfo"] =
      flushing(broadcast::NewHostsInfoBroadcaster(deps.hosts, data, checksums, NewRealClock()));
  // Not wrapped in flushing: this broadcaster is given no checksums, so its pass leaves no records
  // to write.
  table["vcenterInfo"] =
      broadcast::NewVCenterInfoBroadcaster(deps.hosts, data, hosts::NewVCenterService());

  // One pool per table, shared by the monitoring dispatch and the resource dispatches below
  // through dispatchDeps.
  const auto sessions = std::make_shared<collect::SessionPool>(deps.vsphere);
  // Filled by position, so a change to the order of the fields in DispatchDeps has to be repeated
  // here and at route_deps in Wire.
  const collect::DispatchDeps dispatchDeps{deps.vsphere,  checksums, NewRealClock(),
                                           deps.hostList, {},        sessions};
  if (deps.board) {
    // Read while this table's pool lives; a newer table's pool replaces it on reload.
    deps.board->SetSessions([weak = std::weak_ptr<collect::SessionPool>(sessions)] {
      const auto pool = weak.lock();
      // The board outlives a table. It holds a weak pointer so that it does not keep an old pool
      // and its sessions alive; once the pool is gone the answer is an empty map.
      return pool ? pool->KeptByServer() : std::map<std::string, std::size_t>{};
    });
  }
  // The five metric kinds share one dispatch object: it holds no per-call state.
  const collect::MonitoringDispatchPtr monitoring = collect::NewMonitoringDispatch(dispatchDeps);
  // The second members are references into cfg, so these lists must not outlive it; the
  // broadcasters are created before the function returns.
  const std::pair<std::string_view, const std::string&> metric[] = {
      {"performance", broker.Performance},
      {"services", broker.Service},
      {"events", broker.Event},
      {"sensors", broker.Sensor},
      {"datastores", broker.Datastore},
  };
  for (const auto& [key, brokerPath] : metric) {
    // Each kind gets a wrapper and broadcaster of its own around the shared dispatch, and differs
    // in the kind and the broker path.
    table[std::string(key)] = flushing(broadcast::NewMetricBroadcaster(
        collect::MonitoringKindOf(key), monitoring, data, brokerPath, deps.sender));
  }

  // Every resource broadcaster has a dispatch object of its own, which makes its collectors.
  const std::pair<std::string_view, const std::string&> resource[] = {
      {"asset", broker.Asset},
      {"systemstate", broker.Systemstate},
      {"hostsInventory", broker.HostsInventory},
      {"relations", broker.Relations},
      {"hostsPerformance", broker.HostsPerformance},
      {"genericperformancecounterinfo", broker.GenericPerfBroker},
  };
  for (const auto& [key, brokerPath] : resource) {
    const auto collector = deps.collectors.find(key);
    // A kind without a factory is left out of the table and is not an error, so a caller may
    // supply a smaller set of collectors.
    if (collector == deps.collectors.end()) continue;
    auto dispatch = std::make_shared<collect::ResourceDispatch>(collect::ResourceKindOf(key),
                                                                collector->second, dispatchDeps);
    // The counter configuration concerns one kind; the others receive an empty reader.
    table[std::string(key)] = broadcast::NewResourceBroadcaster(
        std::move(dispatch), data, brokerPath, deps.sender,
        key == "genericperformancecounterinfo" ? deps.counterConfig : nullptr);
  }
  return table;
}

static_assert(config::kDefaultRetrievePageSize == vsphere::kDefaultRetrievePageSize,
              "a record without retrievePageSize and a session without settings page alike");

void ApplyTransportSettings(const config::Config& cfg) {
  vsphere::TransportSettings t;
  t.tls = {cfg.InsecureSkipVerify, cfg.CABundlePath};
  // Zero or a negative size keeps the default of TransportSettings.
  if (cfg.MaxResponseSizeMB > 0) {
    // The cap of 2^20 MB comes to 2^40 bytes, so the shift below cannot overflow a 64-bit size. A
    // setting of 64 becomes 64 << 20 = 67108864 bytes.
    const std::int64_t mb = std::min<std::int64_t>(cfg.MaxResponseSizeMB, std::int64_t{1} << 20);
    t.max_body_bytes = static_cast<std::size_t>(mb) << 20;
  }
  // Loading refuses values out of range; a record built otherwise is held to it too.
  t.retrieve_page_size = static_cast<std::int32_t>(
      std::clamp<std::int64_t>(cfg.RetrievePageSize, 1, std::numeric_limits<std::int32_t>::max()));
  // Raised to at least 1, since a limit of 0 would let no request through, and held to the
  // configured maximum before the cast to an unsigned type, where a negative value would become
  // huge.
  t.max_in_flight_per_server = static_cast<std::size_t>(
      std::clamp<std::int64_t>(cfg.MaxRequestsPerServer, 1, config::kMaxMaxRequestsPerServer));
  vsphere::SetTransportSettings(std::move(t));
}

Error Wire(const Context& main_ctx, const config::Config& cfg, const CancelFunc& main_cancel,
           Context& reload_ctx, CancelFunc& reload_cancel, const std::string& tx,
           const Factories& factories) {
  // Done first, so that the services created below start with the configured TLS and size
  // settings.
  ApplyTransportSettings(cfg);
  // On the way out (interrupt, termination, the shutdown route) what is under way with vSphere
  // ends at once, and the closing work (logouts) has a fixed budget.
  const CancelRegistration on_exit = main_ctx.OnCancel([] {
    // Computed when the cancellation arrives, not at start-up: a signal at second 10.0 sets the
    // end to 11.5. The exit deadline and the engine get the same point in time, so their budgets
    // do not add up.
    const auto deadline = std::chrono::steady_clock::now() + kExitBudget;
    SetExitDeadline(deadline);
    vsphere::DefaultEngine().BeginExit(deadline);
  });

  // The channels link the parts: reload_event goes to the hosts service, the broadcaster loops and
  // the server, event to the hosts service and the server, and reconnect to the hosts service
  // alone.
  hosts::BoolChannel reload_event(0);
  hosts::BoolChannel reconnect(0);
  hosts::BoolChannel event(0);

  agent::WebFunctionServicePtr web_function = agent::NewWebFunctionService(DecipherSettings());
  // Handed on by reference or pointer to the services, sender and server below, so it has to be
  // declared before them and be destroyed after them.
  agent::ClientImpl agent_client(PluginToCorePipe);
  const std::shared_ptr<Clock> clock = NewRealClock();
  const std::string checksum_file = checksum::ChecksumFilePath(ConfigPath());

  // Everything below runs until the main context ends; on the way out it is cancelled first so
  // that the tasks it owns stop before their owners are destroyed.
  auto scope = WithCancel(main_ctx);
  const Context ctx = scope.first;
  const CancelFunc cancel = scope.second;
  // Locals are destroyed in reverse order, so a guard of this type cancels the context before the
  // destruction of whatever was declared above it. That holds for each return after it.
  struct CancelOnExit {
    CancelFunc cancel;
    ~CancelOnExit() { cancel(); }
  };

  // The checksum records reach the file at the end of each pass and, last, here on the way out.
  struct FlushOnExit {
    // Declared ahead of the manager, the tasks and the server, so its destructor runs after theirs
    // and the last flush includes what they recorded while stopping. It also runs when the hosts
    // service cannot be created.
    checksum::StorePtr store;
    std::string tx;
    ~FlushOnExit() { (void)store->Flush(tx); }
  } flush_checksums{checksum::StoreOf(checksum::NewChecksumFileService(checksum_file)), tx};

  auto hm = factories.NewService(ctx, cfg, agent_client, tx, *web_function, reload_event, reconnect,
                                 event);
  if (!hm) return Wrap(hm.error(), "failed to create new hosts service");
  hosts::ManagerPtr manager = *hm;
  // Placed after the manager, so the context has ended by the time the manager is released.
  CancelOnExit stop_services{cancel};

  const config::AgentPath& paths = cfg.AgentPath;
  hosts::HostDownProcessorPtr host_down = factories.NewHostDownProcessor(
      paths.Data, paths.Registration, paths.Heartbeat, paths.WebFunction, agent_client, nullptr);
  // host_down is captured by reference and must outlive the thread, which is why the thread is
  // declared after it and joined before it goes. The lambda takes no stop token, so the stop
  // request of jthread has no effect on it; the end of ctx has to finish the task, or the join
  // would hang.
  std::jthread host_down_task([&host_down, ctx = ctx, status = manager->Disconnected(),
                               tx]() mutable { host_down->Handle(ctx, status, tx); });
  CancelOnExit stop_tasks{cancel};  // before the task above is joined

  // Made once and shared by the loops of every table, the real-time listener and the server, so
  // all of them send through the same object.
  auto sender = std::make_shared<broadcast::Sender>(NewChecksums(cfg, checksum_file, clock),
                                                    agent_client, clock);
  const std::shared_ptr<vsphere::Metrics> vsphere_layer = std::make_shared<vsphere::metrics>();
  // Asks for the current list on each call, so a changed host list is seen without building the
  // table again.
  const collect::HostListReader host_list = [] { return hosts::CurrentHostList(); };
  // SetupOsArgs must have run before Wire, because the program directory is empty until then and
  // the counter file's path is formed here once.
  const broadcast::CounterConfigReader counter_config =
      CounterFileReader(GetServiceInit().GetExecutablePath());
  // What the loops report about their passes, for the status route. The requests in flight and
  // queued per server come from the HTTP engine.
  const auto board = std::make_shared<broadcast::PassBoard>();
  board->SetServerLoads([] {
    std::vector<broadcast::ServerLoad> out;
    for (const vsphere::ServerLoad& l : vsphere::DefaultEngine().Loads()) {
      // A copy, so that the port can be cut off: "esx1:443" becomes "esx1", while "esx1:8443" does
      // not end in ":443" and stays as it is.
      std::string server = l.server;
      // Sessions are listed by address: without the default HTTPS port the two lists meet.
      if (server.ends_with(":443")) server.resize(server.size() - 4);
      out.push_back({std::move(server), l.in_flight, l.queued});
    }
    return out;
  });
  // Filled by position, in the order of the fields of TableDeps; the board is set by name
  // afterwards.
  TableDeps table_deps{agent_client,  manager, sender,        vsphere_layer,
                       host_list,     clock,   checksum_file, factories.Collectors,
                       counter_config};
  table_deps.board = board;

  // The real-time listeners: each host's event stream, pushed as relations and one-guest
  // inventory changes.
  const auto realtime = std::make_shared<collect::RealTimeDispatch>(collect::RealTimeDeps{
      vsphere_layer,
      host_list,
      [] {
        return collectors::relations::NewRelationsCollector(collectors::inventory::NewMOService);
      },
      [] { return collectors::inventory::NewInventoryServices().guest; },
  });

  // Captures Wire's locals by reference, so it must not be called after Wire has returned; the
  // server that keeps a copy is itself a local declared later. The returned pointer hides the
  // type, but releasing it still destroys the RunningLoops.
  auto start_table = [&](const Context& reload,
                         const config::Config& table_cfg) -> std::shared_ptr<void> {
    // Applied before the table is built, so that new sessions do not start with the earlier
    // settings.
    ApplyTransportSettings(table_cfg);  // a reload's certificate and size settings too
    broadcast::StartOptions options;
    options.cfg = std::make_shared<const config::Config>(table_cfg);
    options.table = BuildBroadcasterTable(table_cfg, table_deps);
    options.board = board;
    options.startListener =
        broadcast::AsListenerStart(std::make_shared<broadcast::realTimeEventBroadcaster>(
            realtime, table_cfg.AgentPath.Data, sender));
    // The loops get two contexts: ctx, which ends with the whole plug-in, and reload, which
    // belongs to this table and can end while the rest goes on.
    return std::shared_ptr<broadcast::RunningLoops>(factories.StartBroadcasters(
        ctx, agent_client, reload, tx, reload_event, std::move(options)));
  };

  PluginServerImpl server;
  server.Server = agent::NewPluginServer(cfg.PluginPath);
  server.Cfg = cfg;
  server.Ctrl.Hm = manager;
  server.Ctx = ctx;
  // A pointer to the caller's variable and not a copy, like CancelReload below, so the server
  // works on the same context and cancel function as the caller. Both must outlive the server.
  server.CtxReloadCfg = &reload_ctx;
  // The main cancel function, not the local one: ending ctx alone would not run on_exit, and the
  // exit deadline would not be set.
  server.CancelFunc = main_cancel;
  server.CancelReload = &reload_cancel;
  server.AgentClient = &agent_client;
  server.CommonBroadcaster = sender;
  server.ReloadEvent = reload_event;
  server.Event = event;
  // The routes have dispatch objects and collectors of their own, apart from the loops'.
  const collect::DispatchDeps route_deps{
      vsphere_layer, NewChecksums(cfg, checksum_file, clock), NewRealClock(), host_list, {}};
  server.Dispatch = collect::NewMonitoringDispatch(route_deps);
  // Uses the same factories as the table, but covers whatever keys are present, without a fixed
  // list.
  for (const auto& [key, make] : factories.Collectors) {
    server.Resources[key] =
        std::make_shared<collect::ResourceDispatch>(collect::ResourceKindOf(key), make, route_deps);
  }
  server.PowerActions = std::make_shared<collect::PowerActionDispatch>(
      route_deps,
      collectors::manage::NewActionService(
          collectors::inventory::NewMOService(), collectors::manage::NewPowerOperations(),
          [](const Context& c, std::chrono::nanoseconds d) { return Sleep(c, d); }));
  server.Validator = vsphere_layer;
  server.CounterConfig = counter_config;
  server.Board = board;
  // ConfigPath() is evaluated at each call, and the file is loaded anew then.
  server.LoadConfig = [] { return config::Load(ConfigPath()); };
  server.StartTable = start_table;
  // The first table starts the way a reloaded one does, through start_table, with the caller's
  // reload context. The server holds the handle to the loops.
  server.Table = start_table(reload_ctx, cfg);

  // Opened last, when the server's fields are filled, so no request can arrive at a half-built
  // server. If it fails, the guards above stop the loops and tasks already started.
  auto listener = agent::ListenPipe(CoreToPluginPipe);
  if (!listener) return Wrap(listener.error(), "failed to start plugin server");
  Error err = server.Process(ctx, std::move(*listener), tx);
  // The context ends before the table is released, so the loops have been told to stop when their
  // handle goes, and the objects they use still exist. The guards call cancel again on return, so
  // it has to accept repeated calls.
  cancel();
  server.Table.reset();
  if (err) return Wrap(err, "failed to start plugin server");
  return nullptr;
}

// Turns an exception that leaves body into an error, for example a runtime_error "x" into "fatal
// error: x". It covers the calling thread alone: an exception that escapes another thread's
// function still ends the process, and so does a crash.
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
