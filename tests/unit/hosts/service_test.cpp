// The hosts service against fakes: fetch attempts, build passes, updates, reconnection cycles,
// session resets and the table invariant (one running heartbeat per entry).
#include "hosts/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/pass_tally.h"
#include "hosts/update_route.h"
#include "log/log.h"
#include "log/writer.h"

namespace vmwp::hosts {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Polls a condition with a generous deadline (no timing is asserted).
template <class Pred>
bool Eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

model::Host MakeHost(std::string uuid, std::string address, std::string key = "key") {
  model::Host h;
  h.UUID = std::move(uuid);
  h.Address = std::move(address);
  h.Username = "user";
  h.Password = "secret";
  h.KeyName = std::move(key);
  return h;
}

// The web function: each GetHostsDetails call takes the next scripted outcome (the last one
// repeats); an empty optional is a failure.
class FakeWebFunction : public agent::WebFunctionService {
 public:
  void Script(std::vector<std::optional<std::vector<model::Host>>> steps) {
    std::lock_guard lock(mu_);
    steps_ = std::move(steps);
    next_ = 0;
  }
  int Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  Result<std::string> GetHostsDetails(std::string_view, agent::Client&,
                                      const config::Config&) override {
    std::lock_guard lock(mu_);
    ++calls_;
    if (steps_.empty()) return MakeError("web function down");
    const auto& step = steps_[std::min(next_, steps_.size() - 1)];
    ++next_;
    if (!step) return MakeError("web function down");
    pending_ = *step;
    return std::string("enciphered");
  }
  Result<boost::json::value> DecryptData(std::string_view, std::string_view) override {
    return boost::json::value();
  }
  Result<std::vector<model::Host>> UnmarshalHostsData(const boost::json::value&) override {
    std::lock_guard lock(mu_);
    return pending_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::optional<std::vector<model::Host>>> steps_;
  std::size_t next_ = 0;
  int calls_ = 0;
  std::vector<model::Host> pending_;
};

// Counts the logins and logouts of the fake clients.
struct SessionCount {
  std::atomic<int> logins{0}, logouts{0};
  // Logouts block while set, until their context ends (an unreachable server).
  std::atomic<bool> stuck{false};
  // Health probes by UUID.
  std::mutex mu;
  std::map<std::string, int> probes;
  int Probes(const std::string& uuid) {
    std::lock_guard lock(mu);
    return probes[uuid];
  }
};

class FakeClient : public vsphere::Client {
 public:
  FakeClient(model::Host h, std::shared_ptr<SessionCount> count)
      : host_(std::move(h)), count_(std::move(count)) {}
  Error Logout(const Context& ctx) const override {
    if (count_->stuck) {
      ctx.Done().Wait();
      return MakeError("logout timed out");
    }
    ++count_->logouts;
    return nullptr;
  }
  Result<model::Server> BuildHostGuestMapping() const override {
    if (host_.Address.starts_with("unreachable")) return MakeError("connection refused");
    model::Server s;
    s.UUID = host_.UUID;
    s.Address = host_.Address;
    return s;
  }
  vsphere::GovClientPtr GOVClient() const override { return nullptr; }
  Result<std::vector<vsphere::HostSystem>> GetHostInfo(
      const std::vector<std::string>&, const std::vector<std::string>&) const override {
    return std::vector<vsphere::HostSystem>{};
  }
  Result<std::vector<model::VirtualMachine>> GetVirtualMachines() const override {
    return std::vector<model::VirtualMachine>{};
  }
  // Addresses starting with "down" fail their probes.
  vsphere::HealthCheck Health() const override {
    std::lock_guard lock(count_->mu);
    ++count_->probes[host_.UUID];
    if (host_.Address.starts_with("down")) return {{}, MakeError("no answer")};
    return {{}, nullptr};
  }
  std::string Host() const override { return host_.Address; }
  bool IsVC() const override { return false; }
  vsphere::HealthCheck VCManagedHostHealth(const std::string&) const override {
    return {{}, nullptr};
  }

 private:
  model::Host host_;
  std::shared_ptr<SessionCount> count_;
};

// Creates fake clients; addresses starting with "nologin" fail.
class FakeClientFactory : public vsphere::NewClientService {
 public:
  Result<vsphere::ClientPtr> NewClient(const Context&, const model::Host& host,
                                       vsphere::ResetSignalPtr reset) override {
    if (onNewClient) onNewClient(host);  // set before the service is built
    std::lock_guard lock(mu_);
    reset_ = std::move(reset);
    ++calls_[host.UUID];
    if (host.Address.starts_with("nologin")) return MakeError("login refused");
    ++sessions->logins;
    return vsphere::ClientPtr(std::make_shared<FakeClient>(host, sessions));
  }
  int Calls(const std::string& uuid) {
    std::lock_guard lock(mu_);
    return calls_[uuid];
  }
  vsphere::ResetSignalPtr Reset() {
    std::lock_guard lock(mu_);
    return reset_;
  }
  const std::shared_ptr<SessionCount> sessions = std::make_shared<SessionCount>();
  std::function<void(const model::Host&)> onNewClient;  // runs first in every NewClient

 private:
  std::mutex mu_;
  std::map<std::string, int> calls_;
  vsphere::ResetSignalPtr reset_;
};

// Heartbeats that run until stopped, cancelled or halted and record the first: each waits for
// its stop signal on a thread of its own.
class HeartbeatRecorder {
 public:
  HeartBeatPtr Make(HeartbeatParams p);
  void Started(const std::string& uuid) {
    std::lock_guard lock(mu_);
    ++running_[uuid];
    ++started_[uuid];
  }
  void Ended(const std::string& uuid, bool by_signal) {
    std::lock_guard lock(mu_);
    --running_[uuid];
    if (by_signal) ++stopped_[uuid];
  }
  int Running(const std::string& uuid) {
    std::lock_guard lock(mu_);
    return running_[uuid];
  }
  int Started(const std::string& uuid, int) {
    std::lock_guard lock(mu_);
    return started_[uuid];
  }
  int Stopped(const std::string& uuid) {
    std::lock_guard lock(mu_);
    return stopped_[uuid];
  }
  std::map<std::string, int> RunningAll() {
    std::lock_guard lock(mu_);
    std::map<std::string, int> out;
    for (auto [u, n] : running_) {
      if (n != 0) out[u] = n;
    }
    return out;
  }
  HeartbeatParams Last(const std::string& uuid) {
    std::lock_guard lock(mu_);
    return params_[uuid];
  }
  // True while heartbeats cannot start (their scheduler is shutting down).
  std::function<bool()> refuse;

