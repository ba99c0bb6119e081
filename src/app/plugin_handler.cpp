#include "app/plugin_handler.h"

#include "app/routes.h"
#include "hosts/update_route.h"
#include "json/writer.h"
#include "log/shared_log.h"
#include "model/inventory.h"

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

// A monitoring route: runs one dispatch operation under the request's context and answers its
// records as a JSON array. The events window stays where the broadcaster left it, so the events
// answered here still reach the broadcaster, once.
agent::HandleRoute MonitoringRoute(collect::MonitoringDispatchPtr dispatch,
                                   const collect::MonitoringKind& kind) {
  return [dispatch = std::move(dispatch),
          &kind](const agent::Request& req) -> Result<agent::Response> {
    auto result =
        dispatch->Collect(req.Ctx, kind, req.TransactionID, collect::EventWindowUse::kReadOnly);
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

// A resource route: runs the kind's dispatch under the request's context and answers one element
// per host that succeeded, each with its identity headers and body: [{"Header": {...}, "Data":
// ...}]. With `counters` (the performance-counters route) the counter file is read first; an
// unreadable file fails.
agent::HandleRoute ResourceRoute(collect::ResourceDispatchPtr dispatch,
                                 broadcast::CounterConfigReader counters = nullptr) {
  return [dispatch = std::move(dispatch),
          counters = std::move(counters)](const agent::Request& req) -> Result<agent::Response> {
    model::PerformanceCounterConfig cfg;
    if (counters) {
      auto read = counters();
      if (!read) {
        constexpr const char* kText = "failed to load/read performance counter config; error %v";
        log::SharedLog().Error(req.TransactionID, "ERROR-PERF-CONFIG-FILE", kText, read.error());
        return ErrorResponse(500, MakeError(log::Sprintf(kText, read.error())));
      }
      cfg = std::move(*read);
    }
    std::string body = "[";
    for (const collect::NonVirtualizationData& element :
         dispatch->Collect(req.Ctx, req.TransactionID, cfg)) {
      if (element.Data.error()) return ErrorResponse(500, element.Data.error());
      if (body.size() > 1) body += ',';
      auto header = json::TryMarshal(element.Header);
      if (!header) return ErrorResponse(500, header.error());
      body += "{\"Header\":" + *header + ",\"Data\":" + element.Data.text() + "}";
    }
    body += "]";
    return JsonResponse(std::move(body));
  };
}

// The status of a failed power action: a request turned down is the caller's (4xx), anything
// else a failure of the plug-in or the host (500).
agent::ResponseStatus PowerActionStatus(const Error& err) {
  using Reason = collectors::manage::RefusedError::Reason;
  const auto* refused = ErrorAs<collectors::manage::RefusedError>(err);
  if (refused == nullptr) return 500;
  switch (refused->Why()) {
    case Reason::kUnknownHost:
    case Reason::kUnknownMachine:
      return 404;
    case Reason::kNotAllowed:
      return 409;
    case Reason::kUnknownAction:
      return 400;
  }
  return 400;
}

// The action route: the body is a ManageActions record; the answer comes when the action ended.
agent::HandleRoute ActionRoute(collect::PowerActionDispatchPtr actions) {
  return [actions = std::move(actions)](const agent::Request& req) -> Result<agent::Response> {
    auto action = model::inventory::ReadManageActions(req.Body);
    if (!action) return ErrorResponse(400, action.error());
    if (Error err = actions->HandlePowerAction(req.Ctx, req.TransactionID, *action)) {
      return ErrorResponse(PowerActionStatus(err), err);
    }
    return JsonResponse("{\"status\":\"success\"}");
  };
}

// The connection-validation route: the body is a Credential record; the answer maps each host
// name of the server to its management addresses. The check logs out the session it opened.
agent::HandleRoute ValidateConnectionRoute(std::shared_ptr<vsphere::Metrics> validator) {
  return [validator = std::move(validator)](const agent::Request& req) -> Result<agent::Response> {
    auto body = model::inventory::ReadCredential(req.Body);
    if (!body) return ErrorResponse(400, body.error());
    // Under the request's token: a stop does not wait for a slow or silent server.
    auto names = validator->ValidateCredential(req.Ctx, *body);
    if (!names) return ErrorResponse(500, names.error());
    auto text = json::TryMarshal(*names);
    if (!text) return ErrorResponse(500, text.error());
    return JsonResponse(std::move(*text));
  };
}

}  // namespace

void PluginServerImpl::RegisterRoutes() {
  using agent::RouteKey;
  Server->RegisterRoute(RouteKey::HostsUpdate, hosts::HostsUpdateHandler(Event));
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
  if (PowerActions) Server->RegisterRoute(RouteKey::Action, ActionRoute(PowerActions));
  if (Validator) {
    Server->RegisterRoute(RouteKey::ValidateConnection, ValidateConnectionRoute(Validator));
  }
  if (Board) {
    Server->RegisterRoute(RouteKey::Status, [board = Board](const agent::Request&) {
      return Result<agent::Response>(JsonResponse(board->StatusJson()));
    });
  }
  // The collecting routes and their kinds come from the route table (docs/routes.md).
  for (const RouteContract& r : RouteContracts()) {
    if (r.runs == RouteRuns::kMonitoring && Dispatch) {
      Server->RegisterRoute(r.key, MonitoringRoute(Dispatch, collect::MonitoringKindOf(r.kind)));
    } else if (r.runs == RouteRuns::kResource) {
      if (auto it = Resources.find(r.kind); it != Resources.end()) {
        Server->RegisterRoute(
            r.key,
            ResourceRoute(it->second, r.key == RouteKey::GenericPerf ? CounterConfig : nullptr));
      }
    }
  }
}

// Reads the configuration file again, cancels the old reload context and starts a new
// broadcaster table under a fresh one. The old table's loops are joined after the lock is
// released: a loop still finishing its broadcast holds up only this request, not the next
// reload.
Result<agent::Response> PluginServerImpl::ReloadConfiguration(const agent::Request& req) {
  log::Log& log = log::SharedLog();
  std::shared_ptr<void> old_table;
  {
    std::lock_guard lock(reload_mu_);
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
    old_table = std::move(Table);
    auto [reload_ctx, reload_cancel] = WithCancel(Ctx);
    if (CtxReloadCfg) *CtxReloadCfg = reload_ctx;
    if (CancelReload) *CancelReload = reload_cancel;
    if (StartTable) Table = StartTable(reload_ctx, Cfg);
  }
  old_table.reset();  // joins the loops of the old table, whose context is cancelled
  log.Info(req.TransactionID, "configuration reloaded");
  return JsonResponse("{\"status\":\"reloaded\"}");
}

Error PluginServerImpl::Process(const Context& ctx, agent::UniqueFd listener,
                                std::string_view transactionID) {
  RegisterRoutes();
  return Server->Process(ctx, std::move(listener), transactionID);
}

}  // namespace vmwp::app
