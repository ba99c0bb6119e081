// Real-time change listening with a fake event source, fake relations collector, guest service
// and sleep: the handler table, the per-host start, re-following after failures, the change
// queue's dropped writes, and the draining task of the real-time broadcaster.
#include "collect/realtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <future>

#include "broadcast/realtime_broadcaster.h"
#include "support/failing_tasks.h"
#include "unit/collect/fakes.h"

namespace vmwp::collect {
namespace {

namespace bj = boost::json;
namespace mi = model::inventory;
using namespace std::chrono_literals;
using testing::ConfiguredHost;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeVSphere;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LogCapture;
using ::testing::Not;
using testing::System;

// What the listener did, in order, as short texts; shared by the fakes.
class Trace {
 public:
  void Add(std::string s) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(s));
  }
  // Returns a copy made under the lock, so a test can compare it while a listener is still adding
  // entries.
  std::vector<std::string> Items() const {
    std::lock_guard lock(mu_);
    return items_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> items_;
};

// Whole seconds are written as seconds, the rest as milliseconds: 5000 ms gives "5s", 250 ms gives
// "250ms". Anything below a millisecond is cut off.
std::string Text(std::chrono::nanoseconds d) {
  if (d % 1s == 0ns) return std::to_string(d / 1s) + "s";
  return std::to_string(d / 1ms) + "ms";
}

// SetAttribute only remembers the host system and GetData builds the body from it, so the listener
// has to call them in that order. The trace entry is made in GetData, at the moment the data is
// produced.
class FakeRelations : public collectors::NonVirtualizationMetrics {
 public:
  explicit FakeRelations(Trace& trace) : trace_(trace) {}
  void SetAttribute(const Context&, const vsphere::GovClient&, const model::Host&,
                    const vsphere::HostSystem& hs,
                    const model::PerformanceCounterConfig&) override {
    system_ = hs.self.value;
  }
  agent::JsonBody GetData(std::string_view) override {
    trace_.Add("relations " + system_);
    // The two raw strings enclose the name, giving {"relations":"host-1"} for host-1.
    return agent::JsonBody::Raw(R"({"relations":")" + system_ + R"("})");
  }

 private:
  Trace& trace_;
  std::string system_;
};

class FakeGuests : public collectors::inventory::GuestService {
 public:
  explicit FakeGuests(Trace& trace) : trace_(trace) {}
  // Leaves no trace entry, so a listener that fetched the full guest list instead of the one
  // machine would miss the expected "guest" text.
  std::vector<mi::Guest> GetGuests(const Context&, std::string_view, const vsphere::GovClient&,
                                   const vsphere::HostSystem&) override {
    return {};
  }
  // The trace names the host system as well, which shows which copy of it the listener was holding
  // when it asked.
  mi::Guest GetGuest(const Context&, std::string_view, const vsphere::GovClient&,
                     const vsphere::ManagedObjectReference& vm,
                     const vsphere::HostSystem& hs) override {
    trace_.Add("guest " + vm.value + " on " + hs.self.value);
    mi::Guest g;
    g.GuestName = vm.value;
    return g;
  }

 private:
  Trace& trace_;
};

// Fails the first `failFirst` follows, then hands over `pages` once and waits for the end of
// the token.
class FakeEvents : public HostEventSource {
 public:
  // Like the two settings below, this is read without the lock and must be set before the
  // listeners start.
  std::vector<std::vector<vsphere::EventRecord>> pages;
  int failFirst = 0;
  Error failWith;  // the error of the first `failFirst` follows; null: "collector refused"

  Error Follow(const Context& ctx, const vsphere::GovClient&,
               const vsphere::ManagedObjectReference& host,
               const vsphere::EventPageHandler& handler) override {
    int n;
    {
      // The lock covers only the counting and must be released before the wait below; otherwise
      // Followed would block until the token ends.
      std::lock_guard lock(mu_);
      n = ++follows_;
      followed_.push_back(host.value);
    }
    if (n <= failFirst) return failWith ? failWith : MakeError("collector refused");
    // With failFirst = 2, follows 1 and 2 fail and follow 3 hands over the pages. A later follow
    // would deliver nothing, so events are not handled twice after a new start.
    if (n == failFirst + 1) {
      for (const auto& page : pages) handler(page);
    }
    // Stands for a source that has no more events yet: the follow stays open until the token ends
    // and then returns without an error.
    ctx.Done().Wait();
    return nullptr;
  }
  std::vector<std::string> Followed() const {
    std::lock_guard lock(mu_);
    return followed_;
  }

