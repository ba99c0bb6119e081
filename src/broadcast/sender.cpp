#include "broadcast/sender.h"

#include "agent/protocol.h"
#include "broadcast/checksum_store.h"
#include "log/shared_log.h"

namespace vmwp::broadcast {
namespace {

constexpr agent::ResponseStatus kStatusOK = 200;

std::string HeaderValue(const agent::ExtraHeaders& headers, std::string_view name) {
  const auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

// The inputs of the response check.
struct checkRespParam {
  std::string_view transactionID;
  std::string_view newCheckSum;
  std::string ipAddress;
  const agent::Response* resp;
  std::string_view monitoringGroupType;
  bool changed;
  std::string_view broadcastMsg;
};

// Stores the new checksum once the agent core has taken a changed body.
void checkRespAndSetChecksum(const checkRespParam& p, ChecksumServ& checksums, Clock& clock) {
  log::Log& logger = log::SharedLog();
  if (p.resp->Status != kStatusOK) {
    logger.Error(p.transactionID, p.broadcastMsg,
                 "Failed to send metric details. server response code : %v", p.resp->Status);
    return;
  }
  if (!p.changed) return;
  // The time of this store, not of an earlier reading.
  clock.Now();
  const Time at = clock.UTC();
  if (auto err = checksums.SetChecksumData(p.transactionID, p.newCheckSum, at,
                                           p.monitoringGroupType, p.ipAddress)) {
    logger.Error(p.transactionID, p.broadcastMsg, "Failed to update config file. Error : %v", err);
  }
}

}  // namespace

bool IsChangeDetected(std::string_view monitoringGroupType) {
  return monitoringGroupType == kGroupServices || monitoringGroupType == kGroupDatastore;
}

BroadCast::BroadCast(ChecksumServPtr checksumHadler, agent::Client& client,
                     std::shared_ptr<Clock> clockObj)
    : checksumHadler(std::move(checksumHadler)),
      client(client),
      clockObj(clockObj ? std::move(clockObj) : std::shared_ptr<Clock>(NewRealClock())) {}

void BroadCast::BroadcastToAgentCore(const std::string& monitoringGroupType,
                                     const std::string& dataPath,
                                     const agent::ExtraHeaders& headers,
                                     const agent::JsonBody& body, bool validateCheckSum) {
  log::Log& logger = log::SharedLog();
  const std::string broadcastMsg = monitoringGroupType + " Broadcaster";
  const std::string transactionID = HeaderValue(headers, agent::header::kRequestID);
  std::string checksum;
  bool changed = false;

  if (IsChangeDetected(monitoringGroupType)) {
    auto md5 = checksumHadler->GetMD5OnData(body);
    if (md5) {
      checksum = std::move(*md5);
    } else {
      logger.Error(transactionID, broadcastMsg, "Failed to get checksun value. Error : %v",
                   md5.error());
    }
    const std::string ip = HeaderValue(headers, agent::header::kIPAddress);
    changed = checksumHadler->ValidateChange(transactionID, checksum, monitoringGroupType, ip);
    if (!changed && validateCheckSum) {
      logger.Debug(transactionID,
                   "No change detected for data : %+v for monitoring group type : %s", body.text(),
                   monitoringGroupType);
      return;
    }
    logger.Debug(transactionID,
                 "change detected  : %v OR isFalse validateCheckSum : %v for data %+v for "
                 "monitoring group type:  %s",
                 changed, validateCheckSum, body.text(), monitoringGroupType);
  }

  auto resp = client.SendJSONWithExtraHeader(transactionID, dataPath, body, headers);
  if (!resp) {
    logger.Error(transactionID, broadcastMsg, "Failed to send metric details. Error : %v",
                 resp.error());
    return;
  }

  checkRespAndSetChecksum({transactionID, checksum, HeaderValue(headers, agent::header::kIPAddress),
                           &*resp, monitoringGroupType, changed, broadcastMsg},
                          *checksumHadler, *clockObj);
}

}  // namespace vmwp::broadcast
