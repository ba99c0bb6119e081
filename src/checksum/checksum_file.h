#pragma once
// The checksum file and the handler built on it. The file maps ESXi host addresses to the
// checksum records of their monitoring groups:
//
//   {"EsxiHostIP": {"10.0.0.1": {"VMWareServices": {"LastSnapshotSentAt": "...", "Value": "..."}}}}
//
// The records are held in memory by one store per file (checksum/store.h), which reads the file
// once and replaces it atomically when it writes.
#include <boost/json.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "checksum/checksum.h"
#include "core/error.h"
#include "json/writer.h"

namespace vmwp::checksum {

inline constexpr std::string_view kConfigFileName = "vmware_agent_plugin_cfg.json";
inline constexpr std::string_view kChecksumFileName = "platform_vmware_checksum_cfg.json";

// One host entry; absent members are left out of the file.
struct HostChecksums {
  std::optional<ChecksumConfig> Service;
  std::optional<ChecksumConfig> Datastore;
  std::optional<ChecksumConfig> Event;
  std::optional<ChecksumConfig> Sensor;
  std::optional<ChecksumConfig> Performance;
  std::optional<ChecksumConfig> HostInfo;
};

// Host address -> entry.
using EsxiHostDetailsMap = std::map<std::string, HostChecksums>;

// The whole file.
struct ESxiHostDetailChecksumConfig {
  checksum::EsxiHostDetailsMap EsxiHostDetailsMap;
};

void WriteJson(json::Writer& w, const ChecksumConfig& v);
void WriteJson(json::Writer& w, const HostChecksums& v);
void WriteJson(json::Writer& w, const ESxiHostDetailChecksumConfig& v);
Error ReadJson(const boost::json::value& v, ChecksumConfig& out);
Error ReadJson(const boost::json::value& v, HostChecksums& out);
Error ReadJson(const boost::json::value& v, ESxiHostDetailChecksumConfig& out);

// The member of `entry` selected by a group type; null for any other type.
std::optional<ChecksumConfig>* SelectMember(HostChecksums& entry, std::string_view groupType);

// Access to the checksum file.
class CfgService {
 public:
  virtual ~CfgService() = default;
  virtual Result<EsxiHostDetailsMap> GetCheckSumConfig() = 0;
  virtual Error SetChecksumConfig(const EsxiHostDetailsMap& hosts) = 0;
  // Serialises read-modify-write cycles on this file across the process.
  virtual std::mutex& UpdateMutex() = 0;
  // The file's path; empty when the records are kept elsewhere.
  [[nodiscard]] virtual std::string Path() const { return {}; }
  // Moves a file that could not be read out of the way, so that the next write does not
  // replace it; returns where it went (empty: there was nothing to move).
  virtual Result<std::string> SetAside() { return std::string(); }
};

// The checksum file at `path`. Writes go to a temporary file in the same directory, which is
// flushed to disk and renamed over the file, so a reader never sees a half-written file. A file
// set aside is renamed to "<path>.unreadable-<UTC time>" (with a number added when taken).
CfgServicePtr NewChecksumFileService(std::string path);

// The checksum file beside the configuration file: the first "vmware_agent_plugin_cfg.json" of
// the path replaced. A path without that name gets the checksum file in its directory, so the
// configuration file is never overwritten.
std::string ChecksumFilePath(std::string_view configPath);

}  // namespace vmwp::checksum
