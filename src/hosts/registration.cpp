/*
 * Turns vSphere host descriptions into provisioning records, sends them to the agent core, and
 * tells the core when hosts are removed. registerHost reads a record through a
 * RegistrationService, picking the direct or the vCenter lookup by the entry's client, and then
 * sends it; in the bulk case the reads overlap while the sends run one by one.
 * populateHostRegistrationObj does the mapping for both lookups. Deregistration reads nothing from
 * vSphere and works from the table entry alone. The classes keep nothing between calls beyond what
 * their constructors received.
 */
#include "hosts/registration.h"

#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "agent/protocol.h"
#include "core/parallel.h"
#include "core/time.h"
#include "log/log.h"
#include "log/shared_log.h"

namespace vmwp::hosts {
namespace {

namespace h = agent::header;

const std::vector<std::string> kHostTypes{"HostSystem"};
// Both lookups request these three property sets; populateHostRegistrationObj skips the fields of
// a set that is absent from the answer.
const std::vector<std::string> kHostProps{"summary", "config", "hardware"};

// The argument list of an outcome line as it appears in the message: "[a b]".
std::string ArgList(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += args[i];
  }
  return out + "]";
}

// Logs the outcome of one request to the agent core. `text` holds one %s for the argument list.
void checkForNotOkResponse(std::string_view tx, const Result<agent::Response>& resp,
                           std::string_view text, const std::vector<std::string>& args) {
  auto& log = log::SharedLog();
  const std::string list = ArgList(args);
  // A failed request and a bad status are separate cases, because a failed one has no Status to
  // read.
  if (!resp) {
    // The error fills the first placeholder and the list the one inside text, so the values must
    // be passed in this order.
    const std::string format = "Error Occured : %+v " + std::string(text);
    log.Error(tx, "UnableToSendRequest", format, resp.error(), list);
  } else if (resp->Status != 200) {
    const std::string format = "Response Not ok : %v " + std::string(text);
    log.Error(tx, "Response Not OK", format, resp->Status, list);
  } else {
    const std::string format = "Success : " + std::string(text);
    log.Info(tx, format, list);
  }
}

std::chrono::system_clock::time_point SystemNow() { return std::chrono::system_clock::now(); }

// Asks an entry's client for its HostSystem objects at each call and keeps none of them.
class registrationImpl final : public RegistrationService {
 public:
  // Calling an empty std::function throws std::bad_function_call, so an empty now is replaced by
  // the system clock here.
  explicit registrationImpl(NowFunc now) : now_(now ? std::move(now) : NowFunc(SystemNow)) {}

  Result<model::ProvisioningData> GetHostRegistrationData(const vsphere::HostData& host,
                                                          std::string_view) override {
    if (!host.Client) return MakeError("Error occured while getting host obj : no client");
    auto objects = host.Client->GetHostInfo(kHostTypes, kHostProps);
    if (!objects) {
      return MakeError(log::Sprintf("Error occured while getting host obj : %v", objects.error()));
    }
    model::ProvisioningData data;
    // Taken once, so that all objects of this answer carry the same time stamp.
    const auto now = now_();
    // All objects write into the one record: a later one overwrites the fields it carries, and an
    // empty answer leaves a record with just LegacyRegID set.
    for (const vsphere::HostSystem& hs : *objects) populateHostRegistrationObj(hs, now, data);
    data.Endpoint.LegacyRegID = host.HostInformation.RegID;
    return data;
  }

  Result<model::ProvisioningData> GetVCenterManagedHostRegistrationData(
      std::string_view transactionID, const HostDataMap& hosts, const std::string& uuid) override {
    for (const auto& [key, entry] : hosts) {
      // Entries without a client and those logged in directly to a host are passed over; only
      // vCenter clients are searched.
      if (!entry.Client || !entry.Client->IsVC()) continue;
      auto objects = entry.Client->GetHostInfo(kHostTypes, kHostProps);
      if (!objects) {
        log::SharedLog().Error(
            transactionID, "Error Code",
            "Error while Getting Host Data from One of the Virtual Center Error : %+v",
            objects.error());
        // A vCenter that fails does not end the search, since the host may still be found through
        // another.
        continue;
      }
      for (const vsphere::HostSystem& hs : *objects) {
        // hardware is optional and has to be tested before its UUID is read. The comparison is
        // exact, and the first match ends the search.
        if (!hs.hardware || hs.hardware->system_info.uuid != uuid) continue;
        model::ProvisioningData data;
        populateHostRegistrationObj(hs, now_(), data);
        // RegID comes from the entry keyed by the wanted UUID, which need not be the entry whose
        // client found the host.
        auto it = hosts.find(uuid);
        if (it != hosts.end()) data.Endpoint.LegacyRegID = it->second.HostInformation.RegID;
        return data;
      }
    }
    return MakeError("Not able to fetch Registration Information for ESXI Host");
  }

