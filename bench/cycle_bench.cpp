// One full broadcast cycle of the six periodic kinds (hostsInfo and the five metric kinds) over a
// simulated vCenter with 20 hosts and 400 virtual machines, sent to the agent-core stand-in over
// its socket. Reports wall time per cycle and the CPU time this process spent per cycle
// (cpu_ms_per_cycle). Steady state: after the first cycle unchanged services, datastores and host
// information are suppressed by change detection, as in production.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "agent/client.h"
#include "broadcast/hosts_info.h"
#include "broadcast/metric_broadcasters.h"
#include "broadcast/sender.h"
#include "checksum/checksum_file.h"
#include "collect/monitoring.h"
#include "core/clock.h"
#include "core/context.h"
#include "hosts/manager.h"
#include "log/log.h"
#include "log/shared_log.h"
#include "support/process.h"
#include "vsphere/client.h"
#include "vsphere/metrics.h"

namespace {

using namespace vmwp;
namespace ts = testsupport;

// The hosts table over clients made once for the targets.
class StaticManager final : public hosts::Manager {
 public:
  explicit StaticManager(hosts::HostDataMap table) : table_(std::move(table)) {}
  hosts::StatusChannel Disconnected() override { return status_; }
  hosts::HostDataMap GetAllHosts() override { return table_; }
  // A client whose mapping fails is skipped without an error, so the result can be shorter than
  // the table and is empty when all of them fail.
  Result<std::vector<model::Server>> GetHostsInformation(std::string_view) override {
    std::vector<model::Server> out;
    for (const auto& [uuid, data] : table_) {
      if (auto s = data.Client->BuildHostGuestMapping()) out.push_back(std::move(*s));
    }
    return out;
  }
  // Each call returns a new channel, and nothing in this class keeps a handle to send on it.
  hosts::HostListChannel Hosts(std::string_view) override { return hosts::HostListChannel(0); }

 private:
  hosts::HostDataMap table_;
  hosts::StatusChannel status_{0};
};

// User plus system time of all threads of this process. RUSAGE_SELF leaves out the simulator and
// agent-core, which run as children. For example, 1 s and 250,000 us user with 0 s and 500,000 us
// system gives 1.75.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Everything a cycle needs, built in dependency order by the constructor. A failed step sets error
// and returns early, leaving later members empty, so callers must check error before they use
// cycle or client.
struct Env {
  std::string dir;
  std::unique_ptr<ts::Simulator> sim;
  std::unique_ptr<ts::ChildProcess> core;
  std::unique_ptr<agent::ClientImpl> client;
  vsphere::ResetSignalPtr reset = std::make_shared<vsphere::ResetSignal>();
  std::vector<broadcast::BroadcasterPtr> cycle;
  std::string error;

