#include "hosts/client_sessions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/failing_tasks.h"
#include "unit/hosts/fakes.h"

namespace vmwp::hosts {
namespace {

using testsupport::FailingTasks;

// Counts its logouts.
class CountingClient final : public testing::FakeVsphereClient {
 public:
  Error Logout(const Context&) const override {
    ++logouts;
    return nullptr;
  }
  mutable std::atomic<int> logouts{0};
};

// The logout task cannot be started: a released client is still logged out at once, not kept
// open until the service ends; once a thread can be had again the task takes over.
TEST(ClientSessions, ReleasedClientsAreLoggedOutWhenTheLogoutTaskCannotStart) {
  testing::LogCapture logs;
  auto names = std::make_shared<FailingTasks::Names>();
  names->Set({"logout"});
  ClientSessions sessions(
      log::SharedLog(), ClientSessions::kLogoutLimit, [names](TaskGroup::ErrorHandler onError) {
        return FailingTasks::Factory(names)(Context::Background(), std::move(onError));
      });
  EXPECT_NE(logs.Text().find("hosts task logout: cannot start thread: "), std::string::npos)
      << logs.Text();

  auto first = std::make_shared<CountingClient>();
  vsphere::ClientPtr handed = sessions.Track(first);
  handed.reset();
  EXPECT_EQ(first->logouts.load(), 1);
  EXPECT_EQ(sessions.Pending(), 0u);

  names->Set({});
  auto second = std::make_shared<CountingClient>();
  handed = sessions.Track(second);
  handed.reset();
  for (int i = 0; i < 500 && second->logouts == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(second->logouts.load(), 1);

  // Held clients are still logged out at the end, once.
  auto third = std::make_shared<CountingClient>();
  const vsphere::ClientPtr held = sessions.Track(third);
  sessions.EndAll();
  EXPECT_EQ(third->logouts.load(), 1);
  EXPECT_EQ(first->logouts.load(), 1);
  EXPECT_EQ(sessions.Pending(), 0u);
}

}  // namespace
}  // namespace vmwp::hosts
