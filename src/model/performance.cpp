/*
 * Serialises the two performance messages, the fixed host record and the generic counter record,
 * as JSON. Each overload writes one object and passes its nested records and lists to the writer,
 * so a message unfolds from host to device to metric. The order of the calls is the order of the
 * keys in the output. The two top-level messages keep their members apart from their braces, so
 * they can be written alone or merged into an enclosing object.
 */
#include "model/performance.h"

namespace vmwp::model::performance {

void WriteJson(json::Writer& w, const PerformanceProcessorMetric& v) {
  w.BeginObject();
  w.Field("numOfProcesses", v.NumOfProcesses);
  w.Field("percentIOTime", v.PercentIOTime);
  w.Field("percentIdleTime", v.PercentIdleTime);
  w.Field("percentInterruptTime", v.PercentInterruptTime);
  w.Field("percentSystemTime", v.PercentSystemTime);
  w.Field("percentUserTime", v.PercentUserTime);
  w.Field("percentUtil", v.PercentUtil);
  w.Field("interruptsPerSec", v.InterruptsPerSec);
  // The same key also appears one level up, beside the metric of a processor. The two come from
  // separate members, so setting one leaves the other at 0.
  w.Field("processorQueueLength", v.ProcessorQueueLength);
  w.EndObject();
}

void WriteJson(json::Writer& w, const PerformanceProcessorCore& v) {
  w.BeginObject();
  w.Field("createTimeUTC", v.CreateTimeUTC);
  w.Field("createdBy", v.CreatedBy);
  w.Field("index", v.Index);
  w.Field("name", v.Name);
  w.Field("metric", v.Metric);
  w.Field("type", v.Type);
  w.EndObject();
}

void WriteJson(json::Writer& w, const PerformanceProcessor& v) {
  w.BeginObject();
  w.Field("cores", v.Cores);
  w.Field("createTimeUTC", v.CreateTimeUTC);
  w.Field("createdBy", v.CreatedBy);
  w.Field("index", v.Index);
  w.Field("name", v.Name);
  // Written from its own member, not counted from the cores list. With four cores in the list and
  // NumOfCores left at 0, the output holds four elements and the number 0, so whoever fills the
  // record must keep them in step.
  w.Field("numOfCores", v.NumOfCores);
  w.Field("metric", v.Metric);
  w.Field("processorQueueLength", v.ProcessorQueueLength);
  w.Field("type", v.Type);
  w.EndObject();
}

void WriteJson(json::Writer& w, const PerformanceProcessors& v) {
  w.BeginObject();
  w.Field("createTimeUTC", v.CreateTimeUTC);
  w.Field("createdBy", v.CreatedBy);
  w.Field("index", v.Index);
  w.Field("name", v.Name);
  w.Field("type", v.Type);
  w.Field("endpointID", v.EndpointID);
  w.Field("partnerID", v.PartnerID);
  w.Field("clientID", v.ClientID);
  w.Field("siteID", v.SiteID);
  // The metric for the whole host is a value of its own. Nothing here sums or averages the entries
  // of cpus, so it must be filled before writing.
  w.Field("metric", v.Metric);
  w.Field("cpus", v.Cpus);
  w.EndObject();
}

void WriteJson(json::Writer& w, const PerformanceMemory& v) {
  w.BeginObject();
  w.Field("createTimeUTC", v.CreateTimeUTC);
  w.Field("createdBy", v.CreatedBy);
  w.Field("index", v.Index);
  w.Field("name", v.Name);
  w.Field("type", v.Type);
  w.Field("endpointID", v.EndpointID);
  w.Field("partnerID", v.PartnerID);
  w.Field("clientID", v.ClientID);
  w.Field("siteID", v.SiteID);
  w.Field("physicalTotalBytes", v.PhysicalTotalBytes);
  w.Field("physicalInUseBytes", v.PhysicalInUseBytes);
  w.Field("physicalAvailableBytes", v.PhysicalAvailableBytes);
  w.Field("virtualTotalBytes", v.VirtualTotalBytes);
  w.Field("virtualInUseBytes", v.VirtualInUseBytes);
  w.Field("virtualAvailableBytes", v.VirtualAvailableBytes);
  // Held as an integer despite being a percentage: a computed 37.5 becomes 37 when it is assigned,
  // before this code sees it.
  w.Field("percentCommittedInUseBytes", v.PercentCommittedInUseBytes);
  w.Field("committedBytes", v.CommittedBytes);
  w.Field("freeSystemPageTableEntriesBytes", v.FreeSystemPageTableEntriesBytes);
  w.Field("poolNonPagedBytes", v.PoolNonPagedBytes);
  w.Field("pagesPerSecondBytes", v.PagesPerSecondBytes);
  w.Field("swapinPerSecondBytes", v.SwapinPerSecondBytes);
  w.Field("swapoutPerSecondBytes", v.SwapoutPerSecondBytes);
  w.Field("pagesOutputPerSec", v.PagesOutputPerSec);
  w.Field("memoryBuffersInBytes", v.MemoryBuffersInBytes);
  w.Field("memoryCachedInBytes", v.MemoryCachedInBytes);
  w.Field("memorySharedInBytes", v.MemorySharedInBytes);
  w.EndObject();
}

void WriteJson(json::Writer& w, const PerformanceStorageMetric& v) {
  w.BeginObject();
  w.Field("idleTime", v.IdleTime);
  w.Field("writeCompleted", v.WriteCompleted);
  w.Field("writeTimeMs", v.WriteTimeMs);
  w.Field("avgDiskWriteQueueLength", v.AvgDiskWriteQueueLength);
  // This member and its read counterpart are 32-bit unsigned integers, so an average below one,
  // such as 0.004, is stored and written as 0.
  w.Field("avgDiskSecPerWrite", v.AvgDiskSecPerWrite);
  w.Field("readCompleted", v.ReadCompleted);
  w.Field("readTimeMs", v.ReadTimeMs);
  w.Field("avgDiskReadQueueLength", v.AvgDiskReadQueueLength);
  w.Field("avgDiskSecPerRead", v.AvgDiskSecPerRead);
  w.Field("freeSpaceBytes", v.FreeSpaceBytes);
  w.Field("usedSpaceBytes", v.UsedSpaceBytes);
  w.Field("totalSpaceBytes", v.TotalSpaceBytes);
  w.Field("diskTimeTotal", v.DiskTimeTotal);
  w.EndObject();
}

void WriteJson(json::Writer& w, const PerformanceStoragePartition& v) {
  w.BeginObject();
  w.Field("createTimeUTC", v.CreateTimeUTC);
  w.Field("createdBy", v.CreatedBy);
  w.Field("index", v.Index);
  w.Field("name", v.Name);
  w.Field("type", v.Type);
  w.Field("fileSystem", v.FileSystem);
  w.Field("mounted", v.Mounted);
  w.Field("mountPoint", v.MountPoint);
  w.Field("driveType", v.DriveType);
  w.Field("metric", v.Metric);
  w.EndObject();
}

void WriteJson(json::Writer& w, const PerformanceStorage& v) {
  w.BeginObject();
  w.Field("createTimeUTC", v.CreateTimeUTC);
  w.Field("createdBy", v.CreatedBy);
  w.Field("index", v.Index);
  w.Field("name", v.Name);
  w.Field("type", v.Type);
  // Figures for the device as a whole, separate from the metric that each partition carries;
  // neither is derived from the other here.
  w.Field("metric", v.Metric);
  w.Field("partitions", v.Partitions);
  w.EndObject();
}

// Unlike the processor and memory records, this one has no index key.
void WriteJson(json::Writer& w, const PerformanceStorages& v) {
  w.BeginObject();
  w.Field("createTimeUTC", v.CreateTimeUTC);
  w.Field("createdBy", v.CreatedBy);
  w.Field("name", v.Name);
  w.Field("type", v.Type);
  w.Field("endpointID", v.EndpointID);
  w.Field("partnerID", v.PartnerID);
  w.Field("clientID", v.ClientID);
  w.Field("siteID", v.SiteID);
  w.Field("storages", v.Storages);
  w.EndObject();
}

void WriteJson(json::Writer& w, const PagingMetric& v) {
  w.BeginObject();
  w.Field("percentUsage", v.PercentUsage);
  w.Field("percentPeakUsage", v.PercentPeakUsage);
  w.EndObject();
}

void WriteJson(json::Writer& w, const PagingFile& v) {
  w.BeginObject();
  w.Field("name", v.Name);
  w.Field("metric", v.Metric);
  w.EndObject();
}

void WriteJson(json::Writer& w, const PagingFiles& v) {
  w.BeginObject();
  w.Field("endpointID", v.EndpointID);
  w.Field("partnerID", v.PartnerID);
  w.Field("clientID", v.ClientID);
  w.Field("siteID", v.SiteID);
  w.Field("name", v.Name);
  w.Field("createTimeUTC", v.CreateTimeUTC);
  w.Field("createdBy", v.CreatedBy);
  w.Field("metric", v.Metric);
  // A plain vector rather than an optional one, so this record cannot tell an unset list from an
  // empty one.
  w.Field("pagingFiles", v.PagingFiles);
  w.EndObject();
}

// Writes keys only and expects an object to be open already. The envelope relies on this to place
// them right after isVCenter; opening an object here would break that flat layout.
void WriteJsonMembers(json::Writer& w, const PerformanceCollection& v) {
  w.Field("createTimeUTC", v.CreateTimeUTC);
  w.Field("createdBy", v.CreatedBy);
  w.Field("name", v.Name);
  w.Field("type", v.Type);
  w.Field("endpointID", v.EndpointID);
  w.Field("partnerID", v.PartnerID);
  w.Field("clientID", v.ClientID);
  w.Field("siteID", v.SiteID);
  w.Field("processors", v.Processors);
  w.Field("memory", v.Memory);
  w.Field("storages", v.Storages);
  // No member backs this key or the processes key below, so each is written by hand. A key must be
  // followed at once by its value, so keep each Key and Null pair together.
  w.Key("network");
  w.Null();
  w.Key("processes");
  w.Null();
  w.Field("pagingfile", v.Pagingfile);
}

// The standalone form, adding the braces that the member writer leaves out.
void WriteJson(json::Writer& w, const PerformanceCollection& v) {
  w.BeginObject();
  WriteJsonMembers(w, v);
  w.EndObject();
}

}  // namespace vmwp::model::performance

