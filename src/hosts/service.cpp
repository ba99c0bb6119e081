/*
 * Keeps a table of monitored hosts, each with a logged-in client and a running heartbeat, and
 * rebuilds entries when the host list changes or a check fails. Start fetches the list, fills the
 * table through initHosts and starts the tasks. From then on rebuildTask does the rebuilding:
 * fetched lists, reconnection cycles, client resets and expired back-offs reach it over channels
 * and are handled one at a time. Heartbeats report through probeOutcome, which ends or schedules
 * reconnection. mu_ guards the table, the list and the cycle's attempt count, retry_->mu the
 * per-host back-offs, and cycleMu_ the cycle's state.
 */
#include "hosts/service.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "core/backoff.h"
#include "core/duration.h"
#include "core/parallel.h"
#include "core/pass_tally.h"
#include "core/transaction_id.h"
#include "log/shared_log.h"

namespace vmwp::hosts {
namespace {

using std::chrono::nanoseconds;
// Pause after a failed fetch attempt.
constexpr std::chrono::seconds kFetchPause{3};
// The shortest wait of both back-offs, that of the reconnection cycle and that of a single host.
constexpr nanoseconds kFirstReconnectWait = std::chrono::milliseconds(100);

std::string Lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, hence the parameter of type
  // unsigned char.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Sends `v` unless nobody takes it within `limit`, or ctx ends first.
bool SendWithin(const Context& ctx, BoolChannel& ch, bool v, nanoseconds limit) {
  const Context bounded = WithTimeout(ctx, limit).first;
  return ch.Send(bounded, v);
}

// Looks the targets up in a snapshot of the table. A target without an entry, such as one whose
// login failed, is left out, and a repeated UUID gives one entry.
HostDataMap PickHosts(const HostDataMap& all, const std::vector<model::Host>& targets) {
  HostDataMap out;
  for (const auto& h : targets) {
    if (auto it = all.find(h.UUID); it != all.end()) out.emplace(h.UUID, it->second);
  }
  return out;
}

}  // namespace

// Compares by UUID alone, so a host whose other fields changed is in neither list. With old A, B
// and new B, C, the result is A deleted and C added. Both lists come out in UUID order, and the
// hosts are copied, so the result does not depend on the arguments staying alive.
HostsDifference checkForModifiedHosts(const std::vector<model::Host>& oldList,
                                      const std::vector<model::Host>& newList) {
  std::map<std::string, const model::Host*> oldIndex;
  std::map<std::string, const model::Host*> newIndex;
  // The later of repeated UUIDs wins.
  for (const auto& h : oldList) oldIndex[h.UUID] = &h;
  for (const auto& h : newList) {
    // The asterisk is matched literally and case is ignored. A host with this mark counts as
    // absent from the new list: it is reported as deleted if the old list had it, and is not
    // reported as added.
    if (Lower(h.KeyName).find("del*del") != std::string::npos) continue;
    newIndex[h.UUID] = &h;
  }
  HostsDifference d;
  for (const auto& [uuid, h] : oldIndex) {
    if (!newIndex.contains(uuid)) d.deletedHosts.push_back(*h);
  }
  for (const auto& [uuid, h] : newIndex) {
    if (!oldIndex.contains(uuid)) d.addedHosts.push_back(*h);
  }
  return d;
}

// ---- service ----

namespace {
// Returns null when the caller supplied a scheduler, which the service then uses without owning
// it. The error handler refers to the log in d, so that log must be set and must outlive the
// scheduler.
std::unique_ptr<Scheduler> OwnScheduler(const ServiceDeps& d) {
  if (d.scheduler != nullptr) return nullptr;
  Scheduler::Options o;
  o.name = "heartbeat";
  o.onError = [&log = *d.log](std::string_view what) {
    log.Error(GetTransactionID(), "", "heartbeat step failed: %v", what);
  };
  return std::make_unique<Scheduler>(std::move(o));
}

ServiceDeps WithDefaults(ServiceDeps d) {
  // A private copy; the built-in values when none is given.
  d.cfg = std::make_shared<const config::Config>(d.cfg ? *d.cfg : config::Config{});
  if (!d.clientFactory) d.clientFactory = std::make_shared<vsphere::Newclient>();
  if (!d.newHeartbeat) d.newHeartbeat = NewHostHeartbeat;
  if (!d.registerFactory) d.registerFactory = NewRegisterationFactory();
  // Reads the path from the configuration, so cfg has to be filled in first.
  if (!d.deregisterService) d.deregisterService = NewDeRegisterService(d.cfg->AgentPath.Heartbeat);
  if (!d.sleep) d.sleep = [](const Context& c, nanoseconds t) { return Sleep(c, t); };
  if (d.log == nullptr) d.log = &log::SharedLog();
  // The group gets a background context; the service's own tasks watch ctx_ instead, so ctx_ must
  // be cancelled before the group is stopped.
  if (!d.newTasks) {
    d.newTasks = [](TaskGroup::ErrorHandler onError) {
      return std::make_unique<TaskGroup>(Context::Background(), std::move(onError));
    };
  }
  return d;
}
}  // namespace

// Members are initialized in the order of their declaration, and cfg_, log_ and the schedulers
// refer into deps_ after its defaults are filled in. deps_ must therefore stay declared before
// them. No task runs until Start, so ctx_ can be set in the body.
service::service(const Context& ctx, agent::Client& agentClient,
                 agent::WebFunctionService& webFunction, BoolChannel reconnect, BoolChannel event,
                 ServiceDeps deps)
    : agentClient_(agentClient),
      webfunctionSer_(webFunction),
      reconnect_(std::move(reconnect)),
      event_(std::move(event)),
      deps_(WithDefaults(std::move(deps))),
      cfg_(*deps_.cfg),
      log_(*deps_.log),
      ownScheduler_(OwnScheduler(deps_)),
      scheduler_(ownScheduler_ ? *ownScheduler_ : *deps_.scheduler),
      sessions_(log_, deps_.logoutLimit),
      tasks_(deps_.newTasks([&log = log_](std::string_view task, std::string_view what) {
        log.Error(GetTransactionID(), "", "hosts task %s: %v", task, what);
      })) {
  std::tie(ctx_, cancelAll_) = WithCancel(ctx);
}

service::~service() {
  // Comes first, since it wakes the tasks that are blocked on ctx_ in a send, a receive or a
  // sleep.
  cancelAll_();
  tasks_->Stop();    // no task starts a heartbeat any more
  haltHeartbeats();  // before the sessions their clients use end
  {
    // A pending timer has a non-zero id; 0 marks one that has already fired. The callbacks hold
    // retry_ themselves and do not use the service, so one that runs late still finds its state.
    std::lock_guard lock(retry_->mu);
    for (const auto& [uuid, id] : retry_->waiting) {
      if (id != 0) (void)scheduler_.Cancel(id);
    }
  }
  sessions_.EndAll();
  std::lock_guard lock(mu_);
  passClose_.Reset();
}

// An empty list is a failure just like a failed fetch. A host that cannot be logged in to is not:
// initHosts logs it and Start goes on.
Error service::Start(const std::string& transactionID, BoolChannel reload) {
  auto list = fetchWithAttempts(transactionID, FetchFor::kStart);
  if (!list.ok() || list->empty()) return MakeError("no hosts found on DC");
  {
    // Set before the logins, so that rebuildTarget can find a host whose heartbeat fails early.
    std::lock_guard lock(mu_);
    currentList_ = *list;
  }
  initHosts(*list, transactionID);
  // A slot of one: the newest fetched list waits there for the rebuild task (see updateTask).
  HostListChannel updates(1);
  // The chain stops at the first task that does not start. The listener has to be started before
  // the true sent below, which sets off the first reconnection cycle and needs a receiver.
  const bool started =
      startFetch(updates) &&
      tasks_->Start("hosts-rebuild",
                    [this, updates, reload](const Context&) { rebuildTask(updates, reload); }) &&
      tasks_->Start("hosts-reconnect", [this, transactionID, reload](const Context&) {
        reconnectionListener(transactionID, reload);
      });
  // The caller drops a service that did not start; its destructor ends what did.
  if (!started) return MakeError("cannot start the tasks of the hosts service");
  (void)reconnect_.Send(ctx_, true);
  return nullptr;
}

// Fetch, decrypt and parse; the first step that fails ends the chain with its error.
Result<std::vector<model::Host>> service::getHostsData(std::string_view transactionID) {
  auto text = webfunctionSer_.GetHostsDetails(transactionID, agentClient_, cfg_);
  if (!text) return text.error();
  auto value = webfunctionSer_.DecryptData(transactionID, *text);
  if (!value) return value.error();
  return webfunctionSer_.UnmarshalHostsData(*value);
}

// Tries up to WebFunctionCallAttempt times and returns the first list obtained, or else the last
// error. With a count of 0 or a cancelled ctx_ no call is made and the initial error is returned.
Result<std::vector<model::Host>> service::fetchWithAttempts(std::string_view transactionID,
                                                            FetchFor why) {
  Error last = MakeError("no fetch attempt made");
  for (std::int64_t i = 0; i < cfg_.WebFunctionCallAttempt && !ctx_.Cancelled(); ++i) {
    auto list = getHostsData(transactionID);
    if (list.ok()) {
      // reconnectClient uses a single host of the list, so its fetch does not replace the host
      // list.
      if (why != FetchFor::kReconnectClient) ReplaceHostList(*list);
      return list;
    }
    last = list.error();
    switch (why) {
      case FetchFor::kStart:
        log_.Error(transactionID, "WebFunctionErr", "Error in fetching data %v", last);
        break;
      case FetchFor::kUpdate:
        log_.Error(transactionID, "WebFunctionErr",
                   "Error in fetching data while update from DC %v", last);
        break;
      case FetchFor::kReconnectClient:
        log_.Error(transactionID, "WebFunctionErr",
                   "Error in fetching data while reconnectClient %v", last);
        break;
    }
    // A false result means that the sleep was cut short, so no further attempt is made.
    if (!sleep(kFetchPause)) break;
  }
  return last;
}

// Begins a new pass with its own context and status channel, then logs in to the listed hosts. It
// adds and replaces entries but removes none; callers that want old entries gone delete them
// first.
void service::initHosts(const std::vector<model::Host>& list, std::string_view transactionID) {
  {
    auto [passCtx, cancel] = WithCancel(ctx_);
    StatusChannel ch(list.size());
    std::lock_guard lock(mu_);
    cancelFn_();  // the previous pass ends (and its channel closes) before the next begins
    // The channel of a pass closes when its context is cancelled. The callback holds just the
    // channel and takes no lock, which matters because cancelFn_ is called with mu_ held.
    passClose_ = passCtx.OnCancel([ch]() mutable { ch.Close(); });
    ch_ = ch;
    passCtx_ = passCtx;
    cancelFn_ = cancel;
  }
  // Targets log in a few at a time, so that one that does not answer holds up only itself. The
  // entries of one UUID stay in list order on one thread: the later one replaces the earlier.
  std::vector<std::vector<const model::Host*>> byUUID;
  std::map<std::string, std::size_t> index;
  // Groups by UUID in order of first appearance. For A1, B, A2 the groups are (A1, A2) and (B), so
  // A2 is logged in after A1 and is the entry that stays.
  for (const auto& host : list) {
    auto [it, added] = index.try_emplace(host.UUID, byUUID.size());
    if (added) byUUID.emplace_back();
    byUUID[it->second].push_back(&host);
  }
  // Atomic because the logins of several groups count at the same time.
  std::atomic<int> initialized{0};
  RunBounded(byUUID.size(), kLoginConcurrency, [&](std::size_t i) {
    for (const model::Host* host : byUUID[i]) {
      // Checked before each login, so a shutdown waits for the logins under way and not for the
      // rest of the list.
      if (ctx_.Cancelled()) return;
      if (Error err = populateHost(*host, transactionID)) {
        log_.Error(transactionID, "", "failed to create vmware client for host with IP: %s %v",
                   host->Address, err);
        continue;
      }
      ++initialized;
    }
  });
  if (ctx_.Cancelled()) return;
  log_.Info(transactionID, "Number of hosts initialized: %d", initialized.load());
}

// Logs in, starts a heartbeat and only then touches the table. On any error the table is
// unchanged, so an older entry of the same UUID stays in place.
Error service::populateHost(const model::Host& host, std::string_view transactionID) {
  auto client = deps_.clientFactory->NewClient(ctx_, host, resetClient_);
  // The factory can succeed and still hand back a null client, which counts as a failed login.
  if (!client.ok() || !*client) {
    return MakeError("failed to create vmware client for host with IP : " + host.Address + " " +
                     (client.ok() ? "<nil>" : ErrorText(client.error())));
  }
  // Tracked before anything else can fail, so the session is known to sessions_ even if no
  // heartbeat starts; the destructor ends the tracked sessions.
  const vsphere::ClientPtr c = sessions_.Track(*client);
  if (c->IsVC()) {
    log_.Debug(transactionID, "Created vmware vcenter client for host: %s vcenter IP : %s",
               host.Address, c->Host());
  } else {
    log_.Debug(transactionID, "Created vmware client for host: %v", c->Host());
  }
  HeartbeatParams p;
  p.pingInterval = config::PingInterval(cfg_);
  p.maxAttemptInterval = config::MaxAttemptInterval(cfg_);
  p.client = c;
  p.hostInformation = model::HostInformation::FromHost(host);
  p.cfgWatchdog = cfg_.Watchdog;
  p.agentClient = &agentClient_;
  p.heartbeatPath = cfg_.AgentPath.Heartbeat;
  // The table entry gets the same channel below, which is how stopEntry reaches this heartbeat.
  p.stopHeartbeat = StopChannel(1);
  p.registerFactory = deps_.registerFactory;
  p.registrationPath = cfg_.AgentPath.Registration;
  p.reconnect = reconnect_;
  // The raw client pointer serves as an identity only: probeOutcome compares it with the table's
  // client and does not dereference it. The callback uses this, so heartbeats must be halted
  // before the service is gone.
  p.onProbe = [this, uuid = host.UUID, client = c.get()](bool failed) {
    probeOutcome(uuid, client, failed);
  };
  p.scheduler = &scheduler_;
  // Has to be built before p is moved into the heartbeat.
  managedHost entry{nullptr, p.stopHeartbeat, p.hostInformation, c};
  entry.hb = deps_.newHeartbeat(std::move(p));
  if (!entry.hb) return MakeError("no heartbeat for host with IP : " + host.Address);
  // The heartbeat runs before its entry joins the table, so one that cannot start leaves the
  // table as it was.
  if (!entry.hb->StartHearBeat(ctx_, std::string(transactionID))) {
    return MakeError("cannot start the heartbeat of host with IP : " + host.Address);
  }
  // Kept apart from the table, because a replaced heartbeat leaves the table at once but may still
  // be running; the destructor has to halt those too.
  keepHeartbeat(entry.hb);

  std::optional<managedHost> replaced;
  {
    std::lock_guard lock(mu_);
    auto it = hosts_.find(host.UUID);
    if (it != hosts_.end()) {
      replaced = std::move(it->second);
      it->second = entry;
    } else {
      hosts_.emplace(host.UUID, entry);
    }
  }
  // The old heartbeat is told to stop after the new one is in the table and mu_ is free again, so
  // the two may overlap for a short time.
  if (replaced) stopEntry(*replaced);
  return nullptr;
}

// Does not wait. If the slot is full, a stop signal is already pending and a second one is not
// needed.
void service::stopEntry(const managedHost& entry) {
  // The stop channel has room for one signal: the heartbeat takes it after its current check.
  StopChannel stop = entry.stopHeartbeat;
  (void)stop.TrySend(entry.hostInformation.HostIPAddress);
}

// Sweeps out ended heartbeats only when the list reaches a limit, which then moves with the number
// left. With 40 still running the limit becomes 96, so the next sweep comes after 56 more
// additions rather than at each one.
void service::keepHeartbeat(HeartBeatPtr hb) {
  std::lock_guard lock(mu_);
  if (beats_.size() >= pruneAt_) {
    std::erase_if(beats_, [](const HeartBeatPtr& b) { return b->Ended(); });
    pruneAt_ = 2 * beats_.size() + 16;
  }
  beats_.push_back(std::move(hb));
}

void service::haltHeartbeats() {
  std::vector<HeartBeatPtr> all;
  {
    std::lock_guard lock(mu_);
    all.swap(beats_);
  }
  // Halted outside the lock: a probe may be in probeOutcome waiting for mu_, and a Halt that waits
  // for that probe would deadlock.
  for (const auto& hb : all) hb->Halt();
}

// Includes replaced heartbeats that have not ended yet, so the count can exceed the size of the
// table.
std::size_t service::HeartbeatCount() const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(std::count_if(beats_.begin(), beats_.end(),
                                                [](const HeartBeatPtr& b) { return !b->Ended(); }));
}

