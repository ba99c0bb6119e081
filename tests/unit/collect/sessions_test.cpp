// The kept collection sessions: one login per server and user across kinds and cycles, the
// version checked once per session, a lost session logged in again once, sessions ended when
// their targets leave and at the end; one host-system read per vCenter and user in a pass.
#include "collect/sessions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>

#include "collect/monitoring.h"
#include "collect/resource.h"
#include "unit/collect/fakes.h"
#include "vsphere/soap.h"

namespace vmwp::collect {
namespace {

namespace sm = model::serverMonitoring;
using namespace std::chrono_literals;
using testing::ConfiguredHost;
using testing::FakeChecksum;
using testing::FakeCollector;
using testing::FakeVSphere;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Not;
using testing::System;

constexpr const char* kVCenter = "10.0.9.1";

Error NotAuthenticated() {
  return Error(
      std::make_shared<vsphere::SoapFault>("ServerFaultCode", "", "NotAuthenticated", 200));
}

// A host system every kind reports on: services, hardware summary, a NIC with `ip`.
vsphere::HostSystem Reportable(const std::string& moref, const std::string& ip) {
  vsphere::HostSystem hs = System(moref, {ip});
  hs.config->services.emplace();
  auto& s = hs.summary.emplace();
  s.has_hardware = true;
  s.num_cpu_cores = 2;
  return hs;
}

model::Host Managed(const std::string& address, const std::string& user = "root") {
  model::Host h = ConfiguredHost(address);
  h.VCenterIP = kVCenter;
  h.Username = user;
  return h;
}

class SessionsTest : public ::testing::Test {
 protected:
  SessionsTest() {
    // Two stand-alone hosts; three managed hosts of one vCenter read with one user and one with
    // another user. The vCenter answers every managed target with all of its host systems.
    for (const char* a : {"10.0.0.1", "10.0.0.2"}) {
      hosts.push_back(ConfiguredHost(a));
      vm->systems[a] = {Reportable(std::string("host-") + a, a)};
    }
    std::vector<vsphere::HostSystem> vcenter;
    for (const char* a : {"10.0.1.1", "10.0.1.2", "10.0.1.3", "10.0.1.4"}) {
      vcenter.push_back(Reportable(std::string("host-") + a, a));
    }
    for (const char* a : {"10.0.1.1", "10.0.1.2", "10.0.1.3"}) hosts.push_back(Managed(a));
    hosts.push_back(Managed("10.0.1.4", "auditor"));
    for (const auto& h : hosts) {
      if (!h.VCenterIP.empty()) vm->systems[h.Address] = vcenter;
    }
  }

  DispatchDeps Deps() {
    DispatchDeps d{vm, checksum, clock, {}, {}, pool};
    d.passConcurrency = concurrency;
    d.hostList = [this] { return std::make_shared<const std::vector<model::Host>>(hosts); };
    return d;
  }

  // One pass of a monitoring kind; its records.
  Records Pass(std::string_view key, const Context& ctx = Context::Background()) {
    auto r = NewMonitoringDispatch(Deps())->Collect(ctx, MonitoringKindOf(key), "tx",
                                                    EventWindowUse::kAdvance);
    EXPECT_TRUE(r.ok()) << ErrorText(r.error());
    return r.ok() ? r->Data : Records{};
  }

  // Every monitoring kind and one resource kind, each with a dispatch of its own, as the
  // broadcast loops run them.
  void Cycle() {
    for (const MonitoringKind& kind : MonitoringKinds()) Pass(kind.key);
    ResourceDispatch asset(ResourceKindOf("asset"), std::make_unique<FakeCollector>(), Deps());
    EXPECT_EQ(asset.Collect(Context::Background(), "tx").size(), hosts.size());
  }

