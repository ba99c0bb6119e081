// The resource frame: fan-out over the host list, the host-system choice, the collector calls,
// the identity headers, and the table-driven resource broadcaster on top of it.
#include "collect/resource.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "broadcast/resource_broadcaster.h"
#include "unit/broadcast/fakes.h"
#include "unit/collect/fakes.h"

namespace vmwp::collect {
namespace {

using testing::ConfiguredHost;
using ::testing::ElementsAre;
using testing::FakeCollector;
using testing::FakeVSphere;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::RecordingSender;
using testing::System;

// Shared fixture for the collection and broadcaster tests. A test fills hosts and the maps of vm,
// builds a dispatch through Make, runs a pass, and then reads what the fakes recorded. GoogleTest
// builds a new fixture for each test, so counters, logs and recorded calls start empty.
class ResourceFrameTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeVSphere> vm = std::make_shared<FakeVSphere>();
  std::vector<model::Host> hosts;
  // Raised by the closeSession hook that Make installs, so a test can compare it with the sessions
  // counted by the fake vSphere.
  int logouts = 0;
  LogCapture logs{"resource-frame-test"};
  // The record of the collector made by the latest Make. It is null before the first Make, and
  // another Make replaces it.
  std::shared_ptr<std::vector<FakeCollector::Seen>> seen;

  ResourceDispatchPtr Make(std::string_view key) {
    auto collector = std::make_unique<FakeCollector>();
    // Taken before the collector is moved into the dispatch below. After the move the local
    // pointer is null, and this shared record is the test's remaining view of the collector.
    seen = collector->seen;
    DispatchDeps deps;
    deps.vm = vm;
    // Reads the fixture's hosts at each call and hands out a copy, so a test may change the list
    // after Make. The captured this means the dispatch must not be used after the fixture is gone.
    deps.hostList = [this] { return std::make_shared<const std::vector<model::Host>>(hosts); };
    deps.closeSession = [this](const vsphere::GovClient&) { ++logouts; };
    return std::make_shared<ResourceDispatch>(ResourceKindOf(key), std::move(collector), deps);
  }
};

TEST_F(ResourceFrameTest, ChoosesTheHostSystemOfTheConfiguredAddress) {
  // Stand-alone: the one host system is taken although no NIC lists the address.
  hosts = {ConfiguredHost("10.0.0.1"), ConfiguredHost("10.0.0.2"), ConfiguredHost("10.0.0.3")};
  vm->systems["10.0.0.1"] = {System("host-1", {"192.168.1.1"})};
  // Several: the first that lists the address.
  vm->systems["10.0.0.2"] = {System("host-a", {"10.0.0.9"}), System("host-b", {"10.0.0.2"}),
                             System("host-c", {"10.0.0.2"})};
  // Several, none matching: an empty host-system record.
  vm->systems["10.0.0.3"] = {System("host-x", {"10.0.0.8"}), System("host-y", {"10.0.0.7"})};

  auto data = Make("asset")->Collect(Context::Background(), "tx-1");
  ASSERT_EQ(data.size(), 3u);
  std::vector<std::string> bodies;
  for (const auto& d : data) bodies.push_back(d.Data.text());
  // The bodies are raw JSON, which is why the quotes are part of the expected text. The third host
  // is not dropped: its empty host-system record still gives a body, the JSON string with nothing
  // in it.
  EXPECT_THAT(bodies, ElementsAre("\"host-1\"", "\"host-b\"", "\"\""));
  for (std::size_t i = 0; i < data.size(); ++i) {
    const std::string ip = hosts[i].Address;
    // The identity comes from the configured host and not from the chosen host system, so the
    // third host has all three headers too. The whole map is compared, so an additional header
    // would also fail the test.
    const agent::ExtraHeaders want = {{"Tallowmir-Esxi-Host-Id", "uuid-" + ip},
                                      {"Tallowmir-Ipaddress", ip},
                                      {"Tallowmir-Regid", "reg-" + ip}};
    EXPECT_EQ(data[i].Header, want);
  }
  // The kind's property list, one session per host, each ended.
  ASSERT_EQ(vm->props.size(), 3u);
  // The assertion on the size above has to come first, since indexing an empty props would be
  // undefined behaviour.
  EXPECT_THAT(vm->props[0], ElementsAre("summary", "config", "hardware"));
  EXPECT_EQ(vm->sessions, 3);
  EXPECT_EQ(logouts, 3);
}

TEST_F(ResourceFrameTest, VCenterTargetChoosesByAddressOnly) {
  // A vCenter managing one host: the vCenter target is not that host, its managed target is.
  vm->apiType = "VirtualCenter";
  model::Host vcenter = ConfiguredHost("10.0.0.5");
  model::Host managed = ConfiguredHost("10.0.0.6");
  // Both targets see the same inventory. This link to the vCenter is what marks the second one as
  // a managed host.
  managed.VCenterIP = vcenter.Address;
  hosts = {vcenter, managed};
  vm->systems["10.0.0.5"] = vm->systems["10.0.0.6"] = {System("host-1", {"10.0.0.7"})};

  auto data = Make("asset")->Collect(Context::Background(), "tx-vc");
  std::vector<std::string> bodies;
  for (const auto& d : data) bodies.push_back(d.Data.text());
  EXPECT_THAT(bodies, ElementsAre("\"\"", "\"host-1\""));

  // A vCenter target whose address a host system lists, among several or alone, gets that one.
  for (std::size_t n : {1u, 2u}) {
    hosts = {vcenter};
    vm->systems["10.0.0.5"] = {System("host-a", {"10.0.0.5"}), System("host-b", {"10.0.0.8"})};
    // The list is rebuilt with two entries on each turn and then cut to n: with 1 only host-a is
    // left, with 2 both stay. The expected result is host-a either way.
    vm->systems["10.0.0.5"].resize(n);
    data = Make("asset")->Collect(Context::Background(), "tx-vc");
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].Data.text(), "\"host-a\"") << n;
  }
}

