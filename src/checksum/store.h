#pragma once
// The checksum records of one checksum file, held in memory by one owner for the whole process.
// The file is read once, at the first use; changes are made in memory and written back as a
// whole by Flush, which the broadcast loops call once at the end of a pass and start-up calls at
// shutdown. A file that cannot be read is never overwritten: it is moved aside and the store
// carries on from what it holds in memory.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checksum/checksum_file.h"

namespace vmwp::checksum {

class Store {
 public:
  explicit Store(CfgServicePtr file);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The entry of `ipAddress`, if any. `operation` names the caller in the line logged when the
  // file cannot be read at the first use.
  std::optional<HostChecksums> Find(std::string_view transactionID, std::string_view operation,
                                    std::string_view ipAddress);
  // Sets the member of the host's entry selected by the group type (creating the entry); other
  // members and hosts are kept. A group type that selects no member changes nothing.
  void Set(std::string_view transactionID, std::string_view ipAddress, std::string_view groupType,
           ChecksumConfig record);
  // Drops the entries of addresses outside `addresses`. An empty list drops nothing: until the
  // agent core delivers the host list it is empty, and the stored state must outlive that.
  void Retain(const std::vector<std::string>& addresses);
  // Writes the records when they changed since the last write; failures are logged and
  // returned, and the records are written again at the next Flush.
  Error Flush(std::string_view transactionID);

 private:
  void LoadLocked(std::string_view transactionID, std::string_view operation);

  const CfgServicePtr file_;
  std::mutex write_mu_;  // one write at a time, in the order of the snapshots taken
  std::mutex mu_;        // guards the members below
  bool loaded_ = false;
  bool dirty_ = false;
  // Set when the file could not be read nor moved aside: it is not overwritten.
  Error blocked_;
  EsxiHostDetailsMap hosts_;
};
using StorePtr = std::shared_ptr<Store>;

// The one store of a checksum file (of a service without a file: of that service), kept for the
// life of the process: every handler over the same file shares it.
StorePtr StoreOf(const CfgServicePtr& file);

}  // namespace vmwp::checksum
