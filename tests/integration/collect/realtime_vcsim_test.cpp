// The real-time broadcaster against a simulated stand-alone ESXi host: the real event follow,
// vSphere layer and guest service, with a stand-in relations collector that reports the host's
// machines. A power-on makes a relations change and about a second later the inventory change of
// that one machine; a removal only a relations change; ending the token ends the listener and
// logs its session out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "broadcast/realtime_broadcaster.h"
#include "collect/realtime.h"
#include "collectors/inventory/host_inventory.h"
#include "integration/collect/esx_simulator.h"
#include "unit/collect/fakes.h"
#include "vsphere/client.h"
#include "vsphere/metrics.h"

namespace vmwp::collect {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using testing::EsxSimulator;

// Reports the machines of the host system it was given, so a refresh shows in the body.
class MachineCount : public collectors::NonVirtualizationMetrics {
 public:
  void SetAttribute(const Context&, const vsphere::GovClient&, const model::Host&,
                    const vsphere::HostSystem& hs,
                    const model::PerformanceCounterConfig&) override {
    vms_ = hs.vm.size();
  }
  agent::JsonBody GetData(std::string_view) override {
    return agent::JsonBody::Raw(R"({"vms":)" + std::to_string(vms_) + "}");
  }

 private:
  std::size_t vms_ = 0;
};

class Recorder : public broadcast::BroadcasterSer {
 public:
  struct Sent {
    std::chrono::steady_clock::time_point at;
    agent::ExtraHeaders headers;
    bj::value body;
    [[nodiscard]] std::string Broker() const { return headers.at("Tallowmir-Plugin-Broker-Path"); }
  };
  bool BroadcastToAgentCore(const std::string&, const std::string&,
                            const agent::ExtraHeaders& headers, const agent::JsonBody& body,
                            bool) override {
    std::lock_guard lock(mu_);
    sent_.push_back({std::chrono::steady_clock::now(), headers, bj::parse(body.text())});
    cv_.notify_all();
    return true;
  }
  std::vector<Sent> Await(std::size_t n) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, 30s, [&] { return sent_.size() >= n; }))
        << "sent " << sent_.size() << " of " << n;
    return sent_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Sent> sent_;
};

TEST(RealTimeOnSimulatedEsx, PowerOnAndRemovalMakeTheirChangesInOrder) {
  EsxSimulator sim({"-vm", "3"});
  ASSERT_FALSE(sim.Address().empty());
  vsphere::SetTransportSettings({{false, sim.CAFile()}});
  model::Host host = testing::ConfiguredHost(sim.Address());
  host.Password = "esx-pass";
  auto layer = std::make_shared<vsphere::metrics>();
  testing::LogCapture logs("realtime-vcsim");

  // A session of the test's own for the power operations.
  const Context bg = Context::Background();
  auto admin = layer->NewClient(bg, host);
  ASSERT_TRUE(admin.ok()) << ErrorText(admin.error());
  auto systems = layer->HostSystems(bg, **admin, host, {"vm"});
  ASSERT_TRUE(systems.ok() && systems->size() == 1U);
  const std::vector<vsphere::ManagedObjectReference> vms = systems->front().vm;
  ASSERT_GE(vms.size(), 3U);
  auto call = [&](const char* method, const vsphere::ManagedObjectReference& vm) {
    auto r = (*admin)->GetVim().Conn().Call(bg, method, vm, "");
    ASSERT_TRUE(r.ok()) << method << ": " << ErrorText(r.error());
  };
  call("PowerOffVM_Task", vms[0]);
  call("PowerOffVM_Task", vms[2]);  // a machine is removed powered off
  const int sessionsBefore = sim.OpenSessions();

  std::promise<void> following;
  vsphere::FollowOptions follow;
  follow.max_wait_seconds = 5;
  follow.on_following = [&following] { following.set_value(); };
  RealTimeDeps deps;
  deps.vm = layer;
  deps.hostList = [&] { return std::make_shared<const std::vector<model::Host>>(1, host); };
  deps.newRelations = [] { return std::make_unique<MachineCount>(); };
  deps.newGuestService = [] { return collectors::inventory::NewInventoryServices().guest; };
  deps.events = NewHostEventSource(follow);
  auto recorder = std::make_shared<Recorder>();
  config::BrokerPath paths;
  paths.Relations = "/relations";
  paths.HostsInventory = "/inventory";
  auto start = broadcast::AsListenerStart(std::make_shared<broadcast::realTimeEventBroadcaster>(
      std::make_shared<RealTimeDispatch>(deps), "/vmware/data", recorder));
  auto [ctx, cancel] = WithCancel(bg);
  auto listener = std::async(std::launch::async, [&, c = ctx] { start(c, "tx-rt", paths); });
  // Destroyed before the future: ends the listener on every way out of the test, so a failed
  // expectation cannot hang it.
  struct CancelOnExit {
    CancelFunc cancel;
    ~CancelOnExit() { cancel(); }
  } cancelOnExit{cancel};
  ASSERT_EQ(following.get_future().wait_for(30s), std::future_status::ready);

  call("PowerOnVM_Task", vms[0]);
  auto sent = recorder->Await(2);
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(sent[0].Broker(), "/relations");
  EXPECT_EQ(sent[0].body.at("vms"), 3);
  EXPECT_EQ(sent[1].Broker(), "/inventory");
  EXPECT_GE(sent[1].at - sent[0].at, 900ms);
  const auto& guests = sent[1].body.at("guests").as_array();
  ASSERT_EQ(guests.size(), 1U);
  EXPECT_EQ(guests[0].at("morefId").as_string(), vms[0].value);
  EXPECT_EQ(sent[1].body.at("hostType"), "ESXi");
  for (const auto& s : sent) {
    EXPECT_EQ(s.headers.at("X-Request-Id"), "tx-rt");
    EXPECT_EQ(s.headers.at("Tallowmir-Ipaddress"), sim.Address());
  }

  // A removal, then a power-off as a marker: the removal makes no inventory change of its own.
  call("Destroy_Task", vms[2]);
  call("PowerOffVM_Task", vms[0]);
  sent = recorder->Await(5);
  ASSERT_EQ(sent.size(), 5U);
  EXPECT_EQ(sent[2].Broker(), "/relations");
  EXPECT_EQ(sent[2].body.at("vms"), 2);
  EXPECT_EQ(sent[3].Broker(), "/relations");
  EXPECT_EQ(sent[4].Broker(), "/inventory");

  cancel();
  ASSERT_EQ(listener.wait_for(20s), std::future_status::ready) << "listener did not end";
  EXPECT_EQ(sim.OpenSessions(), sessionsBefore) << "the listener's session is still open";
  EXPECT_THAT(logs.Text(), ::testing::HasSubstr("Real time Event Context Canceled"));
  EXPECT_EQ((*admin)->Logout(bg), nullptr);
}

}  // namespace
}  // namespace vmwp::collect
