// The plug-in server's events route beside the events broadcaster, both over one checksum file
// as the wiring builds them: the route answers the events since the broadcaster's last window
// without moving that window, so every event still reaches the broadcaster exactly once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "app/plugin_handler.h"
#include "broadcast/metric_broadcasters.h"
#include "checksum/checksum_file.h"
#include "unit/broadcast/fakes.h"
#include "unit/collect/fakes.h"

namespace vmwp::app {
namespace {

namespace sm = model::serverMonitoring;
using std::chrono::minutes;
using std::chrono::seconds;

// Keeps the handlers registered with it; serves nothing.
class RouteTable : public agent::PluginServer {
 public:
  std::map<agent::RouteKey, agent::HandleRoute> routes;
  void RegisterRoute(agent::RouteKey key, agent::HandleRoute handler) override {
    routes[key] = std::move(handler);
  }
  Error Process(const Context&, agent::UniqueFd, std::string_view) override { return nullptr; }
};

// The messages of every event in a JSON text of one record or an array of records.
void CountMessages(const boost::json::value& v, std::map<std::string, int>& out) {
  if (v.is_array()) {
    for (const auto& e : v.as_array()) CountMessages(e, out);
    return;
  }
  const auto* events = v.as_object().if_contains("events");
  if (!events) return;
  for (const auto& e : events->as_array()) {
    ++out[boost::json::value_to<std::string>(e.at("message"))];
  }
}

class EventsRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/vmwp-events-route-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    vm->systems["10.0.0.1"] = {collect::testing::System("host-1", {"10.0.0.1"})};
    for (int i = 0; i < 180; ++i) {  // one event every 20 s from 30 minutes before the start
      sm::Event e;
      e.CreatedTimeUTC = kStart.Add(seconds(20 * i + 10) - minutes(30));
      e.Message = "event-" + std::to_string(i);
      vm->timeline.push_back(e);
    }
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A dispatch over its own handler of the shared checksum file, as the wiring gives the loops
  // and the routes each their own.
  collect::MonitoringDispatchPtr NewDispatch() {
    checksum::ChecksumHandlerOptions o;
    o.file = checksum::NewChecksumFileService(dir_ + "/platform_vmware_checksum_cfg.json");
    collect::DispatchDeps deps{
        vm, checksum::NewChecksumHandler(std::move(o)), clock,
        [] {
          return std::make_shared<const std::vector<model::Host>>(
              std::vector<model::Host>{collect::testing::ConfiguredHost("10.0.0.1")});
        },
        [](const vsphere::GovClient&) {}};
    return collect::NewMonitoringDispatch(std::move(deps));
  }

  const Time kStart = Time::FromUnix(1700000000, 250);
  std::string dir_;
  std::shared_ptr<collect::testing::FakeVSphere> vm =
      std::make_shared<collect::testing::FakeVSphere>();
  // Time passes between any two readings of the clock.
  std::shared_ptr<collect::testing::SteppingClock> clock =
      std::make_shared<collect::testing::SteppingClock>(kStart, minutes(1));
  collect::testing::LogCapture logs{"events-route-test"};
};

TEST_F(EventsRouteTest, RouteLeavesTheBroadcastersWindowWhereItIs) {
  auto sender = std::make_shared<collect::testing::RecordingSender>();
  auto loop = broadcast::NewMetricBroadcaster(collect::MonitoringKindOf("events"), NewDispatch(),
                                              "/vmware/data", "/vmware/event", sender);
  broadcast::testing::FakeAgentClient client;

  auto server_routes = std::make_unique<RouteTable>();
  RouteTable& table = *server_routes;
  PluginServerImpl server;
  server.Server = std::move(server_routes);
  server.Dispatch = NewDispatch();
  ASSERT_EQ(server.Process(Context::Background(), agent::UniqueFd(), "tx"), nullptr);
  ASSERT_TRUE(table.routes.count(agent::RouteKey::Events));
  const agent::HandleRoute& route = table.routes.at(agent::RouteKey::Events);

  // Which of the queries came from the loop, in order.
  std::vector<bool> fromLoop;
  std::vector<std::string> answers;
  for (const char* caller : {"loop", "route", "route", "loop", "route", "loop"}) {
    if (caller == std::string("loop")) {
      ASSERT_EQ(loop->Broadcast("tx-loop", Context::Background(), client), nullptr);
    } else {
      agent::Request req;
      req.TransactionID = "tx-route";
      auto resp = route(req);
      ASSERT_TRUE(resp.ok()) << ErrorText(resp.error());
      ASSERT_EQ(resp->Status, 200) << resp->Body;
      answers.push_back(resp->Body);
    }
    fromLoop.push_back(caller == std::string("loop"));
  }
  ASSERT_EQ(vm->filters.size(), fromLoop.size());

  // The loop's windows follow one another; each route window starts where the loop's last one
  // ended and runs to the time of the request.
  const vsphere::EventFilterSpec* lastLoop = nullptr;
  for (std::size_t i = 0; i < fromLoop.size(); ++i) {
    const vsphere::EventFilterSpec& f = vm->filters[i];
    EXPECT_TRUE(f.begin_time->Before(*f.end_time)) << "query " << i;
    if (lastLoop == nullptr) {
      EXPECT_EQ(f.end_time->Sub(*f.begin_time), minutes(20));
    } else {
      EXPECT_TRUE(f.begin_time->Equal(*lastLoop->end_time))
          << "query " << i << " starts at " << f.begin_time->FormatRFC3339Nano()
          << ", the loop's last window ended at " << lastLoop->end_time->FormatRFC3339Nano();
    }
    if (fromLoop[i]) lastLoop = &f;
  }

  // The loop sends every event of its span once.
  std::map<std::string, int> sent;
  for (const auto& call : sender->calls) CountMessages(boost::json::parse(call.body), sent);
  std::size_t total = 0;
  for (const auto& [message, n] : sent) total += n;
  const Time from = *vm->filters.front().begin_time;
  const Time to = *lastLoop->end_time;
  std::size_t expected = 0;
  for (const sm::Event& e : vm->timeline) {
    if (!e.CreatedTimeUTC.After(from) || e.CreatedTimeUTC.After(to)) continue;
    ++expected;
    EXPECT_EQ(sent[e.Message], 1) << e.Message;
  }
  EXPECT_GT(expected, 0u);
  EXPECT_EQ(total, expected);

  // The route answered the events of its window.
  std::map<std::string, int> answered;
  CountMessages(boost::json::parse(answers.at(0)), answered);
  EXPECT_FALSE(answered.empty());
  for (const auto& [message, n] : answered) EXPECT_EQ(sent[message], 1) << message;
}

}  // namespace
}  // namespace vmwp::app
