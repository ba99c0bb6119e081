#pragma once
// Delivery with change detection: the MD5 of the body is compared with the stored checksum of
// its host and group; an unchanged body within its snapshot interval is held back when asked,
// anything else is sent, and after the agent core took a changed body the new checksum is
// stored with the time of the store.
#include <functional>
#include <string_view>

#include "agent/client.h"
#include "checksum/checksum.h"
#include "core/clock.h"
#include "log/log.h"

namespace vmwp::broadcast {

struct GatedSend {
  std::string_view transactionID;
  std::string_view group;      // the checksum file member
  std::string_view ipAddress;  // the checksum file entry
  std::string_view dataPath;
  const agent::ExtraHeaders& headers;
  const agent::JsonBody& body;
  bool skipUnchanged = true;
  // Error records: code, and the lines for a failed send (%v: the error) and for a status
  // other than 200 (%v: the status).
  std::string_view errorCode;
  log::Format sendFailed;
  log::Format badStatus;
  // Logs the outcome of the change test before anything is sent or held back.
  std::function<void(bool changed)> logDecision;
};

// Failures are logged with the texts of `s`. True when the agent core took the body (status 200)
// or it was held back as unchanged.
bool SendIfChanged(const GatedSend& s, checksum::ChecksumServ& checksums, Clock& clock,
                   agent::Client& client);

}  // namespace vmwp::broadcast
