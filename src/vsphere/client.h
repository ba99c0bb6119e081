#pragma once
// Client creation and API version detection: turns a configured target into a logged-in vSphere
// session, probes API versions, reads hosts and virtual machines and probes host health.
#include <atomic>
#include <boost/url/url.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/channel.h"
#include "core/context.h"
#include "core/error.h"
#include "model/host.h"
#include "model/host_model.h"
#include "vsphere/engine.h"
#include "vsphere/http_client.h"
#include "vsphere/vim.h"

namespace vmwp::vsphere {

// How every vSphere connection talks: certificate verification (insecureSkipVerify, CA bundle),
// the response size limit and the page size of property retrievals. Start-up sets them and a
// configuration reload sets them again; connections opened afterwards use the new values. The cap
// on requests in flight per server applies to the process's engine at once.
struct TransportSettings {
  TlsSettings tls;
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
  std::int32_t retrieve_page_size = kDefaultRetrievePageSize;
  std::size_t max_in_flight_per_server = kDefaultMaxInFlightPerServer;

  friend bool operator==(const TransportSettings&, const TransportSettings&) = default;
};
void SetTransportSettings(TransportSettings settings);
TransportSettings GetTransportSettings();
// A SOAP connection's settings: no bound on the whole call, which may be a large retrieval, but
// a call that receives nothing for `kSoapStallTimeout` fails.
inline constexpr std::chrono::seconds kSoapStallTimeout{30};
HttpSettings SoapSettings();
// The whole-call bound of the probes (service versions, health, API version).
inline constexpr std::chrono::seconds kProbeTimeout{30};

// "https://" + escaped user information + "@" + address + "/sdk".
Result<boost::urls::url> getAPIPath(const std::string& address, const std::string& username,
                                    const std::string& password);

// Reads the first namespace version of a vimServiceVersions.xml document ("6.7.1" -> 6.7).
Result<float> extractSupportedVersion(std::string_view document);
// GETs https://ADDRESS/sdk/vimServiceVersions.xml (no credentials) and extracts the version.
Result<float> getHostVersion(const std::string& address);

// A logged-in SOAP session: the connection, the server's service content, the login URL, and
// the transport settings it was opened under (by default the current ones).
class GovClient {
 public:
  GovClient(Vim vim, ServiceContent sc, boost::urls::url url,
            TransportSettings settings = GetTransportSettings())
      : vim_(std::move(vim)),
        sc_(std::move(sc)),
        url_(std::move(url)),
        settings_(std::move(settings)),
        kept_(std::make_shared<Kept>()) {}
  // The transport settings changed since the session was opened (a reload turned certificate
  // verification on, replaced the CA bundle, the size limit or the page size): the session must
  // not serve another call, its owner ends it and opens a new one under the current settings.
  [[nodiscard]] bool Outdated() const { return settings_ != GetTransportSettings(); }
  [[nodiscard]] const Vim& GetVim() const { return vim_; }
  [[nodiscard]] const ServiceContent& Content() const { return sc_; }
  [[nodiscard]] const boost::urls::url& URL() const { return url_; }
  // Ends this holder's use of the session. A session handed to several holders (logins shared
  // per server and user, see getGOVClient) ends on the server with the last holder's logout.
  Error Logout(const Context& ctx) const;
  // Takes the session for one more holder, when it may still serve: not lost, not outdated and
  // not logged out by its last holder.
  [[nodiscard]] bool Lease() const;
  // The server no longer knows the session (a call was not authenticated): it is handed to no
  // further holder, so the next login of its server and user is a real one.
  void MarkLost() const { kept_->lost = true; }
  // The performance counter catalogue, read from the server on first use and kept for the rest
  // of the session (copies of this client share it); a failed read is not kept.
  Result<PerfCataloguePtr> PerfCounters(const Context& ctx) const;
  // A container view over the whole inventory holding the objects of `type`, made on first use
  // and kept for the rest of the session (copies share it): the server removes it with the
  // session. A failed creation is not kept.
  Result<ManagedObjectReference> InventoryView(const Context& ctx, const std::string& type) const;

