// The host inventory collector with its real services against the simulator: a stand-alone
// ESXi host (no cluster) and a host of a vCenter cluster, each with every one of its guests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "collect/resource.h"
#include "collectors/inventory/host_inventory.h"
#include "integration/collect/esx_simulator.h"
#include "unit/collect/fakes.h"
#include "vsphere/client.h"
#include "vsphere/metrics.h"

namespace vmwp::collectors::inventory {
namespace {

namespace json = boost::json;
using collect::testing::EsxSimulator;
namespace ts = testsupport;

// Tests that drive the host inventory collector through a live session against a simulator and
// check the JSON it produces. Each test trusts the simulator's CA bundle, logs in, reads the host
// systems with these properties, passes them one at a time through Collect and logs out. The
// parsed message is then compared with the same host system it was built from, so the machine list
// read here is the reference for the guests. The transport settings are shared by the process and
// must be set before the login.
const std::vector<std::string> kProps = {"summary",   "config", "hardware",
                                         "datastore", "vm",     "network"};

// The collector's message for `hs`, parsed.
json::object Collect(const vsphere::GovClient& conn, const model::Host& host,
                     const vsphere::HostSystem& hs) {
  // A fresh collector for each call, so nothing carries over between hosts. SetAttribute has to
  // come before GetData, which takes only the transaction id. Text that is not a JSON object
  // throws here and fails the test.
  auto collector = NewHostInventoryCollector(NewInventoryServices, NewRealClock());
  const Context ctx = Context::Background();
  collector->SetAttribute(ctx, conn, host, hs, {});
  return json::parse(collector->GetData("tx").text()).as_object();
}

void ExpectEveryGuest(const json::object& msg, const vsphere::HostSystem& hs) {
  const json::array& guests = msg.at("guests").as_array();
  // Fatal, because the loop indexes both lists by the same i. It ends only this helper; the
  // calling test goes on.
  ASSERT_EQ(guests.size(), hs.vm.size());
  for (std::size_t i = 0; i < guests.size(); ++i) {
    EXPECT_EQ(guests[i].at("morefId").as_string(), hs.vm[i].value);
    EXPECT_TRUE(guests[i].as_object().contains("guestName"));
  }
}

TEST(HostInventoryOnSimulator, StandAloneHost) {
  EsxSimulator sim({"-vm", "5"});
  ASSERT_FALSE(sim.Address().empty());
  vsphere::SetTransportSettings({{false, sim.CAFile()}});
  model::Host host = collect::testing::ConfiguredHost(sim.Address());
  host.Password = "esx-pass";
  vsphere::metrics layer;
  const Context ctx = Context::Background();
  auto conn = layer.NewClient(ctx, host);
  ASSERT_TRUE(conn.ok()) << ErrorText(conn.error());
  auto systems = layer.HostSystems(ctx, **conn, host, kProps);
  ASSERT_TRUE(systems.ok()) << ErrorText(systems.error());
  ASSERT_EQ(systems->size(), 1u);
  // Capture starts after login and the host system read, so only what the collection logs is
  // judged.
  collect::testing::LogCapture logs("inventory-vcsim");

  const json::object msg = Collect(**conn, host, systems->front());

  EXPECT_EQ(msg.at("isVCenter"), false);
  EXPECT_EQ(msg.at("hostType"), "ESXi");
  const json::object& h = msg.at("host").as_object();
  EXPECT_FALSE(h.at("name").as_string().empty());
  // A stand-alone host has no such key at all, unlike a host read through vCenter, where the key
  // is present even without a cluster name.
  EXPECT_FALSE(h.contains("cluster"));
  EXPECT_FALSE(h.at("storage").at("datastores").as_array().empty());
  EXPECT_FALSE(h.at("virtualSwitches").as_array().empty());
  ExpectEveryGuest(msg, systems->front());
  EXPECT_THAT(logs.Text(), ::testing::Not(::testing::HasSubstr("ERROR")));
  EXPECT_EQ((*conn)->Logout(ctx), nullptr);
}

// The SOAP calls of one host's inventory on a stand-alone host with `vms` machines.
int InventoryCalls(int vms) {
  // Each call runs its own simulator, so two counts never mix. Failures return -1 because the
  // fatal gtest assertions need a void function.
  EsxSimulator sim({"-vm", std::to_string(vms)});
  if (sim.Address().empty()) return -1;
  vsphere::SetTransportSettings({{false, sim.CAFile()}});
  model::Host host = collect::testing::ConfiguredHost(sim.Address());
  host.Password = "esx-pass";
  vsphere::metrics layer;
  const Context ctx = Context::Background();
  auto conn = layer.NewClient(ctx, host);
  EXPECT_TRUE(conn.ok()) << ErrorText(conn.error());
  if (!conn.ok()) return -1;
  auto systems = layer.HostSystems(ctx, **conn, host, kProps);
  EXPECT_TRUE(systems.ok() && systems->size() == 1);
  if (!systems.ok() || systems->empty()) return -1;
  // Confirms the machine count really differs between runs; without that, equal call counts would
  // prove nothing.
  EXPECT_GE(systems->front().vm.size(), static_cast<std::size_t>(vms));
  // Login and the host system read are already done, so the count covers the collection alone. It
  // is read again before Logout for the same reason.
  sim.ResetCalls();
  const json::object msg = Collect(**conn, host, systems->front());
  EXPECT_EQ(msg.at("guests").as_array().size(), systems->front().vm.size());
  const int calls = sim.CallsServed();
  EXPECT_EQ((*conn)->Logout(ctx), nullptr);
  return calls;
}

TEST(HostInventoryOnSimulator, SoapCallsDoNotGrowWithTheMachines) {
  const int few = InventoryCalls(3);
  const int many = InventoryCalls(60);
  // Rules out -1 from both runs, which would otherwise pass the equality check below.
  EXPECT_GT(few, 0);
  EXPECT_EQ(few, many);
}

TEST(HostInventoryOnSimulator, HostsThroughVCenterCarryTheirCluster) {
  // One cluster with two hosts and one stand-alone host: every host gets a "cluster" key, and
  // the cluster's hosts get the cluster's name.
  const std::string dir = ts::MakeTempDir("inventory-vcsim");
  auto sim = ts::Simulator::Start({"-user", "vc-user", "-pass", "vc-pass", "-vm", "3"}, dir);
  ASSERT_TRUE(sim) << "simulator did not start (run bash tools/vcsim/build.sh)";
  const std::string& url = sim->url();
  const auto at = url.rfind('@');
  model::Host host =
      collect::testing::ConfiguredHost(url.substr(at + 1, url.rfind("/sdk") - at - 1));
  host.Username = "vc-user";
  host.Password = "vc-pass";
  vsphere::SetTransportSettings({{false, sim->ca_file()}});
  vsphere::metrics layer;
  const Context ctx = Context::Background();
  auto conn = layer.NewClient(ctx, host);
  ASSERT_TRUE(conn.ok()) << ErrorText(conn.error());
  auto systems = layer.HostSystems(ctx, **conn, host, kProps);
  ASSERT_TRUE(systems.ok()) << ErrorText(systems.error());
  ASSERT_EQ(systems->size(), 3u);
  collect::testing::LogCapture logs("inventory-vcsim");

  int inCluster = 0;
  for (const vsphere::HostSystem& hs : *systems) {
    SCOPED_TRACE(hs.self.value);
    const json::object msg = Collect(**conn, host, hs);
    EXPECT_EQ(msg.at("isVCenter"), true);
    // at throws when the key is missing, so this also demands it of the stand-alone host; only a
    // name inside marks a cluster member.
    const json::object& cluster = msg.at("host").at("cluster").as_object();
    if (cluster.contains("name")) {
      ++inCluster;
      EXPECT_FALSE(cluster.at("nodes").as_array().empty());
    }
    ExpectEveryGuest(msg, hs);
  }
  EXPECT_EQ(inCluster, 2);
  // The stand-alone host's cluster read fails and is logged; nothing else is.
  EXPECT_THAT(logs.Text(), ::testing::HasSubstr("Error in getting cluster info"));
  // Specific messages are ruled out rather than every ERROR, since one logged failure is expected
  // here.
  EXPECT_THAT(logs.Text(), ::testing::Not(::testing::HasSubstr("Error in getting Datastore")));
  EXPECT_THAT(logs.Text(), ::testing::Not(::testing::HasSubstr("Not able to retreive")));
  EXPECT_EQ((*conn)->Logout(ctx), nullptr);
  // The simulator was started on this directory, so it ends before the tree is removed.
  sim.reset();
  ts::RemoveTree(dir);
}

}  // namespace
}  // namespace vmwp::collectors::inventory