 private:
  mutable std::mutex mu_;
  int follows_ = 0;
  std::vector<std::string> followed_;
};

// The key grows over the whole test program, so no two events share one. The counter has no lock,
// so events are to be made on the test's thread.
vsphere::EventRecord Event(std::string type, std::string vm = "vm-7") {
  static std::int64_t key = 0;
  vsphere::EventRecord e;
  e.type = std::move(type);
  e.key = ++key;
  e.vm = vsphere::ManagedObjectReference{"VirtualMachine", std::move(vm)};
  return e;
}

config::BrokerPath Brokers() {
  config::BrokerPath b;
  b.Relations = "/broker/relations";
  b.HostsInventory = "/broker/inventory";
  return b;
}

// Changes taken from a queue by a reader task, until stopped.
class Reader {
 public:
  explicit Reader(ChangeQueue q) {
    // The lambda owns its own ChangeQueue object, which still receives what the listeners write to
    // theirs: copies lead to the same queue. The loop ends when Receive yields nothing.
    task_.Start("reader", [this, q](const Context& ctx) mutable {
      while (auto c = q.Receive(ctx)) {
        std::lock_guard lock(mu_);
        got_.push_back(std::move(*c));
        cv_.notify_all();
      }
    });
  }
  // The changes once there are `n` (fails the test after 10 s).
  std::vector<EventChangeData> Await(std::size_t n) {
    // A timeout is an EXPECT failure, so the changes that did arrive are still returned and the
    // caller decides by their number whether to go on. Await(0) returns at once.
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, 10s, [&] { return got_.size() >= n; }))
        << "changes: " << got_.size() << " of " << n;
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<EventChangeData> got_;
  // Declared last and so destroyed first, before the mutex, condition variable and vector that the
  // task uses.
  TaskGroup task_;
};

// Polls `pred` until it holds; false after 10 s.
bool Eventually(const std::function<bool()>& pred) {
  // The predicate is tested before each pause of 5 ms and once more after the deadline, so a
  // change during the last pause still counts.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms)) {
    if (pred()) return true;
  }
  return pred();
}

// Runs `fn` on another thread; one that has not returned within 15 s ends the test program
// with a failure, since the hung thread could not be joined.
void ReturnsPromptly(const std::function<void()>& fn, const char* what) {
  // The destructor of a future from std::async waits for its thread. Leaving this function in the
  // normal way would therefore hang together with fn, and _Exit, which runs no destructors, is
  // used instead.
  auto done = std::async(std::launch::async, fn);
  if (done.wait_for(15s) == std::future_status::ready) return;
  std::fprintf(stderr, "FAILED: %s did not return within 15 s\n", what);
  std::fflush(stderr);
  std::_Exit(1);
}

class RealTimeTest : public ::testing::Test {
 protected:
  RealTimeTest() {
    hosts = {ConfiguredHost("10.0.0.1")};
    vm->systems["10.0.0.1"] = {System("host-1", {"10.0.0.1"})};
    deps.vm = vm;
    // The list is copied at each call, so hosts set by a test up to Start are taken into account.
    deps.hostList = [this] { return std::make_shared<const std::vector<model::Host>>(hosts); };
    deps.newRelations = [this] { return std::make_unique<FakeRelations>(trace); };
    deps.newGuestService = [this] { return std::make_shared<FakeGuests>(trace); };
    deps.events = events;
    deps.clock = std::make_shared<testing::SteppingClock>(Time::FromUnix(1700000000), 1ms);
    // Records the wait without waiting. It returns false once the token has ended, which tells the
    // listener to give up what would follow the wait.
    deps.sleep = [this](const Context& ctx, std::chrono::nanoseconds d) {
      trace.Add("sleep " + Text(d));
      return !ctx.Cancelled();
    };
    deps.closeSession = [this](const vsphere::GovClient&) { ++logouts; };
    // Differs from the 1 s and 5 s waits between the two changes of an event, so the trace tells a
    // retry from a handler's wait.
    deps.retryPause = 250ms;
  }
  // Runs before any member is destroyed, so no listener task still uses the trace, the queue or
  // the fakes when they go away.
  ~RealTimeTest() override { Stop(); }

