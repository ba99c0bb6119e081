#pragma once
// The checksum store: per ESXi host address and monitoring group, the MD5 of the last body
// delivered to the agent core and when it was stored, kept in one JSON file beside the
// configuration file.
#include <memory>
#include <string>
#include <string_view>

#include "agent/client.h"
#include "core/error.h"
#include "core/time.h"

namespace vmwp::broadcast {

// One stored checksum; the zero record (zero time, empty value) when nothing is stored.
struct ChecksumConfig {
  Time LastSnapshotSentAt;
  std::string Value;
};

class ChecksumServ {
 public:
  virtual ~ChecksumServ() = default;
  virtual std::pair<ChecksumConfig, Error> GetChecksumData(std::string_view transactionID,
                                                           std::string_view monitoringGroupType,
                                                           std::string_view ipAddress) = 0;
  // 32 lowercase hex digits of the MD5 of the body's JSON text.
  virtual Result<std::string> GetMD5OnData(const agent::JsonBody& body) = 0;
  virtual Error SetChecksumData(std::string_view transactionID, std::string_view checksum, Time at,
                                std::string_view monitoringGroupType,
                                std::string_view ipAddress) = 0;
  // True when the body counts as changed or its snapshot interval expired.
  virtual bool ValidateChange(std::string_view transactionID, std::string_view checksum,
                              std::string_view monitoringGroupType, std::string_view ipAddress) = 0;
};
using ChecksumServPtr = std::shared_ptr<ChecksumServ>;

// A new handler over the checksum file of the current configuration.
ChecksumServPtr GetHandler();

}  // namespace vmwp::broadcast
