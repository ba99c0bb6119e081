// The host inventory collector: the exact message for a stand-alone host and a vCenter-managed
// one, fresh services per host, and the error lines of each failed read.
#include "collectors/inventory/host_inventory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "unit/collect/fakes.h"
#include "unit/collectors/inventory_fakes.h"

namespace vmwp::collectors::inventory {
namespace {

using collect::testing::LogCapture;
using collect::testing::OfflineConnection;
using ::testing::HasSubstr;
using ::testing::Not;

// Answers one fixed guest per call and records the host object it was given.
class FakeGuests : public GuestService {
 public:
  // Holds the managed object value of each host passed to GetGuests, in call order, so a test can
  // check which host the collector asked about.
  std::vector<std::string> hosts;
  // The guest depends on nothing in the arguments, so the expected guests text is the same for any
  // host, even an empty host-system record. Only two fields are filled; the rest keep their
  // defaults.
  std::vector<mi::Guest> GetGuests(const Context&, std::string_view, const vsphere::GovClient&,
                                   const vsphere::HostSystem& host) override {
    hosts.push_back(host.self.value);
    mi::Guest g;
    g.MorefID = "vm-1";
    g.DependentToolsRunning = "guestToolsRunning";
    return {g};
  }
  mi::Guest GetGuest(const Context&, std::string_view, const vsphere::GovClient&,
                     const vsphere::ManagedObjectReference&, const vsphere::HostSystem&) override {
    return {};
  }
};

// Bundles the fake services, the clock and a count of factory calls for one test. The fakes are
// held by shared pointer, so a test can change an answer before the run and read the recorded
// calls after it.
struct InventoryRun {
  std::shared_ptr<testing::FakeDatastores> stores = std::make_shared<testing::FakeDatastores>();
  std::shared_ptr<testing::FakeSwitches> switches = std::make_shared<testing::FakeSwitches>();
  std::shared_ptr<testing::FakeClusters> clusters = std::make_shared<testing::FakeClusters>();
  std::shared_ptr<FakeGuests> guests = std::make_shared<FakeGuests>();
  // The clock is fixed so that createTimeUTC can be compared as exact text. The quarter second
  // shows that fractions survive: it is printed as 30.25.
  std::shared_ptr<ManualClock> clock =
      std::make_shared<ManualClock>(*Time::ParseRFC3339("2024-05-01T10:20:30.25Z"));
  int made = 0;

