// Memory totals from the host summary and storage partitions from the datastore summaries.
#include <utility>

#include "collectors/performance/performance.h"

namespace vmwp::collectors::performance {
namespace {

Time NowUTC(Clock& clock) { return clock.Now().UTC(); }

constexpr std::int64_t kMiB = 1048576;

}  // namespace

// In-use memory comes from the summary and the total from the hardware record. Without a summary,
// in-use is 0 and the whole total counts as available.
std::vector<mp::PerformanceMemory> GetMemory(const vsphere::HostSystem& host, Clock& clock) {
  std::vector<mp::PerformanceMemory> out;
  if (!host.hardware) return out;
  mp::PerformanceMemory& m = out.emplace_back();
  m.CreateTimeUTC = NowUTC(clock);
  m.Name = "memory";
  m.Type = "performanceMemory";
  m.CreatedBy = kCreatedBy;
  m.PhysicalTotalBytes = host.hardware->memory_size;
  // The summary reports mebibytes as a 32-bit number.
  const auto inUseMiB =
      static_cast<std::int32_t>(host.summary ? host.summary->overall_memory_usage : 0);
  // Widened to 64 bits before multiplying, because 4096 MiB is already 4294967296 bytes and does
  // not fit in 32. With a total of 8589934592 bytes, 4294967296 remain available.
  m.PhysicalInUseBytes = static_cast<std::int64_t>(inUseMiB) * kMiB;
  m.PhysicalAvailableBytes = m.PhysicalTotalBytes - m.PhysicalInUseBytes;
  return out;
}

// Builds from the inside out: partitions, then the one storage record, then the group. An empty
// store list still gives a group and a record, with no partitions.
std::vector<mp::PerformanceStorages> getStorage(const std::vector<vsphere::Datastore>& stores,
                                                Clock& clock) {
  std::vector<mp::PerformanceStoragePartition> partitions;
  for (std::size_t i = 0; i < stores.size(); ++i) {
    const vsphere::Datastore& ds = stores[i];
    mp::PerformanceStoragePartition& p = partitions.emplace_back();
    p.CreateTimeUTC = NowUTC(clock);
    p.CreatedBy = kCreatedBy;
    p.Type = "performanceStoragePartition";
    // The position in the given list, counted from 0, so it follows the order of the datastores
    // and changes when that order does.
    p.Index = static_cast<int>(i);
    p.Name = ds.name;
    // A capacity of 100 with 40 free gives 60 used; with 120 free it gives 0 instead of -20.
    p.Metric.TotalSpaceBytes = ds.capacity;
    p.Metric.FreeSpaceBytes = ds.free_space;
    // An inconsistent summary (more free than capacity) reports nothing used.
    p.Metric.UsedSpaceBytes = ds.free_space < ds.capacity ? ds.capacity - ds.free_space : 0;
  }
  mp::PerformanceStorage storage;
  storage.CreateTimeUTC = NowUTC(clock);
  storage.CreatedBy = kCreatedBy;
  storage.Type = "performanceStorage";
  storage.Partitions = std::move(partitions);
  mp::PerformanceStorages group;
  group.CreateTimeUTC = NowUTC(clock);
  group.CreatedBy = kCreatedBy;
  group.Name = "storage";
  group.Storages = std::vector<mp::PerformanceStorage>{std::move(storage)};
  return {std::move(group)};
}

}  // namespace vmwp::collectors::performance