// Takes entries out of the table and signals their heartbeats without waiting for them to end. The
// lookup is by UUID alone; for a repeated UUID the second pass finds nothing and logs so.
void service::deleteHostFromManagedHostList(const std::vector<model::Host>& list,
                                            std::string_view transactionID) {
  for (const auto& host : list) {
    std::optional<managedHost> gone;
    {
      std::lock_guard lock(mu_);
      if (auto it = hosts_.find(host.UUID); it != hosts_.end()) {
        gone = std::move(it->second);
        hosts_.erase(it);
      }
    }
    if (gone) {
      stopEntry(*gone);
    } else {
      log_.Info(transactionID, "Host with UUID %s not Found on the list of managed host",
                host.UUID);
    }
  }
}

// The task started here receives from the same event_ as the one from Start, so a single update
// request reaches only one of them.
HostListChannel service::Hosts(std::string_view /*transactionID*/) {
  HostListChannel out;
  (void)startFetch(out);
  return out;
}

bool service::startFetch(HostListChannel out) {
  return tasks_->Start("hosts-fetch", [this, out](const Context&) { updateTask(out); });
}

// Runs until ctx_ ends or event_ closes. The value of an event is ignored; its arrival is the
// request.
void service::updateTask(HostListChannel out) {
  while (auto update = event_.Receive(ctx_)) {
    const std::string tx = GetTransactionID();
    log_.Info(tx, "Got the call to update the hosts_______");
    auto list = fetchWithAttempts(tx, FetchFor::kUpdate);
    // A failed fetch drops this request, and the hosts stay as they are until the next one.
    if (!list.ok()) continue;
    // A channel without a slot cannot hold a list, so the task waits here for a receiver.
    if (out.Capacity() == 0) {
      (void)out.Send(ctx_, std::move(*list));
      continue;
    }
    // Without waiting for a rebuild under way: a list it has not taken yet is replaced by this
    // newer one, so the next request is taken at once and the rebuild gets the newest list.
    while (!out.TrySend(*list) && !out.Closed() && !ctx_.Cancelled()) {
      // If list 1 still sits in the slot when list 2 arrives, list 1 is taken out and the next
      // round puts list 2 in. If the rebuild took list 1 in between, nothing is received and the
      // next round succeeds as well.
      if (out.TryReceive()) log_.Debug(tx, "an older host list was replaced before its rebuild");
    }
  }
}

