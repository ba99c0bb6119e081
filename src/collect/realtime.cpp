#include "collect/realtime.h"

#include <map>
#include <utility>

#include "agent/protocol.h"
#include "collect/resource.h"
#include "log/shared_log.h"
#include "model/inventory.h"
#include "model/parent_data.h"

namespace vmwp::collect {
namespace {

namespace mi = model::inventory;
using std::chrono::seconds;

// The host-system properties of the start and of every refresh.
const std::vector<std::string> kStartProperties = {"config"};
const std::vector<std::string> kRefreshProperties = {"summary", "config", "hardware", "vm",
                                                     "network"};

// Follows each host through the event hub of its session: the listeners of one session (the
// managed hosts of a vCenter and user share one) wait in one WaitForUpdatesEx, not one each.
class followingSource final : public HostEventSource {
 public:
  explicit followingSource(vsphere::FollowOptions options) : options_(std::move(options)) {}
  Error Follow(const Context& ctx, const vsphere::GovClient& conn,
               const vsphere::ManagedObjectReference& host,
               const vsphere::EventPageHandler& handler) override {
    return HubOf(conn)->Follow(ctx, host, handler);
  }

 private:
  // The session's hub; a new one when it has none or its hub failed. A hub lives while a
  // listener follows through it, and the listener holds its session meanwhile, so a session's
  // address names one session while its hub is alive.
  std::shared_ptr<vsphere::EventHub> HubOf(const vsphere::GovClient& conn) {
    std::lock_guard lock(mu_);
    std::erase_if(hubs_, [](const auto& kv) { return kv.second.expired(); });
    std::weak_ptr<vsphere::EventHub>& kept = hubs_[&conn];
    std::shared_ptr<vsphere::EventHub> hub = kept.lock();
    if (!hub || hub->Failed()) {
      hub = std::make_shared<vsphere::EventHub>(conn.GetVim(), conn.Content(), options_);
      kept = hub;
    }
    return hub;
  }

