// Following one host's event stream against tools/vcsim: power operations arrive once each, in
// order, with their VM; another host's events stay out; cancelling ends the follow at once.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/process.h"
#include "vsphere/client.h"
#include "vsphere/host_events.h"

namespace vmwp::vsphere {
namespace {

namespace ts = testsupport;
using namespace std::chrono_literals;

// A vCenter with one cluster of two hosts and VMs on both, logged in on a connection of its own.
class HostEvents : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = ts::MakeTempDir("host-events");
    sim_ = ts::Simulator::Start({"-dc", "1", "-cluster", "1", "-cluster-host", "2",
                                 "-standalone-host", "0", "-vm", "4", "-user", "u", "-pass", "p"},
                                dir_)
               .release();
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
    ts::RemoveTree(dir_);
  }

  void SetUp() override {
    ASSERT_NE(sim_, nullptr) << "simulator did not start (run bash tools/vcsim/build.sh)";
    HttpSettings settings = SoapSettings();
    settings.tls.ca_bundle_path = sim_->ca_file();
    std::string url = sim_->url();
    url = "https://" + url.substr(url.rfind('@') + 1);
    vim_ = std::make_unique<Vim>(std::make_shared<Connection>(url, "6.5", settings));
    auto sc = vim_->RetrieveServiceContent(Context::Background());
    ASSERT_TRUE(sc.ok()) << ErrorText(sc.error());
    sc_ = *sc;
    auto login = vim_->Login(Context::Background(), sc_, "u", "p");
    ASSERT_TRUE(login.ok()) << ErrorText(login.error());
    ReadHosts();
  }
  void TearDown() override {
    if (vim_) (void)vim_->Logout(Context::Background(), sc_);
  }

  // Every host with the VMs placed on it.
  void ReadHosts() {
    auto view = vim_->CreateContainerView(Context::Background(), sc_, sc_.root_folder,
                                          {"HostSystem"}, true);
    ASSERT_TRUE(view.ok()) << ErrorText(view.error());
    Error err = vim_->RetrieveProperties(
        Context::Background(), sc_, {*view, "HostSystem", {"vm"}}, [&](const ObjectContent& o) {
          std::vector<ManagedObjectReference> vms;
          ForEachElement(o.Find("vm"), "ManagedObjectReference",
                         [&](pugi::xml_node n) { vms.push_back(DecodeRef(n)); });
          if (!vms.empty()) hosts_.push_back({o.obj, vms});
        });
    ASSERT_EQ(err, nullptr) << ErrorText(err);
    ASSERT_GE(hosts_.size(), 2U) << "two hosts with VMs needed";
  }

  void Power(const std::string& method, const ManagedObjectReference& vm) const {
    // The simulator runs a power task to its end before it answers.
    auto task = vim_->Conn().Call(Context::Background(), method, vm, "");
    ASSERT_TRUE(task.ok()) << method << ": " << ErrorText(task.error());
  }

  struct HostVms {
    ManagedObjectReference host;
    std::vector<ManagedObjectReference> vms;
  };

  // Events handed over by a follow running on another thread.
  struct Received {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<EventRecord> events;
    std::vector<std::size_t> page_sizes;
    bool following = false;

    bool WaitFor(const std::function<bool()>& pred, std::chrono::seconds timeout) {
      std::unique_lock l(mu);
      return cv.wait_for(l, timeout, pred);
    }
  };

  // Starts FollowHostEvents on a thread; the future holds its result.
  std::future<Error> Follow(const Context& ctx, const ManagedObjectReference& host, Received& got,
                            std::int32_t max_wait_seconds = 25) const {
    FollowOptions opts;
    opts.max_wait_seconds = max_wait_seconds;
    opts.on_following = [&got] {
      std::lock_guard l(got.mu);
      got.following = true;
      got.cv.notify_all();
    };
    return std::async(std::launch::async, [this, ctx, host, &got, opts] {
      return FollowHostEvents(
          ctx, *vim_, sc_, host,
          [&got](const std::vector<EventRecord>& page) {
            std::lock_guard l(got.mu);
            got.events.insert(got.events.end(), page.begin(), page.end());
            got.page_sizes.push_back(page.size());
            got.cv.notify_all();
          },
          opts);
    });
  }

