// Cancelling a fan-out over the host list: a host held in a vSphere call ends with the caller's
// context, no host is started once it is cancelled, and what the hosts before it gave is kept.
#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include <chrono>
#include <functional>
#include <future>

#include "broadcast/metric_broadcasters.h"
#include "broadcast/resource_broadcaster.h"
#include "collect/monitoring.h"
#include "collect/realtime.h"
#include "collect/resource.h"
#include "support/silent_server.h"
#include "unit/broadcast/fakes.h"
#include "unit/collect/fakes.h"

namespace vmwp::collect {
namespace {

using namespace std::chrono_literals;
using testing::ConfiguredHost;
using testing::FakeCollector;
using testing::FakeVSphere;
using testing::LogCapture;
using testing::RecordingSender;
using testing::StuckHost;
using testing::System;

// One fan-out over three hosts; answers how many hosts it gave a result for.
struct FanOut {
  // Names the fan-out in failure messages, since every test loops over both table rows inside one
  // test case.
  const char* name;
  std::function<std::size_t(const DispatchDeps&, const Context&)> run;
};

// The monitoring dispatch answers with a Result and the resource dispatch with a plain container,
// so each row reduces its answer to a count. That lets one test body hold both to the same
// numbers.
const FanOut kFanOuts[] = {
    {"monitoring",
     [](const DispatchDeps& deps, const Context& ctx) -> std::size_t {
       auto r = NewMonitoringDispatch(deps)->Collect(ctx, MonitoringKindOf("sensors"), "tx",
                                                     EventWindowUse::kAdvance);
       // EXPECT is used because ASSERT needs a void function and this lambda returns a value. A
       // failed collection counts as 0, so the caller's count check fails as well.
       EXPECT_TRUE(r.ok()) << ErrorText(r.error());
       return r.ok() ? r->Data.size() : 0;
     }},
    {"resource",
     [](const DispatchDeps& deps, const Context& ctx) -> std::size_t {
       ResourceDispatch d(ResourceKindOf("asset"), std::make_unique<FakeCollector>(), deps);
       return d.Collect(ctx, "tx").size();
     }},
};

class FanOutCancelTest : public ::testing::Test {
 protected:
  FanOutCancelTest() {
    for (const char* address : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
      // Each host gets one system that lists the host's own address, which is what the keep rules
      // match on.
      hosts.push_back(ConfiguredHost(address));
      vm->systems[address] = {System(std::string("host-") + address, {address})};
    }
    deps.vm = vm;
    // The list is copied from the member at each call, so a test may refill it after the fixture
    // is built.
    deps.hostList = [this] { return std::make_shared<const std::vector<model::Host>>(hosts); };
    deps.closeSession = [](const vsphere::GovClient&) {};
  }

  std::shared_ptr<FakeVSphere> vm = std::make_shared<FakeVSphere>();
  std::vector<model::Host> hosts;
  DispatchDeps deps;
  LogCapture logs{"fan-out-cancel-test"};
};

TEST_F(FanOutCancelTest, HostHeldInACallEndsWithTheContextAndNoFurtherHostStarts) {
  for (const FanOut& f : kFanOuts) {
    // Both fan-outs share one fake, so the recorded property reads must start from zero for the
    // count of 2 below to hold.
    vm->props.clear();
    StuckHost stuck("10.0.0.2");
    vm->onHostSystems = stuck.Hook();
    auto [ctx, cancel] = WithCancel(Context::Background());
    // A structured binding cannot be captured by default in C++17, so the context is copied in by
    // name. The fan-out runs on its own thread, because this one has to cancel it.
    auto done = std::async(std::launch::async, [&, ctx = ctx] { return f.run(deps, ctx); });
    // Cancelling before the second host is held could stop the pass earlier and change both counts
    // below.
    ASSERT_TRUE(stuck.AwaitHeld()) << f.name;
    cancel();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready)
        << f.name << ": the fan-out did not end with its context";
    EXPECT_EQ(done.get(), 1u) << f.name << ": the first host's result is kept";
    // The first host and the held one each asked for properties. A started third host would make
    // it 3.
    EXPECT_EQ(vm->props.size(), 2u) << f.name << ": the host after the held one is not started";
  }
}

TEST_F(FanOutCancelTest, CancelledPassLogsOneLineInsteadOfAnErrorPerHost) {
  hosts.clear();
  for (int i = 1; i <= 40; ++i) {
    const std::string address = "10.0.1." + std::to_string(i);
    hosts.push_back(ConfiguredHost(address));
    vm->systems[address] = {System("host-" + address, {address})};
  }
  for (const FanOut& f : kFanOuts) {
    // The log capture spans both fan-outs. Only text after this offset belongs to this pass;
    // otherwise the second would find the first one's line too.
    const std::size_t before = logs.Text().size();
    StuckHost stuck("10.0.1.5");
    vm->onHostSystems = stuck.Hook();
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto done = std::async(std::launch::async, [&, ctx = ctx] { return f.run(deps, ctx); });
    ASSERT_TRUE(stuck.AwaitHeld()) << f.name;
    cancel();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << f.name;
    // The fifth host is held, so hosts 1 to 4 are complete.
    EXPECT_EQ(done.get(), 4u) << f.name;
    // No error for the held host nor for the 35 never started: one line for the pass.
    const std::string text = logs.Text().substr(before);
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("ERROR"))) << f.name << ":\n" << text;
    const std::string line = "collection cancelled after 4 of 40 hosts";
    EXPECT_THAT(text, ::testing::HasSubstr(line)) << f.name;
    // First and last position agree only when the line occurs once; its presence is checked just
    // above.
    EXPECT_EQ(text.find(line), text.rfind(line)) << f.name << ": logged more than once";
  }
}