  vsphere::FollowOptions options_;
  std::mutex mu_;
  std::map<const vsphere::GovClient*, std::weak_ptr<vsphere::EventHub>> hubs_;
};

}  // namespace

HostEventSourcePtr NewHostEventSource(vsphere::FollowOptions options) {
  return std::make_shared<followingSource>(std::move(options));
}

const EventHandling* HandlingOf(std::string_view eventType) {
  static const std::map<std::string, EventHandling, std::less<>> table = {
      {"VmPoweredOnEvent", {true, seconds(1)}},   {"VmPoweredOffEvent", {true, seconds(1)}},
      {"VmSuspendedEvent", {true, seconds(1)}},   {"VmResumingEvent", {true, seconds(1)}},
      {"VmRenamedEvent", {true, seconds(1)}},     {"VmReconfiguredEvent", {true, seconds(1)}},
      {"VmGuestRebootEvent", {true, seconds(1)}}, {"VmMacChangedEvent", {true, seconds(1)}},
      {"VmCreatedEvent", {true, seconds(5)}},     {"VmRemovedEvent", {false, seconds(0)}},
  };
  const auto it = table.find(eventType);
  return it == table.end() ? nullptr : &it->second;
}

void realtimeEvent::SetAttribute(const Context& ctx, vsphere::GovClientPtr cli,
                                 const model::Host& host, const vsphere::HostSystem& mo,
                                 ChangeQueue eventChange, const config::BrokerPath& brokerPath,
                                 std::string transactionID) {
  ctx_ = ctx;
  cli_ = std::move(cli);
  host_ = host;
  mo_ = mo;
  eventChange_ = std::move(eventChange);
  brokerPath_ = brokerPath;
  transactionID_ = std::move(transactionID);
  relationService_ = deps_.newRelations();
  guestService_ = deps_.newGuestService();
}

void realtimeEvent::StartRealTimeEventListenerForHost() {
  log::Log& logger = log::SharedLog();
  const vsphere::ManagedObjectReference followed = mo_.self;
  while (!ctx_.Cancelled()) {
    Error err = deps_.events->Follow(ctx_, *cli_, followed,
                                     [this](const auto& page) { handleEvent(page); });
    if (err) {
      logger.Info(transactionID_, "Error Capturing Event : %v", err);
      if (!deps_.sleep(ctx_, deps_.retryPause)) break;
      // Following again on a session the server no longer knows would fail forever.
      if (SessionLost(err)) logInAgain();
    }
  }
  deps_.closeSession(*cli_);
  logger.Debug(transactionID_, "Real time Event Context Canceled");
}

void realtimeEvent::logInAgain() {
  cli_->MarkLost();  // not handed out again: this login is a real one
  auto conn = deps_.vm->NewClient(ctx_, host_);
  if (!conn || !*conn) {
    log::SharedLog().Info(
        transactionID_, "Real time listener for host %s not logged in again: %v", host_.Address,
        conn ? MakeError("no vSphere session for host " + host_.Address) : conn.error());
    return;
  }
  log::SharedLog().Info(transactionID_, "Real time listener for host %s logged in again",
                        host_.Address);
  // A server that still knows the old session ends it.
  deps_.closeSession(*cli_);
  cli_ = std::move(*conn);
}

void realtimeEvent::handleEvent(const std::vector<vsphere::EventRecord>& page) {
  for (const vsphere::EventRecord& e : page) {
    if (ctx_.Cancelled()) return;
    const EventHandling* handling = HandlingOf(e.type);
    if (handling == nullptr) {
      log::SharedLog().Debug(transactionID_, "Event Ignored %s", e.type);
      continue;
    }
    UpdateHostsystem();
    // A dropped change means its reader is gone: nothing of this page would be sent.
    if (!updateRelationsOnVMPropertyChange()) return;
    if (!handling->inventory) continue;
    // Ends early with the listener token: the inventory change would have no reader.
    if (!deps_.sleep(ctx_, handling->wait)) return;
    if (!e.vm) {
      log::SharedLog().Debug(transactionID_, "Event %s names no virtual machine", e.type);
      continue;
    }
    updateGuestOnVMPropertyChange(*e.vm);
  }
}

void realtimeEvent::UpdateHostsystem() {
  auto systems = deps_.vm->HostSystems(ctx_, *cli_, host_, kRefreshProperties);
  if (!systems) {
    log::SharedLog().Error(transactionID_, "DataNotRetrivedErr", "Eroor in host system %v",
                           systems.error());
    return;
  }
  auto chosen =
      ChooseHostSystem(*systems, host_.Address,
                       IsVCenterTarget(host_, cli_->Content().about.api_type == "VirtualCenter"));
  if (!chosen) {
    log::SharedLog().Error(transactionID_, "DataNotRetrivedErr", "Eroor in host system %v",
                           MakeError("no host system found for host " + host_.Address));
    return;
  }
  mo_ = std::move(*chosen);
}

agent::ExtraHeaders realtimeEvent::Headers() const {
  return {{std::string(agent::header::kEsxiHostID), host_.UUID},
          {std::string(agent::header::kIPAddress), host_.Address},
          {std::string(agent::header::kRegID), host_.RegID}};
}

bool realtimeEvent::Write(EventChangeData change) {
  if (eventChange_.Send(ctx_, std::move(change))) return true;
  log::SharedLog().Debug(transactionID_, "Real time change for host %s dropped: no reader",
                         host_.Address);
  return false;
}

bool realtimeEvent::updateRelationsOnVMPropertyChange() {
  relationService_->SetAttribute(ctx_, *cli_, host_, mo_, {});
  EventChangeData change;
  change.Header = Headers();
  change.Data = relationService_->GetData(transactionID_);
  change.BrokerPath = brokerPath_.Relations;
  return Write(std::move(change));
}

void realtimeEvent::updateGuestOnVMPropertyChange(const vsphere::ManagedObjectReference& vm) {
  model::parentData<mi::Inventory> body;
  body.IsVCenter = cli_->Content().about.api_type == "VirtualCenter";
  mi::Guest guest = guestService_->GetGuest(ctx_, transactionID_, *cli_, vm, mo_);
  deps_.clock->Now();
  body.Data.CreateTimeUTC = deps_.clock->UTC();
  body.Data.HostType = mi::kHostTypeESXi;
  body.Data.Guests.push_back(std::move(guest));
  EventChangeData change;
  change.Header = Headers();
  change.Data = agent::JsonBody(body);
  change.BrokerPath = brokerPath_.HostsInventory;
  Write(std::move(change));
}

RealTimeDispatch::RealTimeDispatch(RealTimeDeps deps) : deps_(std::move(deps)) {
  if (!deps_.events) deps_.events = NewHostEventSource();
  if (!deps_.clock) deps_.clock = NewRealClock();
  if (!deps_.sleep)
    deps_.sleep = [](const Context& c, std::chrono::nanoseconds d) { return Sleep(c, d); };
  if (!deps_.closeSession) deps_.closeSession = LogoutSession;
}

// The managed hosts of a vCenter and user reach one server through one session: a start (at
// every host-list update) probes the server's version and reads its host systems once for them,
// not once per host.
struct RealTimeDispatch::StartReads {
  std::map<SessionKey, std::string> versions;
  PassSystems systems;
};

void RealTimeDispatch::StartRealTimeEventListener(const Context& ctx,
                                                  std::string_view transactionID,
                                                  const ChangeQueue& eventChange,
                                                  const config::BrokerPath& brokerPath,
                                                  TaskGroup& tasks) {
  const hosts::HostList list = deps_.hostList ? deps_.hostList() : nullptr;
  if (!list || list->empty()) {
    log::SharedLog().Error(transactionID, "HostNotFoundError",
                           "no hosts found for monitoring Realtime events broadcaster");
    return;
  }
  StartReads reads;
  for (const model::Host& host : *list) {
    if (ctx.Cancelled()) return;
    startRealTimeEvents(ctx, transactionID, host, eventChange, brokerPath, tasks, reads);
  }
}

void RealTimeDispatch::startRealTimeEvents(const Context& ctx, std::string_view transactionID,
                                           const model::Host& host, const ChangeQueue& eventChange,
                                           const config::BrokerPath& brokerPath, TaskGroup& tasks,
                                           StartReads& reads) {
  auto fail = [&](const Error& err) {
    log::SharedLog().Error(transactionID, "RealTimeEventErr",
                           "Unable to start real time event listener for host with Ip %s error %v",
                           host.Address, err);
  };
  // Under the listener token, as the login below: a stop does not wait for the probe.
  // A failed probe is not shared: the next host of the key probes again.
  const SessionKey key = SessionKeyOf(host);
  auto probed = reads.versions.find(key);
  Result<std::string> text = probed != reads.versions.end() ? Result<std::string>(probed->second)
                                                            : deps_.vm->APIVersion(ctx, host);
  if (!text) return fail(text.error());
  reads.versions.emplace(key, *text);
  if (auto version = ParseAPIVersion(*text); !version) return fail(version.error());
  // Under the listener token: the connection's calls end when the listener ends.
  auto conn = deps_.vm->NewClient(ctx, host);
  if (!conn) return fail(conn.error());
  if (!*conn) return fail(MakeError("no vSphere session for host " + host.Address));
  vsphere::GovClientPtr cli = *conn;
  const auto systems = reads.systems.Get(ctx, *deps_.vm, cli, host, kStartProperties, {});
  const bool vCenterTarget =
      IsVCenterTarget(host, cli->Content().about.api_type == "VirtualCenter");
  std::optional<vsphere::HostSystem> chosen;
  if (systems) chosen = ChooseHostSystem(**systems, host.Address, vCenterTarget);
  if (systems && vCenterTarget && chosen && chosen->self.empty()) {
    // A vCenter has no host system of its own to follow; its hosts have their own listeners.
    deps_.closeSession(*cli);
    std::lock_guard lock(toldMu_);
    if (toldNoListener_.insert(host.Address).second) {
      log::SharedLog().Info(transactionID,
                            "No real time event listener for vCenter %s: it has no host system "
                            "of its own; its hosts are followed as their own targets",
                            host.Address);
    }
    return;
  }
  if (!systems || !chosen || chosen->self.empty()) {
    deps_.closeSession(*cli);
    return fail(!systems ? systems.error()
                         : MakeError("no host system found for host " + host.Address));
  }
  auto listener = std::make_shared<realtimeEvent>(deps_);
  listener->SetAttribute(ctx, cli, host, *chosen, eventChange, brokerPath,
                         std::string(transactionID));
  if (!tasks.Start("realtime-" + host.Address,
                   [listener](const Context&) { listener->StartRealTimeEventListenerForHost(); })) {
    deps_.closeSession(*cli);
    fail(MakeError("listener task not started"));
  }
}

}  // namespace vmwp::collect