  // Cancels a follow when a test ends early, so that waiting for its future does not hang.
  struct CancelOnExit {
    CancelFunc cancel;
    ~CancelOnExit() { cancel(); }
  };

  static std::string dir_;
  static ts::Simulator* sim_;
  std::unique_ptr<Vim> vim_;
  ServiceContent sc_;
  std::vector<HostVms> hosts_;
};
std::string HostEvents::dir_;
ts::Simulator* HostEvents::sim_ = nullptr;

TEST_F(HostEvents, PowerOperationsArriveOnceInOrderAndOtherHostsStayOut) {
  const HostVms& a = hosts_[0];
  const HostVms& b = hosts_[1];
  const ManagedObjectReference vm = a.vms[0];
  // Events before the follow, in the collector's page when it starts: not handed over.
  Power("PowerOffVM_Task", vm);
  Power("PowerOnVM_Task", vm);

  auto [ctx, cancel] = WithCancel(Context::Background());
  Received got;
  auto done = Follow(ctx, a.host, got);
  CancelOnExit guard{cancel};
  ASSERT_TRUE(got.WaitFor([&] { return got.following; }, 20s)) << "follow did not start";

  Power("PowerOffVM_Task", vm);
  Power("PowerOffVM_Task", b.vms[0]);
  Power("PowerOnVM_Task", vm);
  Power("SuspendVM_Task", vm);
  Power("PowerOnVM_Task", b.vms[0]);
  Power("PowerOnVM_Task", vm);

  const std::vector<std::string> want{"VmStoppingEvent",  "VmPoweredOffEvent", "VmStartingEvent",
                                      "VmPoweredOnEvent", "VmSuspendingEvent", "VmSuspendedEvent",
                                      "VmResumingEvent",  "VmPoweredOnEvent"};
  EXPECT_TRUE(got.WaitFor([&] { return got.events.size() >= want.size(); }, 20s));
  // Give repeats or stray events time to show up.
  EXPECT_FALSE(got.WaitFor([&] { return got.events.size() > want.size(); }, 2s));

  cancel();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "follow ignored the cancel";
  Error err = done.get();
  EXPECT_EQ(err, nullptr) << ErrorText(err);

  std::lock_guard l(got.mu);
  std::vector<std::string> types;
  for (const EventRecord& e : got.events) types.push_back(e.type);
  EXPECT_EQ(types, want);
  for (std::size_t i = 0; i < got.events.size(); ++i) {
    const EventRecord& e = got.events[i];
    EXPECT_EQ(e.vm, vm) << i << " " << e.type;
    EXPECT_EQ(e.host, a.host) << i << " " << e.type;
    if (i > 0) {
      EXPECT_GT(e.key, got.events[i - 1].key) << i;
    }
  }
  for (std::size_t n : got.page_sizes) EXPECT_GE(n, 1U);
}

TEST_F(HostEvents, CancelEndsABlockedWait) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Received got;
  // The server would answer the wait only after 25 s without events.
  auto done = Follow(ctx, hosts_[0].host, got, 25);
  CancelOnExit guard{cancel};
  ASSERT_TRUE(got.WaitFor([&] { return got.following; }, 20s)) << "follow did not start";
  std::this_thread::sleep_for(500ms);  // let the wait reach the server
  cancel();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "follow waited for the server";
  Error err = done.get();
  EXPECT_EQ(err, nullptr) << ErrorText(err);
  std::lock_guard l(got.mu);
  EXPECT_TRUE(got.events.empty());
}

TEST_F(HostEvents, FailureIsReturned) {
  ASSERT_EQ(vim_->Logout(Context::Background(), sc_), nullptr);
  auto [ctx, cancel] = WithCancel(Context::Background());
  Received got;
  auto done = Follow(ctx, hosts_[0].host, got);
  CancelOnExit guard{cancel};
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  Error err = done.get();
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(IsNotAuthenticated(err)) << ErrorText(err);
  EXPECT_FALSE(got.following);
}

}  // namespace
}  // namespace vmwp::vsphere
