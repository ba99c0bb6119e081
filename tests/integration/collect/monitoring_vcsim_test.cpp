// The monitoring dispatch on the real vSphere layer against a simulated stand-alone ESXi host:
// records of every kind, and every collection session ended on the server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collect/monitoring.h"
#include "core/clock.h"
#include "integration/collect/esx_simulator.h"
#include "unit/collect/fakes.h"
#include "vsphere/client.h"
#include "vsphere/metrics.h"

namespace vmwp::collect {
namespace {

namespace sm = model::serverMonitoring;

using testing::EsxSimulator;

TEST(MonitoringOnSimulatedEsx, EveryKindCollectsAndEndsItsSessions) {
  EsxSimulator sim;
  ASSERT_FALSE(sim.Address().empty());
  vsphere::SetTransportSettings({{false, sim.CAFile()}});

  model::Host host;
  host.Address = sim.Address();
  host.Username = "root";
  host.Password = "esx-pass";
  host.UUID = "uuid-esx";
  host.RegID = "reg-esx";
  auto dispatch = NewMonitoringDispatch({std::make_shared<vsphere::metrics>(),
                                         std::make_shared<testing::FakeChecksum>(),
                                         NewRealClock(),
                                         [&host] {
                                           return std::make_shared<const std::vector<model::Host>>(
                                               std::vector<model::Host>{host});
                                         },
                                         {}});
  const int before = sim.OpenSessions();

  // The configured address (loopback with a port) is on none of the host's NICs: only the
  // kinds that keep a lone host system regardless report it.
  auto perf = dispatch->Collect(Context::Background(), MonitoringKindOf("performance"), "tx-perf",
                                EventWindowUse::kAdvance);
  ASSERT_TRUE(perf.ok()) << ErrorText(perf.error());
  ASSERT_EQ(perf->Data.size(), 1u);
  const sm::HostData& p = *perf->Data[0];
  EXPECT_FALSE(p.IsVCenter);
  EXPECT_EQ(p.MonitoringGroupType, "VMWarePerformance");
  EXPECT_EQ(p.IPAddress, sim.Address());
  EXPECT_EQ(p.UUID, "uuid-esx");
  EXPECT_FALSE(p.HostName.empty());
  ASSERT_TRUE(p.PerformanceMetrics.has_value());
  EXPECT_GT(p.PerformanceMetrics->CPUCoresNum, 0);
  EXPECT_EQ(p.PerformanceMetrics->CPUTotalCapacity % p.PerformanceMetrics->CPUCoresNum, 0);
  EXPECT_GT(p.PerformanceMetrics->MemoryTotalCapacityMB, 0);

  auto ds = dispatch->Collect(Context::Background(), MonitoringKindOf("datastores"), "tx-ds",
                              EventWindowUse::kAdvance);
  ASSERT_TRUE(ds.ok()) << ErrorText(ds.error());
  ASSERT_EQ(ds->Data.size(), 1u);
  ASSERT_FALSE(ds->Data[0]->DataStores.empty());
  EXPECT_FALSE(ds->Data[0]->DataStores[0].Name.empty());
  EXPECT_GT(ds->Data[0]->DataStores[0].CapacityMB, 0);

  for (const char* key : {"services", "events", "sensors"}) {
    auto r = dispatch->Collect(Context::Background(), MonitoringKindOf(key), "tx",
                               EventWindowUse::kAdvance);
    ASSERT_TRUE(r.ok()) << ErrorText(r.error());
    EXPECT_TRUE(r->Data.empty());
  }
  // One session served every kind; it ends with the dispatch.
  EXPECT_EQ(sim.OpenSessions(), before + 1);
  dispatch.reset();
  EXPECT_EQ(sim.OpenSessions(), before);
}

}  // namespace
}  // namespace vmwp::collect
