/*
 * Opens, shares and uses SOAP sessions with ESXi hosts and vCenter servers. NewClient picks a
 * direct or a vCenter client; both get their session through Login, which leases a live one for
 * the same server and credentials or logs in anew. The clients read hosts and machines through
 * container views and convert them to the model, large inventories in parallel slices. Transport
 * settings are global, and a session opened under older ones refuses further mapping reads and
 * asks its owner for a rebuild. Health and version probes need no login.
 */
#include "vsphere/client.h"

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <pugixml.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <unordered_map>

#include "core/parallel.h"
#include "log/shared_log.h"
#include "vsphere/mapping.h"
#include "vsphere/xml.h"

namespace vmwp::vsphere {
namespace {

// Guards g_transport. Readers copy the settings under it, so nobody holds a reference into a value
// that a reload replaces.
std::mutex g_transport_mu;
TransportSettings g_transport;

// Both ends belong to the range, as NewClient compares with <= on either side: 5.0 and 9.0 are
// accepted.
struct vimVersions {
  float minVersion;
  float maxVersion;
};
using clientFactory = Result<ModernClientServicePtr> (*)(const Context&, const model::Host&,
                                                         ResetSignalPtr);
struct SupportedVersion {
  vimVersions range;
  clientFactory factory;
};
const SupportedVersion kSupportedVersions[] = {{{5.0F, 9.0F}, &newModernClientService}};

// Host address and port of a login URL.
std::string Authority(const boost::urls::url& u) { return std::string(u.encoded_host_and_port()); }

// Rebuilt from host and port, which drops the user information of the login URL; the credentials
// travel in the login call instead.
std::string SdkURL(const boost::urls::url& u) { return "https://" + Authority(u) + "/sdk"; }

// Destroys a view when the operation that created it ends, whatever the outcome.
class ViewGuard {
 public:
  // Keeps references to vim and ctx and the bare pointer line, so all three must outlive the
  // guard.
  ViewGuard(const Vim& vim, const Context& ctx, ManagedObjectReference view, const char* line)
      : vim_(vim), ctx_(ctx), view_(std::move(view)), line_(line) {}
  ViewGuard(const ViewGuard&) = delete;
  ViewGuard& operator=(const ViewGuard&) = delete;
  // A failure to destroy the view is logged and not returned, because the result of the operation
  // is already settled by then.
  ~ViewGuard() {
    log::SharedLog().Debug(kClientLogTx, line_);
    log::OnError(vim_.DestroyView(ctx_, view_));
  }

 private:
  const Vim& vim_;
  const Context& ctx_;
  ManagedObjectReference view_;
  const char* line_;
};

// What convertHostSystems and GetHostIPs take of a host of the mapping: parts of "config" and
// "summary", whose whole is many times larger, and its machines.
const std::vector<std::string> kMappingHostProperties = {"summary.config.name",
                                                         "summary.runtime.powerState",
                                                         "summary.hardware.uuid",
                                                         "config.product",
                                                         "config.network.vnic",
                                                         "config.network.consoleVnic",
                                                         "vm"};

// The machines the host systems name: about what a container view of all machines holds.
std::size_t ExpectedMachines(const std::vector<HostSystem>& hosts) {
  std::size_t n = 0;
  for (const HostSystem& h : hosts) n += h.vm.size();
  return n;
}

// What ConvertVirtualMachine takes of a machine: parts of "summary" and "config" (their whole is
// many times larger: devices, options) and the guest.
const std::vector<std::string> kMappingVmProperties = {"summary.config.name",
                                                       "summary.config.guestFullName",
                                                       "summary.runtime.powerState",
                                                       "config.uuid",
                                                       "config.instanceUuid",
                                                       "config.locationId",
                                                       "guest"};

class modernClient final : public ModernClientService {
 public:
  // The address is empty for a direct session. For a vCenter session it is the managed host's
  // address, by which the mapping picks that host. The context is kept and serves all later
  // inventory reads.
  modernClient(GovClientPtr vmw, Context ctx, const model::Host& host, std::string address,
               ResetSignalPtr reset)
      : vmw_(std::move(vmw)),
        url_(vmw_->URL()),
        ctx_(std::move(ctx)),
        guid_(host.GUID),
        uuid_(host.UUID),
        address_(std::move(address)),
        reset_(std::move(reset)) {}

  GovClientPtr GOVClient() const override { return vmw_; }
  Error Logout(const Context& ctx) const override { return vmw_->Logout(ctx); }
  std::string GetAddress() const override { return address_; }
  std::string GetGUID() const override { return guid_; }
  std::string GetUuid() const override { return uuid_; }
  boost::urls::url GetURL() const override { return url_; }
  std::string Host() const override { return Authority(url_); }
  // Read from the service content fetched at login, so asking costs no request.
  bool IsVC() const override { return vmw_->Content().about.api_type == "VirtualCenter"; }

