#include "app/plugin_handler.h"

#include "hosts/update_route.h"
#include "json/writer.h"
#include "log/shared_log.h"

namespace vmwp::app {
namespace {

agent::Response JsonResponse(std::string body) {
  agent::Response r;
  r.Status = 200;
  r.Headers.SetKeyValue(agent::header::kContentType, "application/json");
  r.Body = std::move(body);
  return r;
}

agent::Response ErrorResponse(agent::ResponseStatus status, const Error& err) {
  agent::Response r;
  r.SetError(status, err);
  return r;
}

// A monitoring route: runs one dispatch operation and answers its records as a JSON array.
agent::HandleRoute MonitoringRoute(
    collect::MetricsPtr dispatch,
    Result<collect::MetricsResult> (collect::Metrics::*op)(std::string_view)) {
  return
      [dispatch = std::move(dispatch), op](const agent::Request& req) -> Result<agent::Response> {
        auto result = ((*dispatch).*op)(req.TransactionID);
        if (!result) return ErrorResponse(500, result.error());
        std::vector<model::serverMonitoring::HostData> records;
        records.reserve(result->Data.size());
        for (const auto& record : result->Data) {
          if (record) records.push_back(*record);
        }
        auto text = json::TryMarshal(records);
        if (!text) return ErrorResponse(500, text.error());
        return JsonResponse(std::move(*text));
      };
}

}  // namespace

void PluginServerImpl::RegisterRoutes() {
  using agent::RouteKey;
  Server->RegisterRoute(RouteKey::HostsUpdate, hosts::HostsUpdateHandler(Ctx, Event));
  Server->RegisterRoute(RouteKey::Hosts,
                        [this](const agent::Request& req) -> Result<agent::Response> {
                          auto servers = Ctrl.Hm->GetHostsInformation(req.TransactionID);
                          if (!servers) return ErrorResponse(500, servers.error());
                          auto text = json::TryMarshal(*servers);
                          if (!text) return ErrorResponse(500, text.error());
                          return JsonResponse(std::move(*text));
                        });
  Server->RegisterRoute(RouteKey::ReloadConfig,
                        [this](const agent::Request& req) { return ReloadConfiguration(req); });
  if (Dispatch) {
    Server->RegisterRoute(RouteKey::Performance,
                          MonitoringRoute(Dispatch, &collect::Metrics::Performance));
    Server->RegisterRoute(RouteKey::HostServices,
                          MonitoringRoute(Dispatch, &collect::Metrics::HostServices));
    Server->RegisterRoute(RouteKey::Events, MonitoringRoute(Dispatch, &collect::Metrics::Events));
    Server->RegisterRoute(RouteKey::Datastores,
                          MonitoringRoute(Dispatch, &collect::Metrics::Datastores));
    Server->RegisterRoute(RouteKey::Sensors, MonitoringRoute(Dispatch, &collect::Metrics::Sensors));
  }
}

// Reads the configuration file again, ends the broadcaster table of the old reload context and
// starts a new one under a fresh reload context.
Result<agent::Response> PluginServerImpl::ReloadConfiguration(const agent::Request& req) {
  std::lock_guard lock(reload_mu_);
  log::Log& log = log::SharedLog();
  if (LoadConfig) {
    auto cfg = LoadConfig();
    if (!cfg) {
      log.Error(req.TransactionID, "DataNotRetrivedErr", "Error while reading config: %v",
                ErrorText(cfg.error()));
      return ErrorResponse(500, cfg.error());
    }
    Cfg = **cfg;
  }
  if (CancelReload != nullptr) (*CancelReload)();
  Table.reset();  // joins the loops of the old table
  auto [reload_ctx, reload_cancel] = WithCancel(Ctx);
  if (CtxReloadCfg) *CtxReloadCfg = reload_ctx;
  if (CancelReload) *CancelReload = reload_cancel;
  if (StartTable) Table = StartTable(reload_ctx);
  log.Info(req.TransactionID, "configuration reloaded");
  return JsonResponse("{\"status\":\"reloaded\"}");
}

Error PluginServerImpl::Process(const Context& ctx, agent::UniqueFd listener,
                                std::string_view transactionID) {
  RegisterRoutes();
  return Server->Process(ctx, std::move(listener), transactionID);
}

}  // namespace vmwp::app
