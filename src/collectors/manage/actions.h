#pragma once
// Virtual-machine power actions on one host system: find the machine by its instance UUID,
// compare its power state with the state the action leads to, run the power operation and wait
// for its end.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "collectors/inventory/guest.h"
#include "core/context.h"
#include "core/error.h"
#include "model/inventory.h"
#include "vsphere/client.h"
#include "vsphere/records.h"

namespace vmwp::collectors::manage {

// A request the plug-in turns down (as opposed to a failure while carrying it out): the host or
// machine it names is unknown, or the action does not apply to the machine's current state.
class RefusedError : public SimpleError {
 public:
  enum class Reason { kUnknownHost, kUnknownMachine, kNotAllowed, kUnknownAction };
  RefusedError(Reason reason, std::string message)
      : SimpleError(std::move(message), nullptr), reason_(reason) {}
  [[nodiscard]] Reason Why() const { return reason_; }

 private:
  Reason reason_;
};
Error MakeRefused(RefusedError::Reason reason, std::string message);

// The state an action leads to: "poweredOn", "poweredOff", "suspended" or "restart"; "" for an
// action type outside the table.
std::string_view TargetState(std::string_view actionType);

inline constexpr std::chrono::seconds kShutdownPoll{5};
inline constexpr int kShutdownChecks = 7;
inline constexpr std::chrono::seconds kRestartWait{40};

// The vSphere side of the actions on one machine; the task operations return when the task ends.
class PowerOperations {
 public:
  virtual ~PowerOperations() = default;
  virtual Result<std::string> PowerState(const Context& ctx, const vsphere::GovClient& conn,
                                         const vsphere::ManagedObjectReference& vm) = 0;
  virtual Error PowerOn(const Context& ctx, const vsphere::GovClient& conn,
                        const vsphere::ManagedObjectReference& vm) = 0;
  virtual Error PowerOff(const Context& ctx, const vsphere::GovClient& conn,
                         const vsphere::ManagedObjectReference& vm) = 0;
  virtual Error Suspend(const Context& ctx, const vsphere::GovClient& conn,
                        const vsphere::ManagedObjectReference& vm) = 0;
  virtual Error ShutdownGuest(const Context& ctx, const vsphere::GovClient& conn,
                              const vsphere::ManagedObjectReference& vm) = 0;
  virtual Error RebootGuest(const Context& ctx, const vsphere::GovClient& conn,
                            const vsphere::ManagedObjectReference& vm) = 0;
};
using PowerOperationsPtr = std::shared_ptr<PowerOperations>;
PowerOperationsPtr NewPowerOperations();

// Waits as vmwp::Sleep does: true when the full time passed, false when `ctx` ended first.
using SleepFunc = std::function<bool(const Context& ctx, std::chrono::nanoseconds d)>;

struct ActionResult {
  bool found = false;  // a machine of the host system has the request's instance UUID
  Error err;
};

class ActionService {
 public:
  virtual ~ActionService() = default;
  virtual ActionResult HandlerPowerActions(const Context& ctx, const vsphere::GovClient& conn,
                                           const vsphere::HostSystem& host,
                                           const model::inventory::ManageActions& req) = 0;
};
using ActionServicePtr = std::shared_ptr<ActionService>;

ActionServicePtr NewActionService(inventory::MOServicePtr vm, PowerOperationsPtr ops,
                                  SleepFunc sleep);

}  // namespace vmwp::collectors::manage