  // Makes one retrieval per type over a single view. The first failure returns its error and drops
  // what earlier types delivered, so a result is complete or absent.
  Result<std::vector<HostSystem>> GetHostInfo(
      const std::vector<std::string>& types, const std::vector<std::string>& props) const override {
    if (Error err = Current()) return err;
    const Vim& vim = vmw_->GetVim();
    const ServiceContent& sc = vmw_->Content();
    auto view = vim.CreateContainerView(ctx_, sc, sc.root_folder, {"HostSystem"}, true);
    if (!view) {
      // The server no longer knows the session. Marking it lost comes before the notification
      // because Lease refuses a lost session; in the other order a quick rebuild could be handed
      // the same dead one.
      if (reset_ != nullptr &&
          ErrorText(view.error()).find("The session is not authenticated") != std::string::npos) {
        vmw_->MarkLost();
        reset_->Notify(uuid_);
      }
      return view.error();
    }
    // Declared only once a view exists; each return below then destroys it.
    ViewGuard guard(vim, ctx_, *view, "vmware: GetHostInfo - destroying view");
    log::SharedLog().Info(kClientLogTx, "vmware: retrieving information about host %q", Host());
    std::vector<HostSystem> out;
    for (const std::string& t : types) {
      auto r = vim.RetrieveHosts(ctx_, sc, {*view, t, props});
      if (!r) return r.error();
      for (auto& h : *r) out.push_back(std::move(h));
    }
    return out;
  }

  Result<std::vector<model::VirtualMachine>> GetVirtualMachines() const override {
    return GetVirtualMachines(0);
  }

  // Chooses between one paged retrieval and parallel slices. An unknown count is settled by
  // reading the first page, while a known count above the page size goes straight to slices.
  // Slicing only saves time: if it yields nothing, the plain retrieval at the end reads the whole
  // list again and reports its own error.
  Result<std::vector<model::VirtualMachine>> GetVirtualMachines(
      std::size_t expected) const override {
    if (Error err = Current()) return err;
    const Vim& vim = vmw_->GetVim();
    const ServiceContent& sc = vmw_->Content();
    auto view = vim.CreateContainerView(ctx_, sc, sc.root_folder, {"VirtualMachine"}, true);
    if (!view) return view.error();
    ViewGuard guard(vim, ctx_, *view, "vmware: GetVM - destroying view");
    log::SharedLog().Info(kClientLogTx, "vmware: retrieving information about VMs from %q", Host());
    if (expected == kUnknownMachineCount) {
      // The first page tells whether there is more than one; alone, it is the answer.
      std::vector<model::VirtualMachine> page;
      std::string rest;
      Error err = vim.RetrieveProperties(
          ctx_, sc, {*view, "VirtualMachine", kMappingVmProperties},
          [&](const ObjectContent& oc) {
            page.push_back(ConvertVirtualMachine(DecodeVirtualMachine(oc)));
          },
          &rest);
      if (err) return err;
      if (rest.empty()) return page;
      std::unordered_map<std::string, model::VirtualMachine> first;
      // SelfName must equal the machine's reference value, since the slices look machines up by
      // that value to skip those already read.
      for (model::VirtualMachine& vm : page) first.insert_or_assign(vm.SelfName, std::move(vm));
      // The slices fetch the remaining machines by reference, so the half-read retrieval on the
      // server is given up.
      vim.CancelRetrieve(sc, rest);
      auto sliced = RetrieveMachinesInSlices(ctx_, vim, sc, *view, kMappingVmProperties, &first);
      if (sliced) return std::move(*sliced);
    } else if (expected > static_cast<std::size_t>(vim.PageSize())) {
      // With a page size of 100, for example, 100 expected machines are read in one go below,
      // while 101 come here.
      auto sliced = RetrieveMachinesInSlices(ctx_, vim, sc, *view, kMappingVmProperties);
      if (sliced) return std::move(*sliced);
    }
    std::vector<model::VirtualMachine> out;
    Error err = vim.RetrieveProperties(
        ctx_, sc, {*view, "VirtualMachine", kMappingVmProperties}, [&](const ObjectContent& oc) {
          out.push_back(ConvertVirtualMachine(DecodeVirtualMachine(oc)));
        });
    if (err) return err;
    return out;
  }

  // Maps a server reached directly. The hosts are read first because the machines they list give
  // the expected count, which decides how the machines are retrieved.
  Result<model::Server> BuildHostGuestMapping() const override {
    auto objs = GetHostInfo({"HostSystem"}, kMappingHostProperties);
    if (!objs) {
      return Wrap(objs.error(), fmt::format("failed to get host properties (\"{}\")", Host()));
    }
    std::vector<model::HostSystem> hosts = convertHostSystems(*objs, false);
    if (hosts.empty()) return MakeError("no host information available");
    model::Server server;
    server.IsVCenter = IsVC();
    server.GUID = guid_;
    server.UUID = uuid_;
    // Must be taken before hosts is moved into the server two lines further down.
    server.ProductInfo = hosts.front().ProductInfo;
    server.Address = Host();
    server.Hosts = std::move(hosts);
    auto vms = GetVirtualMachines(ExpectedMachines(*objs));
    if (!vms) {
      return Wrap(vms.error(), fmt::format("failed to get VM list from host \"{}\"", Host()));
    }
    // The list cannot be empty here, as that case has returned above. All machines go to the first
    // host, without the matching by name that the vCenter client does.
    server.Hosts.front().VirtualMachines = std::move(*vms);
    return server;
  }

