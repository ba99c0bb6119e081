#include "hosts/heartbeat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

#include "agent/protocol.h"
#include "unit/hosts/fakes.h"

namespace vmwp::hosts {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeVsphereClient;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::RecordingAgentClient;
using testing::Status;

using Probe = vsphere::HealthCheck;

Probe Up(std::string state = "poweredOn") {
  model::HostStatus s;
  s.State = std::move(state);
  return {s, nullptr};
}
Probe Down() { return {model::HostStatus{}, MakeError("connection refused")}; }

// Answers probes from a script; the last entry repeats.
FakeVsphereClient::Probe Script(std::vector<Probe> probes) {
  auto queue = std::make_shared<std::deque<Probe>>(probes.begin(), probes.end());
  return [queue] {
    Probe p = queue->front();
    if (queue->size() > 1) queue->pop_front();
    return p;
  };
}

class RecordingFactory : public RegisterationFactory {
 public:
  struct Call {
    std::string tx, path, uuid;
    HostDataMap hosts;
  };
  void RegisterALLHost(std::string_view, const HostDataMap&, agent::Client&,
                       const std::string&) override {}
  Error RegisterHost(std::string_view tx, const HostDataMap& hosts, agent::Client&,
                     const std::string& path, const std::string& uuid) override {
    std::lock_guard lock(mu);
    calls.push_back({std::string(tx), path, uuid, hosts});
    return nullptr;
  }
  std::mutex mu;
  std::vector<Call> calls;
};

// Runs a heartbeat on the test thread with a recording sleep that ends the run (cancels the
// context) once `turns` checks have been made.
struct Rig {
  LogCapture logs;
  std::shared_ptr<FakeVsphereClient> vsphere = std::make_shared<FakeVsphereClient>();
  RecordingAgentClient agent;
  std::shared_ptr<RecordingFactory> factory = std::make_shared<RecordingFactory>();
  BoolChannel reconnect{100};
  StopChannel stop{1};
  std::vector<std::chrono::nanoseconds> sleeps;
  std::function<void(std::size_t)> onSleep;  // called with the index of each sleep

  HeartbeatParams Params() {
    HeartbeatParams p;
    p.pingInterval = 10s;
    p.maxAttemptInterval = 60s;
    p.client = vsphere;
    p.hostInformation = {"uuid-1", "guid-1", "10.0.0.5", "", "reg-1", "key-1"};
    p.agentClient = &agent;
    p.heartbeatPath = "/vmware/heartbeat";
    p.stopHeartbeat = stop;
    p.registerFactory = factory;
    p.registrationPath = "/vmware/registration";
    p.reconnect = reconnect;
    return p;
  }

  // Two sleeps per turn: the run ends at the first sleep of turn `turns` + 1.
  void Run(std::size_t turns, HeartbeatParams p) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    p.sleep = [&, cancel = cancel](const Context& c, std::chrono::nanoseconds d) {
      if (sleeps.size() == 2 * turns) {
        cancel();
        return false;
      }
      sleeps.push_back(d);
      if (onSleep) onSleep(sleeps.size() - 1);
      return !c.Cancelled();
    };
    NewHostHeartbeat(std::move(p))->StartHearBeat(ctx, "tx-hb");
  }

  std::vector<std::chrono::nanoseconds> ExtraWaits() const {
    std::vector<std::chrono::nanoseconds> out;
    for (std::size_t i = 1; i < sleeps.size(); i += 2) out.push_back(sleeps[i]);
    return out;
  }
  std::vector<bool> Reported() {
    std::vector<bool> out;
    while (auto v = reconnect.TryReceive()) out.push_back(*v);
    return out;
  }
  std::vector<std::string> Counters() const {
    std::vector<std::string> out;
    for (const auto& c : agent.Calls()) {
      out.push_back(c.headers.at(std::string(agent::header::kHeartbeatCounter)));
    }
    return out;
  }
};

TEST(HeartbeatTest, ExtraWaitDoublesPerFailedProbeAndResetsAfterPoweredOnProbe) {
  struct Case {
    std::chrono::nanoseconds max;
    std::vector<std::chrono::nanoseconds> want;
  };
  const Case cases[] = {
      {60s, {100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 100ms}},
      {1s, {100ms, 200ms, 400ms, 800ms, 1s, 1s, 100ms}},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.vsphere->health = Script({Down(), Down(), Down(), Down(), Down(), Up()});
    HeartbeatParams p = rig.Params();
    p.maxAttemptInterval = c.max;
    rig.Run(7, p);
    EXPECT_THAT(rig.ExtraWaits(), ElementsAreArray(c.want));
    for (std::size_t i = 0; i < rig.sleeps.size(); i += 2) EXPECT_EQ(rig.sleeps[i], 10s);
    EXPECT_THAT(rig.Reported(), ElementsAre(true, true, true, true, true, false, false));
    EXPECT_EQ(rig.agent.Calls().size(), 2u);  // only the two passed probes send a heartbeat
    EXPECT_THAT(rig.logs.Text(),
                HasSubstr("HostNotActiveError Host with IP \"10.0.0.5\" is not active Error : "
                          "connection refused"));
  }
}

