#include "hosts/client_sessions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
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

using namespace std::chrono_literals;
using testing::FakeVsphereClient;
using testing::LogCapture;

// Logouts under way at once, across clients.
struct LogoutGauge {
  std::mutex mu;
  std::condition_variable_any cv;
  int now = 0;
  int most = 0;
  int done = 0;
};

// A client whose server answers its logout only when `answers` is set; otherwise the logout waits
// until its context ends, as over a connection that never gets a reply.
class LogoutClient : public FakeVsphereClient {
 public:
  LogoutClient(LogoutGauge& gauge, std::string host, bool answers)
      : gauge_(gauge), host_(std::move(host)), answers_(answers) {}
  Error Logout(const Context& ctx) const override {
    {
      std::lock_guard lock(gauge_.mu);
      gauge_.most = std::max(gauge_.most, ++gauge_.now);
      gauge_.cv.notify_all();
    }
    if (!answers_) {
      ctx.Done().Wait();
    } else {
      // Answers once every logout has started, so the gauge shows whether they overlap.
      std::unique_lock lock(gauge_.mu);
      Wait(ctx, gauge_.cv, lock, [&] { return gauge_.most == kClients; });
    }
    std::lock_guard lock(gauge_.mu);
    --gauge_.now;
    ++gauge_.done;
    return answers_ ? nullptr : MakeError("context canceled");
  }
  [[nodiscard]] std::string Host() const override { return host_; }

  static constexpr int kClients = 6;

 private:
  LogoutGauge& gauge_;
  std::string host_;
  bool answers_;
};

// Every session still held is logged out side by side when the service ends, all within one
// bound: a server that never answers costs that bound once, its session is abandoned with one
// line, and the others are logged out.
TEST(ClientSessions, EndAllLogsOutSideBySideAndAbandonsUnansweredSessionsWithOneLine) {
  LogCapture logs;
  LogoutGauge gauge;
  std::vector<vsphere::ClientPtr> held;
  {
    ClientSessions sessions(log::SharedLog(), 500ms);
    for (int i = 0; i < LogoutClient::kClients; ++i) {
      const bool answers = i % 2 == 0;
      held.push_back(sessions.Track(std::make_shared<LogoutClient>(
          gauge, (answers ? "up-" : "silent-") + std::to_string(i), answers)));
    }
    sessions.EndAll();
    std::lock_guard lock(gauge.mu);
    EXPECT_EQ(gauge.done, LogoutClient::kClients);
    EXPECT_EQ(gauge.most, LogoutClient::kClients);  // one after another would show 1
    EXPECT_EQ(gauge.now, 0);
  }
  const std::string text = logs.Text();
  for (int i = 1; i < LogoutClient::kClients; i += 2) {
    const std::string line = "session on \"silent-" + std::to_string(i) + "\" abandoned";
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_EQ(text.find(line), text.rfind(line)) << "one line per session";
  }
  EXPECT_EQ(text.find("\"up-"), std::string::npos) << text;
  held.clear();  // released after the end: no second logout
  std::lock_guard lock(gauge.mu);
  EXPECT_EQ(gauge.done, LogoutClient::kClients);
}

}  // namespace
}  // namespace vmwp::hosts
