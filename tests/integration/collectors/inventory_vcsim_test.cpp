// The datastore, virtual-switch and cluster services against tools/vcsim as a vCenter: the
// simulator accepts their requests and answers with the records of its model.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "collectors/inventory/services.h"
#include "json/writer.h"
#include "support/process.h"
#include "vsphere/client.h"
#include "vsphere/inventory.h"

namespace vmwp::collectors::inventory {
namespace {

namespace ts = testsupport;
using ::testing::Contains;
using ::testing::HasSubstr;

// Each test gets its own simulator, a logged-in session and the host records read through it.
// SetUp builds these in order, since each step needs the one before: the address comes from the
// running simulator, the session from the address, the records from the session. The tests then
// pass conn_ and entries of hosts_ to the services and compare the answers with the model the
// start flags ask for. TearDown undoes the steps in reverse.
class InventoryOnSimulatedVCenter : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ts::MakeTempDir("inventory-vcsim");
    sim_ =
        ts::Simulator::Start({"-dc", "1", "-cluster", "1", "-cluster-host", "2", "-standalone-host",
                              "1", "-vm", "1", "-user", "vc-user", "-pass", "vc-pass"},
                             dir_);
    // A fatal failure here ends SetUp and skips the test body, but TearDown still runs, so it has
    // to cope with a session that was never opened.
    ASSERT_NE(sim_, nullptr) << "simulator did not start (run bash tools/vcsim/build.sh)";
    // This comes before the client is made, because the connection below is to a server whose
    // certificate goes with the simulator's own CA file.
    vsphere::SetTransportSettings({{false, sim_->ca_file()}});
    const std::string& url = sim_->url();
    const auto at = url.rfind('@');
    model::Host target;
    target.Address = url.substr(at + 1, url.rfind("/sdk") - at - 1);
    address_ = target.Address;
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
    // The view is destroyed before the read's result is checked, so a failed read does not leave
    // it behind on the server.
    EXPECT_EQ(vim.DestroyView(ctx_, *view), nullptr);
    ASSERT_TRUE(hosts.ok()) << ErrorText(hosts.error());
    hosts_ = *hosts;
    // Two cluster hosts and one stand-alone host, as the start flags ask. HostNamed and the tests
    // that call hosts_.front() rely on the list not being empty.
    ASSERT_EQ(hosts_.size(), 3u);
  }
  void TearDown() override {
    // Logging out needs the server, so it precedes the simulator's reset; the folder the simulator
    // was started with goes last.
    if (conn_) {
      EXPECT_EQ(conn_->Logout(ctx_), nullptr);
    }
    sim_.reset();
    ts::RemoveTree(dir_);
  }
  const vsphere::HostSystem& HostNamed(const std::string& name) {
    auto it = std::find_if(hosts_.begin(), hosts_.end(),
                           [&](const vsphere::HostSystem& h) { return h.name == name; });
    // ASSERT_NE cannot be used in a function that returns a value, so an unknown name is recorded
    // as a failure and the first host stands in for it.
    EXPECT_NE(it, hosts_.end()) << name;
    return it == hosts_.end() ? hosts_.front() : *it;
  }

  // SOAP calls the simulator served so far.
  int CallsServed() const {
    const auto r = sim_->Control(address_, "/control/calls", "GET");
    const auto at = r.body.find("\"total\":");
    // The 8 skips the text "total": with its quotes and colon: in {"total":42} the match is at 1
    // and atoi reads from 9. A failed request or a missing member gives -1.
    return r.status != 200 || at == std::string::npos ? -1 : std::atoi(r.body.c_str() + at + 8);
  }

  Context ctx_ = Context::Background();
  std::string address_;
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
    // Duplicates are kept on purpose, for the read over the whole list after the loop.
    all.insert(all.end(), h.datastore.begin(), h.datastore.end());
  }
  // The union over hosts names shared datastores more than once: one record per reference.
  auto ds = NewDatastoreService()->CollectDatastoreInfo(ctx_, *conn_, all);
  ASSERT_TRUE(ds.ok()) << ErrorText(ds.error());
  EXPECT_EQ(ds->size(), all.size());
}

