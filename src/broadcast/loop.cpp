#include "broadcast/loop.h"

#include <exception>
#include <mutex>
#include <set>

#include "core/duration.h"
#include "core/memory.h"
#include "core/pass_tally.h"
#include "core/task.h"
#include "core/transaction_id.h"
#include "log/shared_log.h"

namespace vmwp::broadcast {
namespace {

class realTimer final : public Timer {
 public:
  bool Wait(const Context& stop, std::chrono::nanoseconds d) override { return Sleep(stop, d); }
};

// Runs Broadcast, turning an escaping exception into an error so that the loop carries on.
Error RunBroadcast(Broadcaster& b, std::string_view tx, const Context& ctx, agent::Client& client) {
  try {
    return b.Broadcast(tx, ctx, client);
  } catch (const std::exception& e) {
    return MakeError(std::string("broadcast failed: ") + e.what());
  } catch (...) {
    return MakeError("broadcast failed: unknown exception");
  }
}

// The real-time listener's failures, logged without a text for a non-standard exception.
TaskGroup::ErrorHandler ReportListenerFailure(const std::string& tx) {
  return [tx](std::string_view, std::string_view what) {
    if (TaskGroup::ReportingStdException()) {
      log::SharedLog().Error(tx, "RealTimeEventErr", "real-time listener failed: %s", what);
    } else {
      log::SharedLog().Error(tx, "RealTimeEventErr", "real-time listener failed");
    }
  };
}

class runningLoops final : public RunningLoops {
 public:
  runningLoops(const Context& ctx, const Context& reloadCtx, std::string transactionID,
               TimerPtr timer, const decltype(StartOptions::newTasks)& newTasks)
      : reload_(reloadCtx),
        tx_(std::move(transactionID)),
        timer_(std::move(timer)),
        tasks_(NewTasks(ctx, tx_, newTasks)),
        own_(tasks_->context()),
        listener_task_(Context::Background(), ReportListenerFailure(tx_)) {}
  ~runningLoops() override { Stop(); }

  void Stop() override {
    tasks_->Stop();  // the loops and the restart task
    std::lock_guard lock(mu_);
    listener_cancel_();
    listener_task_.Join();
  }

  [[nodiscard]] std::vector<std::string> Started() const override { return started_; }

  void KeepBoard(PassBoardPtr board) { board_ = std::move(board); }

  void StartLoop(broadcastContext bc) {
    const std::string name = bc.name;
    if (tasks_->Start("broadcast", [this, bc = std::move(bc)](const Context&) {
          startBroadcaster(own_, reload_, bc, nullptr, tx_, *timer_);
        })) {
      started_.push_back(name);
      return;
    }
    // The reason went to the group's error handler; the loop runs again from the next reload.
    log::SharedLog().Error(tx_, "", "%sBroadcaster: loop not started, broadcaster is disabled",
                           name);
  }

  // Starts the first listener and the task that restarts it on every reload event.
  void StartRealTime(ListenerStart start, config::BrokerPath brokerPath,
                     hosts::BoolChannel reloadEvent) {
    start_listener_ = std::move(start);
    broker_ = std::move(brokerPath);
    {
      std::lock_guard lock(mu_);
      StartListenerLocked();
    }
    tasks_->Start("listener-restart", [this, reloadEvent](const Context&) mutable {
      while (reloadEvent.Receive(own_)) {
        std::lock_guard lock(mu_);
        listener_cancel_();
        listener_task_.Join();
        StartListenerLocked();
      }
    });
  }

 private:
  static std::unique_ptr<TaskGroup> NewTasks(const Context& ctx, const std::string& tx,
                                             const decltype(StartOptions::newTasks)& newTasks) {
    TaskGroup::ErrorHandler onError = [tx](std::string_view task, std::string_view what) {
      log::SharedLog().Error(tx, "", "%s task ended: %v", task, what);
    };
    return newTasks ? newTasks(ctx, std::move(onError))
                    : std::make_unique<TaskGroup>(ctx, std::move(onError));
  }

  // A new listener token derived from the reload token (ended also when this object stops),
  // and the listener task when there is a listener to run.
  void StartListenerLocked() {
    auto pair = WithCancel(reload_);
    const Context lctx = pair.first;
    const CancelFunc lcancel = pair.second;
    listener_cancel_ = lcancel;
    listener_stop_ = own_.OnCancel([lcancel] { lcancel(); });
    if (!start_listener_) return;
    listener_task_.Start(
        "listener", [this, lctx = lctx](const Context&) { start_listener_(lctx, tx_, broker_); });
  }

  const Context reload_;
  const std::string tx_;
  const TimerPtr timer_;
  std::vector<std::string> started_;
  std::unique_ptr<TaskGroup> tasks_;  // the loops and the restart task
  const Context own_;                 // their context: ends with the process context or Stop