 private:
  // What the session keeps once read or made on the server.
  struct Kept {
    std::mutex mu;
    PerfCataloguePtr catalogue;
    std::mutex views_mu;
    std::map<std::string, ManagedObjectReference> views;  // by object type
    std::atomic<int> holders{1};
    std::atomic<bool> lost{false};
  };
  Vim vim_;
  ServiceContent sc_;
  boost::urls::url url_;
  TransportSettings settings_;
  std::shared_ptr<Kept> kept_;
};
using GovClientPtr = std::shared_ptr<const GovClient>;

// Logs in to `address` with the credentials of `host`. Logins are shared per server and user
// (and password): while a session of that server and user serves, it is handed out again instead
// of logging in, and logins of one server and user run one at a time, so that the holders waiting
// for one take the session it made. Every holder logs out once (GovClient::Logout).
Result<GovClientPtr> getGOVClient(const Context& ctx, const model::Host& host,
                                  const std::string& address);

// Reports of lost login sessions by target UUID. The client that meets one notifies without
// waiting, so a report never blocks a call in progress; the owner of the targets takes every
// UUID reported since its last look. Reports of one UUID before it looks count once.
class ResetSignal {
 public:
  void Notify(const std::string& uuid);
  std::vector<std::string> Take();
  // Holds a value while reports wait; for selecting together with other channels.
  [[nodiscard]] Channel<bool> Ready() const { return ready_; }

 private:
  std::mutex mu_;
  std::vector<std::string> pending_;
  Channel<bool> ready_{1};
};
using ResetSignalPtr = std::shared_ptr<ResetSignal>;

// A health probe's outcome: the status to report and, when the probe failed, why.
struct HealthCheck {
  model::HostStatus Status;
  Error Err;
};

// What the mappings of one pass read from a server, shared by the vCenter-managed targets that
// log in to it with the same user: the host systems and the virtual machines, each read once per
// pass on the session of the first target that needs them. Never shared across users (what one
// account may see is not handed to another). A failed read is not kept: the next target reads
// again on its own session. For one thread.
class MappingPass {
 public:
  struct Reads {
    std::optional<std::vector<HostSystem>> hosts;
    std::optional<std::map<std::string, model::VirtualMachine>> vms;  // by self name
  };
  // The reads of the server and user of `url` (its host, port and user information).
  Reads& For(const boost::urls::url& url);

 private:
  std::map<std::string, Reads> reads_;
};

// The vSphere client of one target.
class Client {
 public:
  virtual ~Client() = default;
  // Ends the login session of this client on the server.
  virtual Error Logout(const Context& ctx) const = 0;
  // The host–guest mapping of this target: its hosts with their virtual machines.
  virtual Result<model::Server> BuildHostGuestMapping() const = 0;
  // The same within a pass over several targets: a client that can share what it reads with
  // the other targets of its server and user does so through `pass`.
  virtual Result<model::Server> BuildHostGuestMapping(MappingPass& /*pass*/) const {
    return BuildHostGuestMapping();
  }
  [[nodiscard]] virtual GovClientPtr GOVClient() const = 0;
  virtual Result<std::vector<HostSystem>> GetHostInfo(
      const std::vector<std::string>& types, const std::vector<std::string>& props) const = 0;
  virtual Result<std::vector<model::VirtualMachine>> GetVirtualMachines() const = 0;
  virtual HealthCheck Health() const = 0;
  [[nodiscard]] virtual std::string Host() const = 0;
  [[nodiscard]] virtual bool IsVC() const = 0;
  virtual HealthCheck VCManagedHostHealth(const std::string& address) const = 0;

