// One pass of the events broadcaster's window bookkeeping over 1,000 and 2,000 hosts: for each
// host the stored end of its last window is read and the new end stored, as the events worker
// does, then the pass ends. The checksum file starts with an entry per host (services and events
// records), as in steady state.
//
//   BM_EventsPass/file_every_call/N  the store reading and parsing the whole file on every call
//                                    and rewriting it (two fsyncs) on every store, as it did
//                                    before the records were kept in memory
//   BM_EventsPass/in_memory/N        the records in memory, the file written once at the pass end
//
// Reports the time of one pass and hosts per second (items_per_second): the first side's time grows
// with the square of the hosts, the second's linearly.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "checksum/checksum.h"
#include "checksum/checksum_file.h"
#include "checksum/store.h"
#include "collect/event_window.h"
#include "core/clock.h"
#include "log/log.h"
#include "log/shared_log.h"

namespace {

using namespace vmwp;

// The store before it kept its records in memory: every call reads the file, every store
// rewrites it.
class FileEveryCall final : public checksum::ChecksumServ {
 public:
  explicit FileEveryCall(checksum::CfgServicePtr file) : file_(std::move(file)) {}

  Result<checksum::ChecksumConfig> GetChecksumData(std::string_view, std::string_view group,
                                                   std::string_view ip) override {
    auto hosts = file_->GetCheckSumConfig();
    if (!hosts) return hosts.error();
    const auto it = hosts->find(std::string(ip));
    if (it == hosts->end()) return checksum::ChecksumConfig{};
    checksum::HostChecksums entry = it->second;
    auto* member = checksum::SelectMember(entry, group);
    return member && *member ? **member : checksum::ChecksumConfig{};
  }
  Result<std::string> GetMD5OnData(const agent::JsonBody&) override { return std::string(); }
  Error SetChecksumData(std::string_view, std::string_view sum, Time at, std::string_view group,
                        std::string_view ip) override {
    std::lock_guard lock(file_->UpdateMutex());
    auto hosts = file_->GetCheckSumConfig();
    if (!hosts) return hosts.error();
    if (auto* member = checksum::SelectMember((*hosts)[std::string(ip)], group)) {
      *member = checksum::ChecksumConfig{at, std::string(sum)};
    }
    return file_->SetChecksumConfig(*hosts);
  }
  bool ValidateChange(std::string_view, std::string_view, std::string_view,
                      std::string_view) override {
    return true;
  }

 private:
  checksum::CfgServicePtr file_;
};

std::string Address(int i) { return "10.1." + std::to_string(i / 250) + "." + std::to_string(i); }

// A fresh directory with a checksum file holding `hosts` entries.
std::string SteadyStateFile(int hosts) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vmwp-checksum-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  const std::string path = dir + "/" + std::string(checksum::kChecksumFileName);
  checksum::EsxiHostDetailsMap map;
  const Time at = Time::Now().Add(-std::chrono::minutes(5));
  for (int i = 0; i < hosts; ++i) {
    map[Address(i)].Service = checksum::ChecksumConfig{at, "0123456789abcdef0123456789abcdef"};
    map[Address(i)].Event = checksum::ChecksumConfig{at, ""};
  }
  (void)checksum::NewChecksumFileService(path)->SetChecksumConfig(map);
  return path;
}

void Pass(collect::EventWindows& windows, int hosts) {
  for (int i = 0; i < hosts; ++i) {
    (void)windows.Collect("bench", Address(i), collect::EventWindowUse::kAdvance,
                          [](const collect::EventWindow&) -> Error { return nullptr; });
  }
}

void BM_EventsPass(benchmark::State& state, bool inMemory) {
  const int hosts = static_cast<int>(state.range(0));
  const std::string path = SteadyStateFile(hosts);
  const auto file = checksum::NewChecksumFileService(path);
  const checksum::ChecksumServPtr store =
      inMemory ? checksum::NewChecksumHandler({file, nullptr, nullptr})
               : std::make_shared<FileEveryCall>(file);
  collect::EventWindows windows(store, NewRealClock());
  for (auto _ : state) {
    Pass(windows, hosts);
    if (inMemory) (void)checksum::StoreOf(file)->Flush("bench");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(hosts) * state.iterations());
  std::filesystem::remove_all(std::filesystem::path(path).parent_path());
}

// The file-every-call pass takes seconds at these sizes: one pass is enough to compare.
BENCHMARK_CAPTURE(BM_EventsPass, file_every_call, false)
    ->Arg(1000)
    ->Arg(2000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_EventsPass, in_memory, true)
    ->Arg(1000)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Errors only: the pass logs at debug and info level.
  log::Config c;
  c.Name = "checksum-bench";
  c.LogLevel = log::kLevelError;
  c.Destination = log::kDestMemory;
  auto [logger, err] = log::Create(c);
  if (!err && logger) log::SetSharedLog(logger);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
