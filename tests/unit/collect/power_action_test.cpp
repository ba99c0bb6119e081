// Power actions through the per-host dispatch with a fake lookup service, fake power operations
// and a sleeper that only records: the state comparison, the operation each action calls, the
// guest shutdown polling and restart wait, and every refusal text with its kind.
#include "collect/power_action.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "unit/collect/fakes.h"
#include "unit/collectors/inventory_fakes.h"

namespace vmwp::collect {
namespace {

using collectors::manage::RefusedError;
using ::testing::HasSubstr;
using Reason = RefusedError::Reason;

// Power states read in turn (the last one repeats); records every operation by name.
class FakePower : public collectors::manage::PowerOperations {
 public:
  // Needs at least one entry unless stateErr is set, because a read takes the front without
  // checking for an empty queue.
  std::deque<std::string> states;
  std::map<std::string, Error> fail;  // operation -> its error
  Error stateErr;                     // the answer of every state read when set
  std::vector<std::string> calls;

  Result<std::string> PowerState(const Context&, const vsphere::GovClient&,
                                 const vsphere::ManagedObjectReference& vm) override {
    calls.push_back("state " + vm.value);
    // Checked after the call is recorded, so the failed read still appears in calls, and before
    // the queue is touched, so states may stay empty.
    if (stateErr) return stateErr;
    std::string s = states.front();
    // The last state is kept. With {"poweredOn", "poweredOff"} the reads give poweredOn,
    // poweredOff, poweredOff and so on, which lets one entry serve a whole series of polls.
    if (states.size() > 1) states.pop_front();
    return s;
  }
  Error PowerOn(const Context&, const vsphere::GovClient&,
                const vsphere::ManagedObjectReference& vm) override {
    return Op("powerOn", vm);
  }
  Error PowerOff(const Context&, const vsphere::GovClient&,
                 const vsphere::ManagedObjectReference& vm) override {
    return Op("powerOff", vm);
  }
  Error Suspend(const Context&, const vsphere::GovClient&,
                const vsphere::ManagedObjectReference& vm) override {
    return Op("suspend", vm);
  }
  Error ShutdownGuest(const Context&, const vsphere::GovClient&,
                      const vsphere::ManagedObjectReference& vm) override {
    return Op("shutdownGuest", vm);
  }
  Error RebootGuest(const Context&, const vsphere::GovClient&,
                    const vsphere::ManagedObjectReference& vm) override {
    return Op("rebootGuest", vm);
  }

 private:
  // Shared by the five operations. It records before it looks up the error, so a failing operation
  // counts as called; a name without an entry in fail succeeds.
  Error Op(const std::string& name, const vsphere::ManagedObjectReference& vm) {
    calls.push_back(name + " " + vm.value);
    auto it = fail.find(name);
    return it == fail.end() ? nullptr : it->second;
  }
};

// The managed object reference and the instance UUID are given apart, because a request names the
// machine by instance ID while the power operations are called with the reference.
vsphere::VmInventory Machine(std::string moref, std::string uuid) {
  vsphere::VmInventory vm;
  vm.self = {"VirtualMachine", std::move(moref)};
  vm.config.emplace().instance_uuid = std::move(uuid);
  return vm;
}

// A fresh dispatch with its fakes for one action. The members are initialized in declaration
// order, so the fakes have to stand before the dispatch that is built from them. The sleeper
// captures this, so an ActionRun must stay where it was created and not be copied.
struct ActionRun {
  std::shared_ptr<testing::FakeVSphere> vsphere = std::make_shared<testing::FakeVSphere>();
  std::shared_ptr<collectors::inventory::testing::FakeMachines> machines =
      std::make_shared<collectors::inventory::testing::FakeMachines>();
  std::shared_ptr<FakePower> power = std::make_shared<FakePower>();
  std::vector<std::chrono::nanoseconds> sleeps;
  PowerActionDispatch dispatch{
      DispatchDeps{vsphere, nullptr, nullptr,
                   [] {
                     return std::make_shared<const std::vector<model::Host>>(
                         std::vector<model::Host>{testing::ConfiguredHost("10.0.0.1")});
                   },
                   [](const vsphere::GovClient&) {}},
      collectors::manage::NewActionService(machines, power,
                                           [this](const Context&, std::chrono::nanoseconds d) {
                                             // Notes the requested time and returns at once, so a
                                             // row with a 40 s wait costs no real time.
                                             sleeps.push_back(d);
                                             return true;
                                           })};

  // The fakes are filled after the dispatch was built; that works because both sides share them
  // through pointers. The host carries two machines, so an action that picked the wrong one would
  // show in the recorded calls.
  ActionRun() {
    vsphere::HostSystem hs = testing::System("host-1", {"10.0.0.1"});
    hs.vm = {{"VirtualMachine", "vm-1"}, {"VirtualMachine", "vm-2"}};
    vsphere->systems["10.0.0.1"] = {hs};
    machines->vms["vm-1"] = Machine("vm-1", "inst-1");
    machines->vms["vm-2"] = Machine("vm-2", "inst-2");
  }

