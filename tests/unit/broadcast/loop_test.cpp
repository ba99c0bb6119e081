/*
 * Drives the broadcast loops with a hand-operated timer and fake broadcasters, and checks when a
 * pass runs, what it reports and how a loop ends. The fake timer and the broadcasters append to
 * one shared event log, so a test can wait for a step on another thread and then compare the order
 * of steps. A typical test waits for the "wait <interval>" entry, ticks the timer, waits for the
 * broadcaster's entry and stops the loops before it reads final results. Reloads are played by
 * cancelling a context, listener restarts by sending on a channel.
 */
#include "broadcast/loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <regex>
#include <thread>

#include <boost/json.hpp>

#include "core/duration.h"
#include "core/pass_tally.h"
#include "fakes.h"
#include "support/failing_tasks.h"

namespace vmwp::broadcast {
namespace {

using namespace std::chrono_literals;
using testing::FakeAgentClient;
using testing::FakeManager;
using testing::LogCapture;

// An upper bound, not a delay: a wait returns as soon as its condition holds, so only a failing
// test spends the full minute.
constexpr auto kDeadline = 60s;

// What happened, in order, across the loop's timer and its broadcaster.
class Events {
 public:
  // Called from the loop threads. The waiter in AwaitCount counts under the same mutex, so an
  // event added just before it goes to sleep is not missed.
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  // Returns a copy, so the caller can compare it while the loops go on adding events.
  std::vector<std::string> All() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Waits until `n` events equal to `e` happened.
  bool AwaitCount(const std::string& e, std::size_t n,
                  std::chrono::nanoseconds deadline = kDeadline) {
    // Counts over the whole log, not from the moment of the call. An event already recorded
    // satisfies the wait, so a test that has seen "wait 5m0s" once must ask for 2 to see the next
    // one. False means the deadline passed first.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, deadline,
                        [&] { return std::count(events_.begin(), events_.end(), e) >= long(n); });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// A timer that fires only when the test calls Tick.
class FakeTimer final : public Timer {
 public:
  // Keeps only a reference, so the event log must outlive the timer and each loop that uses it.
  explicit FakeTimer(Events& events) : events_(events) {}
  bool Wait(const Context& stop, std::chrono::nanoseconds d) override {
    // Recorded before blocking, so a test that has seen this entry knows the loop has finished its
    // previous pass and come back to the timer. It is also the only place where the parsed
    // interval becomes visible.
    events_.Add("wait " + FormatDuration(d));
    std::unique_lock lock(mu_);
    // The qualification is needed because the member Wait hides the free function of the same
    // name. When it gives false the loop is told to end, and no tick is used up.
    if (!vmwp::Wait(stop, cv_, lock, [&] { return ticks_ > 0; })) return false;
    // One tick lets one Wait through. If several loops share the timer, all of them wake, but the
    // first to take the tick leaves the others waiting.
    --ticks_;
    return true;
  }
  // Ticks are counted rather than signalled, so a Tick that comes before the loop reaches Wait is
  // kept and releases that later Wait at once.
  void Tick() {
    std::lock_guard lock(mu_);
    ++ticks_;
    cv_.notify_all();
  }