// Three hosts fail, each in a different way, and the good one stands last, so its result shows
// that the pass goes on after a failure.
TEST_F(ResourceFrameTest, FailingHostsAreLoggedAndLeftOut) {
  hosts = {ConfiguredHost("10.0.0.1"), ConfiguredHost("10.0.0.2"), ConfiguredHost("10.0.0.3"),
           ConfiguredHost("10.0.0.4")};
  // No host system at all is an error, unlike several of which none matches, which gives an empty
  // record and still a result.
  vm->systems["10.0.0.1"] = {};  // an empty host-system list
  vm->systemsErr["10.0.0.2"] = MakeError("property collector gone");
  // A host reporting this version is refused, and error_wrong_esxi_version appears in its log
  // line.
  vm->versions["10.0.0.3"] = "4.1";
  vm->systems["10.0.0.4"] = {System("host-4", {"10.0.0.4"})};

  auto data = Make("relations")->Collect(Context::Background(), "tx-2");
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].Header.at("Tallowmir-Ipaddress"), "10.0.0.4");
  const std::string text = logs.Text();
  EXPECT_THAT(text, HasSubstr("DataNotRetrivedErr Unable to fetch host-guest mapping for host with "
                              "IP 10.0.0.1,error : no host system found for host 10.0.0.1"));
  EXPECT_THAT(text, HasSubstr("Unable to fetch host-guest mapping for host with IP 10.0.0.2,error "
                              ": property collector gone"));
  EXPECT_THAT(text, HasSubstr("Unable to fetch host-guest mapping for host with IP 10.0.0.3,error "
                              ": error_wrong_esxi_version"));
  // The relations kind asks for the three properties of the asset kind and for vm as well.
  EXPECT_THAT(vm->props[0], ElementsAre("summary", "config", "hardware", "vm"));
  EXPECT_EQ(logouts, vm->sessions);  // every opened session is ended, failed hosts included
}

