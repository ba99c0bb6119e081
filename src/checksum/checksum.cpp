// The checksum handler: MD5 of message bodies, change and snapshot tests, stores.
#include <openssl/evp.h>

#include <array>
#include <limits>

#include "checksum/store.h"
#include "log/shared_log.h"

namespace vmwp::checksum {
namespace {

// MD5 yields 16 bytes, so len becomes 16 and the text 32 characters; the buffer is sized for the
// largest digest OpenSSL supports.
Result<std::string> MD5Hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  // EVP_Digest returns 1 on success. Other results become an error, so a zero-filled buffer is
  // never passed off as a checksum.
  if (EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_md5(), nullptr) != 1) {
    return MakeError("md5: digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    // High nibble first: the byte 0xAF is written as "af".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

// Takes the entry by value because SelectMember needs a mutable one. An unselectable group and an
// absent member both give the zero record.
ChecksumConfig Selected(HostChecksums entry, std::string_view groupType) {
  auto* member = SelectMember(entry, groupType);
  return member && *member ? **member : ChecksumConfig{};
}

// Holds no records itself: they live in the store, so a checksum set through one handler is seen
// at once by others over the same file.
class checkSumMD5Handler final : public ChecksumServ {
 public:
  // StoreOf dereferences the file, so it must not be null here; NewChecksumHandler sees to that.
  explicit checkSumMD5Handler(ChecksumHandlerOptions o)
      : store_(StoreOf(o.file)), cfg_(std::move(o.cfg)), clock_(std::move(o.clock)) {
    if (!cfg_) cfg_ = std::make_shared<const config::Config>();
    if (!clock_) clock_ = NewRealClock();
  }

  Result<ChecksumConfig> GetChecksumData(std::string_view transactionID,
                                         std::string_view monitoringGroupType,
                                         std::string_view ipAddress) override {
    const auto entry = store_->Find(transactionID, "GetChecksumData", ipAddress);
    if (!entry) return ChecksumConfig{};
    return Selected(*entry, monitoringGroupType);
  }

  // The digest covers the exact JSON text, so a different key order or spacing already counts as a
  // change.
  Result<std::string> GetMD5OnData(const agent::JsonBody& body) override {
    if (body.error()) return body.error();
    return MD5Hex(body.text());
  }

  // Returns null in every case, since Set reports no failure; trouble with the file shows up
  // later, in the store's Flush.
  Error SetChecksumData(std::string_view transactionID, std::string_view checksum, Time at,
                        std::string_view monitoringGroupType, std::string_view ipAddress) override {
    store_->Set(transactionID, ipAddress, monitoringGroupType, {at, std::string(checksum)});
    return nullptr;
  }

  bool ValidateChange(std::string_view transactionID, std::string_view checksum,
                      std::string_view monitoringGroupType, std::string_view ipAddress) override {
    const auto entry = store_->Find(transactionID, "ValidateChange", ipAddress);
    // An absent record has an empty Value, which cannot equal a 32-digit checksum, so the first
    // body of a host counts as changed.
    if (!entry || Selected(*entry, monitoringGroupType).Value != checksum) {
      log::SharedLog().Debug(transactionID,
                             "Change detected true for monitoring group type: %s and ipAddress: %s",
                             monitoringGroupType, ipAddress);
      return true;
    }
    return snapshotExpired(transactionID, *entry, monitoringGroupType, ipAddress);
  }

 private:
  // Reached only when the checksum matches. For a group without a branch below, sent and seconds
  // keep their initial values, so the expiry is the zero time itself.
  bool snapshotExpired(std::string_view transactionID, const HostChecksums& entry,
                       std::string_view groupType, std::string_view ipAddress) {
    const config::BrokerName& intervals = cfg_->SnapshotInterval;
    Time sent;
    std::int64_t seconds = 0;
    auto pick = [&](const std::optional<ChecksumConfig>& member, std::int64_t interval) {
      if (!member) return;
      sent = member->LastSnapshotSentAt;
      seconds = interval;
    };
    if (groupType == kGroupHostInfo) {
      pick(entry.HostInfo, intervals.HostInfo);
    } else if (groupType == kGroupServices) {
      pick(entry.Service, intervals.Service);
    } else if (groupType == kGroupDatastore) {
      pick(entry.Datastore, intervals.Datastore);
    }
    // Saturates: a huge interval means "never expires", not an expiry far in the past.
    std::int64_t expiry = 0;
    if (__builtin_add_overflow(sent.Unix(), seconds, &expiry)) {
      expiry = seconds > 0 ? std::numeric_limits<std::int64_t>::max()
                           : std::numeric_limits<std::int64_t>::min();
    }
    // The comparison is strict: a snapshot sent at 1000 with an interval of 300 is still valid at
    // 1300 and expires at 1301.
    if (expiry < clock_->Now().Unix()) {
      log::SharedLog().Debug(
          transactionID,
          "Snapshot Expired detected true for monitoring group type: %s and ipAddress: %s",
          groupType, ipAddress);
      return true;
    }
    return false;
  }

  const StorePtr store_;
  std::shared_ptr<const config::Config> cfg_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace

ChecksumServPtr NewChecksumHandler(ChecksumHandlerOptions options) {
  // StoreOf keys a service without a path by its address, so handlers created without a file each
  // get their own records.
  if (!options.file) options.file = NewChecksumFileService(std::string());
  return std::make_shared<checkSumMD5Handler>(std::move(options));
}

}  // namespace vmwp::checksum