 private:
  Events& events_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  int ticks_ = 0;
};

// Records each broadcast; holds it until released when `hold` is set, or until its context is
// cancelled (30 s at most) when `hold until cancelled` is set.
class FakeBroadcaster final : public Broadcaster {
 public:
  explicit FakeBroadcaster(Events& events) : events_(events) {}
  // Notes the transaction ID, then returns at once, blocks until released or blocks until
  // cancelled, depending on the switches. "begin" is added after the ID is stored, so a test that
  // has seen "begin" will find the ID in Txs.
  Error Broadcast(std::string_view tx, const Context& ctx, agent::Client&) override {
    {
      std::lock_guard lock(mu_);
      txs_.emplace_back(tx);
    }
    events_.Add("begin");
    // Read without the mutex, which is why the flag is atomic. It is looked at once per pass, so
    // it has to be set before the pass begins.
    if (until_cancelled_) {
      // The two outcomes leave different events: "cancelled" when the context ended within 30 s,
      // "end" when the time ran out.
      events_.Add(ctx.Done().WaitFor(30s) ? "cancelled" : "end");
      return result_;
    }
    std::unique_lock lock(mu_);
    // The wait gives up mu_ while it blocks, so the test can still call Hold, SetResult and Txs
    // during a held pass.
    cv_.wait(lock, [&] { return !hold_; });
    events_.Add("end");
    return result_;
  }
  void HoldUntilCancelled() { until_cancelled_ = true; }
  // Hold(false) also frees a pass that is already blocked, because the wait checks hold_ again on
  // each wake-up.
  void Hold(bool h) {
    std::lock_guard lock(mu_);
    hold_ = h;
    cv_.notify_all();
  }
  void SetResult(Error e) {
    std::lock_guard lock(mu_);
    result_ = std::move(e);
  }
  std::vector<std::string> Txs() {
    std::lock_guard lock(mu_);
    return txs_;
  }

 private:
  Events& events_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  std::atomic<bool> until_cancelled_{false};
  Error result_;
  std::vector<std::string> txs_;
};

// Builds a configuration from pairs of kind and duration text, such as {"services", "5m"}.
// Real-time events are off unless asked for, so a test of plain loops gets no listener.
std::shared_ptr<config::Config> Cfg(config::BroadcastInterval intervals, bool realTime = false) {
  auto c = std::make_shared<config::Config>();
  c->BroadcastInterval = std::move(intervals);
  c->EnableRealTimeEvent = realTime;
  return c;
}

// Starts the loops and owns what they use. `running` is declared last and therefore destroyed
// first, while the channel, contexts, client and timer still exist; a new member that the loops
// use belongs above it. The event log is only referenced and must be declared before this object.
struct Loops {
  Loops(Events& ev, std::shared_ptr<config::Config> cfg, BroadcasterTable table,
        ListenerStart listener = {})
      : events(ev), timer(std::make_shared<FakeTimer>(ev)) {
    std::tie(reload, cancelReload) = WithCancel(Context::Background());
    StartOptions o;
    o.cfg = std::move(cfg);
    o.table = std::move(table);
    o.timer = timer;
    o.startListener = std::move(listener);
    running = StartBroadcasters(Context::Background(), client, reload, "tx-start", reloadEvent,
                                std::move(o));
  }
  Events& events;
  std::shared_ptr<FakeTimer> timer;
  FakeAgentClient client;
  Context reload;
  CancelFunc cancelReload;
  hosts::BoolChannel reloadEvent;
  RunningLoopsPtr running;
};

// Counts what a pass of a real kind would: two hosts collected, one failed, three SOAP requests.
class CountingBroadcaster final : public Broadcaster {
 public:
  explicit CountingBroadcaster(Events& events) : events_(events) {}
  Error Broadcast(std::string_view, const Context&, agent::Client&) override {
    // These calls name no tally: they count into the one that is current while the pass runs. Two
    // true and one false give "2 hosts collected, 1 failed".
    CountHost(true);
    CountHost(false);
    CountHost(true);
    for (int i = 0; i < 3; ++i) CountSoapRequest();
    // Added while the pass is still running, so seeing "counted" does not yet mean that the pass
    // was logged or put on the board.
    events_.Add("counted");
    return nullptr;
  }

