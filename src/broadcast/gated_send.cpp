/*
 * Decides by checksum whether a body goes to the agent core, and stores a new checksum only after
 * a 200 answer, so that a failed delivery does not count as the last one.
 */
#include "broadcast/gated_send.h"

#include "log/shared_log.h"

namespace vmwp::broadcast {

bool SendIfChanged(const GatedSend& s, checksum::ChecksumServ& checksums, Clock& clock,
                   agent::Client& client) {
  log::Log& logger = log::SharedLog();
  std::string sum;
  if (auto md5 = checksums.GetMD5OnData(s.body)) {
    sum = std::move(*md5);
  } else {
    logger.Error(s.transactionID, s.errorCode, "Failed to get checksun value. Error : %v",
                 md5.error());
  }
  const bool changed = checksums.ValidateChange(s.transactionID, sum, s.group, s.ipAddress);
  if (s.logDecision) s.logDecision(changed);
  if (!changed && s.skipUnchanged) return true;

  auto resp = client.SendJSONWithExtraHeader(s.transactionID, s.dataPath, s.body, s.headers);
  if (!resp) {
    logger.Error(s.transactionID, s.errorCode, s.sendFailed, resp.error());
    return false;
  }
  if (resp->Status != 200) {
    logger.Error(s.transactionID, s.errorCode, s.badStatus, resp->Status);
    return false;
  }
  // Reached when an unchanged body was sent because skipUnchanged is false. The stored time stays
  // as it was, so such sends do not prolong the snapshot interval.
  if (!changed) return true;
  // The time of this store, not of an earlier reading.
  clock.Now();
  // The body is already delivered, so a failed store is only logged.
  if (auto err =
          checksums.SetChecksumData(s.transactionID, sum, clock.UTC(), s.group, s.ipAddress)) {
    logger.Error(s.transactionID, s.errorCode, "Failed to update config file. Error : %v", err);
  }
  return true;
}

}  // namespace vmwp::broadcast
