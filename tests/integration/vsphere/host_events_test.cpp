// Following hosts' event streams against tools/vcsim: power operations arrive once each, in
// order, with their VM; another host's events stay out, also when both are followed through one
// hub; cancelling ends the follow at once.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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
  // The simulator is started once and shared by all tests of the suite, so power states carry over
  // from test to test. The expected event lists start from powered-on machines, and each test that
  // changes a machine leaves it powered on. A failed start leaves a null pointer, which SetUp
  // checks.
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

  // A fatal failure here, or in ReadHosts called last, makes gtest skip the test body but still
  // run TearDown.
  void SetUp() override {
    ASSERT_NE(sim_, nullptr) << "simulator did not start (run bash tools/vcsim/build.sh)";
    HttpSettings settings = SoapSettings();
    settings.tls.ca_bundle_path = sim_->ca_file();
    std::string url = sim_->url();
    // Drops the credentials in front of the last '@', since the login is made explicitly below:
    // "u:p@host:port/sdk" becomes "host:port/sdk" behind the scheme.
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
    // vim_ is still null when SetUp stopped early. The result is ignored because FailureIsReturned
    // has already logged this session out.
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
          // Hosts without machines are left out, so the tests may use vms[0] of each entry
          // unchecked.
          if (!vms.empty()) hosts_.push_back({o.obj, vms});
        });
    ASSERT_EQ(err, nullptr) << ErrorText(err);
    ASSERT_GE(hosts_.size(), 2U) << "two hosts with VMs needed";
  }

  // A failed assertion leaves only this helper; the calling test is marked failed but runs on.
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
    // Guards the other fields, which the follow's thread writes while the test thread waits on
    // them. Each writer notifies cv after its change.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<EventRecord> events;
    std::vector<std::size_t> page_sizes;
    bool following = false;

    // Runs pred with mu held, so a predicate reads the fields directly and must not lock mu
    // itself. Returns false when pred is still false at the time-out, which tests also use to show
    // that nothing more came.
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
    // The async policy forces a thread of its own; a deferred call would not start before get().
    // Context, host and options are copied because the thread outlives this call, while got is
    // held by reference and must outlive the future.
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
    // Declared after the future, the guard is destroyed first: it cancels, then the future's
    // destructor waits for the thread, and only then does Received go. After a normal end this is
    // a second call of the same function.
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
  // Operations must wait for this signal, or their events could fall before the start of the
  // follow and be left out.
  ASSERT_TRUE(got.WaitFor([&] { return got.following; }, 20s)) << "follow did not start";

  // The other host's operations are mixed in between, so a follow that let them through would
  // break the expected sequence.
  Power("PowerOffVM_Task", vm);
  Power("PowerOffVM_Task", b.vms[0]);
  Power("PowerOnVM_Task", vm);
  Power("SuspendVM_Task", vm);
  Power("PowerOnVM_Task", b.vms[0]);
  Power("PowerOnVM_Task", vm);

  // Four operations on the followed machine give two events each, eight in all. The last power-on
  // starts from the suspended state, hence VmResumingEvent in place of VmStartingEvent.
  const std::vector<std::string> want{"VmStoppingEvent",  "VmPoweredOffEvent", "VmStartingEvent",
                                      "VmPoweredOnEvent", "VmSuspendingEvent", "VmSuspendedEvent",
                                      "VmResumingEvent",  "VmPoweredOnEvent"};
  EXPECT_TRUE(got.WaitFor([&] { return got.events.size() >= want.size(); }, 20s));
  // Give repeats or stray events time to show up.
  EXPECT_FALSE(got.WaitFor([&] { return got.events.size() > want.size(); }, 2s));

  cancel();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "follow ignored the cancel";
  Error err = done.get();
  // A cancelled follow ends without an error.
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
      // Strictly rising keys rule out both a repeated event and a swapped order.
      EXPECT_GT(e.key, got.events[i - 1].key) << i;
    }
  }
  for (std::size_t n : got.page_sizes) EXPECT_GE(n, 1U);
}

