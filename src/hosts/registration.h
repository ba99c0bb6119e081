#pragma once
// Registering monitored hosts as endpoints of the agent core (a provisioning record built from
// the host's hardware and software description) and deregistering hosts that left the list.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/client.h"
#include "core/error.h"
#include "hosts/manager.h"
#include "model/provisioning.h"
#include "vsphere/client.h"
#include "vsphere/records.h"

namespace vmwp::hosts {

class RegisterationFactory {
 public:
  virtual ~RegisterationFactory() = default;
  // Registers every entry of `hosts`; entries without a client are logged and skipped.
  virtual void RegisterALLHost(std::string_view transactionID, const HostDataMap& hosts,
                               agent::Client& client, const std::string& registrationPath) = 0;
  // Registers the entry with `uuid`; `hosts` is also the search space for vCenter-managed hosts.
  virtual Error RegisterHost(std::string_view transactionID, const HostDataMap& hosts,
                             agent::Client& client, const std::string& registrationPath,
                             const std::string& uuid) = 0;
};
using RegisterationFactoryPtr = std::shared_ptr<RegisterationFactory>;
RegisterationFactoryPtr NewRegisterationFactory();  // registerHost over a registrationImpl

class DeRegisterService {
 public:
  virtual ~DeRegisterService() = default;
  virtual void DeRegisterHosts(std::string_view transactionID, const HostDataMap& hosts,
                               agent::Client& client) = 0;
};
using DeRegisterServicePtr = std::shared_ptr<DeRegisterService>;
DeRegisterServicePtr NewDeRegisterService(std::string heartbeatPath);  // deregisterImpl

// The current time; replaceable so tests can fix the time stamps.
using NowFunc = std::function<std::chrono::system_clock::time_point()>;

// Builds provisioning records from the vSphere description of hosts.
class RegistrationService {
 public:
  virtual ~RegistrationService() = default;
  // A stand-alone host: described by its own client.
  virtual Result<model::ProvisioningData> GetHostRegistrationData(
      const vsphere::HostData& host, std::string_view transactionID) = 0;
  // A vCenter-managed host: found among the hosts of every vCenter client of `hosts` by its
  // hardware system UUID.
  virtual Result<model::ProvisioningData> GetVCenterManagedHostRegistrationData(
      std::string_view transactionID, const HostDataMap& hosts, const std::string& uuid) = 0;
};
using RegistrationServicePtr = std::shared_ptr<RegistrationService>;

RegistrationServicePtr NewRegistrationService(NowFunc now = {});
RegisterationFactoryPtr NewRegisterationFactory(RegistrationServicePtr service);
DeRegisterServicePtr NewDeRegisterService(std::string heartbeatPath, NowFunc now);

// Fills `out` from one HostSystem read with "summary", "config" and "hardware".
void populateHostRegistrationObj(const vsphere::HostSystem& host,
                                 std::chrono::system_clock::time_point now,
                                 model::ProvisioningData& out);

// The deregistration time stamp: "2024-03-01 12:00:05.12 +0000 UTC".
std::string FormatDeleteTimestamp(std::chrono::system_clock::time_point t);

}  // namespace vmwp::hosts
