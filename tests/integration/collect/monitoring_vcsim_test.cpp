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

// The simulator as a target, its certificate trusted.
model::Host TrustedTarget(const EsxSimulator& sim) {
  vsphere::SetTransportSettings({{false, sim.CAFile()}});
  model::Host host;
  host.Address = sim.Address();
  host.Username = "root";
  host.Password = "esx-pass";
  host.UUID = "uuid-esx";
  host.RegID = "reg-esx";
  return host;
}

TEST(MonitoringOnSimulatedEsx, EveryKindCollectsAndEndsItsSessions) {
  EsxSimulator sim;
  ASSERT_FALSE(sim.Address().empty());
  const model::Host host = TrustedTarget(sim);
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

// What the monitoring kinds take of a host system, as text.
std::string Converted(const vsphere::HostSystem& h) {
  std::string out;
  if (h.config && h.config->network) {
    for (const auto& n : h.config->network->vnic) {
      out += "vnic " + n.portgroup + " " + n.mac + " " + n.ip_address.value_or("-") + "\n";
    }
    for (const auto& n : h.config->network->console_vnic) {
      out += "console " + n.ip_address.value_or("-") + "\n";
    }
  }
  if (h.config && h.config->services) {
    for (const auto& s : *h.config->services) {
      out += "service " + s.key + " " + s.label + " " + std::to_string(s.running) + "\n";
    }
  }
  if (h.summary) {
    const auto& s = *h.summary;
    out += "summary " + std::to_string(s.has_hardware) + " " + std::to_string(s.num_cpu_cores) +
           " " + std::to_string(s.cpu_mhz) + " " + std::to_string(s.memory_size) + " " +
           std::to_string(s.overall_cpu_usage) + " " + std::to_string(s.overall_memory_usage) +
           "\n";
  }
  if (h.sensors) {
    for (const auto& s : *h.sensors) {
      out += "sensor " + s.name + " " + s.health_key + " " + s.sensor_type + " " +
             std::to_string(s.current_reading) + " " + s.base_units + "\n";
    }
  }
  if (h.storage_elements) {
    for (const auto& e : *h.storage_elements) out += "storage " + e.name + " " + e.status_key;
  }
  for (const auto& d : h.datastore) out += "datastore " + d.value + "\n";
  return out;
}

// Each kind reads only the parts of its properties that it converts, and what it converts is
// what the whole properties give.
TEST(MonitoringOnSimulatedEsx, KindsReadTheirPartsAndConvertWhatTheWholePropertiesGive) {
  EsxSimulator sim;
  ASSERT_FALSE(sim.Address().empty());
  const model::Host host = TrustedTarget(sim);
  vsphere::metrics m;
  auto gov = m.NewClient(Context::Background(), host);
  ASSERT_TRUE(gov.ok()) << ErrorText(gov.error());
  for (const MonitoringKind& kind : MonitoringKinds()) {
    auto whole = m.HostSystems(Context::Background(), **gov, host, kind.properties);
    auto parts = m.HostSystems(Context::Background(), **gov, host, kind.properties, kind.uses);
    ASSERT_TRUE(whole.ok() && parts.ok()) << kind.key;
    ASSERT_EQ(whole->size(), 1u);
    ASSERT_EQ(parts->size(), 1u);
    const vsphere::HostSystem& w = whole->front();
    const vsphere::HostSystem& p = parts->front();
    // Each kind's own part is there, and what it does not convert was not read.
    EXPECT_FALSE(p.config->network->vnic.empty()) << kind.key;
    EXPECT_TRUE(p.config->network->portgroup.empty()) << kind.key;
    EXPECT_EQ(p.config->services.has_value(), kind.key == "services") << kind.key;
    EXPECT_EQ(p.summary.has_value(), kind.key == "performance") << kind.key;
    EXPECT_EQ(p.sensors.has_value(), kind.key == "sensors") << kind.key;
    if (kind.key == "sensors") {
      EXPECT_FALSE(p.sensors->empty());
    }
    EXPECT_FALSE(p.boot_time.has_value()) << kind.key;
    // What it converts of the parts is what it converts of the whole; only the summary of the
    // performance kind and the services of the services kind are compared where read.
    vsphere::HostSystem wc = w;
    if (!p.config->services) wc.config->services.reset();
    if (!p.summary) wc.summary.reset();
    if (!p.sensors) {
      wc.sensors.reset();
      wc.storage_elements.reset();
    }
    EXPECT_EQ(Converted(p), Converted(wc)) << kind.key;
  }
  EXPECT_EQ((*gov)->Logout(Context::Background()), nullptr);
}

}  // namespace
}  // namespace vmwp::collect