  // Starts the listeners of the host list under the test's token.
  void Start() {
    dispatch = std::make_shared<RealTimeDispatch>(deps);
    dispatch->StartRealTimeEventListener(ctx, "tx-start", queue, Brokers(), tasks);
  }
  void Stop() {
    // The token has to end first, because a listener sitting in Follow waits for nothing else.
    // Tests call Stop themselves and the destructor calls it again, so a repeated Stop must do no
    // harm.
    cancel();
    tasks.Stop();
  }
  // Waits until the log holds `text`.
  bool LogShows(const std::string& text) {
    return Eventually([&] { return logs.Text().find(text) != std::string::npos; });
  }

  LogCapture logs{"realtime-test"};
  Trace trace;
  std::vector<model::Host> hosts;
  std::shared_ptr<FakeVSphere> vm = std::make_shared<FakeVSphere>();
  std::shared_ptr<FakeEvents> events = std::make_shared<FakeEvents>();
  // Atomic because sessions are closed on the listeners' threads while the test reads the count.
  std::atomic<int> logouts{0};
  RealTimeDeps deps;
  RealTimeDispatchPtr dispatch;
  ChangeQueue queue;
  // Holds both halves of the token; ctx and cancel below are initialized from it and must stay
  // after it.
  std::pair<Context, CancelFunc> token = WithCancel(Context::Background());
  Context ctx = token.first;
  CancelFunc cancel = token.second;
  TaskGroup tasks;
};

// One row of the table: the event types of a single page, and what the listener must have done and
// written after handling all of them.
struct HandlerCase {
  const char* name;
  std::vector<std::string> types;
  std::vector<std::string> trace;    // what the listener did, in order
  std::vector<std::string> brokers;  // of the changes written, in order
};

class HandlerTable : public RealTimeTest, public ::testing::WithParamInterface<HandlerCase> {};

TEST_P(HandlerTable, RelationsChangeThenWaitThenInventoryOfThatMachine) {
  const HandlerCase& c = GetParam();
  std::vector<vsphere::EventRecord> page;
  // All events of a row go onto one page and name the same machine, vm-7.
  for (const auto& t : c.types) page.push_back(Event(t));
  events->pages = {page};
  // The reader has to be there before the events are handled, since a write waits until someone
  // takes the change.
  Reader reader(queue);
  Start();
  const auto got = reader.Await(c.brokers.size());
  // Without expected changes Await(0) returns immediately. The log line is then the only sign that
  // the event was looked at, and without this wait the test could pass before anything had
  // happened.
  if (c.brokers.empty()) {
    ASSERT_TRUE(LogShows("Event Ignored VmStartingEvent")) << logs.Text();
  }
  // Ends the listener before the checks, so trace and property reads no longer change while they
  // are compared.
  Stop();

  EXPECT_THAT(trace.Items(), ElementsAreArray(c.trace));
  std::vector<std::string> brokers;
  for (const auto& change : got) {
    brokers.push_back(change.BrokerPath);
    // Real-time changes carry no metrics type and ask for no checksum validation.
    EXPECT_EQ(change.MetricsType, "");
    EXPECT_FALSE(change.ValidateCheckSum);
    EXPECT_EQ(change.Header, (agent::ExtraHeaders{{"Tallowmir-Esxi-Host-Id", "uuid-10.0.0.1"},
                                                  {"Tallowmir-Ipaddress", "10.0.0.1"},
                                                  {"Tallowmir-Regid", "reg-10.0.0.1"}}));
    if (change.BrokerPath == "/broker/relations") {
      // The relations change carries the fake's body as it is, without the envelope that is
      // checked below for the inventory.
      EXPECT_EQ(change.Data.text(), R"({"relations":"host-1"})");
      continue;
    }
    // The inventory envelope with exactly the one machine of the event.
    const bj::object body = bj::parse(change.Data.text()).as_object();
    EXPECT_EQ(body.at("isVCenter"), false);
    EXPECT_EQ(body.at("hostType"), "ESXi");
    EXPECT_TRUE(body.contains("createTimeUTC"));
    EXPECT_FALSE(body.contains("host"));
    ASSERT_EQ(body.at("guests").as_array().size(), 1U);
    EXPECT_EQ(body.at("guests").as_array()[0].at("guestName"), "vm-7");
  }
  EXPECT_THAT(brokers, ElementsAreArray(c.brokers));
  // The start reads "config", every handled event refreshes the host system.
  ASSERT_FALSE(vm->props.empty());
  EXPECT_THAT(vm->props.front(), ElementsAre("config"));
  for (std::size_t i = 1; i < vm->props.size(); ++i) {
    EXPECT_THAT(vm->props[i], ElementsAre("summary", "config", "hardware", "vm", "network"));
  }
  // One read at the start plus one per handled event. The row PageInOrder has three events, of
  // which the starting event is ignored, so 1 + 2 = 3 reads are expected; a row with only the
  // ignored event expects 1.
  EXPECT_EQ(vm->props.size(), 1 + std::count(c.trace.begin(), c.trace.end(), "relations host-1"));
}

