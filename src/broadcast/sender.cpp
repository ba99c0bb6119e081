/*
 * Delivers one message to the agent core and reports the outcome as a bool. Groups accepted by
 * IsChangeDetected are handed to SendIfChanged together with the checksum service, the clock and
 * the client. The rest are posted directly, and validateCheckSum has no effect on them. Both paths
 * are given the same two error texts, and the transaction ID they log under comes from the
 * message's own headers.
 */
#include "broadcast/sender.h"

#include "agent/protocol.h"
#include "broadcast/gated_send.h"
#include "log/shared_log.h"

namespace vmwp::broadcast {
namespace {

// A missing header gives an empty string instead of an error, so a message without a request ID
// goes out with an empty one.
std::string HeaderValue(const agent::ExtraHeaders& headers, std::string_view name) {
  const auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

constexpr const char* kSendFailed = "Failed to send metric details. Error : %v";
constexpr const char* kBadStatus = "Failed to send metric details. server response code : %v";

}  // namespace

bool IsChangeDetected(std::string_view monitoringGroupType) {
  return monitoringGroupType == checksum::kGroupServices ||
         monitoringGroupType == checksum::kGroupDatastore;
}

// The change-detected path dereferences checksums_ and clock_ without a test, so neither may be
// null.
Sender::Sender(checksum::ChecksumServPtr checksums, agent::Client& client,
               std::shared_ptr<Clock> clock)
    : checksums_(std::move(checksums)), client_(client), clock_(std::move(clock)) {}

bool Sender::BroadcastToAgentCore(const std::string& monitoringGroupType,
                                  const std::string& dataPath, const agent::ExtraHeaders& headers,
                                  const agent::JsonBody& body, bool validateCheckSum) {
  log::Log& logger = log::SharedLog();
  const std::string broadcastMsg = monitoringGroupType + " Broadcaster";
  const std::string transactionID = HeaderValue(headers, agent::header::kRequestID);

  if (IsChangeDetected(monitoringGroupType)) {
    const std::string ip = HeaderValue(headers, agent::header::kIPAddress);
    return SendIfChanged(
        {.transactionID = transactionID,
         .group = monitoringGroupType,
         .ipAddress = ip,
         .dataPath = dataPath,
         .headers = headers,
         .body = body,
         .skipUnchanged = validateCheckSum,
         .errorCode = broadcastMsg,
         .sendFailed = kSendFailed,
         .badStatus = kBadStatus,
         .logDecision =
             [&](bool changed) {
               // With validateCheckSum false the second message is logged even for an unchanged
               // body, which is why it prints both flags.
               if (!changed && validateCheckSum) {
                 logger.Debug(transactionID,
                              "No change detected for data : %+v for monitoring group type : %s",
                              body.text(), monitoringGroupType);
                 return;
               }
               logger.Debug(transactionID,
                            "change detected  : %v OR isFalse validateCheckSum : %v for data %+v "
                            "for monitoring group type:  %s",
                            changed, validateCheckSum, body.text(), monitoringGroupType);
             }},
        *checksums_, *clock_, client_);
  }

  auto resp = client_.SendJSONWithExtraHeader(transactionID, dataPath, body, headers);
  if (!resp) {
    logger.Error(transactionID, broadcastMsg, kSendFailed, resp.error());
    return false;
  }
  // Only 200 counts as delivered: a 204, for example, is logged and returns false.
  if (resp->Status != 200) {
    logger.Error(transactionID, broadcastMsg, kBadStatus, resp->Status);
    return false;
  }
  return true;
}

}  // namespace vmwp::broadcast