 private:
  std::mutex mu_;
  std::map<std::string, int> running_, started_, stopped_;
  std::map<std::string, HeartbeatParams> params_;
  friend class FakeHeartbeat;
};

class FakeHeartbeat : public HeartBeat {
 public:
  // Keeps no client: an ended heartbeat holds none (a replaced session ends with its users).
  FakeHeartbeat(HeartbeatRecorder& rec, HeartbeatParams p, bool refuse)
      : rec_(rec), p_(std::move(p)), refuse_(refuse) {
    p_.client.reset();
  }
  ~FakeHeartbeat() override { Halt(); }
  bool StartHearBeat(const Context& ctx, std::string) override {
    if (refuse_) {
      ended_ = true;
      return false;
    }
    auto [own, halt] = WithCancel(ctx);
    halt_ = halt;
    const std::string uuid = p_.hostInformation.UUID;
    rec_.Started(uuid);
    thread_ = std::jthread([this, own = own, uuid] {
      auto stop = p_.stopHeartbeat.Receive(own);
      rec_.Ended(uuid, stop.has_value());
      ended_ = true;
    });
    return true;
  }
  void Halt() override {
    halt_();
    if (thread_.joinable()) thread_.join();
  }
  [[nodiscard]] bool Ended() const override { return ended_; }

 private:
  HeartbeatRecorder& rec_;
  HeartbeatParams p_;
  const bool refuse_;
  CancelFunc halt_;
  std::atomic<bool> ended_{false};
  std::jthread thread_;
};

HeartBeatPtr HeartbeatRecorder::Make(HeartbeatParams p) {
  {
    std::lock_guard lock(mu_);
    params_[p.hostInformation.UUID] = p;
  }
  const bool refused = refuse && refuse();
  return std::make_shared<FakeHeartbeat>(*this, std::move(p), refused);
}

class RegistrationRecorder : public RegisterationFactory, public DeRegisterService {
 public:
  void RegisterALLHost(std::string_view, const HostDataMap& hosts, agent::Client&,
                       const std::string& path) override {
    std::function<void(const HostDataMap&)> hook;
    {
      std::lock_guard lock(mu_);
      for (const auto& [uuid, d] : hosts) registered.push_back(uuid + "@" + path);
      hook = onRegister;
    }
    if (hook) hook(hosts);
  }
  // Runs inside RegisterALLHost, as a client's calls would.
  void OnRegister(std::function<void(const HostDataMap&)> f) {
    std::lock_guard lock(mu_);
    onRegister = std::move(f);
  }
  Error RegisterHost(std::string_view, const HostDataMap&, agent::Client&, const std::string&,
                     const std::string&) override {
    return nullptr;
  }
  void DeRegisterHosts(std::string_view, const HostDataMap& hosts, agent::Client&) override {
    std::lock_guard lock(mu_);
    for (const auto& [uuid, d] : hosts) {
      deregistered.push_back(uuid + "@" + d.HostInformation.HostIPAddress);
    }
  }
  std::vector<std::string> Registered() {
    std::lock_guard lock(mu_);
    return registered;
  }
  std::vector<std::string> Deregistered() {
    std::lock_guard lock(mu_);
    return deregistered;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> registered, deregistered;
  std::function<void(const HostDataMap&)> onRegister;
};

// A task group whose threads of the named tasks cannot be created (a thread limit reached).
// The name "heartbeat" makes heartbeats refuse to start instead.
class FlakyTasks : public TaskGroup {
 public:
  struct Failing {
    std::mutex mu;
    std::set<std::string> names;
    void Set(std::set<std::string> n) {
      std::lock_guard lock(mu);
      names = std::move(n);
    }
  };
  FlakyTasks(std::shared_ptr<Failing> failing, ErrorHandler onError)
      : TaskGroup(Context::Background(), std::move(onError)), failing_(std::move(failing)) {}

 protected:
  std::jthread NewThread(std::string_view name, std::function<void()> body) override {
    {
      std::lock_guard lock(failing_->mu);
      if (failing_->names.contains(std::string(name))) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
    }
    return TaskGroup::NewThread(name, std::move(body));
  }