TEST(HeartbeatTest, SendsTheHeartbeatHeadersAndWrapsTheCounterOnlyOnAcceptedHeartbeats) {
  Rig rig;
  rig.vsphere->health = Script({Up()});
  rig.agent.answers = {Status(200), Status(500), Status(200), Status(200)};
  HeartbeatParams p = rig.Params();
  p.counter = 99999;
  rig.Run(4, p);

  EXPECT_THAT(rig.Counters(), ElementsAre("99999", "100000", "100000", "1"));
  const auto calls = rig.agent.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].method, "SendHeartBeatToAgentCore");
  EXPECT_EQ(calls[0].path, "/vmware/heartbeat");
  EXPECT_EQ(calls[0].tx, "tx-hb");
  EXPECT_EQ(calls[0].body, "\"\"");
  const agent::ExtraHeaders want{
      {"Tallowmir-Esxi-Host-Id", "uuid-1"},
      {"Tallowmir-Regid", "reg-1"},
      {"Tallowmir-Ipaddress", "10.0.0.5"},
      {"X-Request-Id", "tx-hb"},
      {"Tallowmir-Plugin-Force-Send", "true"},
      {"Tallowmir-Communication-Method", "POST"},
      {"Tallowmir-Platform-Heartbeat-Counter", "99999"},
  };
  EXPECT_EQ(calls[0].headers, want);
  EXPECT_EQ(rig.vsphere->healthCalls, 4);
  EXPECT_EQ(rig.vsphere->vcHealthCalls, 0);
  const std::string text = rig.logs.Text();
  EXPECT_THAT(text, HasSubstr("Successfully send heartbeat for: \"10.0.0.5\""));
  EXPECT_THAT(text, HasSubstr("Response Not OK Unable to send heartbeat for : \"10.0.0.5\" - and "
                              "the error is Unable to send heartbeat for host \"10.0.0.5\" and "
                              "the response status is 500"));
}

TEST(HeartbeatTest, UnauthorizedStartsOneRegistrationPerTurnAndKeepsTheCounter) {
  Rig rig;
  rig.vsphere->health = Script({Up()});
  rig.agent.answers = {Status(401)};
  HeartbeatParams p = rig.Params();
  p.counter = 7;
  rig.Run(3, p);  // returns after joining the registration tasks

  EXPECT_THAT(rig.Counters(), ElementsAre("7", "7", "7"));
  ASSERT_EQ(rig.factory->calls.size(), 3u);
  for (const auto& call : rig.factory->calls) {
    EXPECT_EQ(call.tx, "tx-hb");
    EXPECT_EQ(call.path, "/vmware/registration");
    EXPECT_EQ(call.uuid, "uuid-1");
    ASSERT_EQ(call.hosts.size(), 1u);
    const vsphere::HostData& d = call.hosts.at("uuid-1");
    EXPECT_EQ(d.Client, rig.vsphere);
    EXPECT_EQ(d.HostInformation.HostIPAddress, "10.0.0.5");
  }
  EXPECT_THAT(rig.logs.Text(), HasSubstr("Unable to send heartbeat for : \"10.0.0.5\" - and the "
                                         "error is Unable to send heartbeat for host "
                                         "\"10.0.0.5\" and the response status is 401"));
  // A failed turn that still reached a powered-on host does not grow the extra wait.
  EXPECT_THAT(rig.ExtraWaits(), ElementsAre(100ms, 100ms, 100ms));
}

TEST(HeartbeatTest, VCenterManagedProbeAndHostNotPoweredOn) {
  Rig rig;
  rig.vsphere->vc = true;
  rig.vsphere->health = Script({Down(), Up("poweredOff")});
  rig.Run(3, rig.Params());

  EXPECT_EQ(rig.vsphere->healthCalls, 0);
  EXPECT_THAT(rig.vsphere->vcHealthAddresses, ElementsAre("10.0.0.5", "10.0.0.5", "10.0.0.5"));
  EXPECT_TRUE(rig.agent.Calls().empty());
  EXPECT_THAT(rig.Reported(), ElementsAre(true, false, false));
  // A probe that passes on a host that is not powered on leaves the attempts as they were.
  EXPECT_THAT(rig.ExtraWaits(), ElementsAre(100ms, 200ms, 200ms));
  EXPECT_THAT(rig.logs.Text(), HasSubstr("HostNotActiveError Host with IP \"10.0.0.5\" is not "
                                         "running host status poweredOff"));
}

TEST(HeartbeatTest, StopSignalIsTakenOnlyAfterTheNextCheck) {
  Rig rig;
  rig.vsphere->health = Script({Up()});
  rig.onSleep = [&](std::size_t i) {
    if (i == 0) {
      EXPECT_TRUE(rig.stop.TrySend("stop"));  // does not wait for the heartbeat
    }
  };
  rig.Run(5, rig.Params());

  EXPECT_EQ(rig.sleeps.size(), 2u);  // one turn, then the stop
  EXPECT_EQ(rig.vsphere->healthCalls, 1);
  EXPECT_EQ(rig.agent.Calls().size(), 1u);
  EXPECT_EQ(rig.stop.Size(), 0u);
  const std::string text = rig.logs.Text();
  EXPECT_THAT(text, HasSubstr("Started Heartbeat Service for IP 10.0.0.5"));
  EXPECT_THAT(text, HasSubstr("Heartbeat Service for IP 10.0.0.5 stopped"));
}

TEST(HeartbeatTest, CancellationReleasesAWaitingReconnectSend) {
  LogCapture logs;
  auto vsphere = std::make_shared<FakeVsphereClient>();
  auto [ctx, cancel] = WithCancel(Context::Background());
  vsphere->health = [cancel = cancel] {
    cancel();  // the hosts service shuts down while the probe runs
    return Up();
  };
  RecordingAgentClient agent;
  HeartbeatParams p;
  p.client = vsphere;
  p.agentClient = &agent;
  p.reconnect = BoolChannel();  // unbuffered and nobody listens
  p.sleep = [](const Context& c, std::chrono::nanoseconds) { return !c.Cancelled(); };
  NewHostHeartbeat(std::move(p))->StartHearBeat(ctx, "tx");
  EXPECT_EQ(vsphere->healthCalls, 1);
  EXPECT_THAT(logs.Text(), ::testing::Not(HasSubstr("stopped")));
}

}  // namespace
}  // namespace vmwp::hosts
