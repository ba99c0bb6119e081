/*
 * Turns what the host manager knows into JSON messages for the agent core, through two
 * broadcasters. The first retrieves the servers, looks up each host's address and identifiers in
 * the manager's table and passes one message per host to SendIfChanged, which may hold it back.
 * The second walks the same kind of table for vCenter connections and sends the information of
 * each without a change test. In both, a failed send is logged and the next entry is tried; only a
 * failed retrieval in the first makes Broadcast return an error.
 */
#include "broadcast/hosts_info.h"

#include "agent/protocol.h"
#include "broadcast/gated_send.h"
#include "core/pass_tally.h"
#include "log/shared_log.h"
#include "model/host_model.h"

namespace vmwp::broadcast {
namespace {

constexpr std::string_view kHostInfoError = "hostInfoBroadcastError";
constexpr std::string_view kVCenterError = "VCenterBroadCastError";

class hostsInfoBroadcaster final : public Broadcaster {
 public:
  hostsInfoBroadcaster(hosts::ManagerPtr hm, std::string dataPath,
                       checksum::ChecksumServPtr checksumSrv, std::shared_ptr<Clock> clockObj)
      : hm(std::move(hm)),
        dataPath(std::move(dataPath)),
        checksumSrv(std::move(checksumSrv)),
        clockObj(std::move(clockObj)) {}

  Error Broadcast(std::string_view transactionID, const Context& ctx,
                  agent::Client& client) override {
    log::Log& logger = log::SharedLog();
    logger.Debug(transactionID, "hosts-info-broadcaster: retrieving host information...");
    auto servers = hm->HostsInformationUntil(ctx, transactionID);
    if (!servers) {
      // Only a debug line, because the returned error is logged at error level by the broadcast
      // loop.
      logger.Debug(transactionID, "failed to get host information %v", servers.error());
      return Wrap(servers.error(), "failed to get host information");
    }
    agent::ExtraHeaders headers;
    // Fetched once, after the retrieval, so that all hosts of this pass are looked up in the same
    // table.
    const hosts::HostDataMap table = hm->GetAllHosts();
    for (const model::Server& server : *servers) {
      for (const model::HostSystem& host : server.Hosts) {
        // Tested before each host, so a cancellation takes effect between two messages and never
        // cuts one short here. It returns nullptr because the broadcast loop would log an error as
        // a failed pass.
        if (ctx.Cancelled()) {
          logger.Info(transactionID,
                      "hosts-info-broadcaster: cancelled before every host was sent");
          return nullptr;
        }
        SendHost(transactionID, client, headers, table, server, host);
      }
    }
    logger.Info(transactionID,
                "hosts-info-broadcaster: All host info broadcast completed,check log for failed "
                "broadcast");
    return nullptr;
  }

 private:
  // Wraps the host in a server list of length one. Product information and UUID come from the
  // host, GUID and address from the table, and only IsVCenter from the surrounding server. A
  // server with three hosts therefore leads to three messages, each a list with one server and one
  // host.
  void SendHost(std::string_view tx, agent::Client& client, agent::ExtraHeaders& headers,
                const hosts::HostDataMap& table, const model::Server& server,
                const model::HostSystem& host) {
    log::Log& logger = log::SharedLog();
    logger.Debug(tx, "hosts-info-broadcaster: sending host information with UUID %s", host.UUID);
    model::HostInformation info;
    // A host that is not in the table is still sent; the fields taken from info then keep their
    // default values.
    if (const auto it = table.find(host.UUID); it != table.end()) {
      info = it->second.HostInformation;
    }
    // The map is reused from host to host. That works because the same three keys are assigned on
    // each call; a key set for some hosts only would carry over to the next one.
    headers[std::string(agent::header::kEsxiHostID)] = host.UUID;
    headers[std::string(agent::header::kIPAddress)] = info.HostIPAddress;
    headers[std::string(agent::header::kRegID)] = info.RegID;

    model::Servers list(1);
    model::Server& one = list.front();
    one.ProductInfo = host.ProductInfo;
    one.UUID = host.UUID;
    one.GUID = info.GUID;
    one.Address = info.HostIPAddress;
    one.Hosts = {host};
    one.IsVCenter = server.IsVCenter;
    const agent::JsonBody body(list);
    // The test also spares building the second JsonBody, which exists only for its debug line.
    if (logger.Enabled(log::kLevelDebug)) {
      logger.Debug(tx, "hosts-info-broadcaster: sending host information with Data %v",
                   body.text());
      logger.Debug(tx, "hosts-info-broadcaster: sending host information with Data with index 0 %v",
                   agent::JsonBody(one).text());
    }

    const std::string& ip = info.HostIPAddress;
    // GatedSend keeps headers and body by reference and the address as a view, so these must live
    // until the call returns. The result is dropped, since failures are logged inside and the next
    // host follows either way.
    SendIfChanged({.transactionID = tx,
                   .group = checksum::kGroupHostInfo,
                   .ipAddress = ip,
                   .dataPath = dataPath,
                   .headers = headers,
                   .body = body,
                   .skipUnchanged = true,
                   .errorCode = kHostInfoError,
                   .sendFailed = "Failed to send Host details. Error : %v",
                   .badStatus = "Server Response status code : %d",
                   .logDecision =
                       [&](bool changed) {
                         if (!changed) {
                           logger.Debug(tx,
                                        "No change detected for data : %+v for monitoring group "
                                        "type : %s and for esxiHost : %s",
                                        body.text(), checksum::kGroupHostInfo, ip);
                           return;
                         }
                         // Also logged when the content is the same but the snapshot interval has
                         // run out, as the change test counts that as changed.
                         logger.Debug(tx,
                                      "change detected %v for data %+v for monitoring group "
                                      "type:  %s and for esxiHost : %s",
                                      true, body.text(), checksum::kGroupHostInfo, ip);
                       }},
                  *checksumSrv, *clockObj, client);
  }