  // The known key matches the datastore reference set in HostSystem(). Without it the fake would
  // answer a record named datastore-11 instead of ds-a. The capacity of 0 does not appear in the
  // expected JSON.
  InventoryRun() {
    stores->known["datastore-11"] = testing::Store("ds-a", 0, "VMFS");
    switches->answer.Switches = testing::TwoSwitches();
  }
  // The factory captures this and reads the members when it is called, so the InventoryRun must
  // outlive the collector. Each call hands out the same fakes and only raises the counter.
  NonVirtualizationMetricsPtr Collector() {
    return NewHostInventoryCollector(
        [this] {
          ++made;
          return InventoryServices{stores, switches, guests, clusters};
        },
        clock);
  }
  // Runs one collection and returns the message text. With no collector passed it makes one for
  // this call; passing one lets a test push several hosts through the same object.
  std::string Body(const std::string& apiType, NonVirtualizationMetrics* c = nullptr) {
    // Declared outside the if so that a collector made here stays alive until GetData has
    // returned; c is only a borrowed pointer.
    NonVirtualizationMetricsPtr own;
    if (c == nullptr) {
      own = Collector();
      c = own.get();
    }
    const vsphere::GovClient conn = OfflineConnection(apiType);
    const Context ctx = Context::Background();
    model::Host host;
    // This address is what the error lines end with, whereas the message body takes its host name,
    // esx-01.lab, from the summary.
    host.Address = "10.0.0.11";
    c->SetAttribute(ctx, conn, host, HostSystem(), {});
    return c->GetData("tx").text();
  }
  // Inside this struct the plain name HostSystem means this function, so the type has to be
  // written as vsphere::HostSystem.
  static vsphere::HostSystem HostSystem() {
    vsphere::HostSystem h;
    h.self = {"HostSystem", "host-10"};
    h.summary.emplace().name = "esx-01.lab";
    h.hardware.emplace().system_info.uuid = "4c4c4544-0042";
    h.datastore = {{"Datastore", "datastore-11"}};
    return h;
  }
};

const std::string kSwitches =
    R"("virtualSwitches":[{"type":"StandardVirtualSwitch","name":"vSwitch0",)"
    R"("portGroups":[{"key":"key-vim.host.PortGroup-VM Network","name":"VM Network"}]},)"
    R"({"type":"DistributedVirtualSwitch","name":"dvs-prod",)"
    R"("portGroups":[{"key":"dvportgroup-20","name":"dvpg-prod"}]}])";
// The installed field is an empty string because FakeGuests leaves it unset: this record prints
// empty strings instead of dropping them.
const std::string kGuests =
    R"("guests":[{"dependentToolsInstalled":"","dependentToolsRunning":"guestToolsRunning",)"
    R"("morefId":"vm-1"}])";

TEST(HostInventory, StandAloneHostHasNoCluster) {
  InventoryRun run;
  LogCapture logs("inventory-test");
  EXPECT_EQ(run.Body("HostAgent"),
            R"({"isVCenter":false,"createTimeUTC":"2024-05-01T10:20:30.25Z","hostType":"ESXi",)"
            R"("host":{"name":"esx-01.lab","uuid":"4c4c4544-0042",)" +
                kSwitches + R"(,"storage":{"datastores":[{"name":"ds-a","type":"VMFS"}]}},)" +
                kGuests + "}");
  // The missing cluster key alone would not show that the service was left alone; the call count
  // does.
  EXPECT_EQ(run.clusters->calls, 0);
  EXPECT_EQ(run.guests->hosts, std::vector<std::string>{"host-10"});
  EXPECT_THAT(logs.Text(), Not(HasSubstr("ERROR")));
}

TEST(HostInventory, VCenterManagedHostCarriesItsCluster) {
  InventoryRun run;
  run.clusters->answer.Cluster.Name = "prod";
  // Only HA is set, so the expected text covers both states of these flags: a set one prints true,
  // while the unset DPM and DRS flags print null.
  run.clusters->answer.Cluster.HaEnabled = true;
  run.clusters->answer.Cluster.Nodes = {{"esx-01.lab", "connected"}};
  EXPECT_EQ(run.Body("VirtualCenter"),
            R"({"isVCenter":true,"createTimeUTC":"2024-05-01T10:20:30.25Z","hostType":"ESXi",)"
            R"("host":{"name":"esx-01.lab","uuid":"4c4c4544-0042",)" +
                kSwitches +
                R"(,"storage":{"datastores":[{"name":"ds-a","type":"VMFS"}]},)"
                R"("cluster":{"name":"prod","haEnabled":true,"dpmEnabled":null,"drsEnabled":null,)"
                R"("totalVmotions":0,"nodes":[{"name":"esx-01.lab","state":"connected"}]}},)" +
                kGuests + "}");
}

TEST(HostInventory, VCenterTargetsEmptyHostSystemReadsNoCluster) {
  // The empty host-system record a vCenter target gets belongs to no cluster: reading one is not
  // tried, so no error is logged for it.
  InventoryRun run;
  LogCapture logs("inventory-test");
  // Removes the two switches the constructor put in, which the fake would otherwise return for the
  // empty record too. With an empty list the virtualSwitches key is left out.
  run.switches->answer.Switches.clear();
  auto c = run.Collector();
  const vsphere::GovClient conn = OfflineConnection("VirtualCenter");
  c->SetAttribute(Context::Background(), conn, model::Host{}, vsphere::HostSystem{}, {});
  // The name, uuid, switches and cluster all drop out, but storage stays as an empty object and
  // the guests are still reported.
  EXPECT_EQ(c->GetData("tx").text(),
            R"({"isVCenter":true,"createTimeUTC":"2024-05-01T10:20:30.25Z","hostType":"ESXi",)"
            R"("host":{"storage":{}},)" +
                kGuests + "}");
  EXPECT_EQ(run.clusters->calls, 0);
  EXPECT_THAT(logs.Text(), Not(HasSubstr("ERROR")));
}

TEST(HostInventory, FailedReadsAreLoggedAndTheMessageStillGoesOut) {
  // A vCenter-managed host outside any cluster, with unreadable datastores and networks.
  InventoryRun run;
  run.clusters->answer.Err = MakeError("host-10 is not in a cluster");
  run.stores->err = MakeError("datastores unreachable");
  // The answer carries one switch together with an error, so the expected message must still hold
  // vSwitch0 while the error is logged: a partial result is kept.
  run.switches->answer = {{testing::TwoSwitches()[0]}, MakeError("networks unreachable")};
  LogCapture logs("inventory-test");
  // A failed cluster read still leaves a cluster object with null flags and a zero vMotion count,
  // unlike a stand-alone host, which has no cluster key.
  EXPECT_EQ(run.Body("VirtualCenter"),
            R"({"isVCenter":true,"createTimeUTC":"2024-05-01T10:20:30.25Z","hostType":"ESXi",)"
            R"("host":{"name":"esx-01.lab","uuid":"4c4c4544-0042",)"
            R"("virtualSwitches":[{"type":"StandardVirtualSwitch","name":"vSwitch0",)"
            R"("portGroups":[{"key":"key-vim.host.PortGroup-VM Network","name":"VM Network"}]}],)"
            R"("storage":{},"cluster":{"haEnabled":null,"dpmEnabled":null,"drsEnabled":null,)"
            R"("totalVmotions":0}},)" +
                kGuests + "}");
  const std::string text = logs.Text();
  // Each line is a fixed prefix, the text of the service's error and then the configured address.
  // It is matched letter for letter, so any rewording of the log message breaks these checks.
  EXPECT_THAT(text, HasSubstr("DataNotRetrivedErr Error in getting Datastore info datastores "
                              "unreachable for host 10.0.0.11"));
  EXPECT_THAT(text, HasSubstr("DataNotRetrivedErr Error in getting Vitual Switch info networks "
                              "unreachable for host 10.0.0.11"));
  EXPECT_THAT(text, HasSubstr("DataNotRetrivedErr Error in getting cluster info host-10 is not in "
                              "a cluster for host 10.0.0.11"));
}

TEST(HostInventory, FreshServicesForEveryHost) {
  InventoryRun run;
  auto collector = run.Collector();
  // Both passes share one collector, so a count of 2 means the services are made anew for each
  // host and not once per collector.
  run.Body("HostAgent", collector.get());
  run.Body("HostAgent", collector.get());
  EXPECT_EQ(run.made, 2);
}

}  // namespace
}  // namespace vmwp::collectors::inventory
