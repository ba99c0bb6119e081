#pragma once
// The two host performance messages: the fixed one (processors, memory, storage partitions) and
// the generic one (configured vSphere counters grouped by object, counter and instance).
//
// Most members of the fixed records are always written, so members the plug-in never fills still
// appear with empty values. Lists that the collectors make empty are held as
// std::optional<std::vector<...>>: nullopt is written as null, an engaged empty list as [].
// Times never set are written as 0001-01-01T00:00:00Z.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/time.h"
#include "json/writer.h"

namespace vmwp::model::performance {

struct PerformanceProcessorMetric {
  std::int64_t NumOfProcesses = 0;
  double PercentIOTime = 0;
  double PercentIdleTime = 0;
  double PercentInterruptTime = 0;
  double PercentSystemTime = 0;
  double PercentUserTime = 0;
  double PercentUtil = 0;
  std::int64_t InterruptsPerSec = 0;
  double ProcessorQueueLength = 0;
};

struct PerformanceProcessorCore {
  Time CreateTimeUTC;
  std::string CreatedBy;
  int Index = 0;
  std::string Name;
  PerformanceProcessorMetric Metric;
  std::string Type;
};

struct PerformanceProcessor {
  std::optional<std::vector<PerformanceProcessorCore>> Cores;
  Time CreateTimeUTC;
  std::string CreatedBy;
  int Index = 0;
  std::string Name;
  int NumOfCores = 0;
  PerformanceProcessorMetric Metric;
  double ProcessorQueueLength = 0;
  std::string Type;
};

// The processors of one host.
struct PerformanceProcessors {
  Time CreateTimeUTC;
  std::string CreatedBy;
  int Index = 0;
  std::string Name;
  std::string Type;
  std::string EndpointID, PartnerID, ClientID, SiteID;
  PerformanceProcessorMetric Metric;
  std::optional<std::vector<PerformanceProcessor>> Cpus;
};

struct PerformanceMemory {
  Time CreateTimeUTC;
  std::string CreatedBy;
  int Index = 0;
  std::string Name;
  std::string Type;
  std::string EndpointID, PartnerID, ClientID, SiteID;
  std::int64_t PhysicalTotalBytes = 0;
  std::int64_t PhysicalInUseBytes = 0;
  std::int64_t PhysicalAvailableBytes = 0;
  std::int64_t VirtualTotalBytes = 0;
  std::int64_t VirtualInUseBytes = 0;
  std::int64_t VirtualAvailableBytes = 0;
  std::int64_t PercentCommittedInUseBytes = 0;
  std::int64_t CommittedBytes = 0;
  std::int64_t FreeSystemPageTableEntriesBytes = 0;
  std::int64_t PoolNonPagedBytes = 0;
  std::int64_t PagesPerSecondBytes = 0;
  std::int64_t SwapinPerSecondBytes = 0;
  std::int64_t SwapoutPerSecondBytes = 0;
  std::int64_t PagesOutputPerSec = 0;
  std::int64_t MemoryBuffersInBytes = 0;
  std::int64_t MemoryCachedInBytes = 0;
  std::int64_t MemorySharedInBytes = 0;
};

struct PerformanceStorageMetric {
  double IdleTime = 0;
  std::int64_t WriteCompleted = 0;
  std::int64_t WriteTimeMs = 0;
  std::uint64_t AvgDiskWriteQueueLength = 0;
  std::uint32_t AvgDiskSecPerWrite = 0;
  std::int64_t ReadCompleted = 0;
  std::int64_t ReadTimeMs = 0;
  std::uint64_t AvgDiskReadQueueLength = 0;
  std::uint32_t AvgDiskSecPerRead = 0;
  std::int64_t FreeSpaceBytes = 0;
  std::int64_t UsedSpaceBytes = 0;
  std::int64_t TotalSpaceBytes = 0;
  double DiskTimeTotal = 0;
};

struct PerformanceStoragePartition {
  Time CreateTimeUTC;
  std::string CreatedBy;
  int Index = 0;
  std::string Name;
  std::string Type;
  std::string FileSystem;
  bool Mounted = false;
  std::string MountPoint;
  std::uint32_t DriveType = 0;
  PerformanceStorageMetric Metric;
};

struct PerformanceStorage {
  Time CreateTimeUTC;
  std::string CreatedBy;
  int Index = 0;
  std::string Name;
  std::string Type;
  PerformanceStorageMetric Metric;
  std::optional<std::vector<PerformanceStoragePartition>> Partitions;
};

// The storage devices of one host.
struct PerformanceStorages {
  Time CreateTimeUTC;
  std::string CreatedBy;
  std::string Name;
  std::string Type;
  std::string EndpointID, PartnerID, ClientID, SiteID;
  std::optional<std::vector<PerformanceStorage>> Storages;
};

struct PagingMetric {
  float PercentUsage = 0;
  float PercentPeakUsage = 0;
};

struct PagingFile {
  std::string Name;
  PagingMetric Metric;
};

// Written in every message, never filled.
struct PagingFiles {
  std::string EndpointID, PartnerID, ClientID, SiteID;
  std::string Name;
  Time CreateTimeUTC;
  std::string CreatedBy;
  PagingMetric Metric;
  std::vector<PagingFile> PagingFiles;
};

// The host performance message. Its network and process lists are never filled: both are
// always written as null.
struct PerformanceCollection {
  Time CreateTimeUTC;
  std::string CreatedBy;
  std::string Name;
  std::string Type;
  std::string EndpointID, PartnerID, ClientID, SiteID;
  std::optional<std::vector<PerformanceProcessors>> Processors;
  std::optional<std::vector<PerformanceMemory>> Memory;
  std::optional<std::vector<PerformanceStorages>> Storages;
  PagingFiles Pagingfile;
};

void WriteJson(json::Writer& w, const PerformanceProcessorMetric& v);
void WriteJson(json::Writer& w, const PerformanceProcessorCore& v);
void WriteJson(json::Writer& w, const PerformanceProcessor& v);
void WriteJson(json::Writer& w, const PerformanceProcessors& v);
void WriteJson(json::Writer& w, const PerformanceMemory& v);
void WriteJson(json::Writer& w, const PerformanceStorageMetric& v);
void WriteJson(json::Writer& w, const PerformanceStoragePartition& v);
void WriteJson(json::Writer& w, const PerformanceStorage& v);
void WriteJson(json::Writer& w, const PerformanceStorages& v);
void WriteJson(json::Writer& w, const PagingMetric& v);
void WriteJson(json::Writer& w, const PagingFile& v);
void WriteJson(json::Writer& w, const PagingFiles& v);
void WriteJsonMembers(json::Writer& w, const PerformanceCollection& v);
void WriteJson(json::Writer& w, const PerformanceCollection& v);

}  // namespace vmwp::model::performance