  HealthCheck Health() const override { return ProbeHealth(Host(), Host()); }
  HealthCheck VCManagedHostHealth(const std::string& address) const override {
    return ProbeHealth(Host(), address);
  }
  // A vCenter session probes the managed host at the given address; a direct session ignores the
  // address and probes its own host. Either way the status carries the session's host as its
  // address.
  void StartHealthProbe(const Context& ctx, const std::string& address,
                        HealthCallback done) const override {
    StartProbeHealth(ctx, Host(), IsVC() ? address : Host(), std::move(done));
  }

 private:
  // An error when the session was opened under transport settings a reload has changed; the
  // target's owner is told to rebuild it, which logs in under the current settings.
  Error Current() const {
    if (!vmw_->Outdated()) return nullptr;
    if (reset_ != nullptr) reset_->Notify(uuid_);
    return MakeError(fmt::format(
        "the session with \"{}\" was opened under transport settings that have changed since",
        Host()));
  }

  // Must stay declared before url_: members are initialised in declaration order, and url_ is read
  // from vmw_ after the constructor's parameter has been moved away.
  GovClientPtr vmw_;
  boost::urls::url url_;
  Context ctx_;
  std::string guid_, uuid_, address_;
  ResetSignalPtr reset_;
};

// A vCenter-managed host: every operation goes to the vCenter session.
class vCenterClient final : public ModernClientService {
 public:
  // The inner client must not be null, as the calls are forwarded without a check.
  explicit vCenterClient(ModernClientServicePtr inner) : inner_(std::move(inner)) {}
  GovClientPtr GOVClient() const override { return inner_->GOVClient(); }
  Error Logout(const Context& ctx) const override { return inner_->Logout(ctx); }
  std::string GetAddress() const override { return inner_->GetAddress(); }
  std::string GetGUID() const override { return inner_->GetGUID(); }
  std::string GetUuid() const override { return inner_->GetUuid(); }
  boost::urls::url GetURL() const override { return inner_->GetURL(); }
  std::string Host() const override { return inner_->Host(); }
  bool IsVC() const override { return inner_->IsVC(); }
  Result<std::vector<HostSystem>> GetHostInfo(const std::vector<std::string>& t,
                                              const std::vector<std::string>& p) const override {
    return inner_->GetHostInfo(t, p);
  }
  Result<std::vector<model::VirtualMachine>> GetVirtualMachines() const override {
    return inner_->GetVirtualMachines();
  }
  Result<std::vector<model::VirtualMachine>> GetVirtualMachines(
      std::size_t expected) const override {
    return inner_->GetVirtualMachines(expected);
  }
  Result<model::Server> BuildHostGuestMapping() const override { return buildMapping(nullptr); }
  // Fills the pass on the first target and reuses it for later ones, so mapping ten hosts of one
  // vCenter need not read its inventory ten times.
  Result<model::Server> BuildHostGuestMapping(MappingPass& pass) const override {
    return buildMapping(&pass);
  }
  HealthCheck Health() const override { return inner_->Health(); }
  HealthCheck VCManagedHostHealth(const std::string& a) const override {
    return inner_->VCManagedHostHealth(a);
  }
  void StartHealthProbe(const Context& ctx, const std::string& address,
                        HealthCallback done) const override {
    inner_->StartHealthProbe(ctx, address, std::move(done));
  }

