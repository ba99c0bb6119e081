#pragma once
// Virtual-machine power actions for the agent core: find the configured host of the request,
// open a session of its own, choose the host system and hand the request to the action service.
#include <chrono>
#include <memory>
#include <string_view>

#include "collect/session.h"
#include "collectors/manage/actions.h"
#include "core/context.h"
#include "core/error.h"
#include "model/inventory.h"

namespace vmwp::collect {

// The bound of a power action whose request names none: a task that never ends (a machine
// waiting on an unanswered question) must not hold the request, its session and its connection.
inline constexpr std::chrono::minutes kPowerActionLimit{5};

// The bound of one power action: the request's timeOut (a duration such as "90s", or whole
// seconds) when it is a positive one, else kPowerActionLimit.
std::chrono::nanoseconds PowerActionLimit(std::string_view timeOut);

class PowerActionDispatch {
 public:
  PowerActionDispatch(DispatchDeps deps, collectors::manage::ActionServicePtr actions);

  // Carries out the request and returns once the action has ended (a guest shutdown or restart
  // waits up to about 40 s), or fails once PowerActionLimit(req.TimeOut) has passed. Requests
  // turned down fail with a collectors::manage::RefusedError; failures after the host was found are
  // logged ("HandlePowerActionError").
  Error HandlePowerAction(const Context& ctx, std::string_view transactionID,
                          const model::inventory::ManageActions& req);

 private:
  Error handlePowerAction(const Context& ctx, const model::Host& host,
                          const model::inventory::ManageActions& req);

  DispatchDeps deps_;
  collectors::manage::ActionServicePtr actions_;
};
using PowerActionDispatchPtr = std::shared_ptr<PowerActionDispatch>;

}  // namespace vmwp::collect