const std::string kRel = "/broker/relations";
const std::string kInv = "/broker/inventory";
const std::string kRelDone = "relations host-1";
const std::string kGuest = "guest vm-7 on host-1";

// A handled event gives the relations change, a wait and then the inventory change. The wait is 1
// s, but 5 s for a created machine. A removed machine has no inventory left to fetch, so its row
// ends after the relations change without a wait. PageInOrder shows that an event is finished
// completely, with its wait, before the next one on the page begins.
INSTANTIATE_TEST_SUITE_P(
    Events, HandlerTable,
    ::testing::Values(
        HandlerCase{
            "PoweredOn", {"VmPoweredOnEvent"}, {kRelDone, "sleep 1s", kGuest}, {kRel, kInv}},
        HandlerCase{
            "PoweredOff", {"VmPoweredOffEvent"}, {kRelDone, "sleep 1s", kGuest}, {kRel, kInv}},
        HandlerCase{
            "Suspended", {"VmSuspendedEvent"}, {kRelDone, "sleep 1s", kGuest}, {kRel, kInv}},
        HandlerCase{"Resuming", {"VmResumingEvent"}, {kRelDone, "sleep 1s", kGuest}, {kRel, kInv}},
        HandlerCase{"Renamed", {"VmRenamedEvent"}, {kRelDone, "sleep 1s", kGuest}, {kRel, kInv}},
        HandlerCase{
            "Reconfigured", {"VmReconfiguredEvent"}, {kRelDone, "sleep 1s", kGuest}, {kRel, kInv}},
        HandlerCase{
            "GuestReboot", {"VmGuestRebootEvent"}, {kRelDone, "sleep 1s", kGuest}, {kRel, kInv}},
        HandlerCase{
            "MacChanged", {"VmMacChangedEvent"}, {kRelDone, "sleep 1s", kGuest}, {kRel, kInv}},
        HandlerCase{"Created", {"VmCreatedEvent"}, {kRelDone, "sleep 5s", kGuest}, {kRel, kInv}},
        HandlerCase{"RemovedOnlyRelations", {"VmRemovedEvent"}, {kRelDone}, {kRel}},
        HandlerCase{"StartingIgnored", {"VmStartingEvent"}, {}, {}},
        HandlerCase{"PageInOrder",
                    {"VmStartingEvent", "VmPoweredOnEvent", "VmRemovedEvent"},
                    {kRelDone, "sleep 1s", kGuest, kRelDone},
                    {kRel, kInv, kRel}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RealTimeTest, StartsOnlyTheHostsThatConnectAndLogsTheOthersOut) {
  hosts = {ConfiguredHost("10.0.0.1"), ConfiguredHost("10.0.0.2"), ConfiguredHost("10.0.0.3"),
           ConfiguredHost("10.0.0.4"), ConfiguredHost("10.0.0.5")};
  vm->versionErr["10.0.0.2"] = MakeError("version probe failed");
  vm->systemsErr["10.0.0.3"] = MakeError("host systems unreadable");
  // Several host systems, none with the address: nothing to follow.
  vm->systems["10.0.0.4"] = {System("host-x", {"10.9.9.1"}), System("host-y", {"10.9.9.2"})};
  vm->versions["10.0.0.5"] = "4.0";
  Start();

  // Following happens on a listener task, so the test has to wait for it before comparing.
  ASSERT_TRUE(Eventually([&] { return !events->Followed().empty(); }));
  EXPECT_THAT(events->Followed(), ElementsAre("host-1"));
  const std::string log = logs.Text();
  for (const char* ip : {"10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"}) {
    EXPECT_THAT(log, HasSubstr(std::string("RealTimeEventErr Unable to start real time event "
                                           "listener for host with Ip ") +
                               ip + " error "));
  }
  EXPECT_THAT(log, HasSubstr("version probe failed"));
  EXPECT_THAT(log, HasSubstr("host systems unreadable"));
  EXPECT_EQ(logouts, 2);  // the sessions of .3 and .4; .1 keeps its own while it listens
  // The remaining listener sits in Follow; ending the token must release it and close its session,
  // which brings the count from 2 to 3.
  ReturnsPromptly([&] { Stop(); }, "stopping the listeners");
  EXPECT_EQ(logouts, 3);
  EXPECT_THAT(logs.Text(), HasSubstr("Real time Event Context Canceled"));
}

TEST_F(RealTimeTest, VCenterTargetHasNoListenerAndSaysSoOnceAtInfoLevel) {
  // A vCenter managing one host: its one host system is followed by that host's own target.
  vm->apiType = "VirtualCenter";
  hosts = {ConfiguredHost("10.0.0.5")};
  vm->systems["10.0.0.5"] = {System("host-1", {"10.0.0.7"})};
  Start();
  // The second start uses the same dispatch. It opens and closes a session again but must not
  // repeat the log line, so the dispatch has to remember which vCenters it has reported.
  dispatch->StartRealTimeEventListener(ctx, "tx-again", queue, Brokers(), tasks);

  EXPECT_THAT(events->Followed(), IsEmpty());
  const std::string log = logs.Text();
  EXPECT_THAT(log, Not(HasSubstr("RealTimeEventErr")));
  EXPECT_THAT(log, ::testing::ContainsRegex("INFO +No real time event listener for vCenter "
                                            "10\\.0\\.0\\.5"));
  const std::string said = "No real time event listener for vCenter 10.0.0.5";
  const auto first = log.find(said);
  // Needed before the second search: npos + 1 wraps to 0, so a missing line would start that
  // search from the beginning again.
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(said, first + 1), std::string::npos) << log;
  EXPECT_EQ(logouts, 2);  // each start's session ended at once
}

// The managed hosts of one vCenter and user: one version probe and one host-system read serve
// the start of all their listeners, each following its own host system.
TEST_F(RealTimeTest, HostsOfOneVCenterShareTheStartsReads) {
  vm->apiType = "VirtualCenter";
  // Lets the fake treat the three hosts as one login, which is what makes shared reads possible.
  vm->sharedLogins = true;
  const std::vector<vsphere::HostSystem> all = {System("host-11", {"10.0.0.11"}),
                                                System("host-12", {"10.0.0.12"}),
                                                System("host-13", {"10.0.0.13"})};
  hosts.clear();
  for (const char* ip : {"10.0.0.11", "10.0.0.12", "10.0.0.13"}) {
    model::Host h = ConfiguredHost(ip);
    h.VCenterIP = "10.0.0.1";
    hosts.push_back(h);
    vm->systems[ip] = all;
  }
  Start();

  ASSERT_TRUE(Eventually([&] { return events->Followed().size() == 3; }));
  // The listeners run on separate tasks, so the order in which they begin to follow is not fixed.
  EXPECT_THAT(events->Followed(), ::testing::UnorderedElementsAre("host-11", "host-12", "host-13"));
  // Three hosts, yet one probe and one property read; separate starts would have made three of
  // each.
  EXPECT_EQ(vm->probes, 1);
  EXPECT_EQ(vm->props.size(), 1U);
  EXPECT_THAT(logs.Text(), Not(HasSubstr("RealTimeEventErr")));
  ReturnsPromptly([&] { Stop(); }, "stopping the listeners");
}

// An empty list is logged and ends the start without an error to the caller or any listener.
TEST_F(RealTimeTest, EmptyHostListStartsNothing) {
  hosts.clear();
  Start();
  EXPECT_THAT(events->Followed(), IsEmpty());
  EXPECT_THAT(logs.Text(), HasSubstr("HostNotFoundError no hosts found for monitoring Realtime "
                                     "events broadcaster"));
}

TEST_F(RealTimeTest, FailedFollowIsLoggedAndFollowedAgainAfterAPause) {
  // Two failed follows and one good one give three entries in Followed with a pause of 250 ms
  // after each failure. The removed event is chosen because it yields a single change and adds no
  // wait of its own to the trace.
  events->failFirst = 2;
  events->pages = {{Event("VmRemovedEvent")}};
  Reader reader(queue);
  Start();
  ASSERT_EQ(reader.Await(1).size(), 1U);
  Stop();
  EXPECT_THAT(events->Followed(), ElementsAre("host-1", "host-1", "host-1"));
  EXPECT_THAT(trace.Items(), ElementsAre("sleep 250ms", "sleep 250ms", kRelDone));
  const std::string log = logs.Text();
  const auto first = log.find("Error Capturing Event : collector refused");
  // The second search starts just past the first hit, so the error must have been logged once for
  // each failed follow.
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find("Error Capturing Event : collector refused", first + 1), std::string::npos);
}