// Handles one source per round on a single task, so two rebuilds cannot overlap. Each handler sets
// one variable, and the branches below act on the one that is set; a closed channel sets none and
// ends the task.
void service::rebuildTask(HostListChannel updates, BoolChannel reload) {
  auto resets = resetClient_->Ready();
  for (;;) {
    std::optional<std::vector<model::Host>> newList;
    std::shared_ptr<CycleRebuild> cycle;
    bool resetReported = false;
    bool retryDue = false;
    const int which = Select(
        ctx_,
        Recv(updates, [&](std::optional<std::vector<model::Host>> v) { newList = std::move(v); }),
        Recv(cycleRebuild_,
             [&](std::optional<std::shared_ptr<CycleRebuild>> v) {
               if (v) cycle = std::move(*v);
             }),
        Recv(resets, [&](std::optional<bool> v) { resetReported = v.has_value(); }),
        Recv(retry_->wake, [&](std::optional<bool> v) { retryDue = v.has_value(); }));
    if (which == kSelectCancelled) return;
    if (newList) {
      rebuildForUpdate(*newList, reload);
    } else if (cycle) {
      // The cycle that sent the request is blocked until done is signalled after this call.
      rebuildAll(cycle->transactionID);
      (void)cycle->done.TrySend(true);
    } else if (resetReported) {
      const std::string tx = GetTransactionID();
      // One signal can stand for several resets, so the whole set is taken.
      for (const std::string& uuid : resetClient_->Take()) {
        if (ctx_.Cancelled()) return;
        reconnectClient(tx, uuid);
      }
    } else if (retryDue) {
      // Several timers may have fired for one wake-up, so the list is swapped out as a whole. It
      // may also be empty, when an earlier round already took what this signal announced.
      std::vector<std::string> due;
      {
        std::lock_guard lock(retry_->mu);
        due.swap(retry_->due);
      }
      const std::string tx = GetTransactionID();
      for (const std::string& uuid : due) {
        if (ctx_.Cancelled()) return;
        {
          std::lock_guard lock(retry_->mu);
          retry_->waiting.erase(uuid);  // the new heartbeat's failures count from here
        }
        // Has to follow the erase: if the login fails, rebuildTarget calls scheduleRebuild, which
        // returns at once while waiting still holds the UUID.
        rebuildTarget(tx, uuid);
      }
    } else {
      return;  // a channel was closed
    }
  }
}