// With a factory the hosts of a pass are collected side by side, each on a collector of its own
// (no collector's host is touched by another host), and the bodies come in list order.
TEST_F(ResourceFrameTest, HostsCollectedSideBySideOnCollectorsOfTheirOwn) {
  // State common to the collectors of the pass, with mu guarding the three counts. It is declared
  // before the dispatch further down and so outlives the collectors that refer to it.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    // inProgress counts hosts between SetAttribute and GetData, most is the highest value it
    // reached, and made counts the factory's calls.
    int inProgress = 0, most = 0, made = 0;
  };
  // Holds a host between SetAttribute and GetData until three are in progress (or a short while
  // has passed, so the last hosts of the pass go on alone).
  class Gated : public collectors::NonVirtualizationMetrics {
   public:
    explicit Gated(Shared& s) : s_(s) {}
    void SetAttribute(const Context&, const vsphere::GovClient&, const model::Host&,
                      const vsphere::HostSystem& hs,
                      const model::PerformanceCounterConfig&) override {
      // Written without the lock because a collector serves one host at a time. If two hosts
      // shared a collector, the second would overwrite this value while the first waits below, and
      // the first would return the wrong body.
      last_ = hs.self.value;
      std::unique_lock lock(s_.mu);
      s_.most = std::max(s_.most, ++s_.inProgress);
      s_.cv.notify_all();
      // The wait releases the lock, so other hosts can enter and raise the count; the third
      // arrival wakes the earlier ones. The result is ignored: a waiter that finds the count below
      // three again, because others have already finished, just goes on after the 300 ms.
      s_.cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return s_.inProgress >= 3; });
    }
    agent::JsonBody GetData(std::string_view) override {
      std::lock_guard lock(s_.mu);
      // No notify is needed here, since lowering the count can't make the waiters' condition true.
      --s_.inProgress;
      return agent::JsonBody::Raw("\"" + last_ + "\"");
    }

   private:
    Shared& s_;
    std::string last_;
  };
  Shared shared;
  for (int i = 1; i <= 12; ++i) {
    const std::string ip = "10.0.0." + std::to_string(i);
    hosts.push_back(ConfiguredHost(ip));
    vm->systems[ip] = {System("host-" + std::to_string(i), {ip})};
  }
  // The fifth of twelve hosts fails, so eleven bodies are expected, and the gap must not disturb
  // the order of the others.
  vm->systemsErr["10.0.0.5"] = MakeError("property collector gone");
  DispatchDeps deps;
  deps.vm = vm;
  deps.hostList = [this] { return std::make_shared<const std::vector<model::Host>>(hosts); };
  // Leaves the fixture's logouts alone: it is a plain int without a lock, and hosts collected side
  // by side could raise it at the same time.
  deps.closeSession = [](const vsphere::GovClient&) {};
  ResourceDispatch dispatch(ResourceKindOf("asset"), CollectorFactory([&shared] {
                              // The factory may be called while other collectors are at work, so
                              // the count is raised under the same lock.
                              std::lock_guard lock(shared.mu);
                              ++shared.made;
                              return std::make_unique<Gated>(shared);
                            }),
                            deps);

  const auto data = dispatch.Collect(Context::Background(), "tx-side");
  std::vector<std::string> bodies;
  for (const auto& d : data) bodies.push_back(d.Data.text());
  std::vector<std::string> want;
  for (int i = 1; i <= 12; ++i) {
    if (i != 5) want.push_back("\"host-" + std::to_string(i) + "\"");
  }
  // Compares element by element, so the bodies must be in list order whatever order the hosts
  // finished in.
  EXPECT_EQ(bodies, want);
  EXPECT_THAT(logs.Text(), HasSubstr("IP 10.0.0.5,error : property collector gone"));
  // Collected one after another, each host would wait out its time alone and most would stay at 1.
  EXPECT_GE(shared.most, 3);
  EXPECT_LE(shared.most, static_cast<int>(kPassConcurrency));
  // The number of collectors is bounded by the concurrency limit and not by the number of hosts.
  EXPECT_LE(shared.made, static_cast<int>(kPassConcurrency));
}

