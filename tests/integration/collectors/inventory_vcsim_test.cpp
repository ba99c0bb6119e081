// The datastore, virtual-switch and cluster services against tools/vcsim as a vCenter: the
// simulator accepts their requests and answers with the records of its model.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "collectors/inventory/services.h"
#include "json/writer.h"
#include "support/process.h"
#include "vsphere/client.h"

namespace vmwp::collectors::inventory {
namespace {

namespace ts = testsupport;
using ::testing::Contains;
using ::testing::HasSubstr;

class InventoryOnSimulatedVCenter : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ts::MakeTempDir("inventory-vcsim");
    sim_ =
        ts::Simulator::Start({"-dc", "1", "-cluster", "1", "-cluster-host", "2", "-standalone-host",
                              "1", "-vm", "1", "-user", "vc-user", "-pass", "vc-pass"},
                             dir_);
    ASSERT_NE(sim_, nullptr) << "simulator did not start (run bash tools/vcsim/build.sh)";
    vsphere::SetTransportSettings({{false, sim_->ca_file()}});
    const std::string& url = sim_->url();
    const auto at = url.rfind('@');
    model::Host target;
    target.Address = url.substr(at + 1, url.rfind("/sdk") - at - 1);
    target.Username = "vc-user";
    target.Password = "vc-pass";
    auto conn = vsphere::MetricsNewClient(ctx_, target);
    ASSERT_TRUE(conn.ok()) << ErrorText(conn.error());
    conn_ = *conn;
    const vsphere::Vim& vim = conn_->GetVim();
    auto view = vim.CreateContainerView(ctx_, conn_->Content(), conn_->Content().root_folder,
                                        {"HostSystem"}, true);
    ASSERT_TRUE(view.ok()) << ErrorText(view.error());
    auto hosts = vim.RetrieveHosts(
        ctx_, conn_->Content(), {*view, "HostSystem", {"name", "config", "datastore", "network"}});
    EXPECT_EQ(vim.DestroyView(ctx_, *view), nullptr);
    ASSERT_TRUE(hosts.ok()) << ErrorText(hosts.error());
    hosts_ = *hosts;
    ASSERT_EQ(hosts_.size(), 3u);
  }
  void TearDown() override {
    if (conn_) {
      EXPECT_EQ(conn_->Logout(ctx_), nullptr);
    }
    sim_.reset();
    ts::RemoveTree(dir_);
  }
  const vsphere::HostSystem& HostNamed(const std::string& name) {
    auto it = std::find_if(hosts_.begin(), hosts_.end(),
                           [&](const vsphere::HostSystem& h) { return h.name == name; });
    EXPECT_NE(it, hosts_.end()) << name;
    return it == hosts_.end() ? hosts_.front() : *it;
  }

  Context ctx_ = Context::Background();
  std::string dir_;
  std::unique_ptr<ts::Simulator> sim_;
  vsphere::GovClientPtr conn_;
  std::vector<vsphere::HostSystem> hosts_;
};

TEST_F(InventoryOnSimulatedVCenter, DatastoresOfEveryHost) {
  std::vector<vsphere::ManagedObjectReference> all;
  for (const auto& h : hosts_) {
    ASSERT_FALSE(h.datastore.empty());
    auto ds = NewDatastoreService()->CollectDatastoreInfo(ctx_, *conn_, h.datastore);
    ASSERT_TRUE(ds.ok()) << ErrorText(ds.error());
    ASSERT_EQ(ds->size(), h.datastore.size());
    for (const auto& d : *ds) {
      EXPECT_FALSE(d.Name.empty());
      EXPECT_GT(d.CapacityInBytes, 0u);
    }
    all.insert(all.end(), h.datastore.begin(), h.datastore.end());
  }
  // The union over hosts names shared datastores more than once: one record per reference.
  auto ds = NewDatastoreService()->CollectDatastoreInfo(ctx_, *conn_, all);
  ASSERT_TRUE(ds.ok()) << ErrorText(ds.error());
  EXPECT_EQ(ds->size(), all.size());
}

TEST_F(InventoryOnSimulatedVCenter, SwitchesWithTheHostsDistributedPortGroups) {
  vsphere::HostSystem host = HostNamed("DC0_C0_H0");
  ASSERT_TRUE(host.config && host.config->network);
  // A proxy switch of the test's own, so that the port groups read from the server show.
  host.config->network->proxy_switch.push_back({"DVS-test", {}, {{"7", "uplink7"}}});
  VirtualSwitches got = NewVirtualSwitchService()->CollectVirtualSwitchInfo(ctx_, *conn_, host);
  ASSERT_EQ(got.Err, nullptr) << ErrorText(got.Err);
  ASSERT_GE(got.Switches.size(), 2u);
  EXPECT_EQ(got.Switches.front().Type, mi::kStandardVirtualSwitch);
  EXPECT_EQ(got.Switches.front().Name, "vSwitch0");
  const mi::VirtualSwitch& dvs = got.Switches.back();
  EXPECT_EQ(dvs.Type, mi::kDistributedVirtualSwitch);
  std::vector<std::string> names;
  for (const auto& pg : dvs.PortGroups) names.push_back(pg.Name);
  for (const auto& pg : dvs.UplinkPortGroups) names.push_back(pg.Name);
  EXPECT_THAT(names, Contains("DC0_DVPG0")) << json::Marshal(dvs);
}

TEST_F(InventoryOnSimulatedVCenter, ClusterOfAClusterHostAndNoneForAStandAloneHost) {
  ClusterInfo in =
      NewClustersDataService()->CollectClusterInfo(ctx_, *conn_, HostNamed("DC0_C0_H1"));
  ASSERT_EQ(in.Err, nullptr) << ErrorText(in.Err);
  EXPECT_EQ(in.Cluster.Name, "DC0_C0");
  EXPECT_EQ(in.Cluster.DataCenterName, "DC0");
  EXPECT_FALSE(in.Cluster.EVCMode.empty());
  ASSERT_EQ(in.Cluster.Nodes.size(), 2u);
  for (const auto& n : in.Cluster.Nodes) {
    EXPECT_THAT(n.Name, HasSubstr("DC0_C0_H"));
    EXPECT_EQ(n.State, "connected");
  }

  ClusterInfo out = NewClustersDataService()->CollectClusterInfo(ctx_, *conn_, HostNamed("DC0_H0"));
  EXPECT_THAT(ErrorText(out.Err), HasSubstr("is not in a cluster"));
  EXPECT_EQ(json::Marshal(out.Cluster),
            R"({"haEnabled":null,"dpmEnabled":null,"drsEnabled":null,"totalVmotions":0})");
}

}  // namespace
}  // namespace vmwp::collectors::inventory