 private:
  Events& events_;
};

TEST(StartBroadcasters, EveryPassIsToldInOneInfoLineAndOnTheBoard) {
  LogCapture logs;
  Events ev;
  auto board = std::make_shared<PassBoard>();
  auto timer = std::make_shared<FakeTimer>(ev);
  FakeAgentClient client;
  auto [reload, cancelReload] = WithCancel(Context::Background());
  StartOptions o;
  o.cfg = Cfg({{"services", "5m"}});
  o.table = {{"services", std::make_shared<CountingBroadcaster>(ev)}};
  o.timer = timer;
  o.board = board;
  const Time before = Time::Now();
  RunningLoopsPtr running = StartBroadcasters(Context::Background(), client, reload, "tx-start",
                                              hosts::BoolChannel(), std::move(o));
  // Once the loop is at its timer it has announced its next start, so the board can be read
  // without racing the loop's start.
  ASSERT_TRUE(ev.AwaitCount("wait 5m0s", 1));
  // Before the first pass: the kind is listed with its next start only.
  auto status = boost::json::parse(board->StatusJson()).as_object();
  ASSERT_EQ(status.at("kinds").as_array().size(), 1U);
  for (const auto& k : status.at("kinds").as_array()) {
    EXPECT_FALSE(k.as_object().contains("lastStart"));
    EXPECT_TRUE(k.as_object().contains("nextStart"));
  }
  board->SetSessions([] { return std::map<std::string, std::size_t>{{"10.0.0.9", 1}}; });
  board->SetServerLoads([] { return std::vector<ServerLoad>{{"10.0.0.9", 2, 5}}; });

  timer->Tick();
  ASSERT_TRUE(ev.AwaitCount("counted", 1));
  // The second wait comes after the pass has returned, and Stop then ends the loop, so the log
  // line and the board entry read below are final.
  ASSERT_TRUE(ev.AwaitCount("wait 5m0s", 2));
  running->Stop();

  EXPECT_EQ(logs.Count("servicesBroadcaster pass: 2 hosts collected, 1 failed, took "), 1u)
      << logs.Text();
  EXPECT_EQ(logs.Count(", 3 SOAP requests"), 1u) << logs.Text();
  status = boost::json::parse(board->StatusJson()).as_object();
  const auto& services = status.at("kinds").as_array()[0].as_object();
  ASSERT_EQ(services.at("kind"), "services");
  EXPECT_EQ(services.at("collected"), 2);
  EXPECT_EQ(services.at("failed"), 1);
  EXPECT_EQ(services.at("soapRequests"), 3);
  const auto last =
      Time::ParseRFC3339(boost::json::value_to<std::string>(services.at("lastStart")));
  const auto next =
      Time::ParseRFC3339(boost::json::value_to<std::string>(services.at("nextStart")));
  ASSERT_TRUE(last && next);
  // `before` was taken ahead of the start, so this could fail if the board's text dropped the
  // fraction of a second.
  EXPECT_FALSE(last->Before(before));
  // The next start counts from the end of the pass, not its beginning. A pass begun at 12:00:00
  // that takes two seconds gives 12:05:02, so the gap is at least five minutes but rarely exactly
  // that.
  EXPECT_GE(next->Sub(*last), std::chrono::minutes(5));
  EXPECT_EQ(boost::json::serialize(status.at("servers")),
            R"([{"server":"10.0.0.9","sessionsKept":1,"inFlight":2,"queued":5}])");
  // Nothing is counted outside a pass.
  CountHost(true);
  // Counting with no pass running must be harmless: there is no tally on this thread for the calls
  // to reach.
  CountSoapRequest();
  EXPECT_EQ(CurrentPassTally(), nullptr);
}

// The board outlives reloads: after one it lists the kinds of the new table only, and a loop of
// the old table that ends a pass (or starts) late does not list its kind again.
TEST(StartBroadcasters, BoardListsOnlyTheKindsOfTheTableNowConfigured) {
  LogCapture logs;
  Events ev;
  auto board = std::make_shared<PassBoard>();
  FakeAgentClient client;
  // The table offers both broadcasters on each start, so the intervals alone decide which kinds
  // run and are listed.
  auto start = [&](config::BroadcastInterval intervals, const Context& reload) {
    StartOptions o;
    o.cfg = Cfg(std::move(intervals));
    o.table = {{"services", std::make_shared<CountingBroadcaster>(ev)},
               {"sensors", std::make_shared<CountingBroadcaster>(ev)}};
    o.timer = std::make_shared<FakeTimer>(ev);
    o.board = board;
    return StartBroadcasters(Context::Background(), client, reload, "tx-start",
                             hosts::BoolChannel(), std::move(o));
  };
  auto kinds = [&] {
    std::vector<std::string> out;
    const auto status = boost::json::parse(board->StatusJson());
    for (const auto& k : status.at("kinds").as_array()) {
      out.push_back(boost::json::value_to<std::string>(k.at("kind")));
    }
    return out;
  };

  auto [reload1, cancel1] = WithCancel(Context::Background());
  RunningLoopsPtr first = start({{"services", "5m"}, {"sensors", "5m"}}, reload1);
  // Both loops log the same text, so a count of two means that both have reached their timers.
  ASSERT_TRUE(ev.AwaitCount("wait 5m0s", 2));
  EXPECT_EQ(kinds(), (std::vector<std::string>{"sensors", "services"}));

  // A reload: the old table's context ends, the new table starts, the old loops are joined.
  cancel1();
  auto [reload2, cancel2] = WithCancel(Context::Background());
  // The new table starts before the old loops are joined. This overlap is the point of the test:
  // an old loop may still be finishing when the board already belongs to the new table.
  RunningLoopsPtr second = start({{"sensors", "1h"}}, reload2);
  ASSERT_TRUE(ev.AwaitCount("wait 1h0m0s", 1));
  first->Stop();
  EXPECT_EQ(kinds(), std::vector<std::string>{"sensors"});
  // Plays the late calls of an old loop directly. "services" has no place in the new table, so
  // neither a finished pass nor a start may list it again.
  board->Record("services", {.start = Time::Now(), .nextStart = Time::Now()});
  board->Enable("services", Time::Now());
  EXPECT_EQ(kinds(), std::vector<std::string>{"sensors"});
  second->Stop();
}

TEST(StartBroadcasters, KeysWithoutIntervalAreDisabled) {
  LogCapture logs;
  Events ev;
  auto services = std::make_shared<FakeBroadcaster>(ev);
  // Covers both mismatches: "asset" has an interval but no broadcaster, "sensors" a broadcaster
  // but no interval. Only "services" has both and gets a loop.
  Loops l(ev, Cfg({{"services", "1h"}, {"asset", "5m"}}),
          {{"services", services}, {"sensors", std::make_shared<FakeBroadcaster>(ev)}});
  EXPECT_EQ(l.running->Started(), std::vector<std::string>{"services"});
  ASSERT_TRUE(l.events.AwaitCount("wait 1h0m0s", 1));
  l.running->Stop();

  // The eleven kinds are the ones listed below. With "services" and "asset", which have intervals,
  // that makes thirteen; a new kind changes this number and the twelve in the next test.
  EXPECT_EQ(logs.Count("Broadcaster: undefined broadcast interval, broadcaster is disabled!"), 11u)
      << logs.Text();
  for (const char* key :
       {"hostsInfo", "vcenterInfo", "performance", "events", "sensors", "datastores", "systemstate",
        "hostsInventory", "relations", "hostsPerformance", "genericperformancecounterinfo"}) {
    EXPECT_EQ(
        logs.CountWith("tx-start",
                       std::string("WARN   ") + key +
                           "Broadcaster: undefined broadcast interval, broadcaster is disabled!"),
        1u)
        << key;
  }
  // An interval for a broadcaster this build lacks: a warning of its own, no loop.
  EXPECT_EQ(logs.Count("assetBroadcaster: not available in this build, broadcaster is disabled!"),
            1u);
  EXPECT_EQ(logs.Count("started broadcast loop for servicesBroadcaster with 1h0m0s timeout"), 1u);
}

TEST(StartBroadcasters, OnlyServicesConfiguredGivesTwelveWarnings) {
  LogCapture logs;
  Events ev;
  Loops l(ev, Cfg({{"services", "30s"}}), {{"services", std::make_shared<FakeBroadcaster>(ev)}});
  l.running->Stop();
  // "asset" now counts among the undefined ones although the table lacks it too: a missing
  // interval is reported as such, and the "not available" warning is kept for kinds that do have
  // one.
  EXPECT_EQ(logs.Count("Broadcaster: undefined broadcast interval, broadcaster is disabled!"), 12u);
  EXPECT_EQ(logs.Count("servicesBroadcaster: undefined"), 0u);
  EXPECT_EQ(l.running->Started().size(), 1u);
}

TEST(StartBroadcasters, UnparsableIntervalFallsBackToTenMinutes) {
  LogCapture logs;
  Events ev;
  // "abc" is no duration. The kind is still started and not disabled, unlike a kind with no
  // interval at all.
  Loops l(ev, Cfg({{"services", "abc"}}), {{"services", std::make_shared<FakeBroadcaster>(ev)}});
  ASSERT_TRUE(l.events.AwaitCount("wait 10m0s", 1));
  EXPECT_EQ(logs.Lines("started broadcast loop for servicesBroadcaster with 10m0s timeout").size(),
            1u)
      << logs.Text();
  EXPECT_EQ(logs.CountWith("tx-start", "INFO   started broadcast loop"), 1u);
}

// A record built without loading (which replaces such values) is held to the fallback too: a
// zero or negative interval would run the loop back to back.
TEST(StartBroadcasters, ZeroOrNegativeIntervalFallsBackToTenMinutes) {
  for (const char* text : {"0s", "-5s", "0"}) {
    LogCapture logs;
    Events ev;
    Loops l(ev, Cfg({{"services", text}}), {{"services", std::make_shared<FakeBroadcaster>(ev)}});
    EXPECT_TRUE(l.events.AwaitCount("wait 10m0s", 1)) << text;
    l.running->Stop();
    // Read after Stop, so the list is final. A single wait and no "begin" show that the loop
    // neither ran a pass at once nor went round without waiting.
    EXPECT_EQ(l.events.All(), std::vector<std::string>{"wait 10m0s"}) << text;
  }
}

// A loop whose thread cannot be created is reported and not counted as started; the others run.
TEST(StartBroadcasters, ALoopWithoutItsThreadIsNotRecordedAsStarted) {
  LogCapture logs;
  Events ev;
  auto names = std::make_shared<testsupport::FailingTasks::Names>();
  // Tasks with this name fail to get a thread. It is the name that the "broadcast task ended" line
  // below carries.
  names->Set({"broadcast"});
  auto timer = std::make_shared<FakeTimer>(ev);
  auto [reload, cancelReload] = WithCancel(Context::Background());
  StartOptions o;
  o.cfg = Cfg({{"services", "1m"}, {"sensors", "1m"}});
  o.table = {{"services", std::make_shared<FakeBroadcaster>(ev)},
             {"sensors", std::make_shared<FakeBroadcaster>(ev)}};
  o.timer = timer;
  o.newTasks = testsupport::FailingTasks::Factory(names);
  FakeAgentClient client;
  hosts::BoolChannel reloadEvent;
  auto running = StartBroadcasters(Context::Background(), client, reload, "tx-start", reloadEvent,
                                   std::move(o));
  EXPECT_TRUE(running->Started().empty());
  // Stop has to return even though no loop ever ran.
  running->Stop();
  for (const char* key : {"services", "sensors"}) {
    EXPECT_EQ(logs.CountWith("tx-start", std::string(key) +
                                             "Broadcaster: loop not started, broadcaster is "
                                             "disabled"),
              1u)
        << logs.Text();
  }
  EXPECT_EQ(logs.Count("broadcast task ended: cannot start thread: "), 2u) << logs.Text();
  // Neither loop reached its timer, so there is no "wait" entry either.
  EXPECT_TRUE(ev.All().empty());
}

TEST(StartBroadcasters, NextTickIsOneIntervalAfterTheBroadcastReturns) {
  LogCapture logs;
  Events ev;
  auto b = std::make_shared<FakeBroadcaster>(ev);
  Loops l(ev, Cfg({{"services", "5m"}}), {{"services", b}});
  // The first broadcast comes one interval after the start, never at once.
  ASSERT_TRUE(l.events.AwaitCount("wait 5m0s", 1));
  EXPECT_TRUE(b->Txs().empty());

  // Held before the tick, so the pass is sure to stop between "begin" and "end"; a timer armed too
  // early would then put its "wait" ahead of "end".
  b->Hold(true);
  l.timer->Tick();
  ASSERT_TRUE(ev.AwaitCount("begin", 1));
  b->Hold(false);
  ASSERT_TRUE(ev.AwaitCount("wait 5m0s", 2));
  // The timer was armed again only after the broadcast had returned.
  EXPECT_EQ(ev.All(), (std::vector<std::string>{"wait 5m0s", "begin", "end", "wait 5m0s"}));

  // The second pass fails. The third wait below shows that an error is logged but does not end the
  // loop.
  b->SetResult(MakeError("no hosts"));
  l.timer->Tick();
  ASSERT_TRUE(l.events.AwaitCount("wait 5m0s", 3));
  l.running->Stop();

  const auto txs = b->Txs();
  ASSERT_EQ(txs.size(), 2u);
  EXPECT_NE(txs[0], txs[1]);
  // The form of a random (version 4) UUID: the third group starts with 4 and the fourth with 8, 9,
  // a or b. Each pass gets a new one, and its log lines carry it in place of "tx-start".
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const auto& tx : txs) {
    EXPECT_TRUE(std::regex_match(tx, uuid)) << tx;
    EXPECT_EQ(logs.CountWith(tx, "INFO   Genrating new transation ID " + tx + " for services"), 1u);
  }
  EXPECT_EQ(logs.CountWith(txs[0], "DEBUG  servicesBroadcaster: message broadcast successful"), 1u);
  EXPECT_EQ(logs.CountWith(txs[1], "ERROR   servicesBroadcaster: error - no hosts"), 1u)
      << logs.Text();
}

// Runs one loop directly, so that the test can wait for its end.
struct OneLoop {
  explicit OneLoop(Events& ev) : timer(ev), b(std::make_shared<FakeBroadcaster>(ev)) {
    std::tie(ctx, cancel) = WithCancel(Context::Background());
    std::tie(reload, cancelReload) = WithCancel(Context::Background());
    thread = std::jthread([this] {
      // Runs the loop function itself, without StartBroadcasters, with "events" as the kind and an
      // interval of 2 s. The latch is handed in so that the test can see the loop end.
      startBroadcaster(ctx, reload, {"events", b, &client, "2s"}, &done, "tx-start", timer);
    });
  }
  FakeTimer timer;
  std::shared_ptr<FakeBroadcaster> b;
  FakeAgentClient client;
  Context ctx, reload;
  CancelFunc cancel, cancelReload;
  std::latch done{1};
  // Declared last, so it is destroyed first and joins the loop while the latch, contexts and timer
  // are still alive.
  std::jthread thread;
};

TEST(StartBroadcasters, ReloadEndsABroadcastInProgress) {
  LogCapture logs;
  Events ev;
  auto b = std::make_shared<FakeBroadcaster>(ev);
  b->HoldUntilCancelled();
  Loops l(ev, Cfg({{"services", "5m"}}), {{"services", b}});
  l.timer->Tick();
  ASSERT_TRUE(ev.AwaitCount("begin", 1));
  l.cancelReload();
  // The loops are not stopped: the reload alone ends the broadcast.
  EXPECT_TRUE(ev.AwaitCount("cancelled", 1, 10s));
}

TEST(StartBroadcaster, CancelAndReloadEndTheLoop) {
  for (const bool reload : {false, true}) {
    LogCapture logs;
    Events ev;
    OneLoop l(ev);
    l.timer.Tick();
    // The second wait means that the only pass is over and the loop is idle at its timer, so the
    // signal below reaches it there and exactly one transaction is expected.
    ASSERT_TRUE(ev.AwaitCount("wait 2s", 2));
    reload ? l.cancelReload() : l.cancel();
    l.done.wait();
    l.thread.join();
    EXPECT_EQ(l.b->Txs().size(), 1u);
    // Each way of ending has its own line, and the texts differ by a space before "Broadcaster".
    // Both are checked in both rounds, so a reload must not be logged as a cancel or the other way
    // round.
    EXPECT_EQ(logs.CountWith("tx-start", "INFO   events Broadcaster: reload signal received"),
              reload ? 1u : 0u)
        << logs.Text();
    EXPECT_EQ(logs.CountWith("tx-start", "INFO   eventsBroadcaster: cancel signal received"),
              reload ? 0u : 1u)
        << logs.Text();
  }
}

// The real-time listener hook: records each start and runs until its token ends.
class Listeners {
 public:
  // The returned function holds a pointer to this object, so the object must outlive the loops
  // that run the hook; the test declares it before them.
  ListenerStart Hook() {
    return [this](const Context& ctx, std::string_view tx, const config::BrokerPath& bp) {
      {
        std::lock_guard lock(mu_);
        // The context is kept so that the test can still ask, after a restart, whether the earlier
        // listener was cancelled.
        started_.push_back(ctx);
        EXPECT_EQ(tx, "tx-start");
        EXPECT_EQ(bp.Service, "/service");
        cv_.notify_all();
      }
      // Blocks with the mutex released; otherwise the next listener could not record its start and
      // the test could not read the list.
      ctx.Done().Wait();
    };
  }
  bool AwaitStarts(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] { return started_.size() >= n; });
  }
  std::vector<Context> Started() {
    std::lock_guard lock(mu_);
    return started_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Context> started_;
};

TEST(StartBroadcasters, ReloadEventRestartsOnlyTheListener) {
  LogCapture logs;
  Listeners listeners;
  Events ev;
  auto b = std::make_shared<FakeBroadcaster>(ev);
  auto cfg = Cfg({{"services", "1m"}}, true);
  cfg->BrokerPath.Service = "/service";
  Loops l(ev, cfg, {{"services", b}}, listeners.Hook());
  // The first listener starts by itself, without any reload event.
  ASSERT_TRUE(listeners.AwaitStarts(1));
  for (std::size_t i = 1; i <= 2; ++i) {
    ASSERT_TRUE(l.reloadEvent.Send(true));
    ASSERT_TRUE(listeners.AwaitStarts(i + 1));
    const auto started = listeners.Started();
    // In round 1 the second start is awaited, then started[0] must be cancelled and started[1]
    // live; round 2 moves both indexes up by one. So the old listener is ended by the time the new
    // one runs.
    EXPECT_TRUE(started[i - 1].Cancelled());
    EXPECT_FALSE(started[i].Cancelled());
  }
  EXPECT_EQ(listeners.Started().size(), 3u);
  EXPECT_TRUE(l.events.AwaitCount("wait 1m0s", 1));
  EXPECT_EQ(l.events.All(), std::vector<std::string>{"wait 1m0s"});  // the loop is untouched

  // The listener's token derives from the reload token.
  l.cancelReload();
  // Checked without waiting: cancelling the reload context must have reached the derived one by
  // the time cancelReload returns.
  EXPECT_TRUE(listeners.Started().back().Cancelled());
  l.running->Stop();
}

TEST(StartBroadcasters, RealTimeSwitch) {
  // Off: nothing takes notifications from the queue.
  {
    Events ev;
    Loops l(ev, Cfg({}), {});
    // TrySend does not wait, so false means that nobody is receiving. A plain Send could block
    // here.
    EXPECT_FALSE(l.reloadEvent.TrySend(true));
    l.running->Stop();
  }
  // On without a listener to run: notifications are still consumed.
  {
    Events ev;
    Loops l(ev, Cfg({}, true), {});
    EXPECT_TRUE(l.reloadEvent.Send(true));
    // The second Send shows that the receiver goes on after its first notification.
    EXPECT_TRUE(l.reloadEvent.Send(true));
    l.running->Stop();
    // After Stop the receiver is gone, so the channel refuses again.
    EXPECT_FALSE(l.reloadEvent.TrySend(true));
  }
}

}  // namespace
}  // namespace vmwp::broadcast