  ListenerStart start_listener_;
  config::BrokerPath broker_;
  std::mutex mu_;  // guards the listener cells below
  CancelFunc listener_cancel_;
  CancelRegistration listener_stop_;
  TaskGroup listener_task_;  // at most one listener at a time
  PassBoardPtr board_;       // written by the loops; Stop joins them before it goes
};

}  // namespace

TimerPtr NewRealTimer() { return std::make_shared<realTimer>(); }

void startBroadcaster(const Context& ctx, const Context& reloadCtx, const broadcastContext& bc,
                      std::latch* done, std::string_view transactionID, Timer& timer) {
  log::Log& logger = log::SharedLog();
  auto interval = DurationString(bc.interval).DurationDefault(kFallbackBroadcastInterval);
  // Loading replaces such values; a table built otherwise must not spin either.
  if (interval <= std::chrono::nanoseconds::zero()) interval = kFallbackBroadcastInterval;
  logger.Info(transactionID, "started broadcast loop for %sBroadcaster with %s timeout", bc.name,
              FormatDuration(interval));
  if (bc.board) bc.board->Enable(bc.name, Time::Now().Add(interval));

  // Ends with either token, so one wait covers both; a broadcast in progress runs under it too,
  // so a reload does not wait for a collection to finish.
  auto [stop, cancelStop] = WithCancel(ctx);
  const CancelRegistration onReload = reloadCtx.OnCancel([c = cancelStop] { c(); });

  for (;;) {
    if (!timer.Wait(stop, interval)) {
      if (ctx.Cancelled()) {
        logger.Info(transactionID, "%sBroadcaster: cancel signal received", bc.name);
        if (done) done->count_down();
        return;
      }
      if (done) done->count_down();
      logger.Info(transactionID, "%s Broadcaster: reload signal received", bc.name);
      return;
    }
    const std::string tx = GetTransactionID();
    logger.Info(tx, "Genrating new transation ID %s for %s", tx, bc.name);
    PassTally tally;
    const Time started = Time::Now();
    const auto steadyStart = std::chrono::steady_clock::now();
    Error err;
    {
      const ScopedPassTally counting(tally);
      err = RunBroadcast(*bc.b, tx, stop, *bc.client);
    }
    const std::chrono::nanoseconds took = std::chrono::steady_clock::now() - steadyStart;
    if (err) {
      logger.Error(tx, "", "%sBroadcaster: error - %s", bc.name, ErrorText(err));
    } else {
      logger.Debug(tx, "%sBroadcaster: message broadcast successful", bc.name);
    }
    logger.Info(tx, "%sBroadcaster pass: %d hosts collected, %d failed, took %s, %d SOAP requests",
                bc.name, tally.collected.load(), tally.failed.load(), FormatDuration(took),
                tally.soapRequests.load());
    if (bc.board) {
      bc.board->Record(bc.name, {.start = started,
                                 .duration = took,
                                 .collected = tally.collected.load(),
                                 .failed = tally.failed.load(),
                                 .soapRequests = tally.soapRequests.load(),
                                 .nextStart = Time::Now().Add(interval)});
    }
    ReleaseFreeMemory();  // the pass's pages and trees
  }
}

RunningLoopsPtr StartBroadcasters(const Context& ctx, agent::Client& client,
                                  const Context& reloadCtx, std::string transactionID,
                                  hosts::BoolChannel reloadEvent, StartOptions options) {
  std::shared_ptr<const config::Config> cfg =
      options.cfg ? options.cfg : std::make_shared<const config::Config>();
  const BroadcasterTable table = std::move(options.table);
  TimerPtr timer = options.timer ? options.timer : NewRealTimer();
  auto out = std::make_unique<runningLoops>(ctx, reloadCtx, transactionID, std::move(timer),
                                            options.newTasks);
  out->KeepBoard(options.board);

  if (cfg->EnableRealTimeEvent) {
    out->StartRealTime(std::move(options.startListener), cfg->BrokerPath, std::move(reloadEvent));
  }

  // The thirteen known keys first, then any other key of the table.
  std::vector<std::string> keys(std::begin(config::kBroadcasterNames),
                                std::end(config::kBroadcasterNames));
  const std::set<std::string> known(keys.begin(), keys.end());
  for (const auto& [key, b] : table) {
    if (!known.contains(key)) keys.push_back(key);
  }
  log::Log& logger = log::SharedLog();
  std::vector<broadcastContext> loops;
  std::set<std::string> configured;
  for (const std::string& key : keys) {
    const auto interval = cfg->BroadcastInterval.find(key);
    if (interval == cfg->BroadcastInterval.end()) {
      logger.Warn(transactionID,
                  "%sBroadcaster: undefined broadcast interval, broadcaster is "
                  "disabled!",
                  key);
      continue;
    }
    const auto entry = table.find(key);
    if (entry == table.end() || !entry->second) {
      logger.Warn(transactionID,
                  "%sBroadcaster: not available in this build, broadcaster is disabled!", key);
      continue;
    }
    configured.insert(key);
    loops.push_back({key, entry->second, &client, interval->second.Text(), options.board.get()});
  }
  // The board outlives reloads: the kinds of an older table leave it before this table's loops
  // enable theirs.
  if (options.board) options.board->Retain(configured);
  for (broadcastContext& bc : loops) out->StartLoop(std::move(bc));
  return out;
}

}  // namespace vmwp::broadcast
