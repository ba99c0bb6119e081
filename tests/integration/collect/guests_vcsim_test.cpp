// The guest inventory's machine retrieval against a simulated stand-alone ESXi host with many
// machines: one list view read returns every machine of the host, in the host's order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collectors/inventory/guest.h"
#include "integration/collect/esx_simulator.h"
#include "unit/collect/fakes.h"
#include "unit/collectors/inventory_fakes.h"
#include "vsphere/client.h"
#include "vsphere/metrics.h"

namespace vmwp::collectors::inventory {
namespace {

using collect::testing::EsxSimulator;

TEST(GuestsOnSimulatedEsx, EveryMachineOfTheHostInItsOrder) {
  EsxSimulator sim({"-vm", "30"});
  ASSERT_FALSE(sim.Address().empty());
  vsphere::SetTransportSettings({{false, sim.CAFile()}});
  model::Host host = collect::testing::ConfiguredHost(sim.Address());
  host.Password = "esx-pass";
  vsphere::metrics layer;
  const Context ctx = Context::Background();
  auto conn = layer.NewClient(ctx, host);
  ASSERT_TRUE(conn.ok()) << ErrorText(conn.error());
  auto systems = layer.HostSystems(ctx, **conn, host, {"summary", "config", "vm", "datastore"});
  ASSERT_TRUE(systems.ok()) << ErrorText(systems.error());
  ASSERT_EQ(systems->size(), 1u);
  const vsphere::HostSystem& hs = systems->front();
  ASSERT_GE(hs.vm.size(), 30u);

  // The host's order reversed: the answer follows the order asked for, not the server's.
  std::vector<vsphere::ManagedObjectReference> refs(hs.vm.rbegin(), hs.vm.rend());
  auto vms = NewMOService()->VirtualMachines(ctx, **conn, refs);
  ASSERT_TRUE(vms.ok()) << ErrorText(vms.error());
  ASSERT_EQ(vms->size(), refs.size());
  for (std::size_t i = 0; i < refs.size(); ++i) {
    EXPECT_EQ((*vms)[i].self.value, refs[i].value);
    ASSERT_TRUE((*vms)[i].config);
    EXPECT_FALSE((*vms)[i].config->name.empty());
    EXPECT_FALSE((*vms)[i].summary.power_state.empty());
    EXPECT_FALSE((*vms)[i].datastore.empty());
  }

  auto stores = std::make_shared<testing::FakeDatastores>();
  collect::testing::LogCapture logs("guests-vcsim");
  const auto guests =
      NewGuestService(stores, NewMOService(), std::make_shared<testing::FakeSwitches>())
          ->GetGuests(ctx, "tx", **conn, hs);
  ASSERT_EQ(guests.size(), hs.vm.size());
  for (std::size_t i = 0; i < guests.size(); ++i) {
    EXPECT_EQ(guests[i].MorefID, hs.vm[i].value);
    EXPECT_FALSE(guests[i].GuestName.empty());
    EXPECT_FALSE(guests[i].Datastores.empty());
  }
  // The machines share the host's datastores: one read of them for all guests.
  EXPECT_EQ(stores->asked.size(), 1u);
  EXPECT_THAT(logs.Text(), ::testing::Not(::testing::HasSubstr("ERROR")));
  EXPECT_EQ((*conn)->Logout(ctx), nullptr);
}

}  // namespace
}  // namespace vmwp::collectors::inventory