TEST_F(ResourceFrameTest, EmptyHostListIsLoggedWithTheKindsText) {
  // The text can't be derived from the key: asset becomes assets, and
  // genericperformancecounterinfo shares the hostsPerformance text.
  const std::pair<const char*, const char*> cases[] = {
      {"asset", "no hosts found for monitoring assets broadcaster"},
      {"systemstate", "no hosts found for monitoring systemstate broadcaster"},
      {"hostsInventory", "no hosts found for monitoring hostsInventory broadcaster"},
      {"genericperformancecounterinfo",
       "no hosts found for monitoring hostsPerformance broadcaster"},
      {"relations", "no hosts found for monitoring relations broadcaster"},
      {"hostsPerformance", "no hosts found for monitoring hostsPerformance broadcaster"},
  };
  for (const auto& [key, text] : cases) {
    EXPECT_TRUE(Make(key)->Collect(Context::Background(), "tx").empty()) << key;
    EXPECT_THAT(logs.Text(), HasSubstr(std::string("HostNotFoundError ") + text)) << key;
  }
  // With no hosts the pass ends without opening a session.
  EXPECT_EQ(vm->sessions, 0);
}

// ---- the resource broadcaster ----

model::PerformanceCounterConfig TwoCounters() {
  // Two paths, so a test can recognise this configuration by the count of 2 that the collector
  // records.
  model::PerformanceCounterConfig c;
  c.PerformancePaths.resize(2);
  c.PerformancePaths[0].Path = {"cpu", "usage.none", "", ""};
  c.PerformancePaths[1].Path = {"mem", "active.average", "", ""};
  return c;
}

TEST_F(ResourceFrameTest, BroadcasterSendsEveryElementWithFiveHeadersAndNoChangeDetection) {
  hosts = {ConfiguredHost("10.0.0.1"), ConfiguredHost("10.0.0.2")};
  vm->systems["10.0.0.1"] = {System("host-1", {"10.0.0.1"})};
  vm->systems["10.0.0.2"] = {System("host-2", {"10.0.0.2"})};
  auto sender = std::make_shared<RecordingSender>();
  // Set by the counter source below, so the test can tell whether the broadcaster asked for the
  // configuration at all.
  bool counterRead = false;
  auto b = broadcast::NewResourceBroadcaster(Make("asset"), "/vmware/data", "/broker/asset", sender,
                                             [&] {
                                               counterRead = true;
                                               return Result(TwoCounters());
                                             });
  broadcast::testing::FakeAgentClient client;

  EXPECT_EQ(b->Broadcast("tx-9", Context::Background(), client), nullptr);
  ASSERT_EQ(sender->calls.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& call = sender->calls[i];
    const std::string ip = hosts[i].Address;
    EXPECT_EQ(call.group, "");
    EXPECT_EQ(call.dataPath, "/vmware/data");
    EXPECT_FALSE(call.validate);
    // The three identity headers of the collected element, joined by the broker path given at
    // construction and the transaction id given to Broadcast.
    const agent::ExtraHeaders want = {{"Tallowmir-Esxi-Host-Id", "uuid-" + ip},
                                      {"Tallowmir-Ipaddress", ip},
                                      {"Tallowmir-Regid", "reg-" + ip},
                                      {"Tallowmir-Plugin-Broker-Path", "/broker/asset"},
                                      {"X-Request-Id", "tx-9"}};
    EXPECT_EQ(call.headers, want);
  }
  EXPECT_EQ(sender->calls[0].body, "\"host-1\"");
  // Only the generic-performance kind reads and passes the counter configuration.
  EXPECT_FALSE(counterRead);
  for (const auto& s : *seen) EXPECT_EQ(s.counters, 0u);
  EXPECT_THAT(logs.Text(),
              HasSubstr("DEBUG  asset-info-broadcaster: retrieving asset information"));
  EXPECT_THAT(logs.Text(), HasSubstr("INFO   asset-info-broadcaster: Processing Completed"));
}