// Replaces the whole table, not just the difference: with current A, B and new B, C, all entries
// are dropped, A is deregistered, B and C are logged in, and only C is registered.
void service::rebuildForUpdate(const std::vector<model::Host>& newList, BoolChannel& reload) {
  const std::string tx = GetTransactionID();
  log_.Info(tx, "Updating hosts");
  std::vector<model::Host> current;
  {
    std::lock_guard lock(mu_);
    current = currentList_;
  }
  const HostsDifference diff = checkForModifiedHosts(current, newList);
  // Picked before the entries are deleted, because deregistration needs their host information.
  const HostDataMap removed = PickHosts(GetAllHosts(), diff.deletedHosts);
  deleteHostFromManagedHostList(current, tx);
  // Leaves the old heartbeats one ping interval to take their stop signals before new ones start.
  // If the service ends meanwhile, currentList_ keeps the old list.
  if (!sleep(config::PingInterval(cfg_))) return;
  if (!removed.empty()) {
    deps_.deregisterService->DeRegisterHosts(GetTransactionID(), removed, agentClient_);
  }
  initHosts(newList, tx);
  if (ctx_.Cancelled()) return;
  // Picked after the logins, because registration needs the new clients.
  const HostDataMap added = PickHosts(GetAllHosts(), diff.addedHosts);
  if (!added.empty()) {
    deps_.registerFactory->RegisterALLHost(GetTransactionID(), added, agentClient_,
                                           cfg_.AgentPath.Registration);
  }
  {
    // Stored last, so the next update is compared with a list that has been worked through.
    std::lock_guard lock(mu_);
    currentList_ = newList;
  }
  notifyReload(tx, reload);
}