  // UUID and address are those of the one configured host, so by default only the action and the
  // instance decide the outcome. The guest name "web" reappears in the error texts.
  static model::inventory::ManageActions Request(std::string action, std::string instance) {
    model::inventory::ManageActions r;
    r.UUID = "uuid-10.0.0.1";
    r.IPAddress = "10.0.0.1";
    r.GuestName = "web";
    r.ActionType = std::move(action);
    r.InstanceID = std::move(instance);
    return r;
  }
};

// Each row runs one action on inst-2 and checks the error, the kind of refusal, the exact sequence
// of power calls and the waits.
TEST(PowerAction, ActionTable) {
  using namespace std::chrono_literals;
  struct Case {
    std::string name, action;
    std::vector<std::string> states;  // read in turn
    // Written without the machine; the loop appends it, so "state" is compared as "state vm-2".
    std::vector<std::string> calls;   // on vm-2
    std::vector<std::chrono::nanoseconds> sleeps;
    std::string error;  // empty: success
    // Set only for requests that are turned down as such. Failed operations and the shutdown
    // timeout leave it empty although they carry an error text.
    std::optional<Reason> refused;
    // The default lets most rows leave out this last field.
    std::map<std::string, std::string> fail = {};
  };
  const std::string kNotSupported = "Power Action Request not supported, current state of vm is ";
  // Seven waits of five seconds each, 35 s in all, before a guest shutdown is given up.
  const std::vector<std::chrono::nanoseconds> kSevenPolls(7, 5s);
  // The first state is used up by the check before the operation. In "shutdown done at the third
  // check" that read gives poweredOn, and the three polls then see poweredOn, poweredOn and
  // poweredOff, hence three waits of 5 s. In the timeout row the single poweredOn repeats for the
  // check and all seven polls. An action outside the table still reads the state first and gives
  // the same text as a disallowed one, so only the reason tells the two apart.
  const Case cases[] = {
      {"start powered off", "START-VM", {"poweredOff"}, {"state", "powerOn"}, {}, "", {}},
      {"start powered on",
       "START-VM",
       {"poweredOn"},
       {"state"},
       {},
       kNotSupported + "poweredOn",
       Reason::kNotAllowed},
      {"resume suspended", "RESUME-VM", {"suspended"}, {"state", "powerOn"}, {}, "", {}},
      {"resume powered on",
       "RESUME-VM",
       {"poweredOn"},
       {"state"},
       {},
       kNotSupported + "poweredOn",
       Reason::kNotAllowed},
      {"stop powered on", "STOP-VM", {"poweredOn"}, {"state", "powerOff"}, {}, "", {}},
      {"stop powered off makes no call",
       "STOP-VM",
       {"poweredOff"},
       {"state"},
       {},
       kNotSupported + "poweredOff",
       Reason::kNotAllowed},
      {"pause powered on", "PAUSE-VM", {"poweredOn"}, {"state", "suspend"}, {}, "", {}},
      {"pause suspended",
       "PAUSE-VM",
       {"suspended"},
       {"state"},
       {},
       kNotSupported + "suspended",
       Reason::kNotAllowed},
      {"task failure is the error",
       "START-VM",
       {"suspended"},
       {"state", "powerOn"},
       {},
       "InvalidPowerState",
       {},
       {{"powerOn", "InvalidPowerState"}}},
      {"restart waits 40 s", "RESTART-VM", {"poweredOn"}, {"state", "rebootGuest"}, {40s}, "", {}},
      {"restart powered off: the reboot's own error, no wait",
       "RESTART-VM",
       {"poweredOff"},
       {"state", "rebootGuest"},
       {},
       "ToolsUnavailable",
       {},
       {{"rebootGuest", "ToolsUnavailable"}}},
      {"shutdown done at the third check",
       "SHUTDOWN-VM",
       {"poweredOn", "poweredOn", "poweredOn", "poweredOff"},
       {"state", "shutdownGuest", "state", "state", "state"},
       {5s, 5s, 5s},
       "",
       {}},
      {"shutdown times out after 7 checks",
       "SHUTDOWN-VM",
       {"poweredOn"},
       {"state", "shutdownGuest", "state", "state", "state", "state", "state", "state", "state"},
       kSevenPolls,
       "ShutDown Guest Power Action Timeout, Expected State not matched within time",
       {}},
      {"shutdown refused by the guest",
       "SHUTDOWN-VM",
       {"poweredOn"},
       {"state", "shutdownGuest"},
       {},
       "ToolsUnavailable",
       {},
       {{"shutdownGuest", "ToolsUnavailable"}}},
      {"action outside the table",
       "HIBERNATE-VM",
       {"poweredOn"},
       {"state"},
       {},
       kNotSupported + "poweredOn",
       Reason::kUnknownAction},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActionRun run;
    run.power->states.assign(c.states.begin(), c.states.end());
    for (const auto& [op, text] : c.fail) run.power->fail[op] = MakeError(text);
    testing::LogCapture logs("power-test");
    Error err = run.dispatch.HandlePowerAction(Context::Background(), "tx",
                                               ActionRun::Request(c.action, "inst-2"));
    EXPECT_EQ(ErrorText(err), c.error);
    const auto* refused = ErrorAs<RefusedError>(err);
    // Checked in both directions: a refusal where none is expected fails just as a missing one
    // does.
    EXPECT_EQ(refused != nullptr, c.refused.has_value());
    // The guard keeps a mismatch, already reported above, from dereferencing a null pointer or an
    // empty optional.
    if (refused != nullptr && c.refused) {
      EXPECT_EQ(refused->Why(), *c.refused);
    }
    std::vector<std::string> expected;
    for (const std::string& call : c.calls) expected.push_back(call + " vm-2");
    EXPECT_EQ(run.power->calls, expected);
    EXPECT_EQ(run.sleeps, c.sleeps);
    // Every failure, refusal or not, must be logged with guest, instance, host and action;
    // successful rows are not checked for log lines.
    if (!c.error.empty()) {
      EXPECT_THAT(logs.Text(),
                  HasSubstr("HandlePowerActionError Error in handling power action for vm web and "
                            "instanceID inst-2 on host 10.0.0.1 and action was " +
                            c.action));
    }
  }
}

TEST(PowerAction, RequestsNamingNoKnownTarget) {
  struct Case {
    std::string name;
    std::string uuid, instance;
    std::string error;
    std::optional<Reason> refused;
  };
  const Case cases[] = {
      {"unknown instance ID", "uuid-10.0.0.1", "inst-9",
       "Error: InstanceID inst-9 and Guest Name web not found for host 10.0.0.1",
       Reason::kUnknownMachine},
      {"unknown host UUID", "uuid-other", "inst-1",
       "No such host UUID uuid-other found in data center", Reason::kUnknownHost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActionRun run;
    // A state that would allow START-VM, so only the lookup of host or machine can be the cause of
    // the refusal.
    run.power->states = {"poweredOff"};
    auto req = ActionRun::Request("START-VM", c.instance);
    // The address stays that of the configured host, so the second row shows that a matching
    // address does not make up for an unknown UUID.
    req.UUID = c.uuid;
    Error err = run.dispatch.HandlePowerAction(Context::Background(), "tx", req);
    EXPECT_EQ(ErrorText(err), c.error);
    const auto* refused = ErrorAs<RefusedError>(err);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->Why(), c.refused);
    // Not even the power state may be read before the target is known.
    EXPECT_TRUE(run.power->calls.empty());
  }
}

// Errors met while looking up the host or the machine must come back without a RefusedError, so
// that callers can tell them from a bad request.
TEST(PowerAction, FailuresOfTheServerAreNotRefusals) {
  ActionRun run;
  // The machine lookup itself fails, and its text must arrive unchanged.
  run.machines->err = MakeError("view gone");
  Error err = run.dispatch.HandlePowerAction(Context::Background(), "tx",
                                             ActionRun::Request("START-VM", "inst-1"));
  EXPECT_EQ(ErrorText(err), "view gone");
  EXPECT_EQ(ErrorAs<RefusedError>(err), nullptr);

  ActionRun empty;
  // The host is configured but its server reports no host system.
  empty.vsphere->systems["10.0.0.1"] = {};
  err = empty.dispatch.HandlePowerAction(Context::Background(), "tx",
                                         ActionRun::Request("START-VM", "inst-1"));
  EXPECT_THAT(ErrorText(err), HasSubstr("no host system found for host 10.0.0.1"));
  EXPECT_EQ(ErrorAs<RefusedError>(err), nullptr);
}

TEST(PowerAction, FailedPowerStateReadFailsTheActionWithoutRunningIt) {
  ActionRun run;
  run.power->stateErr = MakeError("property collector gone");
  const Error err = run.dispatch.HandlePowerAction(Context::Background(), "tx",
                                                   ActionRun::Request("START-VM", "inst-1"));
  EXPECT_EQ(ErrorText(err), "property collector gone");
  EXPECT_EQ(ErrorAs<RefusedError>(err), nullptr);  // a 500, not the caller's fault
  // Exactly one read: the failed state query is not repeated and powerOn is not called on an
  // unknown state.
  EXPECT_EQ(run.power->calls, std::vector<std::string>{"state vm-1"});
}

}  // namespace
}  // namespace vmwp::collect