 private:
  std::shared_ptr<Failing> failing_;
};

// Records every pause. The fetch pause (3 s) and the ping interval return at once; reconnection
// back-off waits block until a permit is given or the context ends, unless all are instant.
class TestSleep {
 public:
  explicit TestSleep(nanoseconds ping) : ping_(ping) {}
  bool operator()(const Context& ctx, nanoseconds d) {
    std::unique_lock lock(mu_);
    calls_.push_back(d);
    if (instant_all_ || d == 3s || d == ping_) return !ctx.Cancelled();
    ++blocked_;
    const bool ok = Wait(ctx, cv_, lock, [&] { return permits_ > 0; });
    --blocked_;
    if (ok) --permits_;
    return ok;
  }
  void Permit(int n = 1) {
    std::lock_guard lock(mu_);
    permits_ += n;
    cv_.notify_all();
  }
  void InstantAll() {
    std::lock_guard lock(mu_);
    instant_all_ = true;
  }
  int Blocked() {
    std::lock_guard lock(mu_);
    return blocked_;
  }
  std::vector<nanoseconds> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  const nanoseconds ping_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<nanoseconds> calls_;
  int permits_ = 0;
  int blocked_ = 0;
  bool instant_all_ = false;
};

class NullAgentClient : public agent::Client {
 public:
  Result<agent::Response> DataPersist(std::string_view, std::string_view, bool) override {
    return agent::Response{};
  }
  Result<agent::Response> Send(std::string_view, std::string_view, std::string) override {
    return agent::Response{};
  }
  Result<agent::Response> SendHeartBeatToAgentCore(std::string_view, std::string_view,
                                                   const agent::JsonBody&,
                                                   const agent::ExtraHeaders&) override {
    return agent::Response{};
  }
  Result<agent::Response> SendJSON(std::string_view, std::string_view,
                                   const agent::JsonBody&) override {
    return agent::Response{};
  }
  Result<agent::Response> SendJSONWithExtraHeader(std::string_view, std::string_view,
                                                  const agent::JsonBody&,
                                                  const agent::ExtraHeaders&) override {
    return agent::Response{};
  }
  Result<agent::Response> SendRequest(std::string_view, std::string_view, agent::Request) override {
    return agent::Response{};
  }
  void SetUserAgent(std::string) override {}
};

log::LogPtr MemoryLog(std::shared_ptr<log::StringWriter>& out) {
  static std::atomic<int> n{0};
  log::Config c;
  c.Name = "hosts-test-" + std::to_string(n++);
  c.LogLevel = log::kLevelDebug;
  c.Destination = log::kDestMemory;
  auto [lg, err] = log::Create(c);
  EXPECT_EQ(err, nullptr);
  out = std::make_shared<log::StringWriter>();
  lg->SetWriter(out);
  return lg;
}

// Everything a service under test is built with.
class ServiceTest : public ::testing::Test {
 protected:
  static constexpr nanoseconds kPing = 50ms;

  ServiceTest() : sleep_(kPing) {
    heartbeats_.refuse = [failing = failing_] {
      std::lock_guard lock(failing->mu);
      return failing->names.contains("heartbeat");
    };
    cfg_.Watchdog.PingInterval = "50ms";
    cfg_.WebFunctionCallAttempt = 3;
    log_ = MemoryLog(logOut_);
    std::tie(readerCtx_, stopReader_) = WithCancel(Context::Background());
    // Reads every reload event until the test ends.
    reloadReader_ = std::jthread([this](std::stop_token) {
      while (reload_.Receive(readerCtx_)) ++reloads_;
    });
  }
  ~ServiceTest() override {
    svc_.reset();
    StopReader();
  }
  void StopReader() {
    stopReader_();
    if (reloadReader_.joinable()) reloadReader_.join();
  }

  ServiceDeps Deps() {
    ServiceDeps d;
    d.clientFactory = clients_;
    d.newHeartbeat = [this](HeartbeatParams p) { return heartbeats_.Make(std::move(p)); };
    d.registerFactory = registrations_;
    d.deregisterService = registrations_;
    d.sleep = [this](const Context& c, nanoseconds t) { return sleep_(c, t); };
    d.cfg = std::make_shared<const config::Config>(cfg_);
    d.log = log_.get();
    d.newTasks = [failing = failing_](TaskGroup::ErrorHandler onError) {
      return std::make_unique<FlakyTasks>(failing, std::move(onError));
    };
    d.logoutLimit = 200ms;
    return d;
  }
  Result<ManagerPtr> Build() {
    auto m = NewServiceWith(ctx_, agent_, "tx-start", web_, reload_, reconnect_, event_, Deps());
    if (m.ok()) {
      svc_ = *m;
      impl_ = dynamic_cast<service*>(svc_.get());
    }
    return m;
  }
  std::string Log() { return logOut_->Contents(); }
  int Count(const std::string& needle) {
    std::string all = Log();
    int n = 0;
    for (auto p = all.find(needle); p != std::string::npos; p = all.find(needle, p + 1)) ++n;
    return n;
  }
  // Every table entry has exactly one running heartbeat and nothing else runs.
  bool InvariantHolds() {
    auto table = svc_->GetAllHosts();
    auto running = heartbeats_.RunningAll();
    if (running.size() != table.size()) return false;
    for (const auto& [uuid, d] : table) {
      if (running[uuid] != 1) return false;
    }
    return true;
  }
  std::set<std::string> TableKeys() {
    std::set<std::string> out;
    for (const auto& [uuid, d] : svc_->GetAllHosts()) out.insert(uuid);
    return out;
  }

  config::Config cfg_;
  Context ctx_;
  NullAgentClient agent_;
  FakeWebFunction web_;
  std::shared_ptr<FakeClientFactory> clients_ = std::make_shared<FakeClientFactory>();
  HeartbeatRecorder heartbeats_;
  std::shared_ptr<RegistrationRecorder> registrations_ = std::make_shared<RegistrationRecorder>();
  std::shared_ptr<FlakyTasks::Failing> failing_ = std::make_shared<FlakyTasks::Failing>();
  TestSleep sleep_;
  std::shared_ptr<log::StringWriter> logOut_;
  log::LogPtr log_;
  BoolChannel reload_, reconnect_, event_;
  std::atomic<int> reloads_{0};
  ManagerPtr svc_;
  service* impl_ = nullptr;