  hosts::ManagerPtr hm;
  std::string dataPath;
  checksum::ChecksumServPtr checksumSrv;
  std::shared_ptr<Clock> clockObj;
};

class vcenterInfoBroadcaster final : public Broadcaster {
 public:
  vcenterInfoBroadcaster(hosts::ManagerPtr hm, std::string dataPath,
                         hosts::VCenterManagerPtr vcenterManager)
      : hm(std::move(hm)),
        dataPath(std::move(dataPath)),
        vcenterManager(std::move(vcenterManager)) {}

  // Returns nullptr whatever the agent core answers, so the failures of single connections show up
  // in the log only.
  Error Broadcast(std::string_view transactionID, const Context& /*ctx*/,
                  agent::Client& client) override {
    log::Log& logger = log::SharedLog();
    const hosts::HostDataMap table = hm->GetAllHosts();
    logger.Debug(transactionID, "Started Sending Vcenter Information");
    agent::ExtraHeaders headers;
    for (const auto& [uuid, data] : table) {
      // The null test has to come first, as a table entry may have no client. Connections that are
      // not to a vCenter are skipped.
      if (!data.Client || !data.Client->IsVC()) continue;
      const model::VCenterInfo info = vcenterManager->GetVCenterInfo(transactionID, *data.Client);
      // Adds to the tally that the broadcast loop sets up around the pass. It stands before the
      // send, so the count does not depend on the agent core's answer.
      CountHost(true);
      headers[std::string(agent::header::kVcenterID)] = uuid;
      auto resp =
          client.SendJSONWithExtraHeader(transactionID, dataPath, agent::JsonBody(info), headers);
      // No answer at all and an answer other than 200 are separate cases, because only the second
      // has a status to log.
      if (!resp) {
        logger.Error(transactionID, kVCenterError,
                     "failed to send information to agentcore for UUID %s Error %+v", uuid,
                     resp.error());
      } else if (resp->Status != 200) {
        logger.Error(transactionID, kVCenterError,
                     "Agent Core Returned NOT OK,Server Response status code : %d", resp->Status);
      }
    }
    logger.Debug(transactionID,
                 "vcenter-Information-broadcaster: All Vcenter Info sent successfully check log "
                 "for failed broadcast");
    return nullptr;
  }

 private:
  hosts::ManagerPtr hm;
  std::string dataPath;
  hosts::VCenterManagerPtr vcenterManager;
};

}  // namespace

// All three pointers must be set: Broadcast and SendHost use them without a null test.
BroadcasterPtr NewHostsInfoBroadcaster(hosts::ManagerPtr hm, std::string dataPath,
                                       checksum::ChecksumServPtr checksumSrv,
                                       std::shared_ptr<Clock> clockObj) {
  return std::make_shared<hostsInfoBroadcaster>(std::move(hm), std::move(dataPath),
                                                std::move(checksumSrv), std::move(clockObj));
}

// A null vcenterManager would not show here, but only when a pass meets the first vCenter
// connection.
BroadcasterPtr NewVCenterInfoBroadcaster(hosts::ManagerPtr hm, std::string dataPath,
                                         hosts::VCenterManagerPtr vcenterManager) {
  return std::make_shared<vcenterInfoBroadcaster>(std::move(hm), std::move(dataPath),
                                                  std::move(vcenterManager));
}

}  // namespace vmwp::broadcast