// Two hosts followed through one hub: one property collector and one wait serve both, and each
// follower gets its own host's events, in order, as a follow of its own would.
TEST_F(HostEvents, FollowersOfOneHubGetTheirOwnHostsEvents) {
  std::string address = sim_->url().substr(sim_->url().rfind('@') + 1);
  address = address.substr(0, address.find('/'));
  // The simulator counts calls across tests; resetting here leaves out SetUp's calls and those of
  // earlier tests.
  ASSERT_EQ(sim_->Control(address, "/control/calls/reset").status, 200);
  auto [ctx, cancel] = WithCancel(Context::Background());
  CancelOnExit guard{cancel};
  struct Started {
    std::mutex mu;
    std::condition_variable cv;
    // Both followers share one on_following callback, so a count is needed where a single follow
    // gets by with a flag.
    int followers = 0;
    bool WaitFor(const std::function<bool()>& pred, std::chrono::seconds timeout) {
      std::unique_lock l(mu);
      return cv.wait_for(l, timeout, pred);
    }
  } started;
  FollowOptions opts;
  opts.max_wait_seconds = 25;
  opts.on_following = [&started] {
    std::lock_guard l(started.mu);
    ++started.followers;
    started.cv.notify_all();
  };
  EventHub hub(*vim_, sc_, opts);
  // Kept behind a pointer, because the follower thread holds its address and the mutex inside
  // cannot be moved. done comes after got, so its destructor waits for the thread before got is
  // destroyed.
  struct Side {
    explicit Side(const HostVms& h) : host(h) {}
    const HostVms& host;
    Received got;
    std::future<Error> done;
  };
  std::vector<std::unique_ptr<Side>> sides;
  // std::cref keeps the list from copying the entries; Side stores a reference, which would dangle
  // once a temporary list was gone.
  for (const HostVms& h : {std::cref(hosts_[0]), std::cref(hosts_[1])}) {
    auto side = std::make_unique<Side>(h);
    Side* raw = side.get();
    side->done = std::async(std::launch::async, [&hub, ctx, raw] {
      return hub.Follow(ctx, raw->host.host, [raw](const std::vector<EventRecord>& page) {
        std::lock_guard l(raw->got.mu);
        raw->got.events.insert(raw->got.events.end(), page.begin(), page.end());
        raw->got.cv.notify_all();
      });
    });
    sides.push_back(std::move(side));
  }
  ASSERT_TRUE(started.WaitFor([&] { return started.followers == 2; }, 20s))
      << "follow did not start";
  // The two hosts get different first operations, so events delivered to the wrong follower show
  // up in the types as well as in the host field.
  Power("SuspendVM_Task", sides[0]->host.vms[0]);
  Power("PowerOffVM_Task", sides[1]->host.vms[0]);
  Power("PowerOnVM_Task", sides[0]->host.vms[0]);
  Power("PowerOnVM_Task", sides[1]->host.vms[0]);
  const std::vector<std::vector<std::string>> want{
      {"VmSuspendingEvent", "VmSuspendedEvent", "VmResumingEvent", "VmPoweredOnEvent"},
      {"VmStoppingEvent", "VmPoweredOffEvent", "VmStartingEvent", "VmPoweredOnEvent"}};
  for (std::size_t i = 0; i < sides.size(); ++i) {
    Received& got = sides[i]->got;
    EXPECT_TRUE(got.WaitFor([&] { return got.events.size() >= want[i].size(); }, 20s)) << i;
  }
  // Both followers run under the same context, so one cancel ends both.
  cancel();
  for (std::size_t i = 0; i < sides.size(); ++i) {
    ASSERT_EQ(sides[i]->done.wait_for(10s), std::future_status::ready) << i;
    EXPECT_EQ(sides[i]->done.get(), nullptr) << i;
    std::lock_guard l(sides[i]->got.mu);
    std::vector<std::string> types;
    for (const EventRecord& e : sides[i]->got.events) {
      types.push_back(e.type);
      EXPECT_EQ(e.host, sides[i]->host.host) << i << " " << e.type;
    }
    EXPECT_EQ(types, want[i]) << i;
  }
  const auto calls = sim_->Control(address, "/control/calls", "GET");
  ASSERT_EQ(calls.status, 200);
  // The trailing comma ends the number, so a count such as 10 does not match. One property
  // collector serves the hub, while each of the two followers has its own event collector.
  EXPECT_NE(calls.body.find(R"("CreatePropertyCollector":1,)"), std::string::npos) << calls.body;
  EXPECT_NE(calls.body.find(R"("CreateCollectorForEvents":2,)"), std::string::npos) << calls.body;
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
  // The 10 s limit is well below the roughly 24.5 s the server would still hold the wait, so only
  // a cancel that breaks the wait passes.
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "follow waited for the server";
  Error err = done.get();
  EXPECT_EQ(err, nullptr) << ErrorText(err);
  std::lock_guard l(got.mu);
  EXPECT_TRUE(got.events.empty());
}

TEST_F(HostEvents, FailureIsReturned) {
  // Ending the session first makes the follow fail on its own, with no cancel involved.
  ASSERT_EQ(vim_->Logout(Context::Background(), sc_), nullptr);
  auto [ctx, cancel] = WithCancel(Context::Background());
  Received got;
  auto done = Follow(ctx, hosts_[0].host, got);
  CancelOnExit guard{cancel};
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  Error err = done.get();
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(IsNotAuthenticated(err)) << ErrorText(err);
  // The failure comes before the follow reports that it has started. Reading without the lock is
  // fine here, as the thread's result is already in.
  EXPECT_FALSE(got.following);
}

}  // namespace
}  // namespace vmwp::vsphere
