#pragma once
// The checksum store: per ESXi host address and monitoring group, the MD5 of the last body
// delivered to the agent core and when it was stored, kept in one JSON file beside the
// configuration file.
#include <memory>
#include <string>
#include <string_view>

#include "agent/client.h"
#include "config/config.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/time.h"

namespace vmwp::checksum {

// Monitoring group types that select a member of a host entry.
inline constexpr std::string_view kGroupServices = "VMWareServices";
inline constexpr std::string_view kGroupDatastore = "VMWareDatastore";
inline constexpr std::string_view kGroupEvent = "VMWareEvent";
inline constexpr std::string_view kGroupSensor = "VMWareSensor";
inline constexpr std::string_view kGroupPerformance = "VMWarePerformance";
inline constexpr std::string_view kGroupHostInfo = "VMWareHostInfo";

// One stored checksum; the zero record (zero time, empty value) when nothing is stored.
struct ChecksumConfig {
  Time LastSnapshotSentAt;
  std::string Value;
};

class ChecksumServ {
 public:
  virtual ~ChecksumServ() = default;
  // The stored record, the zero record when none is stored.
  virtual Result<ChecksumConfig> GetChecksumData(std::string_view transactionID,
                                                 std::string_view monitoringGroupType,
                                                 std::string_view ipAddress) = 0;
  // 32 lowercase hex digits of the MD5 of the body's JSON text.
  virtual Result<std::string> GetMD5OnData(const agent::JsonBody& body) = 0;
  // Records the checksum in memory; it reaches the file at the store's next Flush.
  virtual Error SetChecksumData(std::string_view transactionID, std::string_view checksum, Time at,
                                std::string_view monitoringGroupType,
                                std::string_view ipAddress) = 0;
  // True when the body counts as changed or its snapshot interval expired.
  virtual bool ValidateChange(std::string_view transactionID, std::string_view checksum,
                              std::string_view monitoringGroupType, std::string_view ipAddress) = 0;
};
using ChecksumServPtr = std::shared_ptr<ChecksumServ>;

class CfgService;
using CfgServicePtr = std::shared_ptr<CfgService>;

struct ChecksumHandlerOptions {
  // The records of this file are shared by every handler over it (checksum/store.h).
  CfgServicePtr file;  // null: a file service without a path (reads fail, writes refused)
  // Snapshot intervals are read from it.
  std::shared_ptr<const config::Config> cfg;  // null: the built-in configuration
  // "Now" of the snapshot test.
  std::shared_ptr<Clock> clock;  // null: the system clock
};

// The MD5 checksum handler over a checksum file.
ChecksumServPtr NewChecksumHandler(ChecksumHandlerOptions options);

}  // namespace vmwp::checksum
