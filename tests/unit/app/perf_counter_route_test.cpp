// The performance-counters route reads the counter file on every request and hands it to the
// generic collector; an unreadable file fails the request and collects nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/plugin_handler.h"
#include "unit/collect/fakes.h"

namespace vmwp::app {
namespace {

using ::testing::HasSubstr;

// Stands in for the real server: PluginServerImpl registers its handlers here and the test calls
// them straight from the map, with no socket. Its Process returns at once, so the test regains
// control as soon as registration is done.
class Routes : public agent::PluginServer {
 public:
  std::map<agent::RouteKey, agent::HandleRoute> routes;
  void RegisterRoute(agent::RouteKey key, agent::HandleRoute handler) override {
    routes[key] = std::move(handler);
  }
  Error Process(const Context&, agent::UniqueFd, std::string_view) override { return nullptr; }
};

// Answers the number of counter paths it was given.
class CountingCollector : public collectors::NonVirtualizationMetrics {
 public:
  // Holds a reference, so the vector must outlive the collector; the test declares its vectors
  // before the server for that reason.
  explicit CountingCollector(std::vector<std::size_t>& seen) : seen_(seen) {}
  void SetAttribute(const Context&, const vsphere::GovClient&, const model::Host&,
                    const vsphere::HostSystem&,
                    const model::PerformanceCounterConfig& counters) override {
    seen_.push_back(counters.PerformancePaths.size());
  }
  agent::JsonBody GetData(std::string_view) override {
    // Needs an earlier SetAttribute call, since back() on an empty vector is undefined.
    return agent::JsonBody(static_cast<std::int64_t>(seen_.back()));
  }

 private:
  std::vector<std::size_t>& seen_;
};

TEST(PerfCounterRouteTest, ReadsTheCounterFileOnEveryRequest) {
  collect::testing::LogCapture logs("perf-route-test");
  auto vm = std::make_shared<collect::testing::FakeVSphere>();
  vm->systems["10.0.0.1"] = {collect::testing::System("host-1", {"10.0.0.1"})};
  const collect::DispatchDeps deps{
      vm, nullptr, nullptr,
      [] {
        return std::make_shared<const std::vector<model::Host>>(
            std::vector<model::Host>{collect::testing::ConfiguredHost("10.0.0.1")});
      },
      [](const vsphere::GovClient&) {}};
  std::vector<std::size_t> generic, perf;
  auto routes = std::make_unique<Routes>();
  // Taken before the move below; moving the unique_ptr leaves the object in place, so the
  // reference holds as long as the server owns it.
  Routes& table = *routes;
  PluginServerImpl server;
  server.Server = std::move(routes);
  for (auto [key, seen] : {std::pair{"genericperformancecounterinfo", &generic},
                           std::pair{"hostsPerformance", &perf}}) {
    // A separate vector per key shows which route's collector ran.
    server.Resources[key] = std::make_shared<collect::ResourceDispatch>(
        collect::ResourceKindOf(key), std::make_unique<CountingCollector>(*seen), deps);
  }
  Result<model::PerformanceCounterConfig> file = MakeError("open x: no such file or directory");
  int reads = 0;
  // Captures by reference, so assigning `file` later changes what the next request reads without
  // registering the routes again.
  server.CounterConfig = [&] {
    ++reads;
    return file;
  };
  ASSERT_EQ(server.Process(Context::Background(), agent::UniqueFd(), "tx"), nullptr);
  agent::Request req;
  req.TransactionID = "tx-route";

  auto failed = table.routes.at(agent::RouteKey::GenericPerf)(req);
  // The failure comes back as a response with status 500, not as an error in the Result.
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ(failed->Status, 500);
  EXPECT_THAT(failed->Body, HasSubstr("failed to load/read performance counter config; error "
                                      "open x: no such file or directory"));
  EXPECT_THAT(logs.Text(), HasSubstr("ERROR-PERF-CONFIG-FILE"));
  EXPECT_TRUE(generic.empty());

  model::PerformanceCounterConfig two;
  // Only the number of paths matters: two empty entries make SetAttribute record 2, which GetData
  // returns as "Data":2.
  two.PerformancePaths.resize(2);
  file = two;
  auto ok = table.routes.at(agent::RouteKey::GenericPerf)(req);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->Status, 200);
  EXPECT_THAT(ok->Body, HasSubstr(R"("Data":2})"));
  // One read for the failed request and one for this, so the earlier error was not kept.
  EXPECT_EQ(reads, 2);

  // The host performance route neither reads the file nor passes counters.
  auto hostPerf = table.routes.at(agent::RouteKey::HostsPerformance)(req);
  ASSERT_TRUE(hostPerf.ok());
  EXPECT_THAT(hostPerf->Body, HasSubstr(R"("Data":0})"));
  EXPECT_EQ(reads, 2);
}

}  // namespace
}  // namespace vmwp::app