 private:
  Result<model::Server> buildMapping(MappingPass* pass) const;
  ModernClientServicePtr inner_;
};

// The mapping of the target's hosts; with a pass, the vCenter's host systems and virtual machines
// come from the pass when another target of the same server and user read them already.
Result<model::Server> vCenterClient::buildMapping(MappingPass* pass) const {
  const std::string host = Host();
  MappingPass::Reads none;
  // Without a pass, the reads go into a local that ends with this call.
  MappingPass::Reads& reads = pass != nullptr ? pass->For(GetURL()) : none;
  // The first target of a pass reads the host systems and the machines side by side (they do
  // not depend on each other; at a distant server each is several round trips); a failure of
  // the host systems is answered first, as reading them first would.
  std::optional<Result<std::vector<model::VirtualMachine>>> vms;
  if (!reads.hosts) {
    std::optional<Result<std::vector<HostSystem>>> objs;
    // Machines may already be in the pass when an earlier host read failed; then only the host job
    // runs.
    const bool both = !reads.vms;
    RunBounded(both ? 2 : 1, 2, [&](std::size_t i) {
      if (i == 0) {
        objs = GetHostInfo({"HostSystem"}, kMappingHostProperties);
      } else {
        // The count is not known before the host systems: the list of the view tells.
        vms = inner_->GetVirtualMachines(kUnknownMachineCount);
      }
    });
    // A successful read moves into the map and empties vms, so a vms that still holds a value
    // further down stands for a failed read.
    if (vms && *vms) {
      reads.vms = transformToMap(**vms);
      vms.reset();  // kept as the map only
    }
    if (!*objs) {
      return Wrap(objs->error(), fmt::format("failed to get host properties (\"{}\")", host));
    }
    // Stored even if the machines failed: the next target of the pass then skips the hosts and
    // retries only the machines.
    reads.hosts = std::move(**objs);
  }
  const std::vector<HostSystem>& objs = *reads.hosts;
  // A vCenter with one host keeps it; otherwise only hosts with the configured address remain.
  std::vector<HostSystem> selected;
  if (objs.size() < 2) {
    // Copied, because the list in the pass serves later targets too.
    selected = objs;
  } else {
    const std::string address = GetAddress();
    for (const HostSystem& h : objs) {
      // A host without network data cannot be matched to an address, and the next line
      // dereferences the configuration.
      if (!h.config || !h.config->network) continue;
      if (CountHostIP(h.config->network, address) > 0) selected.push_back(h);
    }
  }
  std::vector<model::HostSystem> hosts = convertHostSystems(selected, true);
  if (hosts.empty()) return MakeError("no host information available");
  const AboutInfo& about = GOVClient()->Content().about;
  model::Server server;
  server.IsVCenter = IsVC();
  server.GUID = GetGUID();
  server.UUID = GetUuid();
  // The product is the vCenter's own, from its service content; the direct client takes the
  // product of its first host instead.
  server.ProductInfo.Type = ProductType(about.name);
  server.ProductInfo.Version = about.version;
  server.Address = host;
  server.Hosts = std::move(hosts);
  // Held back until now, so that the lack of a matching host is answered before a failed machine
  // list.
  if (vms && !*vms) {
    return Wrap(vms->error(), fmt::format("failed to get VM list from host \"{}\"", host));
  }
  // Reached when the hosts came from the pass but no machines are stored yet. The host list now
  // supplies a count, so no trial page is needed.
  if (!reads.vms) {
    auto read = inner_->GetVirtualMachines(ExpectedMachines(objs));
    if (!read) {
      return Wrap(read.error(), fmt::format("failed to get VM list from host \"{}\"", host));
    }
    reads.vms = transformToMap(*read);
  }
  const auto& by_name = *reads.vms;
  for (model::HostSystem& h : server.Hosts) {
    for (const std::string& name : h.VirtualMachineSelfNames) {
      auto it = by_name.find(name);
      // Copied, because the map stays behind for the next target. A name without an entry is
      // skipped, such as a machine that was gone when the machines were read.
      if (it != by_name.end()) h.VirtualMachines.push_back(it->second);
    }
  }
  return server;
}

}  // namespace

// Lists the references in the view first, then fetches the machines that known does not hold, one
// slice per request with several requests side by side. An empty optional stands for a failure or
// a cancellation and leaves the fallback to the caller. Entries are taken out of known only at the
// end, once all slices have succeeded.
std::optional<std::vector<model::VirtualMachine>> RetrieveMachinesInSlices(
    const Context& ctx, const Vim& vim, const ServiceContent& sc,
    const ManagedObjectReference& view, const std::vector<std::string>& props,
    std::unordered_map<std::string, model::VirtualMachine>* known) {
  std::vector<ManagedObjectReference> refs;
  Error listed = vim.RetrieveProperties(
      ctx, sc, {view, "ContainerView", {"view"}, {}, false}, [&](const ObjectContent& oc) {
        ForEachElement(oc.Find("view"), "ManagedObjectReference",
                       [&](pugi::xml_node n) { refs.push_back(DecodeRef(n)); });
      });
  if (listed) return std::nullopt;
  std::vector<ManagedObjectReference> unread;
  for (const ManagedObjectReference& r : refs) {
    if (known == nullptr || !known->contains(r.value)) unread.push_back(r);
  }
  // Raised to at least 1, as the next line divides by it.
  const std::size_t slice = static_cast<std::size_t>(std::max(vim.PageSize(), 1));
  // Rounds up: 250 unread machines at 100 a slice give (250 + 99) / 100 = 3 slices, the last from
  // 200 to min(250, 300) = 250. With nothing unread there are 0 slices.
  const std::size_t slices = (unread.size() + slice - 1) / slice;
  std::vector<std::unordered_map<std::string, model::VirtualMachine>> got(slices);
  std::atomic<bool> failed{false};
  // Each job fills only its own map in got, so the maps need no lock; the failure flag is atomic
  // because all jobs read and set it.
  RunBounded(slices, kParallelSlices, [&](std::size_t k) {
    // After a failure the whole result is discarded, so slices not yet started are not requested.
    if (failed || ctx.Cancelled()) return;
    const auto from = unread.begin() + static_cast<std::ptrdiff_t>(k * slice);
    const auto to =
        unread.begin() + static_cast<std::ptrdiff_t>(std::min(unread.size(), (k + 1) * slice));
    // A query names its first object apart from the others. A slice holds at least one machine, so
    // reading from is valid.
    PropertyQuery q{*from, "VirtualMachine", props};
    q.more.assign(from + 1, to);
    Error err = vim.RetrieveProperties(ctx, sc, q, [&](const ObjectContent& oc) {
      got[k].insert_or_assign(oc.obj.value, ConvertVirtualMachine(DecodeVirtualMachine(oc)));
    });
    if (err) failed = true;
  });
  if (failed || ctx.Cancelled()) return std::nullopt;
  // In the view's order; a machine the server left out is left out.
  std::vector<model::VirtualMachine> out;
  out.reserve(refs.size());
  std::size_t next = 0;  // the next unread machine, and so its slice
  for (const ManagedObjectReference& r : refs) {
    std::unordered_map<std::string, model::VirtualMachine>* from = known;
    // The unread list follows the order of refs, so counting along finds the slice again: at 100 a
    // slice, the 101st unread machine has next = 100 and lies in got[1]. The count must also
    // advance for a machine the server left out, or later ones would be sought in the wrong map.
    if (known == nullptr || !known->contains(r.value)) from = &got[next++ / slice];
    auto node = from->extract(r.value);
    if (!node.empty()) out.push_back(std::move(node.mapped()));
  }
  return out;
}

// The key joins the server with the encoded user information, so targets with different
// credentials do not share reads. Encoded URL parts contain no line break, which keeps the
// separator unambiguous. The first call for a key creates an empty entry.
MappingPass::Reads& MappingPass::For(const boost::urls::url& url) {
  return reads_[std::string(url.encoded_host_and_port()) + '\n' +
                std::string(url.encoded_userinfo())];
}

void SetTransportSettings(TransportSettings settings) {
  // Must come before the move below, after which settings no longer holds its values.
  DefaultEngine().SetMaxInFlightPerServer(settings.max_in_flight_per_server);
  std::lock_guard l(g_transport_mu);
  g_transport = std::move(settings);
}

TransportSettings GetTransportSettings() {
  std::lock_guard l(g_transport_mu);
  return g_transport;
}

// Leaves the total request time at zero and sets a stall timeout for long retrievals. A caller
// that needs a total limit sets one on the result, as the version probe does.
HttpSettings SoapSettings() {
  const TransportSettings t = GetTransportSettings();
  HttpSettings s;
  s.tls = t.tls;
  s.max_body_bytes = t.max_body_bytes;
  s.request_timeout = std::chrono::milliseconds::zero();
  s.stall_timeout = kSoapStallTimeout;
  return s;
}

// Builds the login URL in two steps. The first URL only percent-encodes the credentials: a user
// a@b becomes a%40b, so its @ is not taken for the one in front of the host. The address is
// inserted as it stands, so it may carry a port, and the parse then decides whether the whole is
// valid.
Result<boost::urls::url> getAPIPath(const std::string& address, const std::string& username,
                                    const std::string& password) {
  boost::urls::url u;
  u.set_scheme("https");
  u.set_user(username);
  u.set_password(password);
  std::string text = "https://" + std::string(u.encoded_userinfo()) + "@" + address + "/sdk";
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) {
    return MakeError(fmt::format(
        "Unable to parse url of IP {} ,password and username not shown because of security reasons",
        address));
  }
  // The parse result is a view into text, so an owning copy has to be made before text goes out of
  // scope.
  return boost::urls::url(*parsed);
}

