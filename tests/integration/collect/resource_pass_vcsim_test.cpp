// Passes of the kinds that read virtual machines (host inventory, relations) over the managed
// hosts of a simulated vCenter: each host's message equals the one collected for that host
// alone, while the pass reads the machines of all hosts in fewer requests than host by host.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "collect/resource.h"
#include "collectors/inventory/host_inventory.h"
#include "collectors/performance/performance.h"
#include "collectors/relations/relations.h"
#include "support/process.h"
#include "unit/collect/fakes.h"
#include "vsphere/client.h"
#include "vsphere/metrics.h"

namespace vmwp::collect {
namespace {

namespace json = boost::json;
namespace ts = testsupport;

// Leaves out what differs between two collections of the same state: creation times.
void DropTimes(json::value& v) {
  if (auto* o = v.if_object()) {
    o->erase("createTimeUTC");
    o->erase("CreateTimeUTC");
    for (auto& [k, child] : *o) DropTimes(child);
  } else if (auto* a = v.if_array()) {
    for (auto& child : *a) DropTimes(child);
  }
}

std::string Normalised(const agent::JsonBody& body) {
  json::value v = json::parse(body.text());
  DropTimes(v);
  return json::serialize(v);
}

class MachinePasses : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = ts::MakeTempDir("machine-passes");
    // The hosts serve on their own addresses (a loopback network of its own, port 443): a
    // managed host's version is probed there.
    std::mt19937 rng(std::random_device{}());
    const std::string prefix =
        "127." + std::to_string(100 + rng() % 100) + "." + std::to_string(1 + rng() % 250) + ".";
    sim_ = ts::Simulator::Start({"-listen", prefix + "1:443", "-host-ip", prefix, "-serve-hosts",
                                 "-dc", "1", "-cluster", "2", "-cluster-host", "3",
                                 "-standalone-host", "1", "-vm", "4", "-user", "u", "-pass", "p"},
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
    vsphere::SetTransportSettings({{false, sim_->ca_file()}});
    const std::string& url = sim_->url();
    const auto at = url.rfind('@');
    vcenter_ = url.substr(at + 1, url.rfind("/sdk") - at - 1);
    auto targets = std::make_shared<std::vector<model::Host>>();
    for (const auto& h : sim_->hosts()) {
      model::Host host = testing::ConfiguredHost(h.address);
      host.Username = "u";
      host.Password = "p";
      host.VCenterIP = vcenter_;
      targets->push_back(host);
    }
    ASSERT_EQ(targets->size(), 7U);
    targets_ = targets;
  }

  // What the simulator served of `method` since the last reset.
  int Served(const std::string& method) const {
    const auto calls = sim_->Control(vcenter_, "/control/calls", "GET");
    const json::object o = json::parse(calls.body).as_object();
    const auto& methods = o.at("methods").as_object();
    const auto* n = methods.if_contains(method);
    return n ? static_cast<int>(n->to_number<std::int64_t>()) : 0;
  }

  // Collects `kind` host by host and in one pass: the same messages, and at least `saved` fewer
  // requests of `method` in the pass.
  void Check(const std::string& kind, const CollectorFactory& make, const std::string& method,
             int saved) {
    SCOPED_TRACE(kind);
    DispatchDeps deps;
    deps.vm = std::make_shared<vsphere::metrics>();
    deps.hostList = [this] { return targets_; };
    ResourceDispatch dispatch(ResourceKindOf(kind), make, deps);
    const Context ctx = Context::Background();
    // One session for both ways, logged in before counting.
    auto first = dispatch.CollectHost(ctx, "tx", targets_->front(), {});
    ASSERT_TRUE(first.ok()) << ErrorText(first.error());

    std::vector<std::string> alone;
    ASSERT_EQ(sim_->Control(vcenter_, "/control/calls/reset").status, 200);
    for (const model::Host& h : *targets_) {
      auto one = dispatch.CollectHost(ctx, "tx", h, {});
      ASSERT_TRUE(one.ok()) << h.Address << ": " << ErrorText(one.error());
      alone.push_back(Normalised(one->Data));
    }
    const int readsAlone = Served(method);

    ASSERT_EQ(sim_->Control(vcenter_, "/control/calls/reset").status, 200);
    const auto pass = dispatch.Collect(ctx, "tx");
    const int readsInPass = Served(method);
    ASSERT_EQ(pass.size(), alone.size());
    for (std::size_t i = 0; i < pass.size(); ++i) {
      EXPECT_EQ(Normalised(pass[i].Data), alone[i]) << (*targets_)[i].Address;
    }
    EXPECT_LE(readsInPass, readsAlone - saved) << readsAlone << " host by host";
  }

  static std::string dir_;
  static ts::Simulator* sim_;
  std::string vcenter_;
  hosts::HostList targets_;
};
std::string MachinePasses::dir_;
ts::Simulator* MachinePasses::sim_ = nullptr;

TEST_F(MachinePasses, EveryHostsMessageIsItsOwnAndMachinesAndSeriesAreReadOnce) {
  const int hosts = static_cast<int>(targets_->size());
  // Host by host, each host reads the host systems and its machines; in the pass the host
  // systems take one request and the machines of all hosts one more.
  Check(
      "relations",
      [] {
        return collectors::relations::NewRelationsCollector(collectors::inventory::NewMOService);
      },
      "RetrievePropertiesEx", hosts + 2);
  Check(
      "hostsInventory",
      [] {
        return collectors::inventory::NewHostInventoryCollector(
            collectors::inventory::NewInventoryServices, NewRealClock());
      },
      "RetrievePropertiesEx", hosts + 2);
  // One query per host host by host; one for all in the pass.
  Check(
      "hostsPerformance",
      [] {
        return collectors::performance::NewHostPerformanceCollector(
            collectors::performance::NewPerfQueries(), NewRealClock());
      },
      "QueryPerf", hosts - 1);
}

}  // namespace
}  // namespace vmwp::collect
