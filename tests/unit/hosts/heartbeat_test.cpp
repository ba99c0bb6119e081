#include "hosts/heartbeat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <stdexcept>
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

// A scheduler of `workers` workers on `clock`.
Scheduler::Options On(ManualTimerClock& clock, std::size_t workers) {
  Scheduler::Options o;
  o.workers = workers;
  o.clock = &clock;
  return o;
}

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

// Runs a heartbeat on a scheduler whose clock moves only when the previous step's work is done:
// each wait the heartbeat schedules is recorded as a sleep and then passed at once. The run
// ends (the context is cancelled) at the first sleep of turn `turns` + 1.
struct Rig {
  LogCapture logs;
  std::shared_ptr<FakeVsphereClient> vsphere = std::make_shared<FakeVsphereClient>();
  RecordingAgentClient agent;
  std::shared_ptr<RecordingFactory> factory = std::make_shared<RecordingFactory>();
  BoolChannel reconnect{100};
  StopChannel stop{1};
  std::vector<std::chrono::nanoseconds> sleeps;
  std::function<void(std::size_t)> onSleep;  // called with the index of each sleep
  std::mutex mu;
  std::vector<std::string> errors;  // exceptions the scheduler caught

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

  // Two sleeps per turn: the pause and the extra wait.
  void Run(std::size_t turns, HeartbeatParams p) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    ManualTimerClock clock;
    Scheduler::Options o = On(clock, 2);
    o.onError = [this](std::string_view what) {
      std::lock_guard lock(mu);
      errors.emplace_back(what);
    };
    Scheduler sched(std::move(o));
    p.scheduler = &sched;
    HeartBeatPtr hb = NewHostHeartbeat(std::move(p));
    ASSERT_TRUE(hb->StartHearBeat(ctx, "tx-hb"));
    for (;;) {
      sched.WaitIdle();  // the steps due now, and the registrations they started, have run
      const auto due = sched.NextDue();
      if (hb->Ended() || !due) break;
      if (sleeps.size() == 2 * turns) {
        cancel();
        break;
      }
      sleeps.push_back(*due - clock.Now());
      if (onSleep) onSleep(sleeps.size() - 1);
      clock.AdvanceTo(*due);
    }
    hb->Halt();
    EXPECT_TRUE(hb->Ended());
    EXPECT_EQ(sched.Pending(), 0u);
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
  ManualTimerClock clock;
  Scheduler sched(On(clock, 1));
  HeartbeatParams p;
  p.client = vsphere;
  p.agentClient = &agent;
  p.reconnect = BoolChannel();  // unbuffered and nobody listens
  p.scheduler = &sched;
  HeartBeatPtr hb = NewHostHeartbeat(std::move(p));
  ASSERT_TRUE(hb->StartHearBeat(ctx, "tx"));
  // Zero waits: every step is due at once.
  sched.WaitIdle();
  EXPECT_TRUE(hb->Ended());
  EXPECT_EQ(vsphere->healthCalls, 1);
  EXPECT_THAT(logs.Text(), ::testing::Not(HasSubstr("stopped")));
}

// ---- on the scheduler ----

// Polls a condition with a generous deadline (no timing is asserted).
template <class Pred>
bool Eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// Moves `clock` on in small steps until `pred` holds, for steps that run while another one
// blocks (so the scheduler is never idle).
template <class Pred>
bool Drive(ManualTimerClock& clock, Pred pred) {
  return Eventually([&] {
    clock.Advance(100ms);
    return pred();
  });
}

int HealthCalls(const FakeVsphereClient& c) {
  std::lock_guard lock(c.mu);
  return c.healthCalls;
}

int SentBy(const RecordingAgentClient& agent, const std::string& uuid) {
  int n = 0;
  for (const auto& c : agent.Calls()) {
    if (c.headers.at(std::string(agent::header::kEsxiHostID)) == uuid) ++n;
  }
  return n;
}

TEST(HeartbeatTest, AStepThatThrowsIsReportedAndTheNextTurnFollows) {
  Rig rig;
  int probes = 0;
  rig.vsphere->health = [&probes]() -> Probe {
    if (++probes == 1) throw std::runtime_error("probe broke");
    return Up();
  };
  rig.Run(2, rig.Params());
  EXPECT_EQ(rig.errors, std::vector<std::string>{"probe broke"});
  EXPECT_EQ(rig.vsphere->healthCalls, 2);
  EXPECT_EQ(rig.agent.Calls().size(), 1u);
  EXPECT_THAT(rig.sleeps, ElementsAre(10s, 100ms, 10s, 100ms));
}

