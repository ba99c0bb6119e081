/*
 * Carries out a requested power action on one machine of a host and reports whether the machine
 * was found along with any error. HandlerPowerActions finds the machine by instance UUID, reads
 * its current power state and passes both to executePowerAction, which maps the action to a target
 * state and picks the operation. Operations that start a task return when it has ended, while
 * guest shutdown and reboot only send a request, so the waiting for those is done in actionService
 * through the injected sleep function.
 */
#include "collectors/manage/actions.h"

#include "log/format.h"

namespace vmwp::collectors::manage {
namespace {

using vsphere::GovClient;
using vsphere::ManagedObjectReference;

constexpr const char* kNotSupported =
    "Power Action Request not supported, current state of vm is %v";

class powerOperations final : public PowerOperations {
 public:
  Result<std::string> PowerState(const Context& ctx, const GovClient& conn,
                                 const ManagedObjectReference& vm) override {
    return conn.GetVim().PowerState(ctx, conn.Content(), vm);
  }
  Error PowerOn(const Context& ctx, const GovClient& conn,
                const ManagedObjectReference& vm) override {
    return Wait(ctx, conn, conn.GetVim().PowerOnVM(ctx, vm));
  }
  Error PowerOff(const Context& ctx, const GovClient& conn,
                 const ManagedObjectReference& vm) override {
    return Wait(ctx, conn, conn.GetVim().PowerOffVM(ctx, vm));
  }
  Error Suspend(const Context& ctx, const GovClient& conn,
                const ManagedObjectReference& vm) override {
    return Wait(ctx, conn, conn.GetVim().SuspendVM(ctx, vm));
  }
  Error ShutdownGuest(const Context& ctx, const GovClient& conn,
                      const ManagedObjectReference& vm) override {
    return conn.GetVim().ShutdownGuest(ctx, vm);
  }
  Error RebootGuest(const Context& ctx, const GovClient& conn,
                    const ManagedObjectReference& vm) override {
    return conn.GetVim().RebootGuest(ctx, vm);
  }

 private:
  // Takes the result of the call that started the task: if starting failed, that error is returned
  // and there is no task to wait for.
  static Error Wait(const Context& ctx, const GovClient& conn,
                    const Result<ManagedObjectReference>& task) {
    if (!task) return task.error();
    return conn.GetVim().WaitForTask(ctx, conn.Content(), *task);
  }
};

class actionService final : public ActionService {
 public:
  actionService(inventory::MOServicePtr vm, PowerOperationsPtr ops, SleepFunc sleep)
      : vm_(std::move(vm)), ops_(std::move(ops)), sleep_(std::move(sleep)) {}

  // The first member of the result tells whether the machine was found. A failed list read gives
  // false with an error, an unknown UUID gives false with no error, and errors after the match
  // come with true.
  ActionResult HandlerPowerActions(const Context& ctx, const GovClient& conn,
                                   const vsphere::HostSystem& host,
                                   const model::inventory::ManageActions& req) override {
    auto machines = vm_->VirtualMachines(ctx, conn, host.vm);
    if (!machines) return {false, machines.error()};
    for (const vsphere::VmInventory& vm : *machines) {
      // The guest name is not compared: the instance UUID alone names the machine.
      if (!vm.config || vm.config->instance_uuid != req.InstanceID) continue;
      // Asked for separately after the list read, so the decision does not rest on the power state
      // fetched with the list.
      auto state = ops_->PowerState(ctx, conn, vm.self);
      if (!state) return {true, state.error()};
      return {true, executePowerAction(ctx, conn, vm.self, req.ActionType, *state)};
    }
    return {false, nullptr};
  }

 private:
  // Refuses an action whose target is already the current state, such as START-VM on a machine
  // that is poweredOn, before any operation is sent.
  Error executePowerAction(const Context& ctx, const GovClient& conn,
                           const ManagedObjectReference& vm, std::string_view action,
                           const std::string& current) {
    const std::string_view target = TargetState(action);
    if (target == current) {
      return MakeRefused(RefusedError::Reason::kNotAllowed, log::Sprintf(kNotSupported, current));
    }
    // "restart" is a marker from TargetState rather than a power state.
    if (target == "restart") {
      // The wait follows only an accepted reboot, and its outcome is ignored: a cancelled wait
      // does not turn the reboot into an error.
      Error err = ops_->RebootGuest(ctx, conn, vm);
      // The guest restarts on its own; the answer waits until it has had time to come back.
      if (!err) (void)sleep_(ctx, kRestartWait);
      return err;
    }
    if (target == "poweredOn") return ops_->PowerOn(ctx, conn, vm);
    if (target == "suspended") return ops_->Suspend(ctx, conn, vm);
    if (target == "poweredOff") {
      // STOP-VM and SHUTDOWN-VM share the target poweredOff, so the action itself has to choose
      // between the guest's own shutdown and a hard power-off.
      if (action == "SHUTDOWN-VM") return shutdownGuest(ctx, conn, vm);
      return ops_->PowerOff(ctx, conn, vm);
    }
    // Reached when the action is not in the table and its target is empty.
    return MakeRefused(RefusedError::Reason::kUnknownAction, log::Sprintf(kNotSupported, current));
  }

  // Sleeps before each check, so the state is read at most kShutdownChecks times, kShutdownPoll
  // apart. Running out of checks is an error, although the guest may still finish shutting down
  // later.
  Error shutdownGuest(const Context& ctx, const GovClient& conn, const ManagedObjectReference& vm) {
    if (Error err = ops_->ShutdownGuest(ctx, conn, vm)) return err;
    for (int check = 0; check < kShutdownChecks; ++check) {
      if (!sleep_(ctx, kShutdownPoll)) return MakeError("guest shutdown wait cancelled");
      auto state = ops_->PowerState(ctx, conn, vm);
      // A failed state read counts as not yet off and polling goes on, so one lost answer does not
      // end the wait.
      if (state && *state == "poweredOff") return nullptr;
    }
    return MakeError("ShutDown Guest Power Action Timeout, Expected State not matched within time");
  }

  inventory::MOServicePtr vm_;
  PowerOperationsPtr ops_;
  SleepFunc sleep_;
};

}  // namespace

Error MakeRefused(RefusedError::Reason reason, std::string message) {
  return std::make_shared<RefusedError>(reason, std::move(message));
}

// Matches the exact, case-sensitive name. An unknown action gives an empty view, which
// executePowerAction relies on to refuse it.
std::string_view TargetState(std::string_view actionType) {
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"START-VM", "poweredOn"}, {"STOP-VM", "poweredOff"},  {"SHUTDOWN-VM", "poweredOff"},
      {"PAUSE-VM", "suspended"}, {"RESUME-VM", "poweredOn"}, {"RESTART-VM", "restart"},
  };
  for (const auto& [type, target] : kTable) {
    if (type == actionType) return target;
  }
  return {};
}

PowerOperationsPtr NewPowerOperations() { return std::make_shared<powerOperations>(); }

ActionServicePtr NewActionService(inventory::MOServicePtr vm, PowerOperationsPtr ops,
                                  SleepFunc sleep) {
  return std::make_shared<actionService>(std::move(vm), std::move(ops), std::move(sleep));
}

}  // namespace vmwp::collectors::manage