  std::shared_ptr<FakeVSphere> vm = std::make_shared<FakeVSphere>();
  std::shared_ptr<FakeChecksum> checksum = std::make_shared<FakeChecksum>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(Time::FromUnix(1700000000, 0));
  std::vector<model::Host> hosts;
  int logouts = 0;
  std::size_t concurrency = kPassConcurrency;
  SessionPoolPtr pool =
      std::make_shared<SessionPool>(vm, [this](const vsphere::GovClient&) { ++logouts; });
  LogCapture logs{"collect-sessions-test"};
};

TEST_F(SessionsTest, OneLoginPerServerAndUserServesEveryKindAcrossCycles) {
  Cycle();
  Cycle();
  // Stand-alone hosts one each; the vCenter one per user.
  EXPECT_EQ(vm->sessions, 4);
  EXPECT_EQ(pool->Open(), 4u);
  EXPECT_EQ(vm->probes, 6) << "the version is checked once per target while its session lives";
  EXPECT_EQ(logouts, 0);
  // Per pass the host systems are read once per session: 4 reads, 6 kinds, 2 cycles.
  EXPECT_EQ(vm->props.size(), 48u);
  EXPECT_THAT(logs.Text(), Not(HasSubstr("Unable to fetch")));

  pool->EndAll();
  EXPECT_EQ(logouts, 4);
  EXPECT_EQ(pool->Open(), 0u);
}

TEST_F(SessionsTest, SharedReadGivesEveryTargetItsOwnRecords) {
  for (const char* key : {"services", "performance", "sensors", "datastores"}) {
    const Records data = Pass(key);
    std::vector<std::string> got;
    for (const auto& rec : data) got.push_back(rec->IPAddress + " " + rec->HostName);
    EXPECT_THAT(
        got, ::testing::ElementsAre("10.0.0.1 10.0.0.1", "10.0.0.2 10.0.0.2", "10.0.1.1 10.0.1.1",
                                    "10.0.1.2 10.0.1.2", "10.0.1.3 10.0.1.3", "10.0.1.4 10.0.1.4"))
        << key;
  }
}

TEST_F(SessionsTest, LostSessionLogsInAgainOnceAndRetries) {
  hosts = {ConfiguredHost("10.0.0.1")};
  EXPECT_EQ(Pass("services").size(), 1u);
  ASSERT_EQ(vm->sessions, 1);

  // The server forgot the session: the next call logs in again and the worker runs again.
  int refused = 0;
  vm->onHostSystems = [&](const Context&, const model::Host&) -> Error {
    return refused++ == 0 ? NotAuthenticated() : nullptr;
  };
  EXPECT_EQ(Pass("services").size(), 1u);
  EXPECT_EQ(vm->sessions, 2);
  EXPECT_EQ(vm->probes, 2) << "a new session checks the version again";
  EXPECT_EQ(pool->Open(), 1u);

  // A server that refuses the new session too: one retry, then the host's error.
  vm->onHostSystems = [](const Context&, const model::Host&) { return NotAuthenticated(); };
  EXPECT_TRUE(Pass("services").empty());
  EXPECT_EQ(vm->sessions, 3);
  EXPECT_THAT(logs.Text(), HasSubstr("Unable to fetch Services Data for host with IP 10.0.0.1"));
}

TEST_F(SessionsTest, ServerThatLostTheKeptViewGetsANewSession) {
  hosts = {ConfiguredHost("10.0.0.1")};
  Pass("services");
  // A restarted server: the old session's view no longer exists.
  int refused = 0;
  vm->onHostSystems = [&](const Context&, const model::Host&) -> Error {
    if (refused++ > 0) return nullptr;
    return Error(std::make_shared<vsphere::SoapFault>(
        "ServerFaultCode", "The object has already been deleted or has not been completely created",
        "ManagedObjectNotFound", 500));
  };
  EXPECT_EQ(Pass("services").size(), 1u);
  EXPECT_EQ(vm->sessions, 2);
  EXPECT_EQ(logouts, 1) << "the old session is ended on the server";
  EXPECT_EQ(pool->Open(), 1u);
}

TEST_F(SessionsTest, SessionsEndWhenTheirTargetsLeaveTheHostList) {
  Pass("services");
  ASSERT_EQ(vm->sessions, 4);
  // One of the vCenter's targets of a user leaves: the others still use the session.
  std::erase_if(hosts, [](const model::Host& h) { return h.Address == "10.0.1.2"; });
  Pass("sensors");
  EXPECT_EQ(logouts, 0);
  // The last target of a session leaves: its session is logged out at the next pass.
  std::erase_if(hosts, [](const model::Host& h) { return h.Username == "auditor"; });
  std::erase_if(hosts, [](const model::Host& h) { return h.Address == "10.0.0.2"; });
  Pass("sensors");
  EXPECT_EQ(logouts, 2);
  EXPECT_EQ(pool->Open(), 2u);
  EXPECT_EQ(vm->sessions, 4);
}

TEST_F(SessionsTest, ChangedPasswordLogsInAnew) {
  hosts = {ConfiguredHost("10.0.0.1")};
  Pass("services");
  hosts[0].Password = "rotated-pw";
  Pass("services");
  EXPECT_EQ(vm->sessions, 2);
  EXPECT_EQ(logouts, 1);
  EXPECT_EQ(pool->Open(), 1u);
}

TEST_F(SessionsTest, FailedReadIsNotSharedWithTheNextTarget) {
  concurrency = 1;  // the first read fails: one target after another makes it the first target's
  int calls = 0;
  vm->onHostSystems = [&](const Context&, const model::Host& h) -> Error {
    return h.VCenterIP.empty() || calls++ > 0 ? nullptr : MakeError("view gone");
  };
  const Records data = Pass("services");
  EXPECT_EQ(data.size(), 5u);
  EXPECT_THAT(logs.Text(), HasSubstr("IP 10.0.1.1,error : view gone"));
  EXPECT_THAT(logs.Text(), Not(HasSubstr("IP 10.0.1.2,error")));
}

TEST_F(SessionsTest, DispatchWithoutAPoolEndsItsSessionsWithIt) {
  hosts = {ConfiguredHost("10.0.0.1"), ConfiguredHost("10.0.0.2")};
  int closed = 0;
  {
    DispatchDeps d = Deps();
    d.sessions = nullptr;
    d.closeSession = [&](const vsphere::GovClient&) { ++closed; };
    auto m = NewMonitoringDispatch(d);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(m->Collect(Context::Background(), MonitoringKindOf("services"), "tx",
                             EventWindowUse::kAdvance)
                      .ok());
    }
    EXPECT_EQ(vm->sessions, 2);
    EXPECT_EQ(closed, 0);
  }
  EXPECT_EQ(closed, 2);
}

// A vSphere whose version probe of one address waits until released or cancelled.
class HangingProbe : public FakeVSphere {
 public:
  explicit HangingProbe(std::string address) : address_(std::move(address)) {}
  using FakeVSphere::APIVersion;
  Result<std::string> APIVersion(const Context& ctx, const model::Host& host) override {
    if (host.Address != address_) return FakeVSphere::APIVersion(ctx, host);
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    (void)Wait(ctx, cv, lock, [&] { return released; });
    --waiting;
    if (ctx.Cancelled()) return MakeError("probe cancelled");
    return std::string("6.7");
  }
  std::mutex mu;
  std::condition_variable_any cv;
  int waiting = 0;
  bool released = false;

