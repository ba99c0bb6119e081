// Matching every target of a pass against the host systems of its vCenter (a kind's pass keeps,
// per target, the systems that report the target's address): 240 targets against 240 systems
// with three virtual NICs each. "Listed" builds each system's address list from a copy of its
// network information, as the passes did; "Counted" counts the address in place (CountHostIP),
// as they do now. Both keep the same systems.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "collect/workers.h"
#include "vsphere/mapping.h"

namespace {

using namespace vmwp;

constexpr int kHosts = 240;

std::string Address(int n) {
  return "10.1." + std::to_string(n / 200) + "." + std::to_string(n % 200);
}

std::vector<vsphere::HostSystem> Systems() {
  std::vector<vsphere::HostSystem> out(kHosts);
  for (int n = 0; n < kHosts; ++n) {
    auto& net = out[n].config.emplace().network.emplace();
    net.vnic = {
        {"vmk0", "Management Network", "00:50:56:00:00:01", Address(n),
         std::vector<std::string>{"fe80::1"}},
        {"vmk1", "vMotion", "00:50:56:00:00:02", "10.2.0." + std::to_string(n % 200), std::nullopt},
        {"vmk2", "Storage", "00:50:56:00:00:03", "10.3.0." + std::to_string(n % 200),
         std::nullopt}};
  }
  return out;
}

void BM_MatchListed(benchmark::State& state) {
  const auto systems = Systems();
  for (auto _ : state) {
    std::size_t kept = 0;
    for (int t = 0; t < kHosts; ++t) {
      const std::string address = Address(t);
      for (const vsphere::HostSystem& h : systems) {
        const auto ips = vsphere::GetHostIPs(h.config ? h.config->network : std::nullopt);
        kept += static_cast<std::size_t>(std::count(ips.begin(), ips.end(), address));
      }
    }
    benchmark::DoNotOptimize(kept);
  }
}
BENCHMARK(BM_MatchListed)->Unit(benchmark::kMillisecond);

void BM_MatchCounted(benchmark::State& state) {
  const auto systems = Systems();
  for (auto _ : state) {
    std::size_t kept = 0;
    for (int t = 0; t < kHosts; ++t) {
      kept += collect::KeepHostSystems(systems, Address(t), collect::KeepRule::kEveryMatch).size();
    }
    benchmark::DoNotOptimize(kept);
  }
}
BENCHMARK(BM_MatchCounted)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