Result<float> extractSupportedVersion(std::string_view document) {
  pugi::xml_document doc;
  pugi::xml_parse_result r = doc.load_buffer(document.data(), document.size());
  if (!r) return MakeError(std::string("XML syntax error: ") + r.description());
  pugi::xml_node root = doc.document_element();
  if (xml::LocalName(root.name()) != "namespaces") {
    return MakeError(fmt::format("expected element type <namespaces> but have <{}>",
                                 xml::LocalName(root.name())));
  }
  pugi::xml_node ns = xml::Child(root, "namespace");
  if (!ns) return MakeError("no <namespace> elements are available in XML response");
  std::string_view v = xml::Child(ns, "version").child_value();
  std::string head(v.substr(0, 3));
  float out = 0;
  auto res = std::from_chars(head.data(), head.data() + head.size(), out);
  // The number must use up all the characters taken: "8.x" stops in front of the x and is
  // rejected, as is an empty version.
  if (head.empty() || res.ec != std::errc() || res.ptr != head.data() + head.size()) {
    return MakeError(fmt::format("strconv.ParseFloat: parsing \"{}\": invalid syntax", head));
  }
  return out;
}

// Lists a target at most once between two calls of Take, so a burst of failures asks for one
// rebuild. The entry is stored before the wake-up is sent, so a woken receiver can find it.
void ResetSignal::Notify(const std::string& uuid) {
  {
    std::lock_guard lock(mu_);
    if (std::find(pending_.begin(), pending_.end(), uuid) == pending_.end()) {
      pending_.push_back(uuid);
    }
  }
  (void)ready_.TrySend(true);  // already full: a wake-up is pending anyway
}

// Hands over the list and leaves an empty one under a single lock, so no entry is lost in between.
// The result can be empty: an entry may be collected just before its own wake-up is sent.
std::vector<std::string> ResetSignal::Take() {
  std::lock_guard lock(mu_);
  return std::exchange(pending_, {});
}

