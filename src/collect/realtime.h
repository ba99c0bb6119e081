#pragma once
// Real-time change listening: one listener per configured host follows the host's event stream
// and, for every change of a virtual machine, queues the host's relations and the inventory
// record of that one machine as change records for the real-time broadcaster to send.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/client.h"
#include "collect/session.h"
#include "collectors/collector.h"
#include "collectors/inventory/guest.h"
#include "config/config.h"
#include "core/channel.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/task.h"
#include "model/host.h"
#include "vsphere/client.h"
#include "vsphere/host_events.h"
#include "vsphere/metrics.h"
#include "vsphere/records.h"

namespace vmwp::collect {

// One change to send: both kinds made here have an empty MetricsType and ValidateCheckSum false.
struct EventChangeData {
  std::string MetricsType;
  agent::ExtraHeaders Header;
  agent::JsonBody Data;
  bool ValidateCheckSum = false;
  std::string BrokerPath;
};

// Unbuffered: a write waits until the reader takes the record, the listener token ends or the
// reader closes the queue; in the last two cases the record is dropped.
using ChangeQueue = Channel<EventChangeData>;

// Where a listener's events come from; the production source follows the host system's events
// through the connection's event manager, the listeners of one session through one waiting call
// (vsphere::EventHub).
class HostEventSource {
 public:
  virtual ~HostEventSource() = default;
  // Hands every page of new events to `handler` until following fails (the error) or `ctx`
  // ends (no error).
  virtual Error Follow(const Context& ctx, const vsphere::GovClient& conn,
                       const vsphere::ManagedObjectReference& host,
                       const vsphere::EventPageHandler& handler) = 0;
};
using HostEventSourcePtr = std::shared_ptr<HostEventSource>;
HostEventSourcePtr NewHostEventSource(vsphere::FollowOptions options = {});

// Waits `d`; false when `ctx` ended first.
using SleepFunc = std::function<bool(const Context& ctx, std::chrono::nanoseconds d)>;

// The collaborators of the listeners, handed in by the composition root.
struct RealTimeDeps {
  std::shared_ptr<vsphere::Metrics> vm;  // required
  HostListReader hostList;               // required
  // A relations collector and a guest service of each listener's own.
  std::function<collectors::NonVirtualizationMetricsPtr()> newRelations;    // required
  std::function<collectors::inventory::GuestServicePtr()> newGuestService;  // required
  HostEventSourcePtr events{};     // null: NewHostEventSource()
  std::shared_ptr<Clock> clock{};  // "createTimeUTC"; null: the real clock
  SleepFunc sleep{};               // null: Sleep
  SessionCloser closeSession{};    // null: LogoutSession
  // Pause before following again after a failed follow, so that a server refusing at once is
  // not called in a tight loop.
  std::chrono::nanoseconds retryPause = std::chrono::seconds(1);
};

// Event handling of one host (the listener of one host and listener start).
class realtimeEvent {
 public:
  explicit realtimeEvent(const RealTimeDeps& deps) : deps_(deps) {}

  // Everything the listener works with; `cli` stays open until the listener ends.
  void SetAttribute(const Context& ctx, vsphere::GovClientPtr cli, const model::Host& host,
                    const vsphere::HostSystem& mo, ChangeQueue eventChange,
                    const config::BrokerPath& brokerPath, std::string transactionID);

  // Follows the host's events until the listener token ends, following again after each
  // failure (after the retry pause; logged in again first when the session was lost); logs the
  // session out on the way out.
  void StartRealTimeEventListenerForHost();

  // Handles one page of events in order; returns early once the listener token ends.
  void handleEvent(const std::vector<vsphere::EventRecord>& page);

  // Reads the host system again; keeps the previous one on failure.
  void UpdateHostsystem();

  [[nodiscard]] const vsphere::HostSystem& HostSystem() const { return mo_; }

 private:
  // False when the change was dropped.
  bool updateRelationsOnVMPropertyChange();
  void updateGuestOnVMPropertyChange(const vsphere::ManagedObjectReference& vm);
  agent::ExtraHeaders Headers() const;
  // Writes one change; false when it was dropped.
  bool Write(EventChangeData change);
  // Replaces a lost session with a new one; keeps the old one when the login fails.
  void logInAgain();

  RealTimeDeps deps_;
  std::string transactionID_;
  Context ctx_;
  vsphere::GovClientPtr cli_;
  model::Host host_;
  vsphere::HostSystem mo_;
  ChangeQueue eventChange_;
  config::BrokerPath brokerPath_;
  collectors::NonVirtualizationMetricsPtr relationService_;
  collectors::inventory::GuestServicePtr guestService_;
};

// The waits between the relations change and the inventory change of one event type; none for
// a type that makes only a relations change, and no entry for an ignored type.
struct EventHandling {
  bool inventory = false;
  std::chrono::seconds wait{0};
};
const EventHandling* HandlingOf(std::string_view eventType);

// The listener side of the per-host dispatch.
class RealTimeDispatch {
 public:
  explicit RealTimeDispatch(RealTimeDeps deps);

  // Starts one listener per host of the current host list, in list order, on `tasks`; returns
  // when they are started. A host that cannot be started is logged and skipped.
  void StartRealTimeEventListener(const Context& ctx, std::string_view transactionID,
                                  const ChangeQueue& eventChange,
                                  const config::BrokerPath& brokerPath, TaskGroup& tasks);

 private:
  // What the hosts of one start read alike, read once per session key: the server's API
  // version and the host systems.
  struct StartReads;
  // Version check, connection and host system of one host, then its listener task.
  void startRealTimeEvents(const Context& ctx, std::string_view transactionID,
                           const model::Host& host, const ChangeQueue& eventChange,
                           const config::BrokerPath& brokerPath, TaskGroup& tasks,
                           StartReads& reads);

  RealTimeDeps deps_;
  // The vCenter targets already told to have no listener: said once, not on every start.
  std::mutex toldMu_;
  std::set<std::string, std::less<>> toldNoListener_;
};
using RealTimeDispatchPtr = std::shared_ptr<RealTimeDispatch>;

}  // namespace vmwp::collect