// Logs in again to the hosts of the current list. The list itself does not change, so nothing is
// registered or deregistered.
void service::rebuildAll(const std::string& transactionID) {
  std::vector<model::Host> list;
  {
    std::lock_guard lock(mu_);
    list = currentList_;
    // Ends the pass before its hosts are removed, so holders of its status channel see it close at
    // once.
    cancelFn_();
  }
  deleteHostFromManagedHostList(list, transactionID);
  initHosts(list, transactionID);
}

// Waits at most one ping interval. Without the limit, a missing receiver would hold up the rebuild
// task and everything queued for it.
void service::notifyReload(std::string_view transactionID, BoolChannel& reload) {
  if (!SendWithin(ctx_, reload, true, config::PingInterval(cfg_)) && !ctx_.Cancelled()) {
    log_.Debug(transactionID, "no receiver took the reload event");
  }
}

// A true asks for reconnection and starts a cycle unless one is running; a false asks the cycle to
// end and resets its back-off.
void service::reconnectionListener(std::string transactionID, BoolChannel reload) {
  log_.Debug(transactionID, "Host reconnection listener activated");
  // One loop in place of a listener that restarts itself after every false.
  while (auto v = reconnect_.Receive(ctx_)) {
    if (*v) {
      log_.Debug(transactionID, "Trigger to start reconnecting hosts");
      std::lock_guard lock(cycleMu_);
      reconnectStatus_.store(1);
      // If the task does not start, the flag stays false and the next true tries again.
      if (!cycleRunning_) {
        cycleRunning_ = tasks_->Start("hosts-cycle", [this, transactionID, reload](const Context&) {
          reconnectionCycle(transactionID, reload);
        });
      }
    } else {
      log_.Debug(transactionID, "Trigger to stop reconnecting hosts");
      {
        std::lock_guard lock(cycleMu_);
        reconnectStatus_.store(0);
      }
      std::lock_guard lock(mu_);
      attempts_ = 0;
    }
  }
}