namespace vmwp::model::performance::generic {

// What a Value holds: 1 means "valueInt64".
using ValType = int;
inline constexpr ValType kValTypeInt64 = 1;

struct Value {
  ValType Type = 0;
  std::int64_t ValueInt64 = 0;
  double ValueFloat64 = 0;
  std::string ValueString;
};

// One instance of a counter; the aggregate over all instances has the empty name.
struct Instance {
  std::string Name;
  generic::Value Value;
};

struct Counter {
  std::string Name;
  std::vector<Instance> Instances;
  std::optional<generic::Value> Value;  // never filled
};

// A counter group ("cpu", "mem", ...).
struct Object {
  std::string Name;
  std::vector<Counter> Counters;
};

// Never filled.
struct Entity {
  std::string InstanceID;
  std::string Name;
};

// Never filled.
struct OID {
  std::string Name;
  std::vector<Instance> Instances;
  std::optional<generic::Value> Value;
};

// The generic counter message; every member is left out when empty.
struct Performance {
  std::optional<Time> CreateTimeUTC;
  std::string EndpointID, PartnerID, ClientID, SiteID;
  std::optional<generic::Entity> Entity;
  std::vector<generic::Object> Object;
  std::vector<generic::OID> Oid;
};

void WriteJson(json::Writer& w, const Value& v);
void WriteJson(json::Writer& w, const Instance& v);
void WriteJson(json::Writer& w, const Counter& v);
void WriteJson(json::Writer& w, const Object& v);
void WriteJson(json::Writer& w, const Entity& v);
void WriteJson(json::Writer& w, const OID& v);
void WriteJsonMembers(json::Writer& w, const Performance& v);
void WriteJson(json::Writer& w, const Performance& v);

}  // namespace vmwp::model::performance::generic
