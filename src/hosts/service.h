#pragma once
// The hosts service: the table of managed targets (one vSphere client and one heartbeat per
// target), rebuilt on host-list updates and in reconnection cycles, and per target after a failed
// probe of that target (with a back-off of its own) or when a client reports a lost login
// session.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/client.h"
#include "agent/web_function.h"
#include "config/config.h"
#include "core/channel.h"
#include "core/context.h"
#include "core/error.h"
#include "core/scheduler.h"
#include "core/task.h"
#include "hosts/client_sessions.h"
#include "hosts/heartbeat.h"
#include "hosts/manager.h"
#include "hosts/registration.h"
#include "log/log.h"
#include "model/host.h"
#include "vsphere/client.h"

namespace vmwp::hosts {

using HeartBeatFactory = std::function<HeartBeatPtr(HeartbeatParams)>;
// Builds the task group of a service (tests use one whose threads can fail to start).
using TaskGroupFactory = std::function<std::unique_ptr<TaskGroup>(TaskGroup::ErrorHandler)>;

// The collaborators of the service; empty members take the real ones.
struct ServiceDeps {
  std::shared_ptr<vsphere::NewClientService> clientFactory;  // vsphere::Newclient
  HeartBeatFactory newHeartbeat;                             // NewHostHeartbeat
  RegisterationFactoryPtr registerFactory;                   // NewRegisterationFactory()
  DeRegisterServicePtr deregisterService;  // NewDeRegisterService(heartbeat agent path)
  // The pauses between fetch attempts, before a rebuild after an update, and the reconnection
  // back-off (vmwp::Sleep).
  SleepFunc sleep;
  std::shared_ptr<const config::Config> cfg;  // copied; null: the built-in values
  log::Log* log = nullptr;                    // log::SharedLog()
  TaskGroupFactory newTasks;                  // a plain TaskGroup
  // The bound of one client logout (ClientSessions::kLogoutLimit).
  std::chrono::nanoseconds logoutLimit = ClientSessions::kLogoutLimit;
  // Runs every heartbeat; borrowed, outlives the service. Null: one of the service's own with
  // Scheduler::kDefaultWorkers workers.
  Scheduler* scheduler = nullptr;
};

// Targets that log in at the same time while the table is built.
inline constexpr std::size_t kLoginConcurrency = 8;

// The outcome of comparing two host lists.
struct HostsDifference {
  std::vector<model::Host> addedHosts;
  std::vector<model::Host> deletedHosts;
};
// Targets of `newList` that are not in `oldList` and the reverse, by UUID; targets whose key
// name contains "del*del" (any case) count as absent from the new list.
HostsDifference checkForModifiedHosts(const std::vector<model::Host>& oldList,
                                      const std::vector<model::Host>& newList);

// The implementation of Manager. Build it with NewServiceWith; every task it starts is joined
// by its destructor after the service context is cancelled, every heartbeat it started is halted
// (nothing of it runs afterwards), and every client session it opened is logged out: a replaced
// client once its last user lets it go, the rest at destruction.
// The table is rebuilt by one task only (updates, reconnection cycles, lost sessions), so no
// lock is held while a rebuild talks to a server.
class service final : public Manager {
 public:
  service(const Context& ctx, agent::Client& agentClient, agent::WebFunctionService& webFunction,
          BoolChannel reconnect, BoolChannel event, ServiceDeps deps);
  ~service() override;
  service(const service&) = delete;
  service& operator=(const service&) = delete;

  StatusChannel Disconnected() override;
  HostDataMap GetAllHosts() override;
  Result<std::vector<model::Server>> GetHostsInformation(std::string_view transactionID) override;
  Result<std::vector<model::Server>> HostsInformationUntil(const Context& ctx,
                                                           std::string_view transactionID) override;
  HostListChannel Hosts(std::string_view transactionID) override;

  // Construction steps 2 to 7: fetch, build, start the listeners and the first cycle.
  Error Start(const std::string& transactionID, BoolChannel reload);
  // One reconnection back-off wait; false when the service context ended during it.
  bool waitForNextCheck(std::string_view transactionID);
  // Reconnection waits done since the last reset.
  [[nodiscard]] std::int64_t Attempts() const;
  // Tasks still running.
  [[nodiscard]] std::size_t TaskCount() const { return tasks_->Running(); }
  // Heartbeats started and not yet known to have ended (table entries and replaced ones that
  // still finish their last turn).
  [[nodiscard]] std::size_t HeartbeatCount() const;
  // Released clients whose logout has not finished.
  [[nodiscard]] std::size_t PendingLogouts() const { return sessions_.Pending(); }