TEST(HeartbeatTest, ASlowProbeDoesNotHoldUpTheOtherTargets) {
  LogCapture logs;
  Scheduler::Options o;
  o.workers = 2;
  Scheduler sched(std::move(o));  // the steady clock, short pauses
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto [gate, open] = WithCancel(Context::Background());
  RecordingAgentClient agent;
  BoolChannel reconnect(100000);
  std::vector<std::shared_ptr<FakeVsphereClient>> clients;
  std::vector<HeartBeatPtr> beats;
  for (int i = 0; i < 4; ++i) {
    auto c = std::make_shared<FakeVsphereClient>();
    if (i == 0) {
      c->health = [gate = gate] {
        gate.Done().Wait();  // a target that does not answer until the test ends
        return Up();
      };
    } else {
      c->health = [] { return Up(); };
    }
    HeartbeatParams p;
    p.pingInterval = 5ms;
    p.maxAttemptInterval = 60s;
    p.client = c;
    p.hostInformation.UUID = "uuid-" + std::to_string(i);
    p.hostInformation.HostIPAddress = "10.0.0." + std::to_string(i);
    p.agentClient = &agent;
    p.stopHeartbeat = StopChannel(1);
    p.reconnect = reconnect;
    p.scheduler = &sched;
    beats.push_back(NewHostHeartbeat(std::move(p)));
    ASSERT_TRUE(beats.back()->StartHearBeat(ctx, "tx"));
    clients.push_back(std::move(c));
  }
  EXPECT_TRUE(Eventually([&] {
    return SentBy(agent, "uuid-1") >= 5 && SentBy(agent, "uuid-2") >= 5 &&
           SentBy(agent, "uuid-3") >= 5;
  }));
  EXPECT_EQ(HealthCalls(*clients[0]), 1);  // still in its first probe
  EXPECT_EQ(SentBy(agent, "uuid-0"), 0);
  open();
  cancel();
  for (auto& hb : beats) hb->Halt();
  EXPECT_EQ(sched.Pending(), 0u);
}

// A target whose probes are answered only when the test says: each probe is parked with its
// context and completion, as a request to a peer that accepted and never answers.
class ParkedProbeClient : public FakeVsphereClient {
 public:
  struct Parked {
    Context ctx;
    HealthCallback done;
  };
  void StartHealthProbe(const Context& ctx, const std::string&,
                        HealthCallback done) const override {
    std::lock_guard lock(mu);
    ++healthCalls;
    parked.push_back({ctx, std::move(done)});
  }
  // Completes the oldest parked probe, as the HTTP engine's thread would.
  void Answer(vsphere::HealthCheck outcome) {
    HealthCallback done;
    {
      std::lock_guard lock(mu);
      ASSERT_FALSE(parked.empty());
      done = std::move(parked.front().done);
      parked.pop_front();
    }
    std::thread([&] { done(std::move(outcome)); }).join();
  }
  bool ParkedCancelled() const {
    std::lock_guard lock(mu);
    return !parked.empty() && parked.front().ctx.Cancelled();
  }
  mutable std::deque<Parked> parked;
};

