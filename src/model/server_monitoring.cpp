/*
 * Serialises a host's monitoring message from the outside in: HostData opens the outer object, and
 * each kind of nested record has an overload here that writes its own. The choice between the two
 * writer calls matters. Field keeps a key in the message whatever its value, while FieldOmitEmpty
 * lets an unfilled part drop out, so a message of one kind need not carry the sections of another.
 * The functions share no state but the writer, whose begin and end calls must stay paired.
 */
#include "model/server_monitoring.h"

namespace vmwp::model::serverMonitoring {

void WriteJson(json::Writer& w, const Os& v) {
  w.BeginObject();
  w.FieldOmitEmpty("product", v.Product);
  w.FieldOmitEmpty("serialNumber", v.SerialNumber);
  w.FieldOmitEmpty("version", v.Version);
  w.FieldOmitEmpty("installDate", v.InstallDate);
  w.FieldOmitEmpty("buildNumber", v.BuildNumber);
  w.FieldOmitEmpty("productKey", v.ProductKey);
  w.FieldOmitEmpty("manufacture", v.Manufacture);
  w.FieldOmitEmpty("type", v.Type);
  w.EndObject();
}

void WriteJson(json::Writer& w, const BiosInfo& v) {
  w.BeginObject();
  w.FieldOmitEmpty("biosVersion", v.BiosVersion);
  w.FieldOmitEmpty("releaseDate", v.ReleaseDate);
  w.FieldOmitEmpty("vendor", v.Vendor);
  w.FieldOmitEmpty("majorRelease", v.MajorRelease);
  w.FieldOmitEmpty("minorRelease", v.MinorRelease);
  w.FieldOmitEmpty("firmwareMajorRelease", v.FirmwareMajorRelease);
  w.FieldOmitEmpty("firmwareMinorRelease", v.FirmwareMinorRelease);
  w.EndObject();
}

// Each metric uses Field, so a measured zero is still sent: an idle machine reports
// "cpuUtilization": 0 instead of lacking the key. Whether there are metrics at all is decided one
// level up, where HostData holds the whole section as optional.
void WriteJson(json::Writer& w, const PerformanceMetrics& v) {
  w.BeginObject();
  w.Field("netBytesRx", v.NetBytesRx);
  w.Field("netBytesTx", v.NetBytesTx);
  w.Field("cpuCoresNum", v.CPUCoresNum);
  w.Field("cpuUtilization", v.CPUUtilization);
  w.Field("cpuTotalCapacity", v.CPUTotalCapacity);
  w.Field("cpuReadySummation", v.CPUReadySummation);
  w.Field("memoryUtilizationMB", v.MemoryUtilizationMB);
  w.Field("memoryActiveAverageMB", v.MemoryActiveAverageMB);
  w.Field("memoryCompressedAverageMB", v.MemoryCompressedAverageMB);
  w.Field("memoryConsumedAverageMB", v.MemoryConsumedAverageMB);
  w.Field("memoryOverheadAverageMB", v.MemoryOverheadAverageMB);
  w.Field("memorySharedAverageMB", v.MemorySharedAverageMB);
  w.Field("memorySwapInAverageMB", v.MemorySwapInAverageMB);
  w.Field("memorySwapOutAverageMB", v.MemorySwapOutAverageMB);
  w.Field("memorySwapUsedAverageMB", v.MemorySwapUsedAverageMB);
  w.Field("memoryVmmemctlAverageMB", v.MemoryVmmemctlAverageMB);
  w.Field("memoryTotalCapacityMB", v.MemoryTotalCapacityMB);
  w.Field("memoryState", v.MemoryState);
  w.EndObject();
}

void WriteJson(json::Writer& w, const Processor& v) {
  w.BeginObject();
  w.FieldOmitEmpty("model", v.Model);
  w.FieldOmitEmpty("vendor", v.Vendor);
  w.FieldOmitEmpty("level", v.Level);
  w.FieldOmitEmpty("numberOfPackages", v.NumberOfPackages);
  w.FieldOmitEmpty("numberOfCores", v.NumberOfCores);
  w.FieldOmitEmpty("numberOfThreads", v.NumberOfThreads);
  w.FieldOmitEmpty("clockSpeedHz", v.ClockSpeedHz);
  w.EndObject();
}

void WriteJson(json::Writer& w, const DataStore& v) {
  w.BeginObject();
  w.FieldOmitEmpty("name", v.Name);
  w.FieldOmitEmpty("capacityMB", v.CapacityMB);
  w.FieldOmitEmpty("freeSpaceMB", v.FreeSpaceMB);
  w.FieldOmitEmpty("type", v.Type);
  w.FieldOmitEmpty("numberOfPartitions", v.NumberOfPartitions);
  w.FieldOmitEmpty("maintenanceMode", v.MaintenanceMode);
  w.EndObject();
}

void WriteJson(json::Writer& w, const Service& v) {
  w.BeginObject();
  w.FieldOmitEmpty("name", v.Name);
  w.FieldOmitEmpty("description", v.Description);
  w.FieldOmitEmpty("state", v.State);
  w.EndObject();
}

void WriteJson(json::Writer& w, const Sensor& v) {
  w.BeginObject();
  w.FieldOmitEmpty("name", v.Name);
  w.FieldOmitEmpty("healthStatus", v.HealthStatus);
  w.FieldOmitEmpty("type", v.Type);
  w.FieldOmitEmpty("currentReading", v.CurrentReading);
  // The unit's key is kept even for a sensor without a unit, in contrast to the other keys of this
  // object.
  w.Field("baseUnit", v.BaseUnit);
  w.EndObject();
}

void WriteJson(json::Writer& w, const VirtualDataStore& v) {
  w.BeginObject();
  w.FieldOmitEmpty("id", v.ID);
  // The keys of a guest's drive drop the unit that the members carry: a CapacityMB of 2048 goes
  // out as "capacity": 2048, still in megabytes. The host's DataStore says "capacityMB", so the
  // two forms cannot be exchanged.
  w.FieldOmitEmpty("capacity", v.CapacityMB);
  w.FieldOmitEmpty("freeSpace", v.FreeSpaceMB);
  w.EndObject();
}

void WriteJson(json::Writer& w, const GuestInstance& v) {
  w.BeginObject();
  w.FieldOmitEmpty("id", v.ID);
  w.FieldOmitEmpty("name", v.Name);
  // The guest holds its Os as a plain member, so the "os" object is written even when nothing
  // inside it is filled.
  w.Field("os", v.Os);
  w.FieldOmitEmpty("state", v.State);
  // The key is shorter than the member; the value is the plain installed flag.
  w.FieldOmitEmpty("rmmAgent", v.RmmAgentInstalled);
  w.FieldOmitEmpty("ipAddress", v.IPAddress);
  w.FieldOmitEmpty("drives", v.Drives);
  w.EndObject();
}

void WriteJson(json::Writer& w, const PCIDevice& v) {
  w.BeginObject();
  w.FieldOmitEmpty("name", v.Name);
  w.FieldOmitEmpty("vendor", v.Vendor);
  w.EndObject();
}

void WriteJson(json::Writer& w, const Event& v) {
  w.BeginObject();
  // An event keeps its time in every case, while category and message may be missing.
  w.Field("createdTimeUTC", v.CreatedTimeUTC);
  w.FieldOmitEmpty("category", v.Category);
  w.FieldOmitEmpty("message", v.Message);
  w.EndObject();
}

void WriteJson(json::Writer& w, const System& v) {
  w.BeginObject();
  w.FieldOmitEmpty("timeZone", v.TimeZone);
  w.FieldOmitEmpty("timeZoneDescription", v.TimeZoneDescription);
  w.EndObject();
}

void WriteJson(json::Writer& w, const SoftwareLicenses& v) {
  w.BeginObject();
  w.FieldOmitEmpty("licenseName", v.LicenseName);
  w.FieldOmitEmpty("licenseKey", v.LicenseKey);
  w.EndObject();
}

void WriteJson(json::Writer& w, const HostData& v) {
  w.BeginObject();
  // Written with Field, so that a host outside a vCenter says false outright and the reader need
  // not infer it from a missing key.
  w.Field("isVCenter", v.IsVCenter);
  w.FieldOmitEmpty("monitoringGroupType", v.MonitoringGroupType);
  w.FieldOmitEmpty("createTimeUTC", v.CreateTimeUTC);
  w.FieldOmitEmpty("hostName", v.HostName);
  w.FieldOmitEmpty("ipAddress", v.IPAddress);
  w.FieldOmitEmpty("uuid", v.UUID);
  w.FieldOmitEmpty("regID", v.RegID);
  w.FieldOmitEmpty("probeServerName", v.ProbeServerName);
  w.FieldOmitEmpty("lastBootTimeUTC", v.LastBootTimeUTC);
  w.FieldOmitEmpty("os", v.Os);
  w.FieldOmitEmpty("bios", v.Bios);
  w.FieldOmitEmpty("maintenanceMode", v.MaintenanceMode);
  // Once this section is present, all of its counters follow, zeros included.
  w.FieldOmitEmpty("performanceMetrics", v.PerformanceMetrics);
  w.FieldOmitEmpty("processors", v.Processors);
  w.FieldOmitEmpty("dataStores", v.DataStores);
  w.FieldOmitEmpty("services", v.Services);
  w.FieldOmitEmpty("sensors", v.Sensors);
  w.FieldOmitEmpty("guestInstances", v.GuestInstances);
  w.FieldOmitEmpty("pciDevices", v.PCIDevices);
  w.FieldOmitEmpty("events", v.Events);
  w.FieldOmitEmpty("system", v.System);
  w.FieldOmitEmpty("softwareLicenses", v.SoftwareLicenses);
  w.EndObject();
}

}  // namespace vmwp::model::serverMonitoring