// Asks the host for its version list with a plain GET, before any login. A status of 400 or above
// is an error and its body is not parsed.
Result<float> getHostVersion(const std::string& address) {
  std::string url = "https://" + address + "/sdk/vimServiceVersions.xml";
  auto resp = SharedHttpClient(GetTransportSettings().tls).Do({"GET", url, {}, {}});
  if (!resp) {
    return MakeError(fmt::format("failed to call URL '{}' - {}", url, ErrorText(resp.error())));
  }
  if (resp->status >= 400) {
    return MakeError(fmt::format("bad response from URL '{}' - {}", url, resp->status_text));
  }
  return extractSupportedVersion(resp->body);
}

namespace {

// The sessions handed out per server and user: a live one is leased again; otherwise one caller
// logs in while the others of the key wait for it (cancellably).
class SharedLogins {
 public:
  // Returns a session on which the caller counts as a holder. The loop starts over after each
  // wait, because the login waited for may have failed or its session may already be gone; the
  // caller then becomes the one that logs in.
  template <class LoginFn>
  Result<GovClientPtr> Get(const Context& ctx, const std::string& key, LoginFn&& login) {
    std::unique_lock lock(mu_);
    for (;;) {
      Entry& e = entries_[key];
      // A live pointer is not enough: Lease also turns down a session that is lost, outdated or
      // logged out by its last holder.
      if (auto c = e.current.lock(); c && c->Lease()) return GovClientPtr(std::move(c));
      if (!e.loggingIn) break;
      if (!Wait(ctx, cv_, lock, [&] { return !entries_[key].loggingIn; })) {
        // Only the part in front of the separator, the server, goes into the message; the rest of
        // the key holds the credentials.
        return MakeError("login to " + key.substr(0, key.find('\n')) + ": context canceled");
      }
    }
    entries_[key].loggingIn = true;
    // The login runs without the lock, so other servers are not held up; loggingIn keeps callers
    // of the same key waiting meanwhile.
    lock.unlock();
    Result<GovClientPtr> fresh = login();
    lock.lock();
    Entry& e = entries_[key];
    // Cleared after a failure too. A woken waiter then finds no session and tries the login
    // itself, instead of waiting for good.
    e.loggingIn = false;
    if (fresh) e.current = *fresh;
    cv_.notify_all();
    return fresh;
  }

 private:
  struct Entry {
    // Weak, so that the table does not keep a session object alive once its users have dropped it.
    std::weak_ptr<const GovClient> current;
    bool loggingIn = false;
  };
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, Entry> entries_;  // by server and user information
};

SharedLogins& Logins() {
  static SharedLogins logins;
  return logins;
}

// Opens a SOAP connection to `address` and logs in; errors are the server's or the transport's.
Result<GovClientPtr> NewLogin(const Context& ctx, const model::Host& host,
                              const boost::urls::url& url) {
  auto fail = [](const Error& cause) { return cause; };
  // One reading of the settings: the session is tagged with the ones it was opened under.
  const TransportSettings settings = GetTransportSettings();
  HttpSettings http = SoapSettings();
  // SoapSettings has read the global settings a second time. Overwriting these two keeps the
  // connection in line with the settings the session is tagged with, even if a reload falls
  // between the readings.
  http.tls = settings.tls;
  http.max_body_bytes = settings.max_body_bytes;
  auto conn = std::make_shared<Connection>(SdkURL(url), "", http);
  Vim vim(conn, settings.retrieve_page_size);
  auto sc = vim.RetrieveServiceContent(ctx);
  if (!sc) return fail(sc.error());
  // The version comes from the service content and must be set before the login, so that the login
  // is already sent under it.
  if (auto err = conn->SetVersion(sc->about.api_version)) return err;
  auto session = vim.Login(ctx, *sc, host.Username, host.Password);
  if (!session) return fail(session.error());
  return GovClientPtr(std::make_shared<GovClient>(std::move(vim), std::move(*sc), url, settings));
}

// A session of the server and user of `url`: a serving one shared, else a new login.
Result<GovClientPtr> Login(const Context& ctx, const model::Host& host,
                           const boost::urls::url& url) {
  // The user information includes the password, so a changed password leads to a new login and not
  // to the session opened with the old one.
  return Logins().Get(ctx, Authority(url) + '\n' + std::string(url.encoded_userinfo()),
                      [&] { return NewLogin(ctx, host, url); });
}
}  // namespace

// Gives up one holder's share and ends the session on the server only with the last. With two
// holders, the first call reads 2 and returns at once; the second reads 1 and logs out. Each lease
// therefore calls for exactly one Logout, as a second one would take away another holder's share.
Error GovClient::Logout(const Context& ctx) const {
  // Other holders still use the session.
  if (kept_->holders.fetch_sub(1) > 1) return nullptr;
  return vim_.Logout(ctx, sc_);
}

// Adds a holder unless the count has reached zero, which means the last holder has logged out. The
// compare-and-exchange loop is needed because a Logout may lower the count between reading and
// raising it; a failed exchange reloads n and checks again.
bool GovClient::Lease() const {
  if (kept_->lost || Outdated()) return false;
  int n = kept_->holders.load();
  while (n > 0) {
    if (kept_->holders.compare_exchange_weak(n, n + 1)) return true;
  }
  return false;
}