TEST_F(FanOutCancelTest, CancelledBetweenHostsKeepsWhatWasCollected) {
  for (const FanOut& f : kFanOuts) {
    vm->props.clear();
    auto [ctx, cancel] = WithCancel(Context::Background());
    // The first host answers in full; the context is cancelled while it does.
    vm->onHostSystems = [&, cancel = cancel](const Context&, const model::Host& host) -> Error {
      if (host.Address == "10.0.0.1") cancel();
      return nullptr;
    };
    EXPECT_EQ(f.run(deps, ctx), 1u) << f.name;
    EXPECT_EQ(vm->props.size(), 1u) << f.name;
  }
}

TEST_F(FanOutCancelTest, BroadcastersRunTheFanOutUnderTheirContext) {
  auto sender = std::make_shared<RecordingSender>();
  const broadcast::BroadcasterPtr broadcasters[] = {
      broadcast::NewMetricBroadcaster(MonitoringKindOf("sensors"), NewMonitoringDispatch(deps),
                                      "/vmware/data", "/vmware/sensor", sender),
      broadcast::NewResourceBroadcaster(
          std::make_shared<ResourceDispatch>(ResourceKindOf("asset"),
                                             std::make_unique<FakeCollector>(), deps),
          "/vmware/data", "/vmware/asset", sender),
  };
  broadcast::testing::FakeAgentClient client;
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the first broadcast: both broadcasters must return no error, ask no host and
  // send nothing.
  cancel();
  for (const auto& b : broadcasters) EXPECT_EQ(b->Broadcast("tx", ctx, client), nullptr);
  EXPECT_TRUE(vm->props.empty()) << "a cancelled broadcast asked a host";
  EXPECT_TRUE(sender->calls.empty());
}

// A listener start whose server does not answer its version probe ends with the listener token,
// not after the probe's own time limit.
TEST(ListenerStart, VersionProbeEndsWithTheListenerToken) {
  LogCapture logs{"listener-start-cancel-test"};
  testsupport::SilentServer silent;
  ASSERT_FALSE(silent.Address().empty());
  RealTimeDeps deps;
  // The real client is used instead of the fake, so that the probe waits on the silent server.
  deps.vm = std::make_shared<vsphere::metrics>();
  deps.hostList = [&] {
    return std::make_shared<const std::vector<model::Host>>(
        std::vector<model::Host>{ConfiguredHost(silent.Address())});
  };
  RealTimeDispatch dispatch(deps);
  auto [ctx, cancel] = WithCancel(Context::Background());
  TaskGroup tasks;
  ChangeQueue queue;
  auto done = std::async(std::launch::async, [&, ctx = ctx] {
    dispatch.StartRealTimeEventListener(ctx, "tx", queue, {}, tasks);
  });
  // This wait has to time out. It shows that the start is still blocked, so its later end is due
  // to the cancel.
  ASSERT_EQ(done.wait_for(300ms), std::future_status::timeout) << "the probe did not wait";
  cancel();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready)
      << "the listener start did not end with its token";
  // The queue is declared after the group and so destroyed before it; the group is stopped while
  // the queue still exists.
  tasks.Stop();
}

}  // namespace
}  // namespace vmwp::collect