 private:
  NowFunc now_;
};

class registerHost final : public RegisterationFactory {
 public:
  explicit registerHost(RegistrationServicePtr service) : service_(std::move(service)) {}

  void RegisterALLHost(std::string_view transactionID, const HostDataMap& hosts,
                       agent::Client& client, const std::string& registrationPath) override {
    // The records are read a few hosts at a time, so that one host that does not answer holds
    // up only itself; they are sent in table order, as one after another would send them.
    std::vector<const std::string*> uuids;
    // The collected pointers refer to keys of hosts, so the table must not change until the reads
    // are done.
    for (const auto& [uuid, entry] : hosts) {
      if (entry.Client) uuids.push_back(&uuid);
    }
    // One slot per read: each call writes just its own element, so the vector needs no lock, but
    // it must not be resized while the reads run.
    std::vector<std::optional<Result<model::ProvisioningData>>> data(uuids.size());
    RunBounded(uuids.size(), kRegistrationConcurrency,
               [&](std::size_t i) { data[i] = Read(transactionID, hosts, *uuids[i]); });
    std::size_t next = 0;
    // The condition and order match the loop that filled uuids, which keeps next in step with
    // data. With entries A, B (no client) and C, data holds A and C; B is logged and C takes slot
    // 1.
    for (const auto& [uuid, entry] : hosts) {
      if (entry.Client) {
        (void)Send(transactionID, hosts, client, registrationPath, std::move(*data[next++]));
        continue;
      }
      const model::HostInformation& info = entry.HostInformation;
      log::SharedLog().Error(transactionID, "HostNotFoundError",
                             "Host entry with UUID %s IP : %s Key Name : %s not registered, No "
                             "Client Connection Found",
                             info.UUID, info.HostIPAddress, info.KeyName);
    }
  }

  Error RegisterHost(std::string_view transactionID, const HostDataMap& hosts,
                     agent::Client& client, const std::string& registrationPath,
                     const std::string& uuid) override {
    return Send(transactionID, hosts, client, registrationPath, Read(transactionID, hosts, uuid));
  }

 private:
  static constexpr std::size_t kRegistrationConcurrency = 8;

  // The provisioning record of the entry with `uuid`, read from its server.
  Result<model::ProvisioningData> Read(std::string_view transactionID, const HostDataMap& hosts,
                                       const std::string& uuid) {
    log::SharedLog().Debug(transactionID, "Registering host with UUID %s", uuid);
    auto entry = hosts.find(uuid);
    if (entry == hosts.end()) {
      return Wrap(MakeError("no host entry with UUID " + uuid),
                  "In RegisterHost function failed to get host information");
    }
    // A null client also takes the direct path, where GetHostRegistrationData returns its
    // no-client error instead of dereferencing it.
    Result<model::ProvisioningData> data =
        entry->second.Client && entry->second.Client->IsVC()
            ? service_->GetVCenterManagedHostRegistrationData(transactionID, hosts, uuid)
            : service_->GetHostRegistrationData(entry->second, transactionID);
    if (!data) {
      return Wrap(data.error(), "In RegisterHost function failed to get host information");
    }
    return data;
  }

  // Sends a record read by Read (or returns its error).
  static Error Send(std::string_view transactionID, const HostDataMap& hosts, agent::Client& client,
                    const std::string& registrationPath, Result<model::ProvisioningData> data) {
    if (!data) return data.error();
    // The message is identified by the hardware UUID in the record, not by the table key it was
    // read under. If no entry has that UUID as its key, the IP address header is left out.
    const std::string& identity = data->SysInfo.VirtualMachineIdentity;
    agent::ExtraHeaders headers{{std::string(h::kEsxiHostID), identity}};
    if (auto same = hosts.find(identity); same != hosts.end()) {
      headers[std::string(h::kIPAddress)] = same->second.HostInformation.HostIPAddress;
      if (same->second.HostInformation.RegID.empty()) headers[std::string(h::kRegID)] = "0";
    }
    // An empty registration id goes out as 0 in the body, whatever the header lookup above found.
    if (data->Endpoint.LegacyRegID.empty()) data->Endpoint.LegacyRegID = "0";
    auto resp = client.SendJSONWithExtraHeader(transactionID, registrationPath,
                                               agent::JsonBody(*data), headers);
    checkForNotOkResponse(transactionID, resp, "Registration for host with UUID  %s", {identity});
    // Only a request that failed comes back as an error; an answer with a status other than 200 is
    // logged above and still yields nullptr.
    return resp ? nullptr : resp.error();
  }

  RegistrationServicePtr service_;
};

// Sends one delete message per entry over the heartbeat path. It uses just the stored host
// information, so it also works for entries that have already been taken out of the live table.
class deregisterImpl final : public DeRegisterService {
 public:
  deregisterImpl(std::string heartbeatPath, NowFunc now)
      : heartbeatPath_(std::move(heartbeatPath)), now_(now ? std::move(now) : NowFunc(SystemNow)) {}