// Probes that get no answer hold no worker: on one worker, the answering targets beat every
// turn on time while three targets never answer; an answer that comes at last continues only its
// own target's turn, and halting ends the probes still waiting.
TEST(HeartbeatTest, UnansweredProbesDelayOnlyTheirOwnTargets) {
  LogCapture logs;
  ManualTimerClock clock;
  Scheduler sched(On(clock, 1));
  auto [ctx, cancel] = WithCancel(Context::Background());
  RecordingAgentClient agent;
  BoolChannel reconnect(1000);
  std::vector<std::shared_ptr<ParkedProbeClient>> hung;
  std::vector<HeartBeatPtr> beats;
  for (int i = 0; i < 6; ++i) {
    std::shared_ptr<FakeVsphereClient> c;
    if (i < 3) {
      hung.push_back(std::make_shared<ParkedProbeClient>());
      c = hung.back();
    } else {
      c = std::make_shared<FakeVsphereClient>();
      c->health = [] { return Up(); };
    }
    HeartbeatParams p;
    p.pingInterval = 10s;
    p.maxAttemptInterval = 60s;
    p.client = c;
    p.hostInformation.UUID = "uuid-" + std::to_string(i);
    p.hostInformation.HostIPAddress = "10.0.0." + std::to_string(i);
    p.agentClient = &agent;
    p.stopHeartbeat = StopChannel(1);
    p.reconnect = reconnect;
    p.scheduler = &sched;
    beats.push_back(NewHostHeartbeat(std::move(p)));
    ASSERT_TRUE(beats.back()->StartHearBeat(ctx, "tx"));
  }
  auto turn = [&] {  // the pause, then the extra wait of a target whose last probe passed
    clock.Advance(10s);
    sched.WaitIdle();
    clock.Advance(100ms);
    sched.WaitIdle();
  };
  for (int t = 1; t <= 5; ++t) {
    turn();
    for (int i = 3; i < 6; ++i) EXPECT_EQ(SentBy(agent, "uuid-" + std::to_string(i)), t) << i;
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(HealthCalls(*hung[i]), 1) << i;  // still in its first probe
    EXPECT_EQ(SentBy(agent, "uuid-" + std::to_string(i)), 0) << i;
  }
  EXPECT_EQ(sched.Running(), 0u);

  // The first hung target's probe fails at last: its turn reports the failure and its next probe
  // comes after the pause and a longer extra wait; the others keep their beat.
  while (reconnect.TryReceive()) {
  }
  hung[0]->Answer(Down());
  sched.WaitIdle();
  EXPECT_THAT(reconnect.TryReceive(), ::testing::Optional(true));
  turn();
  EXPECT_EQ(HealthCalls(*hung[0]), 1);  // the extra wait after a failure is 200 ms
  clock.Advance(100ms);
  sched.WaitIdle();
  EXPECT_EQ(HealthCalls(*hung[0]), 2);
  for (int i = 3; i < 6; ++i) EXPECT_EQ(SentBy(agent, "uuid-" + std::to_string(i)), 6) << i;

  // Halting ends the probes under way; an answer after that changes nothing.
  beats[1]->Halt();
  EXPECT_TRUE(hung[1]->ParkedCancelled());
  EXPECT_TRUE(beats[1]->Ended());
  hung[1]->Answer(Up());
  // Nor does one after the heartbeat is gone.
  beats[2].reset();
  EXPECT_TRUE(hung[2]->ParkedCancelled());
  hung[2]->Answer(Up());
  sched.WaitIdle();
  EXPECT_EQ(SentBy(agent, "uuid-1"), 0);
  EXPECT_EQ(SentBy(agent, "uuid-2"), 0);

  cancel();
  EXPECT_TRUE(hung[0]->ParkedCancelled());
  for (auto& hb : beats) {
    if (hb) hb->Halt();
  }
  EXPECT_EQ(sched.Pending(), 0u);
}

TEST(HeartbeatTest, OneRegistrationOfATargetAtATime) {
  struct BlockingFactory : RecordingFactory {
    Context gate;
    Error RegisterHost(std::string_view tx, const HostDataMap& hosts, agent::Client& c,
                       const std::string& path, const std::string& uuid) override {
      (void)RecordingFactory::RegisterHost(tx, hosts, c, path, uuid);
      gate.Done().Wait();
      return nullptr;
    }
    std::size_t Calls() {
      std::lock_guard lock(mu);
      return calls.size();
    }
  };
  Rig rig;
  auto [gate, open] = WithCancel(Context::Background());
  auto factory = std::make_shared<BlockingFactory>();
  factory->gate = gate;
  rig.vsphere->health = [] { return Up(); };
  rig.agent.answers = {Status(401)};
  HeartbeatParams p = rig.Params();
  p.registerFactory = factory;
  ManualTimerClock clock;
  Scheduler sched(On(clock, 2));
  // Opened on every way out, so the scheduler's end does not wait for a hung registration.
  struct Opener {
    CancelFunc open;
    ~Opener() { open(); }
  } opener{open};
  p.scheduler = &sched;
  auto [ctx, cancel] = WithCancel(Context::Background());
  HeartBeatPtr hb = NewHostHeartbeat(std::move(p));
  ASSERT_TRUE(hb->StartHearBeat(ctx, "tx-hb"));

  // Three turns answered 401 while the first registration hangs: no second one starts, and the
  // turns go on beside it.
  ASSERT_TRUE(Drive(clock, [&] { return rig.agent.Calls().size() >= 3; }));
  EXPECT_EQ(factory->Calls(), 1u);
  EXPECT_THAT(rig.logs.Text(), HasSubstr("Re-registration of host uuid-1 still under way"));
  // Once it ends, the next 401 registers again.
  open();
  const std::size_t sent = rig.agent.Calls().size();
  ASSERT_TRUE(Drive(clock, [&] { return rig.agent.Calls().size() > sent + 1; }));
  EXPECT_GE(factory->Calls(), 2u);
  cancel();
  hb->Halt();
}