  using HealthCallback = std::function<void(HealthCheck)>;
  // The heartbeat's probe without waiting: Health() of a stand-alone target,
  // VCManagedHostHealth(address) of a vCenter-managed one. `done` gets the outcome once, on the
  // HTTP engine's thread (it must not block) or on this one; cancelling `ctx` ends the probe at
  // once. This default runs the blocking probe on this thread.
  virtual void StartHealthProbe(const Context& /*ctx*/, const std::string& address,
                                HealthCallback done) const {
    done(IsVC() ? VCManagedHostHealth(address) : Health());
  }
};
using ClientPtr = std::shared_ptr<Client>;

// A managed target's identity with its live client (absent for a target without one).
struct HostData {
  model::HostInformation HostInformation;
  ClientPtr Client;
};

class ModernClientService : public Client {
 public:
  [[nodiscard]] virtual std::string GetAddress() const = 0;
  [[nodiscard]] virtual std::string GetGUID() const = 0;
  [[nodiscard]] virtual std::string GetUuid() const = 0;
  [[nodiscard]] virtual boost::urls::url GetURL() const = 0;
  using Client::GetVirtualMachines;
  // GetVirtualMachines() when the caller expects about `expected` machines (from the host
  // systems' "vm" lists): more than a page are read in slices side by side.
  virtual Result<std::vector<model::VirtualMachine>> GetVirtualMachines(
      std::size_t /*expected*/) const {
    return GetVirtualMachines();
  }
};
using ModernClientServicePtr = std::shared_ptr<ModernClientService>;

// Builds the client of a target: a vCenter-managed host (VCenterIP set) logs in to its vCenter
// without version detection; any other target has its API version checked first.
class NewClientService {
 public:
  virtual ~NewClientService() = default;
  virtual Result<ClientPtr> NewClient(const Context& ctx, const model::Host& host,
                                      ResetSignalPtr reset) = 0;
};

class Newclient : public NewClientService {
 public:
  Result<ClientPtr> NewClient(const Context& ctx, const model::Host& host,
                              ResetSignalPtr reset) override;
};

Result<ModernClientServicePtr> newModernClientService(const Context& ctx, const model::Host& host,
                                                      ResetSignalPtr reset);
Result<ModernClientServicePtr> newVCenterClient(const Context& ctx, const model::Host& host,
                                                ResetSignalPtr reset);

// Slices of a page read side by side by RetrieveMachinesInSlices: at a distant server a paged
// read of a large inventory is one round trip per page, one after another.
inline constexpr std::size_t kParallelSlices = 16;

// `props` of the machines of a container `view`, converted, in the view's order: the view's list
// is read, then slices of a page that name their machines, kParallelSlices at a time. A machine
// the server leaves out is left out. nullopt when a read fails (a machine removed since the view
// was listed makes its slice fail) or `ctx` ends: the caller then reads the view page by page,
// which gives what the server holds at that moment.
// Machines in `known` (by reference value) are taken from there instead of being read again.
std::optional<std::vector<model::VirtualMachine>> RetrieveMachinesInSlices(
    const Context& ctx, const Vim& vim, const ServiceContent& sc,
    const ManagedObjectReference& view, const std::vector<std::string>& props,
    std::unordered_map<std::string, model::VirtualMachine>* known = nullptr);

// GetVirtualMachines(expected) when the caller does not know how many machines to expect: the
// first page is read over the view, and only when more follow, the rest in slices.
inline constexpr std::size_t kUnknownMachineCount = static_cast<std::size_t>(-1);

// The health probe: GET https://ADDRESS/sdk/vimService.wsdl without credentials.
HealthCheck ProbeHealth(const std::string& session_address, const std::string& address);
// The same without waiting: `done` gets the outcome on the HTTP engine's thread (or on this one
// when the request cannot start); cancelling `ctx` ends it at once.
void StartProbeHealth(const Context& ctx, const std::string& session_address,
                      const std::string& address, Client::HealthCallback done);

// The raw SOAP API-version probe (RetrieveServiceContent without login); a fault answer gives an
// empty version and no error.
Result<std::string> APIVersion(const model::Host& host);
// The same under `ctx`: its cancellation ends the probe.
Result<std::string> APIVersion(const Context& ctx, const model::Host& host);
// The same without waiting: `done` gets the outcome on the HTTP engine's thread (or on this one
// when the request cannot start); it must not block.
void StartAPIVersion(const Context& ctx, const model::Host& host,
                     std::function<void(Result<std::string>)> done);
// Transaction ID of the log records of the connection layer, which runs outside any cycle.
inline constexpr const char* kClientLogTx = "vmware-plugin";

// The target record as logged: every field except the password.
std::string DescribeHost(const model::Host& host);

// Logs in without version detection (collection connections).
Result<GovClientPtr> MetricsNewClient(const Context& ctx, const model::Host& host);

}  // namespace vmwp::vsphere
