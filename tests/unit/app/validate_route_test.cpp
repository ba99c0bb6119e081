// The connection-validation route runs its check under the request's token: a server that does
// not answer holds the route only until the request is cancelled (as when the plug-in stops).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>

#include "app/plugin_handler.h"
#include "support/silent_server.h"

namespace vmwp::app {
namespace {

using namespace std::chrono_literals;

// Keeps the handlers registered with it; serves nothing.
class RouteTable : public agent::PluginServer {
 public:
  std::map<agent::RouteKey, agent::HandleRoute>* routes = nullptr;
  void RegisterRoute(agent::RouteKey key, agent::HandleRoute handler) override {
    (*routes)[key] = std::move(handler);
  }
  Error Process(const Context&, agent::UniqueFd, std::string_view) override { return nullptr; }
};

TEST(ValidateConnectionRoute, EndsWithTheRequestsToken) {
  testsupport::SilentServer silent;
  ASSERT_FALSE(silent.Address().empty());
  std::map<agent::RouteKey, agent::HandleRoute> routes;
  auto table = std::make_unique<RouteTable>();
  table->routes = &routes;
  PluginServerImpl server;
  server.Server = std::move(table);
  server.Validator = std::make_shared<vsphere::metrics>();
  ASSERT_EQ(server.Process(Context::Background(), agent::UniqueFd(), "tx"), nullptr);
  ASSERT_TRUE(routes.contains(agent::RouteKey::ValidateConnection));

  auto [ctx, cancel] = WithCancel(Context::Background());
  agent::Request req;
  req.Ctx = ctx;
  req.TransactionID = "tx-validate";
  req.Body = R"({"address":")" + silent.Address() + R"(","username":"u","password":"p"})";
  auto done = std::async(std::launch::async,
                         [&] { return routes.at(agent::RouteKey::ValidateConnection)(req); });
  ASSERT_EQ(done.wait_for(300ms), std::future_status::timeout) << "the check did not wait";
  cancel();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready)
      << "the route did not end with the request's token";
  auto resp = done.get();
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->Status, 500);
}

}  // namespace
}  // namespace vmwp::app