// Fetches the counters once and then returns the stored catalogue. The lock is held during the
// request, so callers arriving together wait for one answer. An error is not stored, and the next
// call tries again.
Result<PerfCataloguePtr> GovClient::PerfCounters(const Context& ctx) const {
  std::lock_guard lock(kept_->mu);
  if (kept_->catalogue) return kept_->catalogue;
  auto counters = vim_.PerfCounters(ctx, sc_);
  if (!counters) return counters.error();
  kept_->catalogue = std::make_shared<const PerfCatalogue>(std::move(*counters));
  return kept_->catalogue;
}

// Keeps one view per type for reuse, so callers must not destroy the view they get. The lock spans
// the creation, which prevents two views of one type; it is separate from the catalogue's, so
// neither waits for the other.
Result<ManagedObjectReference> GovClient::InventoryView(const Context& ctx,
                                                        const std::string& type) const {
  std::lock_guard lock(kept_->views_mu);
  if (auto it = kept_->views.find(type); it != kept_->views.end()) return it->second;
  auto view = vim_.CreateContainerView(ctx, sc_, sc_.root_folder, {type}, true);
  if (!view) return view.error();
  kept_->views.emplace(type, *view);
  return *view;
}

Result<GovClientPtr> getGOVClient(const Context& ctx, const model::Host& host,
                                  const std::string& address) {
  auto url = getAPIPath(address, host.Username, host.Password);
  if (!url) return url.error();
  auto gov = Login(ctx, host, *url);
  if (!gov) {
    return MakeError(fmt::format(
        "failed to create vmware client for host with IP : {} vcenterIP {} and the error is {}",
        host.Address, host.VCenterIP, ErrorText(gov.error())));
  }
  return gov;
}

Result<ModernClientServicePtr> newModernClientService(const Context& ctx, const model::Host& host,
                                                      ResetSignalPtr reset) {
  auto gov = getGOVClient(ctx, host, host.Address);
  if (!gov) return gov.error();
  return ModernClientServicePtr(std::make_shared<modernClient>(*gov, ctx, host, "", reset));
}

Result<ModernClientServicePtr> newVCenterClient(const Context& ctx, const model::Host& host,
                                                ResetSignalPtr reset) {
  // Logs in at the vCenter but hands the host's own address to the client, which uses it to pick
  // this host out of the inventory.
  auto gov = getGOVClient(ctx, host, host.VCenterIP);
  if (!gov) return gov.error();
  auto inner = std::make_shared<modernClient>(*gov, ctx, host, host.Address, reset);
  return ModernClientServicePtr(std::make_shared<vCenterClient>(std::move(inner)));
}

// A host with a vCenter address goes there without a version check. Otherwise the detected version
// selects the first row whose range holds it: 7.0 lies between 5.0 and 9.0 and gets the direct
// client, while 4.1 matches no row and ends in the error at the bottom.
Result<ClientPtr> Newclient::NewClient(const Context& ctx, const model::Host& host,
                                       ResetSignalPtr reset) {
  log::SharedLog().Debug(kClientLogTx, "NewClient vmware host %+v", DescribeHost(host));
  if (!host.VCenterIP.empty()) {
    auto c = newVCenterClient(ctx, host, reset);
    if (!c) return c.error();
    return ClientPtr(*c);
  }
  auto v = getHostVersion(host.Address);
  if (!v) return Wrap(v.error(), "failed to detect API version");
  for (const SupportedVersion& row : kSupportedVersions) {
    if (row.range.minVersion <= *v && *v <= row.range.maxVersion) {
      log::SharedLog().Debug(kClientLogTx, "detected version %.1f for host %q", *v, host.Address);
      auto c = row.factory(ctx, host, reset);
      if (!c) return c.error();
      return ClientPtr(*c);
    }
  }
  return MakeError(fmt::format("unsupported ESXi API version {:.1f}", *v));
}

// Text for the log. It names the user but leaves the password out; keep it so when adding members.
std::string DescribeHost(const model::Host& h) {
  std::string ips;
  for (std::size_t i = 0; i < h.TargetIPs.size(); ++i) {
    if (i > 0) ips += ' ';
    ips += h.TargetIPs[i];
  }
  return fmt::format(
      "{{RegID:{} Address:{} Username:{} UUID:{} GUID:{} TargetIPs:[{}] VCenterIP:{} "
      "KeyName:{}}}",
      h.RegID, h.Address, h.Username, h.UUID, h.GUID, ips, h.VCenterIP, h.KeyName);
}

