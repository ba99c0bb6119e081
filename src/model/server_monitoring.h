/*
 * Defines the records that a monitoring message is built from and declares the writers that turn
 * them into JSON. HostData is the root and holds the others by value, in optionals or in vectors,
 * so a filled message owns all its data and points to nothing outside. Numbers and flags start at
 * zero or false, and a producer sets only what it knows. The WriteJson overloads share one name,
 * so that a nested record is written by the same call as the root.
 */
#pragma once
// The server-monitoring messages: one HostData record per ESXi host and message kind
// (performance, services, events, sensors, datastores), in the JSON form the agent core reads.
// Members held "by reference" are optional and left out when absent.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/time.h"
#include "json/writer.h"

namespace vmwp::model::serverMonitoring {

// Describes the host's system, which HostData holds as optional, and also each guest's, where it
// is a plain member.
struct Os {
  std::string Product, SerialNumber, Version;
  std::optional<Time> InstallDate;
  std::string BuildNumber, ProductKey, Manufacture, Type;
};

struct BiosInfo {
  std::string BiosVersion;
  std::optional<Time> ReleaseDate;
  std::string Vendor;
  int MajorRelease = 0, MinorRelease = 0, FirmwareMajorRelease = 0, FirmwareMinorRelease = 0;
};

// The counters start at zero and zeros are sent too, so an unfilled instance reads like a host
// without load. Leave HostData's optional unset when nothing was measured.
struct PerformanceMetrics {
  std::int64_t NetBytesRx = 0;
  std::int64_t NetBytesTx = 0;
  std::int64_t CPUCoresNum = 0;
  std::int64_t CPUUtilization = 0;
  std::int64_t CPUTotalCapacity = 0;
  std::int64_t CPUReadySummation = 0;
  std::int64_t MemoryUtilizationMB = 0;
  std::int64_t MemoryActiveAverageMB = 0;
  std::int64_t MemoryCompressedAverageMB = 0;
  std::int64_t MemoryConsumedAverageMB = 0;
  std::int64_t MemoryOverheadAverageMB = 0;
  std::int64_t MemorySharedAverageMB = 0;
  std::int64_t MemorySwapInAverageMB = 0;
  std::int64_t MemorySwapOutAverageMB = 0;
  std::int64_t MemorySwapUsedAverageMB = 0;
  std::int64_t MemoryVmmemctlAverageMB = 0;
  std::int64_t MemoryTotalCapacityMB = 0;
  std::string MemoryState;
};

struct Processor {
  std::string Model, Vendor;
  int Level = 0, NumberOfPackages = 0, NumberOfCores = 0, NumberOfThreads = 0;
  std::int64_t ClockSpeedHz = 0;
};

struct DataStore {
  std::string Name;
  std::int64_t CapacityMB = 0;
  std::int64_t FreeSpaceMB = 0;
  std::string Type;
  int NumberOfPartitions = 0;
  std::string MaintenanceMode;
};

struct Service {
  std::string Name, Description, State;
};

struct Sensor {
  std::string Name, HealthStatus, Type, CurrentReading, BaseUnit;
};

struct VirtualDataStore {
  std::string ID;
  // Sent under "capacity", without the unit in the key.
  std::int64_t CapacityMB = 0;
  std::int64_t FreeSpaceMB = 0;
};

struct GuestInstance {
  std::string ID, Name;
  // The type needs its namespace here because the member takes the same name: inside the struct, a
  // plain Os means the member.
  model::serverMonitoring::Os Os;
  std::string State;
  bool RmmAgentInstalled = false;
  std::string IPAddress;
  std::vector<VirtualDataStore> Drives;
};

struct PCIDevice {
  std::string Name, Vendor;
};

struct Event {
  Time CreatedTimeUTC;
  std::string Category;
  std::string Message;
};

struct System {
  std::string TimeZone, TimeZoneDescription;
};

struct SoftwareLicenses {
  std::string LicenseName, LicenseKey;
};

// The message kinds for MonitoringGroupType. That member is a plain string, so the compiler does
// not catch a value outside this set.
inline constexpr const char* kGroupPerformance = "VMWarePerformance";
inline constexpr const char* kGroupServices = "VMWareServices";
inline constexpr const char* kGroupEvent = "VMWareEvent";
inline constexpr const char* kGroupSensor = "VMWareSensor";
inline constexpr const char* kGroupDatastore = "VMWareDatastore";

// One message for one ESXi host.
struct HostData {
  bool IsVCenter = false;
  std::string MonitoringGroupType;
  std::optional<Time> CreateTimeUTC;
  std::string HostName;
  std::string IPAddress;
  std::string UUID;
  std::string RegID;
  std::string ProbeServerName;
  std::optional<Time> LastBootTimeUTC;
  // Qualified because member and type share a name, as in GuestInstance; the same holds for the
  // metrics, system and license members below.
  std::optional<serverMonitoring::Os> Os;
  std::optional<BiosInfo> Bios;
  bool MaintenanceMode = false;
  std::optional<serverMonitoring::PerformanceMetrics> PerformanceMetrics;
  std::vector<Processor> Processors;
  std::vector<DataStore> DataStores;
  std::vector<Service> Services;
  std::vector<Sensor> Sensors;
  std::vector<GuestInstance> GuestInstances;
  std::vector<PCIDevice> PCIDevices;
  std::vector<Event> Events;
  std::optional<serverMonitoring::System> System;
  std::optional<serverMonitoring::SoftwareLicenses> SoftwareLicenses;
};

// A new record type used in HostData needs its own overload here as well.
void WriteJson(json::Writer& w, const Os& v);
void WriteJson(json::Writer& w, const BiosInfo& v);
void WriteJson(json::Writer& w, const PerformanceMetrics& v);
void WriteJson(json::Writer& w, const Processor& v);
void WriteJson(json::Writer& w, const DataStore& v);
void WriteJson(json::Writer& w, const Service& v);
void WriteJson(json::Writer& w, const Sensor& v);
void WriteJson(json::Writer& w, const VirtualDataStore& v);
void WriteJson(json::Writer& w, const GuestInstance& v);
void WriteJson(json::Writer& w, const PCIDevice& v);
void WriteJson(json::Writer& w, const Event& v);
void WriteJson(json::Writer& w, const System& v);
void WriteJson(json::Writer& w, const SoftwareLicenses& v);
void WriteJson(json::Writer& w, const HostData& v);

}  // namespace vmwp::model::serverMonitoring