namespace vmwp::model::performance::generic {

// All three value members are written whatever the type says, so a reader must look at type to
// choose one. A Value with Type 1 and ValueInt64 42 yields type 1, valueInt64 42, a zero
// valueFloat64 and an empty valueString.
void WriteJson(json::Writer& w, const Value& v) {
  w.BeginObject();
  w.Field("type", v.Type);
  w.Field("valueInt64", v.ValueInt64);
  w.Field("valueFloat64", v.ValueFloat64);
  w.Field("valueString", v.ValueString);
  w.EndObject();
}

void WriteJson(json::Writer& w, const Instance& v) {
  w.BeginObject();
  // The aggregate has an empty name, so it appears as an object with no name key at all. The value
  // below is written even when it is zero, which keeps a real reading of 0 visible.
  w.FieldOmitEmpty("name", v.Name);
  w.Field("value", v.Value);
  w.EndObject();
}

void WriteJson(json::Writer& w, const Counter& v) {
  w.BeginObject();
  w.FieldOmitEmpty("name", v.Name);
  w.FieldOmitEmpty("instances", v.Instances);
  // Left out while the optional is unset, so readings appear only under instances.
  w.FieldOmitEmpty("value", v.Value);
  w.EndObject();
}

void WriteJson(json::Writer& w, const Object& v) {
  w.BeginObject();
  w.FieldOmitEmpty("name", v.Name);
  // An object whose counters are all missing still produces an entry, holding just its name.
  w.FieldOmitEmpty("counters", v.Counters);
  w.EndObject();
}

void WriteJson(json::Writer& w, const Entity& v) {
  w.BeginObject();
  w.FieldOmitEmpty("instanceID", v.InstanceID);
  w.FieldOmitEmpty("name", v.Name);
  w.EndObject();
}

void WriteJson(json::Writer& w, const OID& v) {
  w.BeginObject();
  w.FieldOmitEmpty("name", v.Name);
  w.FieldOmitEmpty("instances", v.Instances);
  w.FieldOmitEmpty("value", v.Value);
  w.EndObject();
}

// Also needs an object already open. Because empty members are skipped, a Performance with nothing
// set adds no keys, and inside the envelope only isVCenter remains.
void WriteJsonMembers(json::Writer& w, const Performance& v) {
  w.FieldOmitEmpty("createTimeUTC", v.CreateTimeUTC);
  w.FieldOmitEmpty("endpointID", v.EndpointID);
  w.FieldOmitEmpty("partnerID", v.PartnerID);
  w.FieldOmitEmpty("clientID", v.ClientID);
  w.FieldOmitEmpty("siteID", v.SiteID);
  w.FieldOmitEmpty("entity", v.Entity);
  w.FieldOmitEmpty("object", v.Object);
  w.FieldOmitEmpty("oid", v.Oid);
}

void WriteJson(json::Writer& w, const Performance& v) {
  w.BeginObject();
  WriteJsonMembers(w, v);
  w.EndObject();
}

}  // namespace vmwp::model::performance::generic
