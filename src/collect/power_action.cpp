/*
 * Carries out a power action on one virtual machine: the request's UUID selects a configured host,
 * a session to it yields its host systems, and the action service acts on the one chosen. The
 * public method finds the host and logs failures; the private one works inside the session
 * callback. An unknown host or machine comes back as a RefusedError, so callers can tell it from
 * other failures.
 */
#include "collect/power_action.h"

#include <utility>

#include "collect/resource.h"
#include "log/shared_log.h"

namespace vmwp::collect {

using collectors::manage::MakeRefused;
using collectors::manage::RefusedError;

PowerActionDispatch::PowerActionDispatch(DispatchDeps deps,
                                         collectors::manage::ActionServicePtr actions)
    : deps_(std::move(deps)), actions_(std::move(actions)) {
  if (!deps_.closeSession) deps_.closeSession = LogoutSession;
}

Error PowerActionDispatch::HandlePowerAction(const Context& ctx, std::string_view transactionID,
                                             const model::inventory::ManageActions& req) {
  const hosts::HostList list = deps_.hostList ? deps_.hostList() : nullptr;
  if (!list || list->empty()) return MakeError("no hosts found for performing handle power action");
  // Points into *list, so list must stay in scope until handlePowerAction returns. With duplicate
  // UUIDs the first host in the list wins.
  const model::Host* host = nullptr;
  for (const model::Host& h : *list) {
    if (h.UUID == req.UUID) {
      host = &h;
      break;
    }
  }
  if (host == nullptr) {
    return MakeRefused(RefusedError::Reason::kUnknownHost,
                       log::Sprintf("No such host UUID %s found in data center", req.UUID));
  }
  Error err = handlePowerAction(ctx, *host, req);
  if (err) {
    log::SharedLog().Error(
        transactionID, "HandlePowerActionError",
        "Error in handling power action for vm %s and instanceID %s on host %s and action was %v",
        req.GuestName, req.InstanceID, req.IPAddress, req.ActionType);
  }
  return err;
}

Error PowerActionDispatch::handlePowerAction(const Context& ctx, const model::Host& host,
                                             const model::inventory::ManageActions& req) {
  const WorkerEnv env{.vm = *deps_.vm, .closeSession = deps_.closeSession};
  return WithHostSystems(ctx, env, host, {"config", "vm"}, [&](const Connected& c) -> Error {
    auto chosen = ChooseHostSystem(c.systems, host.Address, IsVCenterTarget(host, c.isVCenter));
    if (!chosen) return MakeError("no host system found for host " + host.Address);
    // Runs on the context and connection handed to the callback, not on the outer ctx.
    collectors::manage::ActionResult result =
        actions_->HandlerPowerActions(c.ctx, c.conn, *chosen, req);
    // The error is tested first: found is consulted only when the action reported none, so a
    // failed call is not mistaken for an unknown machine.
    if (result.err) return result.err;
    if (!result.found) {
      return MakeRefused(
          RefusedError::Reason::kUnknownMachine,
          log::Sprintf("Error: InstanceID %s and Guest Name %s not found for host %s",
                       req.InstanceID, req.GuestName, req.IPAddress));
    }
    return nullptr;
  });
}

}  // namespace vmwp::collect