  Context readerCtx_;
  CancelFunc stopReader_;
  std::jthread reloadReader_;
};

TEST_F(ServiceTest, BackoffSequenceAndReset) {
  struct Case {
    const char* maxText;
    std::vector<nanoseconds> waits;
  };
  std::vector<nanoseconds> defaults;
  for (int i = 0; i <= 12; ++i) defaults.push_back(100ms * (1 << i));  // 100 ms ... 409.6 s
  defaults.push_back(600s);
  defaults.push_back(200ms);  // the counter restarts at 0 before the increment
  defaults.push_back(400ms);
  const std::vector<Case> cases = {
      {"", defaults},
      {"not a duration", defaults},
      {"1s", {100ms, 200ms, 400ms, 800ms, 1s, 200ms, 400ms, 800ms, 1s, 200ms}},
  };
  sleep_.InstantAll();
  for (const auto& c : cases) {
    cfg_.ReconnectMaxInterval = c.maxText;
    auto deps = Deps();
    auto before = sleep_.Calls().size();
    service s(ctx_, agent_, web_, reconnect_, event_, deps);
    for (std::size_t i = 0; i < c.waits.size(); ++i) EXPECT_TRUE(s.waitForNextCheck("tx"));
    auto calls = sleep_.Calls();
    std::vector<nanoseconds> got(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end());
    EXPECT_EQ(got, c.waits) << c.maxText;
  }
  EXPECT_GE(Count("reset reconnect attempts"), 3);
  EXPECT_NE(Log().find("reconnect after : 6m49.6s"), std::string::npos);
  EXPECT_NE(Log().find("reconnect after : 10m0s"), std::string::npos);
}

TEST_F(ServiceTest, ConstructionFailures) {
  struct Case {
    const char* name;
    std::int64_t attempts;
    std::vector<std::optional<std::vector<model::Host>>> script;
    int fetches;
    int pauses;
  };
  const std::vector<Case> cases = {
      {"always failing", 3, {std::nullopt}, 3, 3},
      {"no attempts", 0, {std::nullopt}, 0, 0},
      {"empty list", 3, {std::vector<model::Host>{}}, 1, 0},
  };
  for (const auto& c : cases) {
    cfg_.WebFunctionCallAttempt = c.attempts;
    web_.Script(c.script);
    const int callsBefore = web_.Calls();
    const auto pausesBefore = sleep_.Calls().size();
    auto m = Build();
    ASSERT_FALSE(m.ok()) << c.name;
    EXPECT_EQ(ErrorText(m.error()), "no hosts found on DC") << c.name;
    EXPECT_EQ(web_.Calls() - callsBefore, c.fetches) << c.name;
    auto calls = sleep_.Calls();
    EXPECT_EQ(calls.size() - pausesBefore, static_cast<std::size_t>(c.pauses)) << c.name;
    for (auto i = pausesBefore; i < calls.size(); ++i) EXPECT_EQ(calls[i], 3s) << c.name;
  }
  EXPECT_EQ(Count("Error in fetching data web function down"), 3);
  EXPECT_TRUE(heartbeats_.RunningAll().empty());
}

TEST_F(ServiceTest, BuildsOneEntryAndOneHeartbeatPerUUID) {
  web_.Script({std::nullopt,
               std::vector<model::Host>{MakeHost("a", "10.0.0.1"), MakeHost("b", "10.0.0.2"),
                                        MakeHost("a", "10.0.0.3"), MakeHost("c", "nologin")}});
  auto m = Build();
  ASSERT_TRUE(m.ok()) << ErrorText(m.error());
  EXPECT_EQ(TableKeys(), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(svc_->GetAllHosts()["a"].Client->Host(), "10.0.0.3");  // the later one wins
  ASSERT_TRUE(Eventually([&] { return InvariantHolds(); }));
  // The replaced entry's heartbeat was told to stop.
  ASSERT_TRUE(Eventually([&] { return heartbeats_.Stopped("a") == 1 && InvariantHolds(); }));
  EXPECT_EQ(CurrentHostList()->size(), 4u);
  EXPECT_EQ(svc_->Disconnected().Capacity(), 4u);
  EXPECT_NE(Log().find("failed to create vmware client for host with IP: nologin"),
            std::string::npos);
  EXPECT_NE(Log().find("Number of hosts initialized: 3"), std::string::npos);
  EXPECT_EQ(sleep_.Calls().front(), 3s);  // one failed fetch, one pause
  // The heartbeat gets the configured timings and paths.
  auto p = heartbeats_.Last("b");
  EXPECT_EQ(p.pingInterval, 50ms);
  EXPECT_EQ(p.maxAttemptInterval, 60s);
  EXPECT_EQ(p.heartbeatPath, "/vmware/heartbeat");
  EXPECT_EQ(p.registrationPath, "/vmware/registration");
  EXPECT_EQ(p.stopHeartbeat.Capacity(), 1u);
  EXPECT_TRUE(p.reconnect == reconnect_);
}

TEST_F(ServiceTest, UpdateThroughTheRouteAddsAndRemovesTargets) {
  web_.Script({std::vector<model::Host>{MakeHost("a", "10.0.0.1"), MakeHost("b", "10.0.0.2")}});
  ASSERT_TRUE(Build().ok());
  ASSERT_TRUE(Eventually([&] { return InvariantHolds(); }));
  StatusChannel firstPass = svc_->Disconnected();
  auto route = HostsUpdateHandler(event_);

  // One UUID added: only it is registered, nothing deregistered, every target rebuilt.
  web_.Script({std::vector<model::Host>{MakeHost("a", "10.0.0.1"), MakeHost("b", "10.0.0.2"),
                                        MakeHost("c", "10.0.0.3")}});
  auto r = route(agent::Request{});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Status, 200);
  ASSERT_TRUE(Eventually([&] { return reloads_ == 1; }));
  EXPECT_EQ(registrations_->Registered(), std::vector<std::string>{"c@/vmware/registration"});
  EXPECT_TRUE(registrations_->Deregistered().empty());
  EXPECT_EQ(clients_->Calls("a"), 2);
  EXPECT_EQ(clients_->Calls("b"), 2);
  ASSERT_TRUE(Eventually([&] { return heartbeats_.Stopped("a") == 1; }));
  EXPECT_TRUE(firstPass.Closed());
  EXPECT_FALSE(svc_->Disconnected().Closed());
  EXPECT_EQ(svc_->Disconnected().Capacity(), 3u);
  EXPECT_EQ(CurrentHostList()->size(), 3u);
  ASSERT_TRUE(Eventually([&] { return InvariantHolds(); }));
  EXPECT_EQ(Count("Got the call to update the hosts_______"), 1);

  // One removed: deregistered once with its identity; its heartbeat stopped.
  web_.Script({std::vector<model::Host>{MakeHost("a", "10.0.0.1"), MakeHost("c", "10.0.0.3")}});
  ASSERT_TRUE(route(agent::Request{}).ok());
  ASSERT_TRUE(Eventually([&] { return reloads_ == 2; }));
  EXPECT_EQ(registrations_->Deregistered(), std::vector<std::string>{"b@10.0.0.2"});
  EXPECT_EQ(registrations_->Registered().size(), 1u);
  EXPECT_EQ(TableKeys(), (std::set<std::string>{"a", "c"}));
  ASSERT_TRUE(Eventually([&] { return InvariantHolds(); }));
  EXPECT_EQ(heartbeats_.Running("b"), 0);

  // A failing fetch drops the update after its attempts.
  web_.Script({std::nullopt});
  ASSERT_TRUE(route(agent::Request{}).ok());
  ASSERT_TRUE(Eventually(
      [&] { return Count("Error in fetching data while update from DC web function down") == 3; }));
  EXPECT_EQ(TableKeys(), (std::set<std::string>{"a", "c"}));
}

TEST_F(ServiceTest, ReconnectionCyclesOneAtATimeUntilAHeartbeatPasses) {
  web_.Script({std::vector<model::Host>{MakeHost("a", "10.0.0.1"), MakeHost("b", "10.0.0.2")}});
  ASSERT_TRUE(Build().ok());
  // The start signal began a first cycle, now in its first back-off wait.
  ASSERT_TRUE(Eventually([&] { return sleep_.Blocked() == 1; }));
  StatusChannel pass = svc_->Disconnected();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(reconnect_.Send(ctx_, true));
  EXPECT_EQ(sleep_.Blocked(), 1);  // a true while a cycle runs starts no other
  sleep_.Permit();
  ASSERT_TRUE(Eventually([&] { return reloads_ == 1 && sleep_.Blocked() == 1; }));
  EXPECT_EQ(clients_->Calls("a"), 2);
  EXPECT_TRUE(pass.Closed());
  ASSERT_TRUE(Eventually([&] { return InvariantHolds(); }));
  EXPECT_EQ(impl_->Attempts(), 1);
  EXPECT_NE(Log().find("reconnect after : 200ms"), std::string::npos);

  // A passed check ends the cycles at their next check and resets the attempts.
  ASSERT_TRUE(reconnect_.Send(ctx_, false));
  ASSERT_TRUE(Eventually([&] { return impl_->Attempts() == 0; }));
  sleep_.Permit();
  ASSERT_TRUE(Eventually([&] { return Count("exit from reconnecting hosts") == 1; }));
  EXPECT_EQ(sleep_.Blocked(), 0);
  // A later failure starts a new cycle.
  ASSERT_TRUE(reconnect_.Send(ctx_, true));
  ASSERT_TRUE(Eventually([&] { return sleep_.Blocked() == 1; }));
}

TEST_F(ServiceTest, UpdatesAreAnsweredDuringARebuildAndTheNewestListWins) {
  web_.Script({std::vector<model::Host>{MakeHost("a", "10.0.0.1"), MakeHost("b", "10.0.0.2")}});
  ASSERT_TRUE(Build().ok());
  ASSERT_TRUE(Eventually([&] { return InvariantHolds(); }));
  // The first update's registration holds its rebuild until released.
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, release = false;
  registrations_->OnRegister([&](const HostDataMap&) {
    std::unique_lock lock(mu);
    if (held) return;
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  auto route = HostsUpdateHandler(event_);
  auto update = [&](std::vector<model::Host> list) {
    const int fetches = web_.Calls();
    web_.Script({std::move(list)});
    auto answer = std::async(std::launch::async, [&] { return route(agent::Request{}); });
    EXPECT_EQ(answer.wait_for(20s), std::future_status::ready) << "the update route waited";
    auto r = answer.get();
    EXPECT_TRUE(r.ok() && r->Status == 200);
    EXPECT_TRUE(Eventually([&] { return web_.Calls() == fetches + 1; }));
  };
  update({MakeHost("a", "10.0.0.1"), MakeHost("b", "10.0.0.2"), MakeHost("c", "10.0.0.3")});
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return held; }));
  }
  // Two more while that rebuild is held: both answered; the second list replaces the first.
  update({MakeHost("a", "10.0.0.1"), MakeHost("b", "10.0.0.2"), MakeHost("d", "10.0.0.4")});
  update({MakeHost("a", "10.0.0.1"), MakeHost("d", "10.0.0.4")});
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  ASSERT_TRUE(Eventually([&] {
    return reloads_ == 2 && TableKeys() == std::set<std::string>{"a", "d"} && InvariantHolds();
  }));
  EXPECT_EQ(Count("an older host list was replaced before its rebuild"), 1);
  EXPECT_EQ(clients_->Calls("b"), 2);  // built at start and in the first update only
  registrations_->OnRegister({});
}

TEST_F(ServiceTest, AHangingLoginDoesNotHoldTheOtherTargets) {
  web_.Script({std::vector<model::Host>{MakeHost("a", "hang-10.0.0.1"), MakeHost("b", "10.0.0.2"),
                                        MakeHost("c", "10.0.0.3")}});
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  clients_->onNewClient = [&](const model::Host& h) {
    if (!h.Address.starts_with("hang")) return;
    std::unique_lock lock(mu);
    cv.wait_for(lock, 30s, [&] { return release; });
  };
  auto built = std::async(std::launch::async, [&] { return Build(); });
  // The other targets log in while the first one's login hangs.
  ASSERT_TRUE(Eventually([&] { return clients_->Calls("b") == 1 && clients_->Calls("c") == 1; }));
  EXPECT_EQ(clients_->Calls("a"), 0);
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  ASSERT_EQ(built.wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(built.get().ok());
  EXPECT_EQ(TableKeys(), (std::set<std::string>{"a", "b", "c"}));
  EXPECT_NE(Log().find("Number of hosts initialized: 3"), std::string::npos);
}

TEST_F(ServiceTest, AFailedProbeRebuildsOnlyItsOwnTarget) {
  web_.Script({std::vector<model::Host>{MakeHost("a", "10.0.0.1"), MakeHost("b", "down-10.0.0.2"),
                                        MakeHost("c", "10.0.0.3")}});
  auto deps = Deps();
  deps.newHeartbeat = NewHostHeartbeat;  // real heartbeats probing the fake clients
  auto m = NewServiceWith(ctx_, agent_, "tx-start", web_, reload_, reconnect_, event_, deps);
  ASSERT_TRUE(m.ok()) << ErrorText(m.error());
  svc_ = *m;
  SessionCount& n = *clients_->sessions;
  // "b" is rebuilt again and again, each time after its own back-off; the others keep their
  // clients and go on being probed.
  ASSERT_TRUE(Eventually([&] { return clients_->Calls("b") >= 4; })) << Log();
  const int probesOfA = n.Probes("a");
  ASSERT_TRUE(Eventually([&] { return n.Probes("a") > probesOfA + 2; }));
  EXPECT_EQ(clients_->Calls("a"), 1);
  EXPECT_EQ(clients_->Calls("c"), 1);
  EXPECT_NE(Log().find("host b: reconnect after : 100ms"), std::string::npos);
  EXPECT_NE(Log().find("host b: reconnect after : 200ms"), std::string::npos);
  EXPECT_NE(Log().find("host b: reconnect after : 400ms"), std::string::npos);
  EXPECT_EQ(Count("host a: reconnect after"), 0);
  EXPECT_EQ(sleep_.Blocked(), 1);  // the start's reconnection cycle still waits; it rebuilt nothing
}

TEST_F(ServiceTest, SessionResetRebuildsOneTarget) {
  web_.Script({std::vector<model::Host>{MakeHost("a", "10.0.0.1"), MakeHost("b", "10.0.0.2")}});
  ASSERT_TRUE(Build().ok());
  ASSERT_TRUE(Eventually([&] { return InvariantHolds(); }));
  auto before = svc_->GetAllHosts();
  auto reset = clients_->Reset();
  reset->Notify("a");
  ASSERT_TRUE(Eventually([&] { return clients_->Calls("a") == 2 && InvariantHolds(); }));
  auto after = svc_->GetAllHosts();
  EXPECT_NE(after["a"].Client, before["a"].Client);
  EXPECT_EQ(after["b"].Client, before["b"].Client);
  ASSERT_TRUE(Eventually([&] { return heartbeats_.Stopped("a") == 1; }));
  EXPECT_EQ(heartbeats_.Stopped("b"), 0);

  // An unknown UUID is logged and changes nothing.
  reset->Notify("zz");
  ASSERT_TRUE(Eventually([&] { return Count("Host with UUID zz not Found") == 1; }));
  EXPECT_EQ(TableKeys(), (std::set<std::string>{"a", "b"}));
  // A rebuild that fails leaves the target without an entry.
  web_.Script({std::vector<model::Host>{MakeHost("a", "nologin"), MakeHost("b", "10.0.0.2")}});
  reset->Notify("a");
  ASSERT_TRUE(Eventually([&] { return Count("Reconnect client: ") == 1; }));
  EXPECT_EQ(TableKeys(), (std::set<std::string>{"b"}));
  ASSERT_TRUE(Eventually([&] { return InvariantHolds(); }));
}

TEST_F(ServiceTest, EverySessionIsLoggedOutOnceAcrossRebuildsAndShutdown) {
  web_.Script({std::vector<model::Host>{MakeHost("a", "10.0.0.1"), MakeHost("b", "10.0.0.2")}});
  ASSERT_TRUE(Build().ok());
  ASSERT_TRUE(Eventually([&] { return InvariantHolds() && sleep_.Blocked() == 1; }));
  const auto& n = *clients_->sessions;
  EXPECT_EQ(n.logins, 2);
  EXPECT_EQ(n.logouts, 0);

  // An update rebuilds both targets and adds one: the two replaced sessions end.
  web_.Script({std::vector<model::Host>{MakeHost("a", "10.0.0.1"), MakeHost("b", "10.0.0.2"),
                                        MakeHost("c", "10.0.0.3")}});
  ASSERT_TRUE(HostsUpdateHandler(event_)(agent::Request{}).ok());
  ASSERT_TRUE(Eventually([&] { return reloads_ == 1 && n.logouts == 2; }));
  EXPECT_EQ(n.logins, 5);

  // A client still in use is logged out only when its user lets it go.
  auto inUse = svc_->GetAllHosts();
  sleep_.Permit();  // the reconnection cycle rebuilds all three
  ASSERT_TRUE(Eventually([&] { return reloads_ == 2 && n.logins == 8; }));
  ASSERT_TRUE(Eventually([&] { return InvariantHolds(); }));
  EXPECT_EQ(n.logouts, 2);
  inUse.clear();
  ASSERT_TRUE(Eventually([&] { return n.logouts == 5; }));

  // Shutdown ends the rest, each once.
  svc_.reset();
  EXPECT_EQ(n.logouts, 8);
}

TEST_F(ServiceTest, ShutdownLogoutsAreBounded) {
  web_.Script({std::vector<model::Host>{MakeHost("a", "10.0.0.1"), MakeHost("b", "10.0.0.2")}});
  ASSERT_TRUE(Build().ok());
  clients_->sessions->stuck = true;  // the server no longer answers
  svc_.reset();                      // returns after one bound (200 ms here), not one per client
  // Side by side: each session whose server does not answer is abandoned with one line.
  EXPECT_EQ(Count("abandoned"), 2) << Log();
}

TEST_F(ServiceTest, LostSessionsReportedDuringARebuildDoNotBlockIt) {
  web_.Script({std::vector<model::Host>{MakeHost("a", "10.0.0.1"), MakeHost("b", "10.0.0.2")}});
  ASSERT_TRUE(Build().ok());
  ASSERT_TRUE(Eventually([&] { return InvariantHolds(); }));
  // Registering the added target meets a lost session of "a", several times over.
  registrations_->OnRegister([&](const HostDataMap&) {
    for (int i = 0; i < 3; ++i) clients_->Reset()->Notify("a");
  });
  web_.Script({std::vector<model::Host>{MakeHost("a", "10.0.0.1"), MakeHost("b", "10.0.0.2"),
                                        MakeHost("c", "10.0.0.3")}});
  ASSERT_TRUE(HostsUpdateHandler(event_)(agent::Request{}).ok());
  // The update finishes, then "a" alone is rebuilt, once.
  ASSERT_TRUE(Eventually([&] {
    return reloads_ == 1 && clients_->Calls("a") == 3 && TableKeys().size() == 3 &&
           InvariantHolds();
  }));
  EXPECT_EQ(clients_->Calls("a"), 3);
  EXPECT_EQ(clients_->Calls("b"), 2);
}

TEST_F(ServiceTest, ThreadsThatCannotStartLeaveTheTableConsistent) {
  web_.Script({std::vector<model::Host>{MakeHost("a", "10.0.0.1"), MakeHost("b", "10.0.0.2")}});
  // At start: the service is not built, and nothing it started keeps running.
  failing_->Set({"hosts-rebuild"});
  auto m = Build();
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(ErrorText(m.error()), "cannot start the tasks of the hosts service");
  EXPECT_EQ(Count("hosts task hosts-rebuild: cannot start thread: "), 1) << Log();
  EXPECT_TRUE(heartbeats_.RunningAll().empty());
  EXPECT_EQ(clients_->sessions->logouts.load(), clients_->sessions->logins.load());

  // A heartbeat that cannot start: the target is left out of the table, not half in it.
  // A reconnection cycle that cannot start is started by the next failure report.
  failing_->Set({"heartbeat", "hosts-cycle"});
  ASSERT_TRUE(Build().ok());
  EXPECT_TRUE(TableKeys().empty());
  EXPECT_EQ(Count("cannot start the heartbeat of host with IP : 10.0.0.1"), 1) << Log();
  ASSERT_TRUE(
      Eventually([&] { return Count("hosts task hosts-cycle: cannot start thread") == 1; }));
  failing_->Set({});
  ASSERT_TRUE(reconnect_.Send(ctx_, true));
  ASSERT_TRUE(Eventually([&] { return sleep_.Blocked() == 1; }));
  sleep_.Permit();
  ASSERT_TRUE(Eventually([&] { return TableKeys().size() == 2 && InvariantHolds(); }));
}

TEST_F(ServiceTest, HostsInformationSkipsAFailingTarget) {
  web_.Script({std::vector<model::Host>{MakeHost("a", "10.0.0.1"), MakeHost("b", "unreachable"),
                                        MakeHost("c", "10.0.0.3")}});
  ASSERT_TRUE(Build().ok());
  auto servers = svc_->GetHostsInformation("tx");
  ASSERT_TRUE(servers.ok());
  std::set<std::string> uuids;
  for (const auto& s : *servers) uuids.insert(s.UUID);
  EXPECT_EQ(uuids, (std::set<std::string>{"a", "c"}));
  EXPECT_NE(Log().find("Host guest mapping building error: \"connection refused\""),
            std::string::npos);
}

// Read by a hostsInfo pass, every target counts in the pass's tally: collected or failed.
TEST_F(ServiceTest, HostsInformationCountsItsTargetsInThePassTally) {
  web_.Script({std::vector<model::Host>{MakeHost("a", "10.0.0.1"), MakeHost("b", "unreachable"),
                                        MakeHost("c", "10.0.0.3")}});
  ASSERT_TRUE(Build().ok());
  PassTally tally;
  {
    const ScopedPassTally counting(tally);
    ASSERT_TRUE(svc_->GetHostsInformation("tx").ok());
  }
  EXPECT_EQ(tally.collected.load(), 2u);
  EXPECT_EQ(tally.failed.load(), 1u);
  // Targets the cancellation leaves unread are neither.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  PassTally none;
  {
    const ScopedPassTally counting(none);
    ASSERT_TRUE(svc_->HostsInformationUntil(ctx, "tx").ok());
  }
  EXPECT_EQ(none.collected.load() + none.failed.load(), 0u);
}

TEST_F(ServiceTest, HostsInformationEndsWithItsCaller) {
  web_.Script({std::vector<model::Host>{MakeHost("a", "10.0.0.1"), MakeHost("b", "10.0.0.2")}});
  ASSERT_TRUE(Build().ok());
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto all = svc_->HostsInformationUntil(ctx, "tx");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 2u);
  cancel();
  auto none = svc_->HostsInformationUntil(ctx, "tx");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(Count("host guest mapping cancelled after 0 of 2 hosts"), 1);
}

TEST_F(ServiceTest, CancellationEndsEverything) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  ctx_ = ctx;
  web_.Script({std::vector<model::Host>{MakeHost("a", "10.0.0.1")}});
  ASSERT_TRUE(Build().ok());
  StatusChannel pass = svc_->Disconnected();
  cancel();
  EXPECT_TRUE(pass.Closed());  // the status stream ends with the process context
  ASSERT_TRUE(Eventually([&] { return impl_->TaskCount() == 0; }));
  // Heartbeats are not tasks of the service: they end beside them.
  EXPECT_TRUE(Eventually([&] { return heartbeats_.RunningAll().empty(); }));
  // The route gives up on a cancelled request context.
  agent::Request req;
  req.Ctx = ctx;
  auto r = HostsUpdateHandler(event_)(req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Status, 503);
}