// Objects are read by naming each one (no view made on the server); with one that no longer
// exists among them the answer is what a read over a list view of them gives.
TEST_F(InventoryOnSimulatedVCenter, ObjectsReadByNameAnswerAsAListViewDoes) {
  // Each outcome as text: a record's name or the error.
  using Outcome = Result<std::vector<Result<vsphere::DatastoreDetail>>>;
  auto show = [](const Outcome& r) {
    if (!r) return "error: " + ErrorText(r.error());
    std::string out;
    for (const auto& d : *r) out += (d ? d->name : "error: " + ErrorText(d.error())) + ";";
    return out;
  };
  // The reference answer: the same properties and decoder as the direct read, but over a list
  // view.
  auto overView = [&](const std::vector<vsphere::ManagedObjectReference>& refs) -> Outcome {
    auto view = vsphere::ListView::Create(ctx_, *conn_, refs);
    if (!view) return view.error();
    auto read = vsphere::RetrieveInOrder<vsphere::DatastoreDetail>(
        *view, refs, "Datastore", {"summary", "info"}, vsphere::DecodeDatastoreDetail);
    EXPECT_EQ(view->Close(), nullptr);
    return read;
  };
  std::vector<vsphere::ManagedObjectReference> refs = hosts_.front().datastore;
  ASSERT_FALSE(refs.empty());
  for (const bool withGone : {false, true}) {
    SCOPED_TRACE(withGone ? "with a gone datastore" : "all present");
    // The insertion stays in refs, so the complete list has to be tried first. Placed at the
    // front, the gone reference also shows whether the records after it keep their order.
    if (withGone) refs.insert(refs.begin(), {"Datastore", "datastore-gone"});
    // Read right before the retrieval, so that the calls overView makes later stay out of the
    // difference.
    const int before = CallsServed();
    const auto listed = vsphere::RetrieveListed<vsphere::DatastoreDetail>(
        ctx_, *conn_, refs, "Datastore", {"summary", "info"}, vsphere::DecodeDatastoreDetail);
    if (!withGone) {
      ASSERT_TRUE(listed.ok()) << ErrorText(listed.error());
      EXPECT_EQ(CallsServed() - before, 1) << "one retrieval, no view";
    }
    EXPECT_EQ(show(listed), show(overView(refs)));
  }
}

TEST_F(InventoryOnSimulatedVCenter, SwitchesWithTheHostsDistributedPortGroups) {
  vsphere::HostSystem host = HostNamed("DC0_C0_H0");
  ASSERT_TRUE(host.config && host.config->network);
  // A proxy switch of the test's own, so that the port groups read from the server show.
  host.config->network->proxy_switch.push_back({"DVS-test", {}, {{"7", "uplink7"}}});
  VirtualSwitches got = NewVirtualSwitchService()->CollectVirtualSwitchInfo(ctx_, *conn_, host);
  ASSERT_EQ(got.Err, nullptr) << ErrorText(got.Err);
  // At least one standard switch plus the one added above; front() and back() below depend on it,
  // with standard switches listed first.
  ASSERT_GE(got.Switches.size(), 2u);
  EXPECT_EQ(got.Switches.front().Type, mi::kStandardVirtualSwitch);
  EXPECT_EQ(got.Switches.front().Name, "vSwitch0");
  const mi::VirtualSwitch& dvs = got.Switches.back();
  EXPECT_EQ(dvs.Type, mi::kDistributedVirtualSwitch);
  // Names from both lists are pooled, since the test does not fix which of them holds the group.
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

  // A stand-alone host yields an error together with a cluster record left at its defaults, whose
  // exact JSON is checked next.
  ClusterInfo out = NewClustersDataService()->CollectClusterInfo(ctx_, *conn_, HostNamed("DC0_H0"));
  EXPECT_THAT(ErrorText(out.Err), HasSubstr("is not in a cluster"));
  EXPECT_EQ(json::Marshal(out.Cluster),
            R"({"haEnabled":null,"dpmEnabled":null,"drsEnabled":null,"totalVmotions":0})");
}

}  // namespace
}  // namespace vmwp::collectors::inventory