namespace {
// Counts a host as up only if it answers with a status below 300: 200 gives "poweredOn", while 302
// or a transport error gives "poweredOff" with the error text. Unlike in getHostVersion, a
// redirect is thus a failure here.
HealthCheck HealthOf(const std::string& session_address, const Result<HttpResponse>& resp) {
  model::HostStatus st;
  st.Type = model::kHostTypeESXi;
  st.Address = session_address;
  Error err;
  if (!resp) {
    err = resp.error();
  } else if (resp->status >= 300) {
    err = MakeError(fmt::format("unexpected response code {}", resp->status));
  }
  if (err) {
    st.State = "poweredOff";
    st.Error = ErrorText(err);
    return {st, err};
  }
  st.State = "poweredOn";
  return {st, nullptr};
}

HttpRequest HealthRequest(const std::string& address) {
  return HttpRequest{"GET", "https://" + address + "/sdk/vimService.wsdl", {}, {}, {}};
}
}  // namespace

HealthCheck ProbeHealth(const std::string& session_address, const std::string& address) {
  auto resp = SharedHttpClient(GetTransportSettings().tls).Do(HealthRequest(address));
  return HealthOf(session_address, resp);
}

// Returns before the answer arrives, so the handler owns copies of the session address and the
// callback.
void StartProbeHealth(const Context& ctx, const std::string& session_address,
                      const std::string& address, Client::HealthCallback done) {
  SharedHttpClient(GetTransportSettings().tls)
      .Start(HealthRequest(address), ctx,
             [session_address, done = std::move(done)](Result<HttpResponse> resp) {
               done(HealthOf(session_address, resp));
             });
}

Result<std::string> APIVersion(const model::Host& host) {
  return APIVersion(Context::Background(), host);
}

namespace {

// vSphere answers RetrieveServiceContent without a session, which lets the probe learn the version
// before any login.
constexpr std::string_view kVersionProbe =
    R"(<Envelope xmlns="http://schemas.xmlsoap.org/soap/envelope/"><Body>)"
    R"(<RetrieveServiceContent xmlns="urn:vim25"><_this type="ServiceInstance">)"
    R"(ServiceInstance</_this></RetrieveServiceContent></Body></Envelope>)";

// The probe goes to the SDK endpoint without user information or a login.
Result<std::shared_ptr<Connection>> VersionProbeConnection(const model::Host& host) {
  auto url = getAPIPath(host.Address, host.Username, host.Password);
  if (!url) return url.error();
  HttpSettings probe = SoapSettings();
  // Replaces the zero from SoapSettings, so that a silent host cannot hold up the probe for long.
  probe.request_timeout = kProbeTimeout;
  return std::make_shared<Connection>(SdkURL(*url), "", std::move(probe));
}

// A SOAP fault still shows that the server speaks the protocol, so it yields an empty version and
// no error. Callers must take an empty string as unknown. Other unreadable answers are passed on
// as errors.
Result<std::string> VersionOf(const model::Host& host, Result<HttpResponse> resp) {
  if (!resp) {
    return MakeError(fmt::format(
        "failed to create vmware client for host with IP : {} vcenterIP {} and the error is {}",
        host.Address, host.VCenterIP, ErrorText(resp.error())));
  }
  auto doc = Document::Parse(std::move(resp->body), "RetrieveServiceContent", resp->status);
  if (!doc) {
    if (ErrorAs<SoapFault>(doc.error()) != nullptr) return std::string();
    return doc.error();
  }
  return std::string(
      xml::Child(xml::Child((*doc)->ReturnVal(), "about"), "apiVersion").child_value());
}

}  // namespace

Result<std::string> APIVersion(const Context& ctx, const model::Host& host) {
  auto conn = VersionProbeConnection(host);
  if (!conn) return conn.error();
  return VersionOf(host, (*conn)->Post(ctx, std::string(kVersionProbe)));
}

// If no URL can be built from the host, done runs at once, before this function returns; otherwise
// it runs when the answer is in. A caller must not hold a lock that done needs.
void StartAPIVersion(const Context& ctx, const model::Host& host,
                     std::function<void(Result<std::string>)> done) {
  auto conn = VersionProbeConnection(host);
  if (!conn) return done(conn.error());
  // The connection lives until its answer is read.
  const Connection& c = **conn;
  c.Start(ctx, std::string(kVersionProbe),
          [host, conn = *conn, done = std::move(done)](Result<HttpResponse> resp) {
            done(VersionOf(host, std::move(resp)));
          });
}

// Prefers the vCenter address and goes through the same Login as the mapping clients. With equal
// server and credentials it shares their session, so the caller is one holder among others and
// releases its share with Logout.
Result<GovClientPtr> MetricsNewClient(const Context& ctx, const model::Host& host) {
  const std::string& address = host.VCenterIP.empty() ? host.Address : host.VCenterIP;
  auto url = getAPIPath(address, host.Username, host.Password);
  if (!url) {
    return MakeError(fmt::format(
        "Unable to parse url of IP {} vcenterIP {} ,password and username not shown because of "
        "security reasons and the error is invalid URL",
        host.Address, host.VCenterIP));
  }
  auto gov = Login(ctx, host, *url);
  if (!gov) {
    return MakeError(fmt::format(
        "failed to create vmware client for host with IP : {} vcenterIP {}, error is {}",
        host.Address, host.VCenterIP, ErrorText(gov.error())));
  }
  return gov;
}

}  // namespace vmwp::vsphere