TEST_F(ServiceTest, ReloadEventWithoutAReaderDoesNotBlock) {
  StopReader();  // nobody reads the reload channel
  web_.Script({std::vector<model::Host>{MakeHost("a", "10.0.0.1")}});
  ASSERT_TRUE(Build().ok());
  ASSERT_TRUE(Eventually([&] { return sleep_.Blocked() == 1; }));
  sleep_.Permit();  // the cycle rebuilds, then the reload event times out
  ASSERT_TRUE(Eventually([&] { return Count("no receiver took the reload event") == 1; })) << Log();
  ASSERT_TRUE(Eventually([&] { return sleep_.Blocked() == 1; }));  // the cycle went on
}

TEST_F(ServiceTest, ScheduledHeartbeatsStopWithTheirTargetAndNothingFiresAfterTheEnd) {
  // The real heartbeats on a scheduler whose clock the test moves.
  ManualTimerClock clock;
  Scheduler::Options o;
  o.workers = 2;
  o.clock = &clock;
  Scheduler sched(std::move(o));
  auto deps = Deps();
  deps.newHeartbeat = NewHostHeartbeat;
  deps.scheduler = &sched;
  web_.Script({std::vector<model::Host>{MakeHost("a", "10.0.0.1"), MakeHost("b", "10.0.0.2")}});
  {
    auto m = NewServiceWith(ctx_, agent_, "tx-start", web_, reload_, reconnect_, event_, deps);
    ASSERT_TRUE(m.ok());
    svc_ = *m;
    impl_ = dynamic_cast<service*>(svc_.get());
  }
  const auto& n = *clients_->sessions;
  auto turn = [&] {  // the pause (50 ms), then the extra wait (100 ms): one probe each
    clock.Advance(50ms);
    sched.WaitIdle();
    clock.Advance(100ms);
    sched.WaitIdle();
  };
  EXPECT_EQ(sched.Pending(), 2u);
  turn();
  EXPECT_EQ(clients_->sessions->Probes("a"), 1);
  EXPECT_EQ(clients_->sessions->Probes("b"), 1);

  // An update drops "b" and rebuilds "a": the old heartbeats take their stop after their next
  // check, as the stop rule says, and then hold nothing on the scheduler.
  web_.Script({std::vector<model::Host>{MakeHost("a", "10.0.0.1")}});
  ASSERT_TRUE(HostsUpdateHandler(event_)(agent::Request{}).ok());
  ASSERT_TRUE(Eventually([&] { return reloads_ == 1; }));
  EXPECT_EQ(sched.Pending(), 3u);
  EXPECT_EQ(impl_->HeartbeatCount(), 3u);
  turn();
  EXPECT_EQ(clients_->sessions->Probes("b"), 2);
  EXPECT_EQ(clients_->sessions->Probes("a"), 3);  // the old heartbeat's last and the new one's
  EXPECT_EQ(sched.Pending(), 1u);
  EXPECT_EQ(impl_->HeartbeatCount(), 1u);
  for (int i = 0; i < 3; ++i) turn();
  EXPECT_EQ(clients_->sessions->Probes("b"), 2);
  EXPECT_EQ(clients_->sessions->Probes("a"), 6);

  // The end of the service: nothing is left on the scheduler and nothing fires any more.
  svc_.reset();
  EXPECT_EQ(sched.Pending(), 0u);
  for (int i = 0; i < 5; ++i) turn();
  EXPECT_EQ(clients_->sessions->Probes("a"), 6);
  EXPECT_EQ(clients_->sessions->Probes("b"), 2);
  EXPECT_EQ(n.logouts, n.logins);
}