TEST(HeartbeatTest, HaltCancellationOrTheLastHandleEndTheScheduleAtOnce) {
  enum class End { kHalt, kCancel, kDropHandle };
  for (End how : {End::kHalt, End::kCancel, End::kDropHandle}) {
    Rig rig;
    rig.vsphere->health = [] { return Up(); };
    HeartbeatParams p = rig.Params();
    ManualTimerClock clock;
    Scheduler sched(On(clock, 2));
    p.scheduler = &sched;
    auto [ctx, cancel] = WithCancel(Context::Background());
    HeartBeatPtr hb = NewHostHeartbeat(std::move(p));
    ASSERT_TRUE(hb->StartHearBeat(ctx, "tx-hb"));
    clock.Advance(10s);  // one turn: the pause, then the extra wait
    sched.WaitIdle();
    clock.Advance(100ms);
    sched.WaitIdle();
    ASSERT_EQ(rig.agent.Calls().size(), 1u);
    ASSERT_EQ(sched.Pending(), 1u);  // the next pause

    switch (how) {
      case End::kHalt:
        hb->Halt();
        break;
      case End::kCancel:
        cancel();
        break;
      case End::kDropHandle:
        hb.reset();
        break;
    }
    EXPECT_EQ(sched.Pending(), 0u);  // without moving the clock
    if (hb) {
      EXPECT_TRUE(hb->Ended());
    }
    for (int i = 0; i < 10; ++i) {
      clock.Advance(1min);
      sched.WaitIdle();
    }
    EXPECT_EQ(rig.vsphere->healthCalls, 1);
    EXPECT_EQ(rig.agent.Calls().size(), 1u);
  }
}

TEST(HeartbeatTest, CancellationWhileTheReportWaitsEndsTheHeartbeatWithoutASend) {
  LogCapture logs;
  auto vsphere = std::make_shared<FakeVsphereClient>();
  vsphere->health = [] { return Up(); };
  RecordingAgentClient agent;
  ManualTimerClock clock;
  Scheduler sched(On(clock, 1));
  HeartbeatParams p;
  p.client = vsphere;
  p.agentClient = &agent;
  p.reconnect = BoolChannel();  // unbuffered and nobody listens
  p.scheduler = &sched;
  auto [ctx, cancel] = WithCancel(Context::Background());
  HeartBeatPtr hb = NewHostHeartbeat(std::move(p));
  ASSERT_TRUE(hb->StartHearBeat(ctx, "tx"));
  ASSERT_TRUE(Eventually([&] { return HealthCalls(*vsphere) == 1 && sched.Running() == 1; }));
  cancel();  // the report step waits on the channel; cancellation releases it
  sched.WaitIdle();
  EXPECT_TRUE(hb->Ended());
  EXPECT_TRUE(agent.Calls().empty());
  EXPECT_EQ(sched.Pending(), 0u);
}

TEST(HeartbeatTest, AStoppedHeartbeatLetsGoOfItsClient) {
  Rig rig;
  rig.vsphere->health = [] { return Up(); };
  HeartbeatParams p = rig.Params();
  ManualTimerClock clock;
  Scheduler sched(On(clock, 1));
  p.scheduler = &sched;
  auto [ctx, cancel] = WithCancel(Context::Background());
  HeartBeatPtr hb = NewHostHeartbeat(std::move(p));
  ASSERT_TRUE(hb->StartHearBeat(ctx, "tx-hb"));
  ASSERT_TRUE(rig.stop.TrySend("stop"));
  clock.Advance(10s);
  sched.WaitIdle();
  clock.Advance(100ms);
  sched.WaitIdle();
  EXPECT_TRUE(hb->Ended());
  // The handle is still held; the session is not.
  EXPECT_EQ(rig.vsphere.use_count(), 1);
}

}  // namespace
}  // namespace vmwp::hosts
