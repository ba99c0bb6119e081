// The five metric broadcasters: dispatch operation per kind, headers, sender calls and lines.
#include "broadcast/metric_broadcasters.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "collect/monitoring.h"
#include "unit/collect/fakes.h"

namespace vmwp::broadcast {
namespace {

namespace sm = model::serverMonitoring;
using ::testing::HasSubstr;
using ::testing::Not;

// Answers every kind with its canned result, handed to the delivery when there is one, and
// records which kind was asked for.
class FakeDispatch : public collect::MonitoringDispatch {
 public:
  // When set, this error wins over any canned result.
  Error err;
  collect::MetricsResult result;
  std::vector<std::string> calls;

  // A broadcaster can take its records in two ways: through the delivery callback or from the
  // returned result. The fake uses exactly one of them per call, so no record can reach the sender
  // twice because of it.
  Result<collect::MetricsResult> Collect(const Context&, const collect::MonitoringKind& kind,
                                         std::string_view tx, collect::EventWindowUse,
                                         const collect::Deliver& deliver) override {
    // Kind and transaction ID are joined into one text, for example "services@tx-42". Recording
    // comes before the error check, so a failing dispatch is counted as well.
    calls.push_back(std::string(kind.key) + "@" + std::string(tx));
    if (err) return err;
    if (!deliver) return result;
    (void)deliver(result.Data);
    // The data has already gone to the callback, so the returned result is empty.
    return collect::MetricsResult{};
  }
};

// An agent client that must not be used.
class UnusedClient : public agent::Client {
 public:
  Result<agent::Response> DataPersist(std::string_view, std::string_view, bool) override {
    return Fail();
  }
  Result<agent::Response> Send(std::string_view, std::string_view, std::string) override {
    return Fail();
  }
  Result<agent::Response> SendHeartBeatToAgentCore(std::string_view, std::string_view,
                                                   const agent::JsonBody&,
                                                   const agent::ExtraHeaders&) override {
    return Fail();
  }
  Result<agent::Response> SendJSON(std::string_view, std::string_view,
                                   const agent::JsonBody&) override {
    return Fail();
  }
  Result<agent::Response> SendJSONWithExtraHeader(std::string_view, std::string_view,
                                                  const agent::JsonBody&,
                                                  const agent::ExtraHeaders&) override {
    return Fail();
  }
  Result<agent::Response> SendRequest(std::string_view, std::string_view, agent::Request) override {
    return Fail();
  }
  // The one call that does not fail the test.
  void SetUserAgent(std::string) override {}