TEST_F(RealTimeTest, LostSessionIsLoggedInAgainAfterThePause) {
  events->failFirst = 1;
  // A NotAuthenticated fault means that the session is gone. Following again on it would be
  // useless, so the listener must log in anew, whereas an ordinary error keeps the session.
  events->failWith =
      Error(std::make_shared<vsphere::SoapFault>("ServerFaultCode", "", "NotAuthenticated", 200));
  events->pages = {{Event("VmRemovedEvent")}};
  Reader reader(queue);
  Start();
  ASSERT_EQ(reader.Await(1).size(), 1U);
  // Read before Stop, which closes the new session too and raises logouts to 2.
  EXPECT_EQ(vm->sessions, 2);  // the start's and the new login
  EXPECT_EQ(logouts, 1);       // the lost one
  Stop();
  EXPECT_EQ(logouts, 2);
  EXPECT_THAT(events->Followed(), ElementsAre("host-1", "host-1"));
  EXPECT_THAT(trace.Items(), ElementsAre("sleep 250ms", kRelDone));
  EXPECT_THAT(logs.Text(), HasSubstr("Real time listener for host 10.0.0.1 logged in again"));
}

TEST_F(RealTimeTest, EventWithoutAMachineGivesOnlyTheRelationsChange) {
  vsphere::EventRecord e = Event("VmPoweredOnEvent");
  // The event is of a handled type but carries no machine reference.
  e.vm.reset();
  // The removed event after it shows that the listener goes on with the page.
  events->pages = {{e, Event("VmRemovedEvent")}};
  Reader reader(queue);
  Start();
  ASSERT_EQ(reader.Await(2).size(), 2U);  // the relations changes of both events
  Stop();
  // The wait after the first relations change still takes place; only the guest lookup and the
  // inventory change are left out.
  EXPECT_THAT(trace.Items(), ElementsAre(kRelDone, "sleep 1s", kRelDone));
  EXPECT_THAT(logs.Text(), HasSubstr("Event VmPoweredOnEvent names no virtual machine"));
}

