#include "hosts/heartbeat.h"

#include <algorithm>
#include <utility>

#include "agent/protocol.h"
#include "core/task.h"
#include "log/log.h"
#include "log/shared_log.h"

namespace vmwp::hosts {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr nanoseconds kBaseExtraWait = milliseconds(100);

// The smaller of 100 ms * 2^attempts and `max`, without overflowing for large counts.
nanoseconds ExtraWait(std::int64_t attempts, nanoseconds max) {
  if (attempts < 0) attempts = 0;
  if (attempts >= 40) return max;  // 100 ms * 2^40 is far beyond any configured bound
  return std::min(kBaseExtraWait * (std::int64_t{1} << attempts), max);
}

// The re-registration tasks started after 401 answers; an exception ends its task only.
TaskGroup::ErrorHandler ReportRegistrationFailure() {
  return [](std::string_view, std::string_view what) {
    if (TaskGroup::ReportingStdException()) {
      log::SharedLog().Error("", "RegistrationError", "Re-registration task failed: %v", what);
    } else {
      log::SharedLog().Error("", "RegistrationError", "Re-registration task failed");
    }
  };
}

class hostHeartbeat final : public HeartBeat {
 public:
  explicit hostHeartbeat(HeartbeatParams p) : p_(std::move(p)) {
    if (!p_.sleep) p_.sleep = [](const Context& ctx, nanoseconds d) { return Sleep(ctx, d); };
  }

  void StartHearBeat(const Context& ctx, std::string transactionID) override {
    auto& log = log::SharedLog();
    const std::string& ip = p_.hostInformation.HostIPAddress;
    log.Debug(transactionID, "Started Heartbeat Service for IP %v", ip);
    // Declared here so they are joined before returning.
    TaskGroup registrations(Context::Background(), ReportRegistrationFailure());
    for (;;) {
      if (!p_.sleep(ctx, p_.pingInterval)) return;
      if (!p_.sleep(ctx, ExtraWait(p_.attempts, p_.maxAttemptInterval))) return;
      Check(ctx, transactionID, registrations);
      if (ctx.Cancelled()) return;
      // A closed stop channel also stops the heartbeat: no signal can come any more.
      if (p_.stopHeartbeat.TryReceive() || p_.stopHeartbeat.Closed()) {
        log.Debug(transactionID, "Heartbeat Service for IP %v stopped", ip);
        return;
      }
    }
  }

 private:
  void Check(const Context& ctx, const std::string& tx, TaskGroup& registrations) {
    auto& log = log::SharedLog();
    const std::string& ip = p_.hostInformation.HostIPAddress;
    auto [status, err] = Probe(ip);
    if (err) {
      log.Error(tx, "HostNotActiveError", "Host with IP %q is not active Error : %v", ip, err);
      ++p_.attempts;
      p_.reconnect.Send(ctx, true);
      return;
    }
    log.Debug(tx, "connection succesfull");
    p_.reconnect.Send(ctx, false);
    if (status.State == "poweredOn") {
      if (Error sendErr = SendHeartbeat(tx, registrations)) {
        log.Error(tx, "Response Not OK", "Unable to send heartbeat for : %q - and the error is %v",
                  ip, sendErr);
      } else {
        log.Debug(tx, "Successfully send heartbeat for: %q", ip);
      }
      p_.attempts = 0;
      return;
    }
    log.Error(tx, "HostNotActiveError", "Host with IP %q is not running host status %v", ip,
              std::string(status.State));
  }

  vsphere::HealthCheck Probe(const std::string& ip) const {
    if (!p_.client) return {model::HostStatus{}, MakeError("no client connection")};
    return p_.client->IsVC() ? p_.client->VCManagedHostHealth(ip) : p_.client->Health();
  }

  Error SendHeartbeat(const std::string& tx, TaskGroup& registrations) {
    namespace h = agent::header;
    const model::HostInformation& info = p_.hostInformation;
    if (!p_.agentClient) return MakeError("no agent-core client");
    agent::ExtraHeaders headers{
        {std::string(h::kEsxiHostID), info.UUID},
        {std::string(h::kRegID), info.RegID},
        {std::string(h::kIPAddress), info.HostIPAddress},
        {std::string(h::kRequestID), tx},
        {std::string(h::kForceSend), "true"},
        {std::string(h::kCommunicationMethod), "POST"},
        {std::string(h::kHeartbeatCounter), std::to_string(p_.counter)},
    };
    auto resp = p_.agentClient->SendHeartBeatToAgentCore(tx, p_.heartbeatPath,
                                                         agent::JsonBody(std::string()), headers);
    if (!resp) {
      return MakeError(log::Sprintf("Unable to send heartbeat for host %q and the error is %v",
                                    info.HostIPAddress, resp.error()));
    }
    if (resp->Status == 401) StartRegistration(tx, registrations);
    if (resp->Status != 200) {
      return MakeError(
          log::Sprintf("Unable to send heartbeat for host %q and the response status is %d",
                       info.HostIPAddress, resp->Status));
    }
    if (p_.counter < 0 || p_.counter >= kHeartbeatCounterLimit) p_.counter = 0;
    ++p_.counter;
    return nullptr;
  }

  // Registers this target again in a task of its own, so the loop does not wait for it.
  void StartRegistration(const std::string& tx, TaskGroup& registrations) {
    if (!p_.registerFactory) return;
    HostDataMap hosts{{p_.hostInformation.UUID, vsphere::HostData{p_.hostInformation, p_.client}}};
    registrations.Start("registration", [factory = p_.registerFactory, agentClient = p_.agentClient,
                                         tx, hosts = std::move(hosts), path = p_.registrationPath,
                                         uuid = p_.hostInformation.UUID](const Context&) {
      if (Error err = factory->RegisterHost(tx, hosts, *agentClient, path, uuid)) {
        log::SharedLog().Error(tx, "RegistrationError", "Re-registration of host %s failed: %v",
                               uuid, err);
      }
    });
  }

  HeartbeatParams p_;
};

}  // namespace

HeartBeatPtr NewHostHeartbeat(HeartbeatParams p) {
  return std::make_shared<hostHeartbeat>(std::move(p));
}

}  // namespace vmwp::hosts