// Rebuilds all hosts after each wait until the status is 0, which a passed probe or a false on
// reconnect_ sets. The status is tested once per round, before the wait.
void service::reconnectionCycle(const std::string& transactionID, BoolChannel reload) {
  for (;;) {
    log_.Debug(transactionID, "Trying to reconnect...");
    {
      // The test and the clearing of cycleRunning_ share one lock with the listener. Otherwise a
      // true arriving between the two would see a running cycle, start none, and be lost.
      std::lock_guard lock(cycleMu_);
      if (reconnectStatus_.load() == 0) {
        cycleRunning_ = false;
        break;
      }
    }
    if (!waitForNextCheck(transactionID)) return;
    // The rebuild task does the rebuild, so that it never runs beside another.
    auto request = std::make_shared<CycleRebuild>();
    request->transactionID = transactionID;
    // Both the send and the wait for done end when ctx_ does. The request is shared, so the
    // rebuild task can still signal it after this task has left.
    if (!cycleRebuild_.Send(ctx_, request) || !request->done.Receive(ctx_)) return;
    notifyReload(transactionID, reload);
  }
  log_.Info(transactionID, "exit from reconnecting hosts");
}

// Sleeps for the current back-off and returns false if the sleep was cut short.
bool service::waitForNextCheck(std::string_view transactionID) {
  const nanoseconds maxWait = config::ReconnectMaxInterval(cfg_);
  nanoseconds wait = maxWait;
  {
    std::lock_guard lock(mu_);
    wait = DoublingBackoff(kFirstReconnectWait, attempts_, maxWait);
    if (wait == maxWait) {
      log_.Debug(transactionID, "reset reconnect attempts");
      attempts_ = 0;
    }
  }
  log_.Debug(transactionID, "reconnect after : %v", FormatDuration(wait));
  // Slept without the lock, so that a passed probe or the listener can reset attempts_ meanwhile.
  const bool slept = sleep(wait);
  std::lock_guard lock(mu_);
  ++attempts_;
  return slept;
}