TEST_F(RealTimeTest, FailedRefreshKeepsThePreviousHostSystem) {
  events->pages = {{Event("VmPoweredOnEvent")}};
  // The start reads the host system; every later read fails.
  std::atomic<int> reads{0};
  vm->onHostSystems = [&](const Context&, const model::Host&) -> Error {
    // The first read makes 1 > 1 false and succeeds; the refresh for the event is the second read
    // and fails.
    return ++reads > 1 ? MakeError("refresh refused") : nullptr;
  };
  Reader reader(queue);
  Start();
  ASSERT_EQ(reader.Await(2).size(), 2U);
  Stop();
  // Both changes are still produced, and from host-1 as it was read at the start.
  EXPECT_THAT(trace.Items(), ElementsAre(kRelDone, "sleep 1s", kGuest));
  EXPECT_THAT(logs.Text(), HasSubstr("DataNotRetrivedErr Eroor in host system refresh refused"));
}

// With no reader the listener stays in its first write, so neither the wait, the inventory change
// nor the second event may show in the trace.
TEST_F(RealTimeTest, WriteWithoutReaderIsDroppedWhenTheTokenEnds) {
  events->pages = {{Event("VmPoweredOnEvent"), Event("VmRemovedEvent")}};
  Start();  // nobody reads the queue
  ASSERT_TRUE(Eventually([&] { return !trace.Items().empty(); }));
  ASSERT_THAT(trace.Items(), ElementsAre(kRelDone));  // held in the write
  ReturnsPromptly([&] { Stop(); }, "a listener blocked in a write");
  // Nothing more was handled after the dropped write.
  EXPECT_THAT(trace.Items(), ElementsAre(kRelDone));
  // The change given up on must not be left behind in the queue for a later reader.
  EXPECT_FALSE(queue.TryReceive().has_value());
}