 private:
  struct managedHost {
    HeartBeatPtr hb;
    StopChannel stopHeartbeat;
    model::HostInformation hostInformation;
    vsphere::ClientPtr client;
  };
  enum class FetchFor { kStart, kUpdate, kReconnectClient };
  // Targets whose probe failed: each waits out its own back-off, then the rebuild task rebuilds
  // it alone. Shared with the scheduler's timers, which may fire after the service is gone.
  struct TargetRetry {
    std::mutex mu;
    std::map<std::string, std::int64_t> attempts;       // failed probes since the last pass
    std::map<std::string, Scheduler::TimerID> waiting;  // back-off under way (0: over)
    std::vector<std::string> due;                       // back-off over: to rebuild
    Channel<bool> wake{1};
  };
  // A reconnection cycle's request to rebuild every target; `done` gets a value afterwards.
  struct CycleRebuild {
    std::string transactionID;
    Channel<bool> done{1};
  };

  Result<std::vector<model::Host>> getHostsData(std::string_view transactionID);
  Result<std::vector<model::Host>> fetchWithAttempts(std::string_view transactionID, FetchFor why);
  void initHosts(const std::vector<model::Host>& list, std::string_view transactionID);
  Error populateHost(const model::Host& host, std::string_view transactionID);
  void deleteHostFromManagedHostList(const std::vector<model::Host>& list,
                                     std::string_view transactionID);
  void stopEntry(const managedHost& entry);
  void keepHeartbeat(HeartBeatPtr hb);
  void haltHeartbeats();
  bool startFetch(HostListChannel out);
  void updateTask(HostListChannel out);
  void rebuildTask(HostListChannel updates, BoolChannel reload);
  void rebuildForUpdate(const std::vector<model::Host>& newList, BoolChannel& reload);
  void rebuildAll(const std::string& transactionID);
  void reconnectionListener(std::string transactionID, BoolChannel reload);
  void reconnectionCycle(const std::string& transactionID, BoolChannel reload);
  void reconnectClient(std::string_view transactionID, const std::string& uuid);
  // A heartbeat's probe outcome; `client` tells a replaced heartbeat's late report apart.
  void probeOutcome(const std::string& uuid, const vsphere::Client* client, bool failed);
  void scheduleRebuild(const std::string& uuid);
  void rebuildTarget(std::string_view transactionID, const std::string& uuid);
  void notifyReload(std::string_view transactionID, BoolChannel& reload);
  bool sleep(std::chrono::nanoseconds d) { return deps_.sleep(ctx_, d); }

  Context ctx_;  // the process context, cancelled also when the service is destroyed
  CancelFunc cancelAll_;
  agent::Client& agentClient_;
  agent::WebFunctionService& webfunctionSer_;
  BoolChannel reconnect_;
  BoolChannel event_;
  ServiceDeps deps_;
  const config::Config& cfg_;
  log::Log& log_;
  // Declared before the heartbeats (hosts_, beats_) so that it outlives them.
  std::unique_ptr<Scheduler> ownScheduler_;
  Scheduler& scheduler_;
  vsphere::ResetSignalPtr resetClient_ = std::make_shared<vsphere::ResetSignal>();
  Channel<std::shared_ptr<CycleRebuild>> cycleRebuild_;
  std::shared_ptr<TargetRetry> retry_ = std::make_shared<TargetRetry>();
  ClientSessions sessions_;

  // guards hosts_, beats_, ch_, passCtx_, cancelFn_, passClose_, attempts_, currentList_
  mutable std::mutex mu_;
  std::map<std::string, managedHost> hosts_;
  // Every heartbeat started and not seen ended: it runs only while a handle is held, and the
  // destructor halts them all. Ended ones are dropped as new ones join.
  std::vector<HeartBeatPtr> beats_;
  std::size_t pruneAt_ = 16;
  StatusChannel ch_{0};
  Context passCtx_;  // the current build pass; kept so that ending ctx_ also ends it
  CancelFunc cancelFn_;
  CancelRegistration passClose_;
  std::int64_t attempts_ = 0;
  std::vector<model::Host> currentList_;

  // reconnectStatus and whether a cycle runs change together under cycleMu_.
  std::mutex cycleMu_;
  std::atomic<std::int32_t> reconnectStatus_{0};
  bool cycleRunning_ = false;

  // Last member: joined before the rest is destroyed. The tasks run on ctx_.
  std::unique_ptr<TaskGroup> tasks_;
};

// Builds the hosts service and runs its start steps; the production NewServiceFunc.
Result<ManagerPtr> NewServiceWith(const Context& ctx, agent::Client& agentClient,
                                  std::string transactionID, agent::WebFunctionService& webFunction,
                                  BoolChannel reload, BoolChannel reconnect, BoolChannel event,
                                  ServiceDeps deps);

}  // namespace vmwp::hosts