 private:
  std::string address_;
};

TEST(SessionPoolProbe, AHangingProbeHoldsNeitherItsKeyNorItsCaller) {
  auto vm = std::make_shared<HangingProbe>("10.0.1.2");
  SessionPool pool(vm, [](const vsphere::GovClient&) {});
  const model::Host known = Managed("10.0.1.1");
  ASSERT_TRUE(pool.Acquire(Context::Background(), known).ok());

  // A target of the same vCenter and user hangs in its probe.
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto hanging =
      std::async(std::launch::async, [&, c = ctx] { return pool.Acquire(c, Managed("10.0.1.2")); });
  {
    std::unique_lock lock(vm->mu);
    ASSERT_TRUE(vm->cv.wait_for(lock, 20s, [&] { return vm->waiting == 1; }));
  }
  // The known target of the key is served meanwhile.
  auto other =
      std::async(std::launch::async, [&] { return pool.Acquire(Context::Background(), known); });
  ASSERT_EQ(other.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(other.get().ok());
  // The caller's cancellation ends the hanging probe.
  cancel();
  ASSERT_EQ(hanging.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(hanging.get().ok());
  EXPECT_EQ(vm->sessions, 1);
}

TEST(SessionPoolProbe, CallersOfOneAddressAtOnceShareOneProbe) {
  auto vm = std::make_shared<HangingProbe>("10.0.1.2");
  SessionPool pool(vm, [](const vsphere::GovClient&) {});
  const model::Host target = Managed("10.0.1.2");
  auto [first, cancelFirst] = WithCancel(Context::Background());
  auto a = std::async(std::launch::async, [&, c = first] { return pool.Acquire(c, target); });
  auto waitingFor = [&](int n, std::chrono::milliseconds d) {
    std::unique_lock lock(vm->mu);
    return vm->cv.wait_for(lock, d, [&] { return vm->waiting == n; });
  };
  ASSERT_TRUE(waitingFor(1, 20s));
  // Two more kinds ask for the same target meanwhile: they wait for the probe under way.
  auto b =
      std::async(std::launch::async, [&] { return pool.Acquire(Context::Background(), target); });
  auto c =
      std::async(std::launch::async, [&] { return pool.Acquire(Context::Background(), target); });
  EXPECT_FALSE(waitingFor(3, 500ms));
  // The probe's own caller gives up: its cut-short probe says nothing, so one waiter probes.
  cancelFirst();
  ASSERT_EQ(a.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(a.get().ok());
  ASSERT_TRUE(waitingFor(1, 20s));
  {
    std::lock_guard lock(vm->mu);
    vm->released = true;
  }
  vm->cv.notify_all();
  ASSERT_EQ(b.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(c.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(b.get().ok());
  EXPECT_TRUE(c.get().ok());
  // (A caller that comes only after the probe ended may probe again before the version is kept:
  // the count of probes is not asserted here, only that callers at once wait for one.)
  EXPECT_EQ(vm->sessions, 1);
}

// Answers a probe only once `want` probes are under way at the same time (or fails after 20 s).
class GatheredProbes : public FakeVSphere {
 public:
  explicit GatheredProbes(int want) : want_(want) {}
  using FakeVSphere::APIVersion;
  Result<std::string> APIVersion(const Context& ctx, const model::Host& host) override {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    const bool gathered = cv.wait_for(lock, 20s, [&] { return waiting >= want_; });
    lock.unlock();
    if (!gathered) return MakeError("probed alone");
    return FakeVSphere::APIVersion(ctx, host);
  }
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;

 private:
  int want_;
};

TEST(SessionPoolProbe, APassProbesItsTargetsAheadSideBySideAndItsWorkersProbeNoMore) {
  auto vm = std::make_shared<GatheredProbes>(4);
  SessionPool pool(vm, [](const vsphere::GovClient&) {});
  const std::vector<model::Host> list = {Managed("10.0.1.1"), Managed("10.0.1.2"),
                                         Managed("10.0.1.3"), Managed("10.0.1.1"),
                                         Managed("10.0.1.4")};
  vm->versions["10.0.1.3"] = "7.0.3";
  pool.ProbeAhead(Context::Background(), list);
  EXPECT_EQ(vm->probes, 4);  // each address once, all four at the same time
  for (const model::Host& h : list) {
    auto s = pool.Acquire(Context::Background(), h);
    ASSERT_TRUE(s.ok()) << ErrorText(s.error());
    EXPECT_EQ(s->version, h.Address == "10.0.1.3" ? 7 : 6);
  }
  EXPECT_EQ(vm->probes, 4);
  // Versions the session knows are not probed again.
  pool.ProbeAhead(Context::Background(), list);
  EXPECT_EQ(vm->probes, 4);
  EXPECT_EQ(vm->sessions, 1);
}

TEST(SessionPoolProbe, AFailedProbeIsRememberedForAWhile) {
  auto vm = std::make_shared<FakeVSphere>();
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  SessionPool pool(
      vm, [](const vsphere::GovClient&) {}, [now] { return *now; });
  const model::Host dead = ConfiguredHost("10.0.0.9");
  vm->versionErr[dead.Address] = MakeError("connect timed out");
  for (int i = 0; i < 3; ++i) {
    auto r = pool.Acquire(Context::Background(), dead);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(ErrorText(r.error()), "connect timed out");
  }
  EXPECT_EQ(vm->probes, 1);
  EXPECT_EQ(vm->sessions, 0);
  // Other addresses are probed as usual.
  EXPECT_TRUE(pool.Acquire(Context::Background(), ConfiguredHost("10.0.0.1")).ok());
  EXPECT_EQ(vm->probes, 2);
  // Once the memory ends the target is probed again, and a target that answers is served.
  *now += kProbeFailureMemory;
  vm->versionErr.clear();
  EXPECT_TRUE(pool.Acquire(Context::Background(), dead).ok());
  EXPECT_EQ(vm->probes, 3);
}

// Sessions ending together are logged out side by side: a server that does not answer costs its
// bound once, not once per session.
TEST_F(SessionsTest, SessionsEndingTogetherAreClosedSideBySide) {
  std::mutex mu;
  std::condition_variable_any cv;
  int now = 0, most = 0;
  auto parallel = std::make_shared<SessionPool>(
      vm,
      [&](const vsphere::GovClient&) {
        std::unique_lock lock(mu);
        most = std::max(most, ++now);
        cv.notify_all();
        // Returns once all four are under way (or, one after another, at its own bound).
        auto bound = WithTimeout(Context::Background(), std::chrono::seconds(5)).first;
        Wait(bound, cv, lock, [&] { return most == 4; });
        --now;
      },
      SessionPool::Now{}, true);
  pool = parallel;
  Pass("services");
  ASSERT_EQ(parallel->Open(), 4u);
  parallel->EndAll();
  EXPECT_EQ(most, 4);
  EXPECT_EQ(parallel->Open(), 0u);
}

}  // namespace
}  // namespace vmwp::collect