 private:
  // ADD_FAILURE marks the test as failed but lets it run on, so an error is returned too and the
  // caller still gets a well-formed answer.
  Result<agent::Response> Fail() {
    ADD_FAILURE() << "the agent client is not used by metric broadcasters";
    return MakeError("unused");
  }
};

// One row per metric kind. The op also forms the broker path and the expected dispatch call. A
// null log line means the text must be absent, not that it goes unchecked.
struct KindCase {
  const char* op;  // the kind key
  const char* group;
  const char* wrap;
  const char* debugLine;  // null: none
  const char* infoLine;   // null: none
};

// Only events expects both log lines; datastores expects just the debug line and the other three
// just the info line.
const KindCase kKinds[] = {
    {"performance", "VMWarePerformance", "failed to get performance information", nullptr,
     "hosts-performance-broadcaster: message sent successfully"},
    {"services", "VMWareServices", "failed to get services information", nullptr,
     "hosts-services-broadcaster: message sent successfully"},
    {"events", "VMWareEvent", "failed to get events information",
     "hosts-events-broadcaster: sending metrics information...",
     "hosts-events-broadcaster: message sent successfully"},
    {"sensors", "VMWareSensor", "failed to get sensors information", nullptr,
     "hosts-sensors-broadcaster: message sent successfully"},
    {"datastores", "VMWareDatastore", "failed to get datastores information",
     "hosts-datastores-broadcaster: sending metrics information...", nullptr},
};

std::shared_ptr<sm::HostData> Record(const char* group, const std::string& address) {
  auto d = std::make_shared<sm::HostData>();
  d->MonitoringGroupType = group;
  d->IPAddress = address;
  d->UUID = "uuid-" + address;
  d->RegID = "reg-" + address;
  d->HostName = "esx-" + address;
  return d;
}

TEST(MetricBroadcaster, SendsEveryRecordWithItsFiveHeadersAndLogs) {
  for (const KindCase& c : kKinds) {
    // A capture per kind keeps the lines of one row from satisfying, or breaking, the log checks
    // of the next.
    collect::testing::LogCapture logs("metric-broadcaster-test");
    auto dispatch = std::make_shared<FakeDispatch>();
    // Two records with different addresses show that there is one send per record, in the order of
    // the data.
    dispatch->result.Data = {Record(c.group, "10.0.0.1"), Record(c.group, "10.0.0.2")};
    auto sender = std::make_shared<collect::testing::RecordingSender>();
    auto b = NewMetricBroadcaster(collect::MonitoringKindOf(c.op), dispatch, "/vmware/data",
                                  "/broker/" + std::string(c.op), sender);
    UnusedClient client;

    EXPECT_EQ(b->Broadcast("tx-42", Context::Background(), client), nullptr) << c.op;
    EXPECT_THAT(dispatch->calls, ::testing::ElementsAre(std::string(c.op) + "@tx-42"));
    // This has to be an ASSERT because the loop below indexes both calls; a failure leaves the
    // test and skips the remaining kinds.
    ASSERT_EQ(sender->calls.size(), 2u) << c.op;
    for (std::size_t i = 0; i < 2; ++i) {
      const collect::testing::RecordingSender::Call& call = sender->calls[i];
      const std::string address = i == 0 ? "10.0.0.1" : "10.0.0.2";
      EXPECT_EQ(call.group, c.group);
      EXPECT_EQ(call.dataPath, "/vmware/data");
      EXPECT_TRUE(call.validate);
      // The whole header map is compared, so an extra header fails the test just as a missing or
      // wrong one does.
      const agent::ExtraHeaders want = {
          {"Tallowmir-Esxi-Host-Id", "uuid-" + address},
          {"Tallowmir-Ipaddress", address},
          {"Tallowmir-Regid", "reg-" + address},
          {"Tallowmir-Plugin-Broker-Path", "/broker/" + std::string(c.op)},
          {"X-Request-Id", "tx-42"},
      };
      EXPECT_EQ(call.headers, want) << c.op;
      EXPECT_EQ(call.body, json::Marshal(*dispatch->result.Data[i]));
      // The comparison with Marshal would still hold if the serializer renamed the field, so the
      // JSON key "hostName" is pinned separately.
      EXPECT_THAT(call.body, HasSubstr("\"hostName\":\"esx-" + address + "\""));
    }

    const std::string text = logs.Text();
    if (c.debugLine) {
      EXPECT_THAT(text, HasSubstr(std::string("DEBUG  ") + c.debugLine));
    } else {
      // The text leaves out the broadcaster's name, so such a line from any of the kinds would be
      // caught.
      EXPECT_THAT(text, Not(HasSubstr("sending metrics information")));
    }
    // An empty log would pass this loop unnoticed, but each row expects at least one line, which
    // the checks around it demand.
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_THAT(line, HasSubstr(" tx-42 broadcast/")) << "every line carries the cycle's ID";
    }
    if (c.infoLine) {
      EXPECT_THAT(text, HasSubstr(std::string("INFO   ") + c.infoLine));
    } else {
      EXPECT_THAT(text, Not(HasSubstr("message sent successfully")));
    }
  }
}

// The error set in the fake must come back with the kind's own prefix, for example "failed to get
// events information: no hosts found", and must stop the cycle before the sender is reached.
TEST(MetricBroadcaster, DispatchFailureIsWrappedAndNothingIsSent) {
  for (const KindCase& c : kKinds) {
    collect::testing::LogCapture logs("metric-broadcaster-fail-test");
    auto dispatch = std::make_shared<FakeDispatch>();
    dispatch->err = MakeError("no hosts found");
    auto sender = std::make_shared<collect::testing::RecordingSender>();
    auto b = NewMetricBroadcaster(collect::MonitoringKindOf(c.op), dispatch, "/vmware/data",
                                  "/broker", sender);
    UnusedClient client;

    const Error err = b->Broadcast("tx-1", Context::Background(), client);
    EXPECT_EQ(ErrorText(err), std::string(c.wrap) + ": no hosts found");
    EXPECT_TRUE(sender->calls.empty());
    EXPECT_THAT(logs.Text(), Not(HasSubstr("message sent successfully")));
  }
}

// With the real dispatch the error text has two layers: the broadcaster's prefix and, after the
// colon, the dispatch's own message for the services kind. The host list is a valid pointer to an
// empty vector, not null.
TEST(MetricBroadcaster, ServicesWithAnEmptyHostListThroughTheRealDispatch) {
  auto vm = std::make_shared<collect::testing::FakeVSphere>();
  auto dispatch = collect::NewMonitoringDispatch(
      {vm,
       std::make_shared<collect::testing::FakeChecksum>(),
       std::make_shared<ManualClock>(),
       [] { return std::make_shared<const std::vector<model::Host>>(); },
       {}});
  auto sender = std::make_shared<collect::testing::RecordingSender>();
  auto b = NewMetricBroadcaster(collect::MonitoringKindOf("services"), dispatch, "/vmware/data",
                                "/b", sender);
  UnusedClient client;

  EXPECT_EQ(ErrorText(b->Broadcast("tx", Context::Background(), client)),
            "failed to get services information: no hosts found for monitoring service "
            "broadcaster");
  EXPECT_TRUE(sender->calls.empty());
}

// Events the agent core refused stay in the host's window: the next cycle collects them again
// with the later ones, and only a window whose events were taken is stored.
TEST(MetricBroadcaster, EventsRefusedByTheAgentCoreAreCollectedAgain) {
  collect::testing::LogCapture logs("metric-broadcaster-events-test");
  const Time start = Time::FromUnix(1700000000);
  auto vm = std::make_shared<collect::testing::FakeVSphere>();
  vm->systems["10.0.0.1"] = {collect::testing::System("host-1", {"10.0.0.1"})};
  // The events lie 30, 90 and 150 seconds after start, in the middle of each minute, so none falls
  // on a window boundary where it could belong to two windows.
  for (int i = 0; i < 3; ++i) {  // one event in each of the three minutes after start
    sm::Event e;
    e.CreatedTimeUTC = start.Add(std::chrono::seconds(30 + 60 * i));
    e.Message = "event-" + std::to_string(i);
    vm->timeline.push_back(e);
  }
  auto checksum = std::make_shared<collect::testing::FakeChecksum>();
  // The stored time is looked up by group and address, so this entry is what makes the first
  // window begin at start.
  checksum->data[{"VMWareEvent", "10.0.0.1"}] = {start, ""};  // the previous window ended here
  // Every window ends one minute after the one before: start + 1, + 2, + 3 minutes.
  auto clock = std::make_shared<collect::testing::SteppingClock>(start, std::chrono::minutes(1));
  auto dispatch = collect::NewMonitoringDispatch(
      {vm, checksum, clock,
       [] {
         return std::make_shared<const std::vector<model::Host>>(
             std::vector{collect::testing::ConfiguredHost("10.0.0.1")});
       },
       [](const vsphere::GovClient&) {}});
  auto sender = std::make_shared<collect::testing::RecordingSender>();
  auto b = NewMetricBroadcaster(collect::MonitoringKindOf("events"), dispatch, "/vmware/data", "/b",
                                sender);
  UnusedClient client;

  sender->accept = false;  // the agent core answers 500
  // A refused send does not turn into an error of Broadcast; the refusal shows only in which
  // window is collected next and in what is stored.
  EXPECT_EQ(b->Broadcast("tx-1", Context::Background(), client), nullptr);
  sender->accept = true;
  // This window runs from start to start + 2 minutes and so holds event-0 again together with
  // event-1.
  EXPECT_EQ(b->Broadcast("tx-2", Context::Background(), client), nullptr);
  EXPECT_EQ(b->Broadcast("tx-3", Context::Background(), client), nullptr);

  ASSERT_EQ(vm->filters.size(), 3u);
  EXPECT_TRUE(vm->filters[0].begin_time->Equal(start));
  EXPECT_TRUE(vm->filters[1].begin_time->Equal(start)) << "the refused window was stored";
  // The third window begins exactly where the accepted second one ended, at start + 2 minutes, so
  // there is neither a gap nor an overlap.
  EXPECT_TRUE(vm->filters[2].begin_time->Equal(*vm->filters[1].end_time));
  // The refused send is counted too: three cycles, three calls.
  ASSERT_EQ(sender->calls.size(), 3u);
  EXPECT_THAT(sender->calls[0].body, HasSubstr("event-0"));
  EXPECT_THAT(sender->calls[1].body, HasSubstr("event-0"));
  EXPECT_THAT(sender->calls[1].body, HasSubstr("event-1"));
  EXPECT_THAT(sender->calls[2].body, HasSubstr("event-2"));
  EXPECT_THAT(sender->calls[2].body, Not(HasSubstr("event-1")));
  // Cycles two and three store their windows, the refused first one does not. The first store
  // therefore holds the end of the second window.
  ASSERT_EQ(checksum->stores.size(), 2u);
  EXPECT_TRUE(checksum->stores[0].at.Equal(*vm->filters[1].end_time));
}

}  // namespace
}  // namespace vmwp::broadcast