TEST(CheckForModifiedHosts, Differences) {
  struct Case {
    const char* name;
    std::vector<model::Host> oldList, newList;
    std::set<std::string> added, deleted;
  };
  const std::vector<Case> cases = {
      {"one added", {MakeHost("a", "1")}, {MakeHost("a", "1"), MakeHost("b", "2")}, {"b"}, {}},
      {"one removed", {MakeHost("a", "1"), MakeHost("b", "2")}, {MakeHost("b", "2")}, {}, {"a"}},
      {"changed fields only", {MakeHost("a", "1")}, {MakeHost("a", "9", "other")}, {}, {}},
      {"del*del any case counts as removed",
       {MakeHost("a", "1"), MakeHost("b", "2")},
       {MakeHost("a", "1", "Del*Del-host"), MakeHost("b", "2"), MakeHost("c", "3", "xDEL*DELx")},
       {},
       {"a"}},
      {"repeated UUIDs", {}, {MakeHost("a", "1"), MakeHost("a", "2")}, {"a"}, {}},
  };
  for (const auto& c : cases) {
    auto d = checkForModifiedHosts(c.oldList, c.newList);
    std::set<std::string> added, deleted;
    for (const auto& h : d.addedHosts) added.insert(h.UUID);
    for (const auto& h : d.deletedHosts) deleted.insert(h.UUID);
    EXPECT_EQ(added, c.added) << c.name;
    EXPECT_EQ(deleted, c.deleted) << c.name;
  }
  // With repeated UUIDs the later target wins.
  auto d = checkForModifiedHosts({}, {MakeHost("a", "1"), MakeHost("a", "2")});
  ASSERT_EQ(d.addedHosts.size(), 1u);
  EXPECT_EQ(d.addedHosts[0].Address, "2");
}

TEST(HostList, ReplacedAsAWhole) {
  ReplaceHostList({MakeHost("a", "1")});
  HostList before = CurrentHostList();
  ReplaceHostList({MakeHost("b", "2"), MakeHost("c", "3")});
  ASSERT_EQ(before->size(), 1u);  // a snapshot taken earlier is not edited
  EXPECT_EQ((*before)[0].UUID, "a");
  EXPECT_EQ(CurrentHostList()->size(), 2u);
}

}  // namespace
}  // namespace vmwp::hosts