  Env() {
    dir = ts::MakeTempDir("vmwp-cycle-bench");
    // 19 cluster hosts and one stand-alone host; 200 VMs in the cluster's pool and 200 on the
    // stand-alone host.
    sim = ts::Simulator::Start({"-cluster-host", "19", "-standalone-host", "1", "-vm", "200"}, dir);
    if (!sim || sim->hosts().size() != 20) {
      error = "simulator did not start with 20 hosts";
      return;
    }
    // The hosts file has to exist before agent-core starts, since its path is passed on the
    // command line.
    ts::WriteFile(dir + "/hosts.json", "[]");
    core = ts::ChildProcess::Start({VMWP_BINARY_DIR "/tools/agent-core/agent-core", "serve",
                                    "--hosts", dir + "/hosts.json", "--plugin-to-core",
                                    dir + "/core.sock", "--summary-interval", "3600"});
    // Waits up to 30 seconds for the ready line, so the client below is not created for a core
    // that is still starting.
    if (!core || !core->WaitForLine("agent-core ready", std::chrono::seconds(30))) {
      error = "agent-core did not start";
      return;
    }
    client = std::make_unique<agent::ClientImpl>(dir + "/core.sock");
    // Set before the factory makes its clients, so that they can verify the simulator's
    // certificate against its own CA file.
    vsphere::SetTransportSettings({{false, sim->ca_file()}});

    // Cuts the host and port out of the URL, between the first '@' and "/sdk". With '@' at index
    // 11 and "/sdk" at 19, it takes 19 - 11 - 1 = 7 characters from index 12.
    const std::string vcenter = sim->url().substr(
        sim->url().find('@') + 1, sim->url().find("/sdk") - sim->url().find('@') - 1);
    std::vector<model::Host> list;
    int i = 0;
    for (const auto& h : sim->hosts()) {
      model::Host host;
      // Numbered from reg-0 to reg-19. It must be set before GUID, which is built from it, as in
      // guid-reg-0.
      host.RegID = "reg-" + std::to_string(i++);
      host.Address = h.address;
      host.Username = "user";
      host.Password = "pass";
      host.UUID = h.uuid;
      host.GUID = "guid-" + host.RegID;
      host.VCenterIP = vcenter;
      list.push_back(host);
    }
    hosts::HostDataMap table;
    vsphere::Newclient factory;
    for (const auto& host : list) {
      // One client per host, all given the same reset signal. The first failure ends the setup
      // with the host's address in the error.
      auto c = factory.NewClient(Context::Background(), host, reset);
      if (!c) {
        error = "client for " + host.Address + ": " + ErrorText(c.error());
        return;
      }
      // Keyed by UUID, so two hosts with the same UUID would leave one entry.
      table[host.UUID] = {model::HostInformation::FromHost(host), *c};
    }
    // Publishes the list that the dispatch reads back through CurrentHostList() in the lambda
    // below.
    hosts::ReplaceHostList(list);

    // Each call makes a new file service and handler over the same path. The sender, the dispatch
    // and the hosts information broadcaster get one each.
    auto checksum = [&] {
      checksum::ChecksumHandlerOptions o;
      o.file = checksum::NewChecksumFileService(dir + "/platform_vmware_checksum_cfg.json");
      return checksum::NewChecksumHandler(std::move(o));
    };
    auto manager = std::make_shared<StaticManager>(std::move(table));
    auto sender =
        std::make_shared<broadcast::Sender>(checksum(), *client, std::make_shared<realClock>());
    auto dispatch = collect::NewMonitoringDispatch({std::make_shared<vsphere::metrics>(),
                                                    checksum(),
                                                    std::make_shared<realClock>(),
                                                    [] { return hosts::CurrentHostList(); },
                                                    {}});
    cycle.push_back(broadcast::NewHostsInfoBroadcaster(manager, "/vmware/data", checksum(),
                                                       std::make_shared<realClock>()));
    // Pairs each metric kind with its broker route. These five follow the hosts information
    // broadcaster in cycle, and BM_FullCycle runs them in that order.
    for (auto [kind, broker] : {std::pair{"performance", "/vmware/performance"},
                                {"services", "/vmware/service"},
                                {"events", "/vmware/event"},
                                {"sensors", "/vmware/sensor"},
                                {"datastores", "/vmware/datastore"}}) {
      cycle.push_back(broadcast::NewMetricBroadcaster(collect::MonitoringKindOf(kind), dispatch,
                                                      "/vmware/data", broker, sender));
    }
  }
  // Teardown runs from users to what they use: the broadcasters go before the client they send
  // through, then the two child processes stop, and the directory with their files is removed
  // last.
  ~Env() {
    cycle.clear();
    client.reset();
    core.reset();
    sim.reset();
    ts::RemoveTree(dir);
  }
};

void BM_FullCycle(benchmark::State& state) {
  // The log goes nowhere: the cycle, not the log file, is measured.
  log::SetSharedLog(log::GetViaName("Discard-Logger"));
  // Static, so a repeated run reuses the processes and the stored checksums. The log is replaced
  // before this line, which keeps the setup quiet too.
  static Env env;
  if (!env.error.empty()) {
    state.SkipWithError(env.error.c_str());
    return;
  }
  double cpu = 0;
  for (auto _ : state) {
    const double before = CpuSeconds();
    for (const auto& b : env.cycle) {
      if (Error err = b->Broadcast("bench", Context::Background(), *env.client)) {
        state.SkipWithError(ErrorText(err).c_str());
        return;
      }
    }
    // Added only after all six broadcasts succeed, since a failed one returns from the function
    // above.
    cpu += CpuSeconds() - before;
  }
  // Mean over all iterations, the first one with no stored checksums included. For example, 0.5
  // CPU seconds over 5 cycles is reported as 100 ms.
  state.counters["cpu_ms_per_cycle"] =
      benchmark::Counter(cpu * 1000 / static_cast<double>(state.iterations()));
}
// Real time is needed because much of a cycle is spent waiting for the simulator and agent-core,
// which this process's CPU time would not show.
BENCHMARK(BM_FullCycle)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
