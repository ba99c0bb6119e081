// The monitoring dispatch on the real vSphere layer against a simulated stand-alone ESXi host:
// records of every kind, and every collection session ended on the server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "collect/dispatch.h"
#include "core/clock.h"
#include "unit/collect/fakes.h"
#include "vsphere/client.h"
#include "vsphere/http_client.h"
#include "vsphere/metrics.h"

namespace vmwp::collect {
namespace {

namespace sm = model::serverMonitoring;

// tools/vcsim as a stand-alone ESXi host for the lifetime of one test.
class EsxSimulator {
 public:
  EsxSimulator() {
    const std::string bin = std::string(VMWP_SOURCE_DIR) + "/tools/vcsim/bin/vcsim";
    if (!std::filesystem::exists(bin)) {
      ADD_FAILURE() << "simulator not built: " << bin << " (run bash tools/vcsim/build.sh)";
      return;
    }
    ca_file_ = std::filesystem::temp_directory_path() /
               ("collect-vcsim-" + std::to_string(getpid()) + ".pem");
    std::vector<std::string> args = {bin,     "-esx",     "-user",    "root",
                                     "-pass", "esx-pass", "-ca-file", ca_file_};
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
    char line[512];
    while (out_ != nullptr && fgets(line, sizeof line, out_) != nullptr) {
      const std::string l(line);
      if (l.starts_with("VCSIM_URL=")) {
        const std::string url = l.substr(10, l.find_last_not_of("\r\n") - 9);
        const auto at = url.rfind('@');
        address_ = url.substr(at + 1, url.rfind("/sdk") - at - 1);
        break;
      }
    }
    if (address_.empty()) ADD_FAILURE() << "simulator printed no VCSIM_URL line";
  }
  ~EsxSimulator() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ != nullptr) fclose(out_);
    std::error_code ec;
    std::filesystem::remove(ca_file_, ec);
  }
  EsxSimulator(const EsxSimulator&) = delete;
  EsxSimulator& operator=(const EsxSimulator&) = delete;

  // "127.0.0.1:PORT"
  [[nodiscard]] const std::string& Address() const { return address_; }
  [[nodiscard]] const std::string& CAFile() const { return ca_file_; }

  // Sessions handed out and not yet ended.
  int OpenSessions() const {
    auto r = vsphere::SharedHttpClient(vsphere::GetTlsSettings())
                 .Do({"POST", "https://" + address_ + "/control/sessions", {}, "x"});
    EXPECT_TRUE(r.ok()) << ErrorText(r.error());
    return r.ok() ? std::stoi(r->body) : -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  std::string address_;
  std::string ca_file_;
};

TEST(MonitoringOnSimulatedEsx, EveryKindCollectsAndEndsItsSessions) {
  EsxSimulator sim;
  ASSERT_FALSE(sim.Address().empty());
  vsphere::SetTlsSettings({false, sim.CAFile()});

  model::Host host;
  host.Address = sim.Address();
  host.Username = "root";
  host.Password = "esx-pass";
  host.UUID = "uuid-esx";
  host.RegID = "reg-esx";
  auto dispatch = NewMetrics(
      std::make_shared<vsphere::metrics>(), std::make_shared<testing::FakeChecksum>(),
      NewRealClock(), MetricsOptions{.hostList = [&host] {
        return std::make_shared<const std::vector<model::Host>>(std::vector<model::Host>{host});
      }});
  const int before = sim.OpenSessions();

  // The configured address (loopback with a port) is on none of the host's NICs: only the
  // kinds that keep a lone host system regardless report it.
  auto perf = dispatch->Performance("tx-perf");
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

  auto ds = dispatch->Datastores("tx-ds");
  ASSERT_TRUE(ds.ok()) << ErrorText(ds.error());
  ASSERT_EQ(ds->Data.size(), 1u);
  ASSERT_FALSE(ds->Data[0]->DataStores.empty());
  EXPECT_FALSE(ds->Data[0]->DataStores[0].Name.empty());
  EXPECT_GT(ds->Data[0]->DataStores[0].CapacityMB, 0);

  for (auto op : {&Metrics::HostServices, &Metrics::Events, &Metrics::Sensors}) {
    auto r = ((*dispatch).*op)("tx");
    ASSERT_TRUE(r.ok()) << ErrorText(r.error());
    EXPECT_TRUE(r->Data.empty());
  }
  EXPECT_EQ(sim.OpenSessions(), before);
}

}  // namespace
}  // namespace vmwp::collect
