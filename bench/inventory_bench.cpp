// One host's inventory (host, datastores, switches, every guest) over tools/vcsim as a
// stand-alone ESXi host with 20 and with 400 virtual machines. Reports the wall time of one
// collection and the SOAP calls it made (soap_calls, counted by the simulator), which must not
// grow with the number of machines, and the message size.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "collectors/inventory/host_inventory.h"
#include "core/clock.h"
#include "core/context.h"
#include "support/process.h"
#include "vsphere/client.h"
#include "vsphere/http_client.h"
#include "vsphere/metrics.h"

namespace {

using namespace vmwp;
namespace ts = testsupport;

const std::vector<std::string> kProps = {"summary",   "config", "hardware",
                                         "datastore", "vm",     "network"};

// SOAP calls the simulator served since its counter was last reset; -1 when unreadable.
int CallsServed(const std::string& address, const std::string& ca) {
  vsphere::HttpClient http(vsphere::HttpSettings{{false, ca}});
  auto r = http.Do({"GET", "https://" + address + "/control/calls", {}, {}});
  if (!r.ok() || r->status != 200) return -1;
  const auto at = r->body.find("\"total\":");
  return at == std::string::npos ? -1 : std::atoi(r->body.c_str() + at + 8);
}

void BM_HostInventory(benchmark::State& state) {
  const std::string dir = ts::MakeTempDir("inventory-bench");
  auto sim = ts::Simulator::Start(
      {"-esx", "-user", "root", "-pass", "esx-pass", "-vm", std::to_string(state.range(0))}, dir);
  if (!sim) {
    state.SkipWithError("simulator did not start (run bash tools/vcsim/build.sh)");
    return;
  }
  const std::string& url = sim->url();
  const auto at = url.rfind('@');
  const std::string address = url.substr(at + 1, url.rfind("/sdk") - at - 1);
  vsphere::SetTransportSettings({{false, sim->ca_file()}});
  model::Host host;
  host.Address = address;
  host.Username = "root";
  host.Password = "esx-pass";
  host.UUID = "bench-host";
  vsphere::metrics layer;
  const Context ctx = Context::Background();
  auto conn = layer.NewClient(ctx, host);
  if (!conn.ok()) {
    state.SkipWithError(("login failed: " + ErrorText(conn.error())).c_str());
    return;
  }
  auto systems = layer.HostSystems(ctx, **conn, host, kProps);
  if (!systems.ok() || systems->size() != 1) {
    state.SkipWithError("no host system");
    return;
  }
  auto collector = collectors::inventory::NewHostInventoryCollector(
      collectors::inventory::NewInventoryServices, NewRealClock());

  int calls = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    sim->Control(address, "/control/calls/reset");
    state.ResumeTiming();
    collector->SetAttribute(ctx, **conn, host, systems->front(), {});
    auto body = collector->GetData("bench");
    state.PauseTiming();
    bytes = body.text().size();
    calls = CallsServed(address, sim->ca_file());
    state.ResumeTiming();
  }
  state.counters["vms"] = static_cast<double>(systems->front().vm.size());
  state.counters["soap_calls"] = calls;
  state.counters["json_bytes"] = static_cast<double>(bytes);
  (void)(*conn)->Logout(ctx);
  sim.reset();
  ts::RemoveTree(dir);
}
BENCHMARK(BM_HostInventory)->Arg(20)->Arg(400)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