std::int64_t service::Attempts() const {
  std::lock_guard lock(mu_);
  return attempts_;
}

// Takes the host's record from a fresh fetch rather than from currentList_, so the login uses the
// latest data. currentList_ itself is not changed.
void service::reconnectClient(std::string_view transactionID, const std::string& uuid) {
  auto list = fetchWithAttempts(transactionID, FetchFor::kReconnectClient);
  if (!list.ok()) return;
  const model::Host* target = nullptr;
  for (const auto& h : *list) {
    if (h.UUID == uuid) target = &h;  // the later of repeated UUIDs wins
  }
  if (target == nullptr) {
    log_.Info(transactionID, "Host with UUID %s not Found in the fetched host list", uuid);
    return;
  }
  deleteHostFromManagedHostList({*target}, transactionID);
  if (Error err = populateHost(*target, transactionID)) {
    log_.Error(transactionID, "", "Reconnect client: %q", err);
  }
}

// Called with the result of each heartbeat check. The mutexes are taken one after another, not
// nested, so there is no lock order to keep; a change here should preserve that.
void service::probeOutcome(const std::string& uuid, const vsphere::Client* client, bool failed) {
  if (!failed) {
    // A passed probe, even of a heartbeat replaced meanwhile, ends the reconnection cycles at
    // their next check, as before, and clears this target's own back-off.
    {
      std::lock_guard lock(mu_);
      attempts_ = 0;
    }
    {
      std::lock_guard lock(cycleMu_);
      reconnectStatus_.store(0);
    }
    bool wasReconnecting = false;
    {
      std::lock_guard lock(retry_->mu);
      // An attempt count exists only after a failed check scheduled a rebuild, so erasing one
      // shows that this host was reconnecting.
      wasReconnecting = retry_->attempts.erase(uuid) > 0;
      // Only a timer that has not fired can be cancelled. With id 0, or if Cancel fails, the entry
      // stays until rebuildTask handles the due rebuild and erases it.
      if (auto w = retry_->waiting.find(uuid); w != retry_->waiting.end() && w->second != 0) {
        if (scheduler_.Cancel(w->second)) retry_->waiting.erase(w);
      }
    }
    if (wasReconnecting) log_.Info(GetTransactionID(), "exit from reconnecting hosts");
    return;
  }
  {
    std::lock_guard lock(mu_);
    auto it = hosts_.find(uuid);
    // Without the client comparison, a late failure from a replaced heartbeat would rebuild the
    // new entry.
    if (it == hosts_.end() || it->second.client.get() != client) return;  // replaced meanwhile
  }
  scheduleRebuild(uuid);
}

// An entry in waiting means a rebuild is on its way: a non-zero id while its timer runs, 0 once it
// has fired. The entry blocks further scheduling, so repeated failures give one rebuild.
void service::scheduleRebuild(const std::string& uuid) {
  // A failed probe rebuilds this target only, once its own back-off is over; the other targets
  // keep their clients, heartbeats and back-offs.
  std::lock_guard lock(retry_->mu);
  if (retry_->waiting.contains(uuid)) return;  // a rebuild of it is already on its way
  std::int64_t& n = retry_->attempts[uuid];
  const nanoseconds maxWait = config::ReconnectMaxInterval(cfg_);
  nanoseconds wait = kFirstReconnectWait;
  // Doubles once per earlier attempt. With a maximum of 1 s the waits are 100, 200, 400 and 800
  // ms, and then 1 s, as 1600 ms is capped.
  for (std::int64_t i = 0; i < n && wait < maxWait; ++i) wait *= 2;
  wait = std::min(wait, maxWait);
  if (wait == maxWait) n = 0;  // as the cycle's back-off: start again from the shortest wait
  ++n;
  log_.Debug(GetTransactionID(), "host %s: reconnect after : %v", uuid, FormatDuration(wait));
  auto& slot = retry_->waiting[uuid];
  // retry_->mu is held until the id is stored, so a timer that fires at once waits in its
  // callback. Otherwise its 0 could be overwritten by the id, and the entry would look pending for
  // good.
  slot = scheduler_.After(wait, [retry = retry_, uuid] {
    std::lock_guard lock(retry->mu);
    if (auto w = retry->waiting.find(uuid); w != retry->waiting.end()) w->second = 0;
    // Added before the wake signal, so that the task that takes the signal finds it. A signal that
    // is dropped because one is pending loses nothing.
    retry->due.push_back(uuid);
    (void)retry->wake.TrySend(true);
  });
  if (slot == 0) retry_->waiting.erase(uuid);  // the scheduler is shutting down
}