TEST_F(RealTimeTest, WaitBetweenTheChangesEndsWithTheToken) {
  events->pages = {{Event("VmCreatedEvent")}};
  // Waits that would last hours unless the token ends them.
  deps.sleep = [this](const Context& c, std::chrono::nanoseconds d) {
    trace.Add("sleep " + Text(d));
    // Uses the real Sleep with the time multiplied: 5 s becomes 18000 s, which is 5 hours. Only
    // the end of the token can therefore finish it within the limit, while the trace keeps the
    // original "5s".
    return Sleep(c, d * 3600);
  };
  Reader reader(queue);
  Start();
  ASSERT_EQ(reader.Await(1).size(), 1U);
  // The second entry is the sleep, so from here on the listener is in its wait or just entering
  // it.
  ASSERT_TRUE(Eventually([&] { return trace.Items().size() >= 2; }));
  ReturnsPromptly([&] { Stop(); }, "a listener in its wait");
  EXPECT_THAT(trace.Items(), ElementsAre(kRelDone, "sleep 5s"));  // no inventory change
}

// A sender that records the changes it is handed; safe across threads.
class LockedSender : public broadcast::BroadcasterSer {
 public:
  struct Call {
    std::string group, dataPath;
    agent::ExtraHeaders headers;
    std::string body;
    bool validate;
  };
  bool BroadcastToAgentCore(const std::string& group, const std::string& dataPath,
                            const agent::ExtraHeaders& headers, const agent::JsonBody& body,
                            bool validate) override {
    // Called from the draining thread while the test waits in Await, so the list is changed under
    // the lock and the waiting thread is then woken.
    std::lock_guard lock(mu_);
    calls_.push_back({group, dataPath, headers, body.text(), validate});
    cv_.notify_all();
    return true;
  }
  std::vector<Call> Await(std::size_t n) {
    std::unique_lock lock(mu_);
    // As in Reader, a timeout fails the test but still returns the sends made so far.
    EXPECT_TRUE(cv_.wait_for(lock, 10s, [&] { return calls_.size() >= n; }))
        << "sends: " << calls_.size() << " of " << n;
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
};

TEST(ListenForEventChange, SendsEachChangeWithBrokerPathAndStartTransactionThenStops) {
  LogCapture logs("drain-test");
  LockedSender sender;
  ChangeQueue queue;
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The context is copied by an init-capture because ctx is a structured binding, which a lambda
  // cannot capture by name before C++20.
  std::thread drain(
      [&, c = ctx] { broadcast::listenForEventChange(c, "tx-start", queue, "/data", sender); });
  EventChangeData change;
  // The change already carries a request ID. It must be replaced by that of the listener start,
  // while the other header passes through untouched.
  change.Header = {{"Tallowmir-Ipaddress", "10.0.0.1"}, {"X-Request-Id", "stale"}};
  change.Data = agent::JsonBody::Raw(R"({"a":1})");
  change.BrokerPath = "/broker/relations";
  ASSERT_TRUE(queue.Send(ctx, change));
  // Only the broker path differs between the two changes, so it alone shows that they are sent in
  // the order written.
  change.BrokerPath = "/broker/inventory";
  ASSERT_TRUE(queue.Send(ctx, change));
  const auto calls = sender.Await(2);
  ASSERT_EQ(calls.size(), 2U);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(calls[i].group, "");
    EXPECT_EQ(calls[i].dataPath, "/data");
    EXPECT_EQ(calls[i].body, R"({"a":1})");
    EXPECT_FALSE(calls[i].validate);
    EXPECT_EQ(calls[i].headers.at("X-Request-Id"), "tx-start");
    EXPECT_EQ(calls[i].headers.at("Tallowmir-Ipaddress"), "10.0.0.1");
  }
  EXPECT_EQ(calls[0].headers.at("Tallowmir-Plugin-Broker-Path"), "/broker/relations");
  EXPECT_EQ(calls[1].headers.at("Tallowmir-Plugin-Broker-Path"), "/broker/inventory");

