// The event hub's first wait: the server records changes for a property collector only from its
// first WaitForUpdatesEx on, so that wait must be answered before any follower's filter exists.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "support/soap_server.h"
#include "vsphere/host_events.h"

namespace vmwp::vsphere {
namespace {

using namespace std::chrono_literals;
using testsupport::CannedSoapServer;
using testsupport::SoapFaultAnswer;
using testsupport::SoapResult;

// Runs one follow on its own thread against a canned server that counts the filters created before
// the first wait was answered. Once following has begun the context is cancelled, and the follow
// has to end without an error.
TEST(EventHub, FirstWaitIsAnsweredBeforeAFollowersFilterIsMade) {
  // Atomic because the server's handler and the test body share these across threads.
  std::atomic<bool> first_wait_answered{false};
  std::atomic<int> filters_before_first_wait{0};
  std::atomic<int> filters{0};
  CannedSoapServer server([&](const CannedSoapServer::Call& c) {
    if (c.method == "CreatePropertyCollector") {
      return SoapResult(c.method, R"(<returnval type="PropertyCollector">pc-1</returnval>)");
    }
    if (c.method == "WaitForUpdatesEx") {
      // A wait without a version is the first one; later waits send back the version 1 handed out
      // here.
      if (c.body.find("<version>") == std::string::npos) {
        // A slow first answer: a follower that does not wait for it makes its filter meanwhile.
        std::this_thread::sleep_for(300ms);
        // Set only after the pause, so a CreateFilter that arrives during the 300 ms is counted as
        // too early.
        first_wait_answered = true;
        return SoapResult(c.method, "<returnval><version>1</version></returnval>");
      }
      // Holds back each later wait, so that empty answers do not make the follow spin.
      std::this_thread::sleep_for(100ms);
      return SoapResult(c.method, "");  // nothing changed
    }
    if (c.method == "CreateCollectorForEvents") {
      return SoapResult(c.method, R"(<returnval type="EventHistoryCollector">ehc-1</returnval>)");
    }
    if (c.method == "CreateFilter") {
      ++filters;
      if (!first_wait_answered) ++filters_before_first_wait;
      return SoapResult(c.method, R"(<returnval type="PropertyFilter">filter-1</returnval>)");
    }
    if (c.method == "SetCollectorPageSize" || c.method == "RetrievePropertiesEx" ||
        c.method == "CancelWaitForUpdates" || c.method == "DestroyPropertyFilter" ||
        c.method == "DestroyCollector" || c.method == "DestroyPropertyCollector") {
      return SoapResult(c.method, "");
    }
    // A method not listed above gets a fault, so a new call made by the hub needs its own answer
    // here.
    return SoapFaultAnswer("NotImplemented", c.method);
  });
  GovClient client = server.Client();
  FollowOptions opts;
  opts.max_wait_seconds = 1;
  opts.cleanup_timeout = 2s;
  std::promise<void> following;
  // A promise can be set only once; a second call of on_following would throw.
  opts.on_following = [&following] { following.set_value(); };
  auto [ctx, cancel] = WithCancel(Context::Background());
  Error err;
  {
    EventHub hub(client.GetVim(), client.Content(), opts);
    // ctx comes from a structured binding, which older C++ standards do not let a lambda capture
    // directly. The init capture also gives the thread its own copy.
    auto done = std::async(std::launch::async, [&, ctx = ctx] {
      return hub.Follow(ctx, {"HostSystem", "host-1"}, [](const std::vector<EventRecord>&) {});
    });
    // The result is only stored here and asserted after the cancel and the join, because the
    // future returned by std::async blocks in its destructor until the follow ends.
    const bool started = following.get_future().wait_for(10s) == std::future_status::ready;
    cancel();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    err = done.get();
    ASSERT_TRUE(started) << "follow did not start";
  }
  EXPECT_EQ(err, nullptr) << ErrorText(err);
  EXPECT_EQ(filters.load(), 1);
  EXPECT_EQ(filters_before_first_wait.load(), 0);
}

}  // namespace
}  // namespace vmwp::vsphere