TEST_F(ResourceFrameTest, GenericPerformanceGetsTheCounterConfigurationOrFails) {
  hosts = {ConfiguredHost("10.0.0.1")};
  vm->systems["10.0.0.1"] = {System("host-1", {"10.0.0.1"})};
  auto sender = std::make_shared<RecordingSender>();
  // The counter source captures this by reference, so assigning to it later changes what the same
  // broadcaster gets on its next Broadcast.
  Result<model::PerformanceCounterConfig> answer = TwoCounters();
  auto b = broadcast::NewResourceBroadcaster(Make("genericperformancecounterinfo"), "/d", "/g",
                                             sender, [&] { return answer; });
  broadcast::testing::FakeAgentClient client;

  EXPECT_EQ(b->Broadcast("tx-1", Context::Background(), client), nullptr);
  ASSERT_EQ(seen->size(), 1u);
  // Both counter paths reached the collector, where the asset kind passes none.
  EXPECT_EQ((*seen)[0].counters, 2u);
  EXPECT_EQ(sender->calls.size(), 1u);

  // The second pass fails although the first succeeded, which shows that the configuration is read
  // again for each Broadcast and not kept from the first.
  answer = MakeError("JSONFileNotFound");
  const Error err = b->Broadcast("tx-2", Context::Background(), client);
  EXPECT_EQ(ErrorText(err),
            "failed to load/read performance counter config; error JSONFileNotFound");
  EXPECT_THAT(logs.Text(),
              HasSubstr("ERROR  ERROR-PERF-CONFIG-FILE failed to load/read performance "
                        "counter config; error JSONFileNotFound"));
  EXPECT_EQ(seen->size(), 1u);  // nothing collected
  // Still the one call from the first pass.
  EXPECT_EQ(sender->calls.size(), 1u);
}

TEST_F(ResourceFrameTest, EveryBroadcasterLogsItsLinesBeforeAndAfterThePass) {
  struct Case {
    const char* key;
    // The level is part of this text because it differs by kind, DEBUG for some and INFO for
    // others. The closing line is INFO for each case, so the check adds that prefix itself.
    const char* before;  // with its level
    const char* after;   // info
  };
  const Case cases[] = {
      {"systemstate", "DEBUG  systemstate-broadcaster: retrieving systemstate information...",
       "systemstate-broadcaster: Processing Completed"},
      {"hostsInventory",
       "DEBUG  host-inventory-broadcaster: retrieving host inventory information...",
       "host-inventory-broadcaster: Processing Completed"},
      {"relations", "DEBUG  relations-broadcaster: retrieving host-guest mapping...",
       "relations-broadcaster: Processing Completed"},
      {"hostsPerformance", "INFO   hostsPerformance-info-broadcaster: Processing Started",
       "hostsPerformance-info-broadcaster: Processing Completed"},
      {"genericperformancecounterinfo",
       "INFO   hostsGenericPerformance-info-broadcaster: Processing Started",
       "hostsGenericPerformance-info-broadcaster: Processing Completed"},
  };
  hosts = {ConfiguredHost("10.0.0.1")};
  vm->systems["10.0.0.1"] = {System("host-1", {"10.0.0.1"})};
  for (const Case& c : cases) {
    auto sender = std::make_shared<RecordingSender>();
    auto b = broadcast::NewResourceBroadcaster(Make(c.key), "/d", "/b", sender, [] {
      return Result<model::PerformanceCounterConfig>(TwoCounters());
    });
    broadcast::testing::FakeAgentClient client;
    EXPECT_EQ(b->Broadcast("tx", Context::Background(), client), nullptr) << c.key;
    EXPECT_EQ(sender->calls.size(), 1u) << c.key;
    const std::string text = logs.Text();
    // The log keeps the lines of earlier cases, but each kind's lines carry a name of their own,
    // so the first match belongs to the current case.
    const auto before = text.find(c.before);
    const auto after = text.find(std::string("INFO   ") + c.after);
    ASSERT_NE(before, std::string::npos) << c.key << "\n" << text;
    ASSERT_NE(after, std::string::npos) << c.key << "\n" << text;
    EXPECT_LT(before, after) << c.key;
  }
}

TEST_F(ResourceFrameTest, BroadcasterWithEmptyHostListSendsNothingAndSucceeds) {
  auto sender = std::make_shared<RecordingSender>();
  // The counter source is left out, as the asset kind doesn't read it. The fixture's hosts stay
  // empty.
  auto b = broadcast::NewResourceBroadcaster(Make("asset"), "/d", "/a", sender);
  broadcast::testing::FakeAgentClient client;
  // An empty host list is logged but is not an error to the caller.
  EXPECT_EQ(b->Broadcast("tx", Context::Background(), client), nullptr);
  EXPECT_TRUE(sender->calls.empty());
  EXPECT_THAT(logs.Text(),
              HasSubstr("HostNotFoundError no hosts found for monitoring assets broadcaster"));
}

}  // namespace
}  // namespace vmwp::collect
