#include "checksum/store.h"

#include <cstdint>
#include <map>
#include <set>
#include <utility>

#include "core/exception.h"
#include "json/json_file.h"
#include "log/shared_log.h"

namespace vmwp::checksum {
namespace {

constexpr std::string_view kFileParseError = "FileParseError";
constexpr std::string_view kFileWriteError = "ChecksumFileError";

// No file yet (the first start) or no path at all: there is nothing to keep aside.
bool NothingToKeep(const Error& err) {
  const auto code = json::GetOsErrorMessage(err);
  if (code && *code == json::kJSONFileNotFound) return true;
  const auto* coded = ErrorAs<exception::Exception>(err);
  return coded != nullptr && coded->GetErrorCode() == json::kJSONEmptyFilePath;
}

}  // namespace

Store::Store(CfgServicePtr file) : file_(std::move(file)) {}

void Store::LoadLocked(std::string_view transactionID, std::string_view operation) {
  if (loaded_) return;
  loaded_ = true;
  auto read = file_->GetCheckSumConfig();
  if (read) {
    hosts_ = std::move(*read);
    return;
  }
  log::Log& logger = log::SharedLog();
  logger.Error(transactionID, kFileParseError,
               "Got error from GetCheckSumConfig method, while calling %s method, the error is %v",
               operation, read.error());
  if (NothingToKeep(read.error())) return;
  // The file holds state this process cannot read: move it out of the way rather than
  // replacing it at the next write.
  auto aside = file_->SetAside();
  if (!aside) {
    blocked_ = aside.error();
    logger.Error(transactionID, kFileParseError,
                 "checksum file could not be moved aside and will not be overwritten: %v",
                 aside.error());
    return;
  }
  if (!aside->empty()) {
    logger.Warn(transactionID,
                "checksum file could not be read and was kept as %s; carrying on from memory",
                *aside);
  }
}

std::optional<HostChecksums> Store::Find(std::string_view transactionID, std::string_view operation,
                                         std::string_view ipAddress) {
  std::lock_guard lock(mu_);
  LoadLocked(transactionID, operation);
  const auto it = hosts_.find(std::string(ipAddress));
  if (it == hosts_.end()) return std::nullopt;
  return it->second;
}

void Store::Set(std::string_view transactionID, std::string_view ipAddress,
                std::string_view groupType, ChecksumConfig record) {
  std::lock_guard lock(mu_);
  LoadLocked(transactionID, "SetChecksumData");
  HostChecksums& entry = hosts_[std::string(ipAddress)];
  if (auto* member = SelectMember(entry, groupType)) *member = std::move(record);
  dirty_ = true;
}

void Store::Retain(const std::vector<std::string>& addresses) {
  if (addresses.empty()) return;
  const std::set<std::string, std::less<>> keep(addresses.begin(), addresses.end());
  std::lock_guard lock(mu_);
  LoadLocked("", "Retain");
  for (auto it = hosts_.begin(); it != hosts_.end();) {
    if (keep.contains(it->first)) {
      ++it;
    } else {
      it = hosts_.erase(it);
      dirty_ = true;
    }
  }
}

Error Store::Flush(std::string_view transactionID) {
  std::lock_guard write(write_mu_);
  EsxiHostDetailsMap snapshot;
  {
    std::lock_guard lock(mu_);
    if (!dirty_) return nullptr;
    if (blocked_) {
      // The unreadable file is still in place: try again to move it aside.
      auto aside = file_->SetAside();
      if (!aside) {
        log::SharedLog().Error(transactionID, kFileWriteError,
                               "checksum file not written: it could not be read nor moved "
                               "aside: %v",
                               aside.error());
        return aside.error();
      }
      blocked_ = nullptr;
      log::SharedLog().Warn(transactionID,
                            "checksum file could not be read and was kept as %s; carrying on "
                            "from memory",
                            *aside);
    }
    snapshot = hosts_;
    dirty_ = false;
  }
  Error err = file_->SetChecksumConfig(snapshot);
  if (err) {
    log::SharedLog().Error(transactionID, kFileWriteError,
                           "Failed to update checksum file. Error : %v", err);
    std::lock_guard lock(mu_);
    dirty_ = true;  // written again at the next Flush
  }
  return err;
}

StorePtr StoreOf(const CfgServicePtr& file) {
  // Kept for the life of the process (and never destroyed, so no write runs at exit after the
  // logger is gone): a store that went away and came back would read the file while its last
  // changes were still unwritten.
  static auto* const mu = new std::mutex;
  static auto* const stores = new std::map<std::string, StorePtr, std::less<>>;
  const std::string path = file->Path();
  const std::string key =
      path.empty() ? "service " + std::to_string(reinterpret_cast<std::uintptr_t>(file.get()))
                   : "file " + path;
  std::lock_guard lock(*mu);
  StorePtr& store = (*stores)[key];
  if (!store) store = std::make_shared<Store>(file);
  return store;
}

}  // namespace vmwp::checksum