// Uses the stored list and no fetch, unlike reconnectClient.
void service::rebuildTarget(std::string_view transactionID, const std::string& uuid) {
  std::optional<model::Host> target;
  {
    std::lock_guard lock(mu_);
    for (const auto& h : currentList_) {
      if (h.UUID == uuid) target = h;  // the later of repeated UUIDs wins
    }
  }
  if (!target) return;  // removed by an update meanwhile
  log_.Info(transactionID, "Rebuilding host with UUID %s after a failed check", uuid);
  deleteHostFromManagedHostList({*target}, transactionID);
  if (Error err = populateHost(*target, transactionID)) {
    log_.Error(transactionID, "", "Rebuild after a failed check: %q", err);
    scheduleRebuild(uuid);  // no heartbeat reports on it any more: try again after its back-off
  }
}

// The channel belongs to the current pass and closes with it, so a caller has to ask again after a
// rebuild.
StatusChannel service::Disconnected() {
  std::lock_guard lock(mu_);
  return ch_;
}

// Returns a snapshot that shares the clients, so callers can work on it without holding mu_.
HostDataMap service::GetAllHosts() {
  HostDataMap out;
  std::lock_guard lock(mu_);
  for (const auto& [uuid, e] : hosts_)
    out.emplace(uuid, vsphere::HostData{e.hostInformation, e.client});
  return out;
}

Result<std::vector<model::Server>> service::GetHostsInformation(std::string_view transactionID) {
  return HostsInformationUntil(ctx_, transactionID);
}

// Stops when either the caller or the service is cancelled and then returns the servers read so
// far as a success. A host that fails is logged and left out.
Result<std::vector<model::Server>> service::HostsInformationUntil(const Context& caller,
                                                                  std::string_view transactionID) {
  auto stopped = [&] { return ctx_.Cancelled() || caller.Cancelled(); };
  // Copied so that the slow reads run without mu_; each copy also keeps its client alive if the
  // entry is replaced meanwhile.
  std::vector<vsphere::ClientPtr> clients;
  {
    std::lock_guard lock(mu_);
    for (const auto& [uuid, e] : hosts_) clients.push_back(e.client);
  }
  std::vector<model::Server> out;
  vsphere::MappingPass pass;  // the reads the targets of one vCenter and user share
  std::size_t done = 0;
  for (const auto& c : clients) {
    if (stopped()) break;
    auto s = c->BuildHostGuestMapping(pass);
    if (!s.ok() && stopped()) break;  // cut short by the cancellation, not a failure
    // Failed hosts count as done too. If 5 hosts are listed and the third read is cut short, the
    // log says 2 of 5.
    ++done;
    CountHost(s.ok());  // a target of the hostsInfo pass, when one runs on this thread
    if (!s.ok()) {
      log_.Error(transactionID, "", "Host guest mapping building error: %q", s.error());
      continue;
    }
    out.push_back(std::move(*s));
  }
  if (done < clients.size()) {
    log_.Info(transactionID, "host guest mapping cancelled after %d of %d hosts", done,
              clients.size());
  }
  return out;
}

// If Start fails, svc goes out of scope here and its destructor stops the tasks and heartbeats
// that were already running.
Result<ManagerPtr> NewServiceWith(const Context& ctx, agent::Client& agentClient,
                                  std::string transactionID, agent::WebFunctionService& webFunction,
                                  BoolChannel reload, BoolChannel reconnect, BoolChannel event,
                                  ServiceDeps deps) {
  auto svc = std::make_shared<service>(ctx, agentClient, webFunction, std::move(reconnect),
                                       std::move(event), std::move(deps));
  if (Error err = svc->Start(transactionID, std::move(reload))) return err;
  return ManagerPtr(std::move(svc));
}

}  // namespace vmwp::hosts