  cancel();
  // Joining makes the checks below reliable: the drain has logged its end and closed the queue by
  // then.
  drain.join();
  EXPECT_THAT(logs.Text(), HasSubstr("Config reload stopping listening to previous event change"));
  // A write after the reader ended is dropped at once, even under a token that has not ended.
  EXPECT_TRUE(queue.Closed());
  EXPECT_FALSE(queue.Send(Context::Background(), change));
}

TEST_F(RealTimeTest, BroadcasterSendsTheChangesOfItsListenersUntilTheTokenEnds) {
  events->pages = {{Event("VmPoweredOnEvent")}};
  auto sender = std::make_shared<LockedSender>();
  auto b = std::make_shared<broadcast::realTimeEventBroadcaster>(
      std::make_shared<RealTimeDispatch>(deps), "/vmware/data", sender);
  auto start = broadcast::AsListenerStart(b);
  // The start blocks for as long as the listeners live, so it gets a thread of its own and returns
  // only after cancel.
  std::thread listener([&, c = ctx] { start(c, "tx-listener-start", Brokers()); });
  // One powered-on event yields two sends, relations first and inventory second.
  const auto calls = sender->Await(2);
  ReturnsPromptly(
      [&] {
        cancel();
        listener.join();
      },
      "the listener start");
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_EQ(calls[0].headers.at("Tallowmir-Plugin-Broker-Path"), kRel);
  EXPECT_EQ(calls[1].headers.at("Tallowmir-Plugin-Broker-Path"), kInv);
  for (const auto& call : calls) {
    EXPECT_EQ(call.headers.at("X-Request-Id"), "tx-listener-start");
    EXPECT_EQ(call.dataPath, "/vmware/data");
  }
  // The session of the single host is closed by the time the start has returned.
  EXPECT_EQ(logouts, 1);
  EXPECT_THAT(logs.Text(), HasSubstr("Config reload stopping listening to previous event change"));
}

// Without a thread for the draining task the listeners' changes still reach the sender (the
// listener start drains the queue itself) instead of waiting for the next reload.
TEST_F(RealTimeTest, BroadcasterDrainsOnItsOwnThreadWhenTheDrainTaskCannotStart) {
  events->pages = {{Event("VmPoweredOnEvent")}};
  auto sender = std::make_shared<LockedSender>();
  auto names = std::make_shared<testsupport::FailingTasks::Names>();
  // Only the task with this name is refused a thread; the listener tasks start as usual and go on
  // writing to the queue.
  names->Set({"realtime-drain"});
  auto b = std::make_shared<broadcast::realTimeEventBroadcaster>(
      std::make_shared<RealTimeDispatch>(deps), "/vmware/data", sender,
      testsupport::FailingTasks::Factory(names));
  auto start = broadcast::AsListenerStart(b);
  std::thread listener([&, c = ctx] { start(c, "tx-listener-start", Brokers()); });
  // A write waits for a reader, so two sends can arrive only if the start took over the draining
  // itself.
  const auto calls = sender->Await(2);
  ReturnsPromptly(
      [&] {
        cancel();
        listener.join();
      },
      "the listener start");
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_EQ(calls[0].headers.at("Tallowmir-Plugin-Broker-Path"), kRel);
  EXPECT_EQ(calls[1].headers.at("Tallowmir-Plugin-Broker-Path"), kInv);
  EXPECT_EQ(logouts, 1);
  // The fallback must not hide its cause: the failed thread start is still logged under the task's
  // name.
  EXPECT_THAT(logs.Text(), HasSubstr("realtime-drain task ended: cannot start thread: "));
}

}  // namespace
}  // namespace vmwp::collect