  void DeRegisterHosts(std::string_view transactionID, const HostDataMap& hosts,
                       agent::Client& client) override {
    // The outcome for one host is logged and does not stop the loop, so the remaining hosts are
    // still reported.
    for (const auto& [uuid, entry] : hosts) {
      log::SharedLog().Info(transactionID, "Started deregistration for host with UUID  : %s", uuid);
      agent::ExtraHeaders headers{
          {std::string(h::kEsxiHostID), uuid},
          {std::string(h::kAgentDeleteSource), "UninstalledEndpoint"},
          {std::string(h::kAgentDeleteTimestamp), FormatDeleteTimestamp(now_())},
          {std::string(h::kRequestID), std::string(transactionID)},
          {std::string(h::kForceSend), "true"},
          {std::string(h::kCommunicationMethod), "DELETE"},
          {std::string(h::kIPAddress), entry.HostInformation.HostIPAddress},
      };
      // The body is an empty string; what the message says is carried by the headers.
      auto resp = client.SendHeartBeatToAgentCore(transactionID, heartbeatPath_,
                                                  agent::JsonBody(std::string()), headers);
      checkForNotOkResponse(transactionID, resp, "DeRegistration for host with UUID %s", {uuid});
    }
  }

 private:
  std::string heartbeatPath_;
  NowFunc now_;
};

}  // namespace

// Fills out in place and clears nothing first: a section missing from host leaves the matching
// fields as they were.
void populateHostRegistrationObj(const vsphere::HostSystem& host,
                                 std::chrono::system_clock::time_point now,
                                 model::ProvisioningData& out) {
  model::SystemInfo& si = out.SysInfo;
  if (host.summary) {
    const vsphere::HostSummary& s = *host.summary;
    out.PublicIPAddress = s.management_server_ip.value_or("");
    si.HostName = s.name.value_or("");
    if (s.product) {
      si.OsName = s.product->full_name;
      si.OsType = s.product->os_type;
      si.OsVersion = s.product->version;
    }
    if (s.has_hardware) {
      out.VMHostUUID = s.hardware_uuid.value_or("");
      si.ProcessorType = s.cpu_model.value_or("");
    }
  }
  if (host.hardware) {
    const vsphere::HostSystemIdentity& id = host.hardware->system_info;
    si.SystemManufacturerReference = id.vendor;
    si.VirtualMachineIdentity = id.uuid;
    si.BiosSerial = id.serial_number;
    // Has to follow the summary block: when both sections are present, the UUID from hardware
    // replaces the one from the summary.
    out.VMHostUUID = id.uuid;
  }
  if (host.config && host.config->network) {
    // The first adapter with a non-empty address is used: for the addresses "", "m1", "m2" the
    // record gets m1.
    for (const vsphere::PhysicalNic& nic : host.config->network->pnic) {
      if (!nic.mac.empty()) {
        si.MacAddress = nic.mac;
        break;
      }
    }
  }
  si.TimestampUTC = Time::FromSys(now).UTC();
  si.EndpointType = "Vmware-Esxi";
}

std::string FormatDeleteTimestamp(std::chrono::system_clock::time_point t) {
  // These have to be UTC fields, because the zone suffix appended at the end is a constant.
  const Time::Fields f = Time::FromSys(t).UTC().Local();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", f.year, f.month, f.day, f.hour,
                f.minute, f.second);
  std::string out = buf;
  // Whole seconds get no fraction. Otherwise nine digits are written and trailing zeros cut, so
  // 120000000 ns becomes .120000000 and then .12. A non-zero value has a non-zero digit, which
  // stops the cut before the point is reached.
  if (f.nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", static_cast<int>(f.nanos));
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  return out + " +0000 UTC";
}

// An empty now selects the system clock.
RegistrationServicePtr NewRegistrationService(NowFunc now) {
  return std::make_shared<registrationImpl>(std::move(now));
}

RegisterationFactoryPtr NewRegisterationFactory(RegistrationServicePtr service) {
  return std::make_shared<registerHost>(std::move(service));
}

RegisterationFactoryPtr NewRegisterationFactory() {
  return NewRegisterationFactory(NewRegistrationService());
}

DeRegisterServicePtr NewDeRegisterService(std::string heartbeatPath, NowFunc now) {
  return std::make_shared<deregisterImpl>(std::move(heartbeatPath), std::move(now));
}

// The empty NowFunc makes deregisterImpl fall back to SystemNow.
DeRegisterServicePtr NewDeRegisterService(std::string heartbeatPath) {
  return NewDeRegisterService(std::move(heartbeatPath), {});
}

}  // namespace vmwp::hosts
