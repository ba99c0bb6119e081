// The per-host dispatch of the monitoring kinds: fan-out over the host list, the version check,
// the keep rules and what each worker puts into its records.
#include "collect/monitoring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "collect/workers.h"
#include "json/writer.h"
#include "unit/collect/fakes.h"
#include "vsphere/property.h"
#include "vsphere/soap.h"

namespace vmwp::collect {
namespace {

namespace sm = model::serverMonitoring;
using testing::ConfiguredHost;
using ::testing::ElementsAre;
using testing::FakeChecksum;
using testing::FakeVSphere;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Not;
using ::testing::Pair;
using testing::System;

using Operation = std::function<Result<MetricsResult>(MonitoringDispatch&, std::string_view)>;

// One row per monitoring kind: the call, the error for an empty host list, the word used in the
// log line of a failed host, the group type written into records, and the properties requested, in
// order.
struct KindCase {
  const char* name;
  Operation op;
  const char* emptyText;
  const char* failWord;
  const char* group;
  std::vector<std::string> props;
};

// Tests pick single kinds by position: 0 services, 1 performance, 2 events, 3 datastores, 4
// sensors. A new row belongs at the end, or those indexes select another kind.
const std::vector<KindCase>& Kinds() {
  static const std::vector<KindCase> kinds = {
      {"services",
       [](MonitoringDispatch& m, std::string_view tx) {
         return m.Collect(Context::Background(), MonitoringKindOf("services"), tx,
                          EventWindowUse::kAdvance);
       },
       "no hosts found for monitoring service broadcaster",
       "Services",
       "VMWareServices",
       {"config"}},
      {"performance",
       [](MonitoringDispatch& m, std::string_view tx) {
         return m.Collect(Context::Background(), MonitoringKindOf("performance"), tx,
                          EventWindowUse::kAdvance);
       },
       "no hosts found for monitoring performance broadcaster",
       "Performance",
       "VMWarePerformance",
       {"summary", "config"}},
      {"events",
       [](MonitoringDispatch& m, std::string_view tx) {
         // For this kind the advance mode has a visible effect: a successful collection stores the
         // end of its window, and the next one starts there.
         return m.Collect(Context::Background(), MonitoringKindOf("events"), tx,
                          EventWindowUse::kAdvance);
       },
       "no hosts found for monitoring events broadcaster",
       "Events",
       "VMWareEvent",
       {"config"}},
      {"datastores",
       [](MonitoringDispatch& m, std::string_view tx) {
         return m.Collect(Context::Background(), MonitoringKindOf("datastores"), tx,
                          EventWindowUse::kAdvance);
       },
       "no hosts found for monitoring datastores broadcaster",
       "Datastores",
       "VMWareDatastore",
       {"config", "datastore"}},
      {"sensors",
       [](MonitoringDispatch& m, std::string_view tx) {
         return m.Collect(Context::Background(), MonitoringKindOf("sensors"), tx,
                          EventWindowUse::kAdvance);
       },
       "no hosts found for monitoring sensors broadcaster",
       "Sensors",
       "VMWareSensor",
       {"runtime", "config"}},
  };
  return kinds;
}

// A host system that every worker can report: matching NIC, services, summary.
vsphere::HostSystem FullSystem(const std::string& moref, std::vector<std::string> ips) {
  vsphere::HostSystem hs = System(moref, std::move(ips));
  // An empty service list still counts as service information. Without the list the services kind
  // fails the host.
  hs.config->services.emplace();
  auto& s = hs.summary.emplace();
  // The performance kind rejects a summary that lacks its hardware section, so the flag must be
  // set along with the figures.
  s.has_hardware = true;
  // Total CPU capacity is cores times clock rate: 8 * 2000 = 16000, the value the performance test
  // expects.
  s.num_cpu_cores = 8;
  s.cpu_mhz = 2000;
  s.memory_size = 34359738368;  // 32 GiB
  s.overall_cpu_usage = 1234;
  s.overall_memory_usage = 4096;
  return hs;
}

// The fakes live in the fixture and every dispatch made from it shares them. What must survive
// between two collections, such as the stored end of an event window, therefore survives in the
// checksum fake and not in a dispatch object.
class DispatchTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeVSphere> vm = std::make_shared<FakeVSphere>();
  std::shared_ptr<FakeChecksum> checksum = std::make_shared<FakeChecksum>();
  // Time stands still until a test advances it, so window limits can be compared for equality
  // instead of within a tolerance.
  std::shared_ptr<ManualClock> clock =
      std::make_shared<ManualClock>(Time::FromUnix(1700000000, 500));
  std::vector<model::Host> hosts;
  int logouts = 0;
  LogCapture logs{"collect-dispatch-test"};

  MonitoringDispatchPtr Make() {
    DispatchDeps deps{vm, checksum, clock, {}, {}};
    // The list is read when the dispatch asks for it, so a test can change its hosts between two
    // runs.
    deps.hostList = [this] { return std::make_shared<const std::vector<model::Host>>(hosts); };
    // Counts session closings instead of contacting a server; the logout test compares this with
    // the sessions opened.
    deps.closeSession = [this](const vsphere::GovClient&) { ++logouts; };
    // One target at a time: these cases follow the order of the fakes' calls and stores.
    deps.passConcurrency = 1;
    return NewMonitoringDispatch(std::move(deps));
  }

  // Records of one kind for the current host list.
  std::vector<std::shared_ptr<sm::HostData>> Run(const KindCase& kind) {
    // A fresh dispatch for each run, so a result seen twice cannot come from state kept in the
    // dispatch.
    auto m = Make();
    auto r = kind.op(*m, "tx-1");
    EXPECT_TRUE(r.ok()) << kind.name << ": " << ErrorText(r.error());
    // A failed collection has already been reported by the check above. The empty vector only lets
    // the caller go on to its own size check.
    return r.ok() ? r->Data : std::vector<std::shared_ptr<sm::HostData>>{};
  }
};

TEST_F(DispatchTest, EmptyHostListFailsEveryKindWithItsText) {
  for (const KindCase& kind : Kinds()) {
    auto m = Make();
    auto r = kind.op(*m, "tx-1");
    ASSERT_FALSE(r.ok()) << kind.name;
    EXPECT_EQ(ErrorText(r.error()), kind.emptyText);
  }
  // A reader that has no list at all counts as empty.
  auto m = NewMonitoringDispatch({vm, checksum, clock, [] { return hosts::HostList(); }, {}});
  EXPECT_EQ(ErrorText(m->Collect(Context::Background(), MonitoringKindOf("services"), "tx",
                                 EventWindowUse::kAdvance)
                          .error()),
            "no hosts found for monitoring service broadcaster");
  // Neither variant of the empty list may open a session: the list is checked before any host is
  // contacted.
  EXPECT_EQ(vm->sessions, 0);
}

TEST_F(DispatchTest, FailingHostIsLoggedAndSkippedForEveryKind) {
  hosts = {ConfiguredHost("10.0.0.1"), ConfiguredHost("10.0.0.2")};
  // Only the first host fails to connect. The second must still deliver its record, so the single
  // result shows that the loop went on after the error.
  vm->connectErr["10.0.0.1"] = MakeError("connection refused");
  vm->systems["10.0.0.2"] = {FullSystem("host-2", {"10.0.0.2"})};
  for (const KindCase& kind : Kinds()) {
    auto data = Run(kind);
    ASSERT_EQ(data.size(), 1u) << kind.name;
    EXPECT_EQ(data[0]->IPAddress, "10.0.0.2");
    // The line carries the transaction id handed to the collection and the source file that logged
    // it.
    EXPECT_THAT(logs.Text(), HasSubstr(std::string(" tx-1 ") + "collect/monitoring.cpp:"));
    EXPECT_THAT(logs.Text(), HasSubstr(std::string("ERROR  DataNotRetrivedErr Unable to fetch ") +
                                       kind.failWord +
                                       " Data for host with IP 10.0.0.1,error : "
                                       "connection refused"));
  }
  // Checked once after the loop, over the lines of all five kinds: no password text may get into
  // the log with a connection error.
  EXPECT_THAT(logs.Text(), Not(HasSubstr("s3cret-pw")));
}

TEST_F(DispatchTest, EveryRecordCarriesTheHostIdentityAndKindProperties) {
  hosts = {ConfiguredHost("10.0.0.7")};
  vm->apiType = "VirtualCenter";
  vm->systems["10.0.0.7"] = {FullSystem("host-7", {"10.0.0.7"})};
  for (const KindCase& kind : Kinds()) {
    // The reads are counted per kind, so those of the previous kind have to go first.
    vm->props.clear();
    auto data = Run(kind);
    ASSERT_EQ(data.size(), 1u) << kind.name;
    const sm::HostData& d = *data[0];
    EXPECT_TRUE(d.IsVCenter);
    EXPECT_EQ(d.MonitoringGroupType, kind.group);
    EXPECT_EQ(d.HostName, "10.0.0.7");  // from the management NIC
    EXPECT_EQ(d.IPAddress, "10.0.0.7");
    EXPECT_EQ(d.UUID, "uuid-10.0.0.7");
    EXPECT_EQ(d.RegID, "reg-10.0.0.7");
    ASSERT_EQ(vm->props.size(), 1u);
    // The comparison covers the order too: performance asks for the summary before the config, and
    // sensors for the runtime before the config.
    EXPECT_EQ(vm->props[0], kind.props) << kind.name;
  }
  vm->apiType = "HostAgent";
  // Same host and systems, other API type: the vCenter flag follows what the server reports about
  // itself, not the host's configuration.
  EXPECT_FALSE(Run(Kinds()[0])[0]->IsVCenter);
}

TEST(ParseAPIVersion, FirstTwoCharactersWithinFiveToNine) {
  struct Case {
    const char* text;
    int want;  // 0: fails
    const char* error;
  };
  // Three ways to fail are told apart. "4.1" and "10.0" are numbers outside 5 to 9, "6" and the
  // empty text have fewer than two characters, and "v6.7" does not start with a number. The limits
  // 5.0 and 9.0 are both accepted.
  const Case cases[] = {
      {"6.7", 6, nullptr},
      {"5.5", 5, nullptr},
      {"7.0.3", 7, nullptr},
      {"5.0", 5, nullptr},
      {"9.0", 9, nullptr},
      {"4.1", 0, "error_wrong_esxi_version"},
      {"10.0", 0, "error_wrong_esxi_version"},
      {"6", 0, "API version \"6\" is too short"},
      {"", 0, "API version \"\" is too short"},
      {"v6.7", 0, "invalid API version \"v6.7\""},
  };
  for (const Case& c : cases) {
    auto r = ParseAPIVersion(c.text);
    // Zero can mark failure because no accepted version is below 5.
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << ErrorText(r.error());
      EXPECT_EQ(*r, c.want) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(ErrorText(r.error()), c.error);
    }
  }
}

TEST_F(DispatchTest, VersionCheckFailsOnlyTheHostConcerned) {
  // The map is sorted by address, so the hosts enter the list in ascending order, and the kept
  // addresses can be compared in sequence further down.
  const std::map<std::string, std::string> versions = {
      {"10.0.1.1", "4.1"}, {"10.0.1.2", "10.0"}, {"10.0.1.3", "5.0"},
      {"10.0.1.4", "9.0"}, {"10.0.1.5", "7"},
  };
  for (const auto& [address, version] : versions) {
    hosts.push_back(ConfiguredHost(address));
    vm->versions[address] = version;
    // Every host gets a usable system, so a missing record can only come from its version.
    vm->systems[address] = {FullSystem("host", {address})};
  }
  hosts.push_back(ConfiguredHost("10.0.1.6"));
  // Here the probe itself fails, as opposed to answering with a version that is refused. The host
  // is skipped in the same way and its error text is logged unchanged.
  vm->versionErr["10.0.1.6"] = MakeError("probe failed");

  auto data = Run(Kinds()[0]);
  std::vector<std::string> kept;
  for (const auto& d : data) kept.push_back(d->IPAddress);
  // Only 5.0 and 9.0 pass. A bare "7" is within the range but too short to be read.
  EXPECT_THAT(kept, ::testing::ElementsAre("10.0.1.3", "10.0.1.4"));
  const std::string text = logs.Text();
  EXPECT_THAT(text, HasSubstr("IP 10.0.1.1,error : error_wrong_esxi_version"));
  EXPECT_THAT(text, HasSubstr("IP 10.0.1.2,error : error_wrong_esxi_version"));
  EXPECT_THAT(text, HasSubstr("IP 10.0.1.5,error : API version \"7\" is too short"));
  EXPECT_THAT(text, HasSubstr("IP 10.0.1.6,error : probe failed"));
  EXPECT_EQ(vm->sessions, 2);  // no session for a host that fails the check
}

TEST_F(DispatchTest, StandAloneHostWithoutMatchingNicKeepsOnlyPerformanceAndDatastores) {
  hosts = {ConfiguredHost("esx.example.test")};
  // The only system lists an address other than the configured name, so no address match is
  // possible.
  vm->systems["esx.example.test"] = {FullSystem("ha-host", {"192.168.5.5"})};
  for (const KindCase& kind : Kinds()) {
    // Performance and datastores use the rule that accepts a lone host system without a match. The
    // other three kinds insist on a match and give no record.
    const bool singleRule = kind.group == std::string("VMWarePerformance") ||
                            kind.group == std::string("VMWareDatastore");
    EXPECT_EQ(Run(kind).size(), singleRule ? 1u : 0u) << kind.name;
  }
  // Dropping a system for lack of a match is a normal outcome: the host gives no record, but no
  // error is logged for it.
  EXPECT_THAT(logs.Text(), Not(HasSubstr("DataNotRetrivedErr")));
}

TEST_F(DispatchTest, AddressListedTwiceGivesTwoRecordsOnlyUnderEveryMatch) {
  hosts = {ConfiguredHost("10.0.0.9")};
  // Under the every-match rule each matching address counts: two from the first system, none from
  // the second, one from the third, so 3 records. Under the other rule a system is kept once at
  // its first match, which gives 2.
  vm->systems["10.0.0.9"] = {FullSystem("host-a", {"10.0.0.9", "10.0.0.9"}),
                             FullSystem("host-b", {"10.0.0.10"}),
                             FullSystem("host-c", {"10.0.0.11", "10.0.0.9"})};
  // Performance needs one metric result per kept system. With two kept, a fake that returned fewer
  // would fail the host.
  vm->perf.resize(2);
  for (const KindCase& kind : Kinds()) {
    const bool singleRule = kind.group == std::string("VMWarePerformance") ||
                            kind.group == std::string("VMWareDatastore");
    EXPECT_EQ(Run(kind).size(), singleRule ? 2u : 3u) << kind.name;
  }
}

TEST_F(DispatchTest, KeepRulesOnTheHostSystemList) {
  const std::vector<vsphere::HostSystem> none;
  // An empty inventory keeps nothing, even under the rule that accepts a lone system.
  EXPECT_TRUE(KeepHostSystems(none, "a", KeepRule::kSingleOrFirstMatch).empty());
  // Without network information a host system has no addresses.
  vsphere::HostSystem bare;
  const std::vector<vsphere::HostSystem> two = {bare, System("h", {"a"})};
  // The answer is a list of indexes into the input, not of systems. The bare system at 0 has no
  // address to match, so only 1 is returned.
  EXPECT_THAT(KeepHostSystems(two, "a", KeepRule::kSingleOrFirstMatch), ::testing::ElementsAre(1));
  EXPECT_THAT(KeepHostSystems(two, "a", KeepRule::kEveryMatch), ::testing::ElementsAre(1));
  EXPECT_TRUE(KeepHostSystems({bare}, "a", KeepRule::kEveryMatch).empty());
  // A lone system is kept although it has no address at all; the every-match rule above drops the
  // same input.
  EXPECT_THAT(KeepHostSystems({bare}, "a", KeepRule::kSingleOrFirstMatch),
              ::testing::ElementsAre(0));
}

TEST_F(DispatchTest, ServicesListEveryEntryWithItsState) {
  hosts = {ConfiguredHost("10.0.0.1"), ConfiguredHost("10.0.0.2")};
  auto hs = FullSystem("host-1", {"10.0.0.1"});
  // The first text of an entry becomes the description, the second the name, and the flag the
  // state. The last text plays no part in the state: SSH is reported as running although it says
  // "off".
  hs.config->services = std::vector<vsphere::HostService>{{"TSM-SSH", "SSH", true, "off"},
                                                          {"ntpd", "NTP Daemon", false, "on"}};
  vm->systems["10.0.0.1"] = {hs};
  // A matched host system without service information fails its host only.
  auto noServices = FullSystem("host-2", {"10.0.0.2"});
  // A missing list is an error, unlike an empty one. The reset turns the helper's empty list into
  // a missing one.
  noServices.config->services.reset();
  vm->systems["10.0.0.2"] = {noServices};

  auto data = Run(Kinds()[0]);
  // The second host's failure leaves the first host's record untouched.
  ASSERT_EQ(data.size(), 1u);
  ASSERT_EQ(data[0]->Services.size(), 2u);
  EXPECT_EQ(data[0]->Services[0].Name, "SSH");
  EXPECT_EQ(data[0]->Services[0].Description, "TSM-SSH");
  EXPECT_EQ(data[0]->Services[0].State, "running");
  EXPECT_EQ(data[0]->Services[1].Name, "NTP Daemon");
  EXPECT_EQ(data[0]->Services[1].State, "stopped");
  EXPECT_THAT(logs.Text(), HasSubstr("IP 10.0.0.2,error : host system host-2 has no service "
                                     "information"));
}

TEST_F(DispatchTest, SensorsTakeRawReadingsThenStorageElements) {
  hosts = {ConfiguredHost("10.0.0.1")};
  auto hs = FullSystem("host-1", {"10.0.0.1"});
  hs.sensors =
      std::vector<vsphere::HostNumericSensor>{{"Fan 1", "green", "Green", "fan", 4500, -2, "RPM"}};
  // The quotes in the name are there for the log check below, where they must appear escaped.
  hs.storage_elements = std::vector<vsphere::HostStorageElement>{{"Disk \"0\"", "yellow"}};
  auto plain = FullSystem("host-1", {"10.0.0.1"});  // no health runtime: no sensors
  // Both systems carry the matching address, so the every-match rule gives two records for this
  // one host.
  vm->systems["10.0.0.1"] = {hs, plain};

  auto data = Run(Kinds()[4]);
  ASSERT_EQ(data.size(), 2u);
  const auto& s = data[0]->Sensors;
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].Name, "Fan 1");
  EXPECT_EQ(s[0].HealthStatus, "green");
  EXPECT_EQ(s[0].Type, "fan");
  EXPECT_EQ(s[0].CurrentReading, "4500");
  EXPECT_EQ(s[0].BaseUnit, "RPM");
  EXPECT_EQ(s[1].Name, "Disk \"0\"");
  EXPECT_EQ(s[1].HealthStatus, "yellow");
  // A storage element has no sensor type of its own, so a fixed one is filled in, and its reading
  // and unit stay empty.
  EXPECT_EQ(s[1].Type, "HostStorageElementInfo");
  EXPECT_EQ(s[1].CurrentReading, "");
  EXPECT_EQ(s[1].BaseUnit, "");
  // Missing health information is not a failure here: the record is delivered with no sensors.
  EXPECT_TRUE(data[1]->Sensors.empty());

  const std::string text = logs.Text();
  EXPECT_THAT(text,
              HasSubstr("Fetched the sensor data = []serverMonitoring.Sensor{serverMonitoring."
                        "Sensor{Name:\"Fan 1\", HealthStatus:\"green\", Type:\"fan\", "
                        "CurrentReading:\"4500\", BaseUnit:\"RPM\"}, serverMonitoring.Sensor{"
                        "Name:\"Disk \\\"0\\\"\", HealthStatus:\"yellow\", "
                        "Type:\"HostStorageElementInfo\", CurrentReading:\"\", BaseUnit:\"\"}}"));
  // The record without sensors is logged as well, as an empty list.
  EXPECT_THAT(text, HasSubstr("Fetched the sensor data = []serverMonitoring.Sensor{}"));
}

// A host system as the property collector returns "runtime" and "config".
constexpr const char* kHealthResponse = R"(<?xml version="1.0" encoding="UTF-8"?>
<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/"
 xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><soapenv:Body>
<RetrievePropertiesExResponse xmlns="urn:vim25"><returnval><objects>
<obj type="HostSystem">host-21</obj>
<propSet><name>config</name><val xsi:type="HostConfigInfo"><network>
<vnic><device>vmk0</device><portgroup>Management Network</portgroup>
<spec><ip><dhcp>false</dhcp><ipAddress>10.0.0.1</ipAddress></ip><mac>00:50:56:00:00:01</mac></spec>
</vnic></network></val></propSet>
<propSet><name>runtime</name><val xsi:type="HostRuntimeInfo"><healthSystemRuntime>
<systemHealthInfo><numericSensorInfo><name>Fan 1</name>
<healthState><label>Green</label><summary>ok</summary><key>green</key></healthState>
<currentReading>4500</currentReading><unitModifier>-2</unitModifier><baseUnits>RPM</baseUnits>
<sensorType>fan</sensorType></numericSensorInfo></systemHealthInfo>
<hardwareStatusInfo>
<memoryStatusInfo><name>DIMM 1</name><status><label>Green</label><summary>ok</summary>
<key>green</key></status></memoryStatusInfo>
<storageStatusInfo><name>Disk 0</name><status><label>Yellow</label><summary>warn</summary>
<key>yellow</key></status></storageStatusInfo>
</hardwareStatusInfo></healthSystemRuntime></val></propSet>
</objects></returnval></RetrievePropertiesExResponse></soapenv:Body></soapenv:Envelope>)";

// Runs the sensor kind on a system decoded from a server response instead of one built by hand, so
// that the decoder and the worker are checked against each other.
TEST_F(DispatchTest, SensorsFromADecodedHealthRuntime) {
  auto doc = vsphere::Document::Parse(kHealthResponse, "RetrievePropertiesEx", 200);
  ASSERT_TRUE(doc.ok()) << ErrorText(doc.error());
  std::vector<vsphere::ObjectContent> objs;
  // The decoder reports its error as text; an empty text means success.
  ASSERT_EQ(vsphere::DecodeObjects((*doc)->ReturnVal(), objs), "");
  ASSERT_EQ(objs.size(), 1u);
  hosts = {ConfiguredHost("10.0.0.1")};
  // The address inside the decoded network section equals the configured one. Without it the
  // sensors kind would drop the system.
  vm->systems["10.0.0.1"] = {vsphere::DecodeHostSystem(objs[0])};

  auto data = Run(Kinds()[4]);
  ASSERT_EQ(data.size(), 1u);
  const auto& s = data[0]->Sensors;
  ASSERT_EQ(s.size(), 2u);  // memory elements are not reported
  EXPECT_EQ(s[0].Name, "Fan 1");
  EXPECT_EQ(s[0].CurrentReading, "4500");
  EXPECT_EQ(s[0].HealthStatus, "green");
  EXPECT_EQ(s[1].Name, "Disk 0");
  EXPECT_EQ(s[1].HealthStatus, "yellow");
  EXPECT_EQ(s[1].Type, "HostStorageElementInfo");
}

// Equal instants, shown in RFC 3339 when they differ.
::testing::AssertionResult Same(const std::optional<Time>& got, const Time& want) {
  // Compares instants and not their printed form. An unset time counts as a mismatch and is shown
  // as "(none)".
  if (got && got->Equal(want)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << (got ? got->FormatRFC3339Nano() : std::string("(none)"))
                                       << " != " << want.FormatRFC3339Nano();
}

TEST_F(DispatchTest, EventWindowStartsWhereThePreviousCollectionEnded) {
  hosts = {ConfiguredHost("10.0.0.1")};
  vm->systems["10.0.0.1"] = {FullSystem("host-1", {"10.0.0.1"})};
  sm::Event ev;
  ev.CreatedTimeUTC = Time::FromUnix(1699999990);
  ev.Message = "VM powered off";
  vm->events = {ev};
  // Taken before the run, but equal to the time the collection sees, because the clock is manual.
  const Time first = clock->Now();

  auto data = Run(Kinds()[2]);
  ASSERT_EQ(data.size(), 1u);
  ASSERT_EQ(data[0]->Events.size(), 1u);
  EXPECT_EQ(data[0]->Events[0].Message, "VM powered off");
  ASSERT_EQ(vm->filters.size(), 1u);
  // With no stored end the window reaches back 20 minutes from now.
  EXPECT_TRUE(Same(vm->filters[0].begin_time, first.Add(-std::chrono::minutes(20))));
  EXPECT_TRUE(Same(vm->filters[0].end_time, first));
  // The filter names no entity, so the query is not limited to one host system.
  EXPECT_FALSE(vm->filters[0].entity.has_value());
  ASSERT_EQ(checksum->stores.size(), 1u);
  EXPECT_EQ(checksum->stores[0].checksum, "");
  EXPECT_EQ(checksum->stores[0].group, "VMWareEvent");
  EXPECT_EQ(checksum->stores[0].address, "10.0.0.1");
  // What is stored is the end of the window just read, which becomes the start of the next one.
  EXPECT_TRUE(Same(checksum->stores[0].at, first));

  // A failed collection leaves the stored end alone: the next one covers the same window.
  clock->Advance(std::chrono::minutes(5));
  vm->eventsErr = MakeError("collector gone");
  EXPECT_TRUE(Run(Kinds()[2]).empty());
  // Still one entry: the end is stored only after the events were read. Storing it earlier would
  // lose the events of the failed window.
  EXPECT_EQ(checksum->stores.size(), 1u);
  EXPECT_THAT(logs.Text(), HasSubstr("Unable to fetch Events Data for host with IP 10.0.0.1,"
                                     "error : collector gone"));

  vm->eventsErr = nullptr;
  clock->Advance(std::chrono::minutes(5));
  ASSERT_EQ(Run(Kinds()[2]).size(), 1u);
  // The failed query was recorded too, as the second filter, so the third is the one to look at.
  ASSERT_EQ(vm->filters.size(), 3u);
  EXPECT_TRUE(Same(vm->filters[2].begin_time, first));
  // Two advances of 5 minutes each: the window runs from the first collection to 10 minutes later
  // and so includes the span that failed.
  EXPECT_TRUE(Same(vm->filters[2].end_time, first.Add(std::chrono::minutes(10))));
  ASSERT_EQ(checksum->stores.size(), 2u);
  EXPECT_TRUE(Same(checksum->stores[1].at, first.Add(std::chrono::minutes(10))));
}

TEST_F(DispatchTest, VCenterManagingTwoHostsGivesEachTheSameEventList) {
  hosts = {ConfiguredHost("10.0.0.1"), ConfiguredHost("10.0.0.2")};
  // Both hosts name the same vCenter, whose event list is not split by host.
  hosts[0].VCenterIP = hosts[1].VCenterIP = "10.0.0.100";
  vm->apiType = "VirtualCenter";
  const std::vector<vsphere::HostSystem> inventory = {FullSystem("host-1", {"10.0.0.1"}),
                                                      FullSystem("host-2", {"10.0.0.2"})};
  // Each login sees the whole inventory, and the address match picks the one system that belongs
  // to the host.
  vm->systems["10.0.0.1"] = vm->systems["10.0.0.2"] = inventory;
  sm::Event ev;
  ev.Message = "vCenter-wide";
  vm->events = {ev, ev};

  auto data = Run(Kinds()[2]);
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0]->IPAddress, "10.0.0.1");
  EXPECT_EQ(data[1]->IPAddress, "10.0.0.2");
  EXPECT_EQ(data[0]->Events.size(), 2u);
  EXPECT_EQ(data[1]->Events.size(), 2u);
  // The window end is stored per host address, even though both hosts received the same events.
  ASSERT_EQ(checksum->stores.size(), 2u);
  EXPECT_EQ(checksum->stores[1].address, "10.0.0.2");
}

TEST_F(DispatchTest, DatastoresInWholeMebibytes) {
  // The second host has no systems in the fake and so adds no record.
  hosts = {ConfiguredHost("10.0.0.1"), ConfiguredHost("10.0.0.2")};
  vm->systems["10.0.0.1"] = {FullSystem("host-1", {"10.0.0.1"})};
  vsphere::Datastore ds;
  ds.name = "datastore1";
  // 1610612736 / 1048576 = 1536 exactly.
  ds.capacity = 1610612736;
  // One byte short of a mebibyte: the division drops the fraction, so the free space is 0 and not
  // rounded up to 1.
  ds.free_space = 1048575;
  ds.type = "VMFS";
  ds.maintenance_mode = "normal";
  // The fake looks datastores up by host system id, not by the host's address.
  vm->datastores["host-1"] = {ds};

  auto data = Run(Kinds()[3]);
  ASSERT_EQ(data.size(), 1u);
  ASSERT_EQ(data[0]->DataStores.size(), 1u);
  const sm::DataStore& d = data[0]->DataStores[0];
  EXPECT_EQ(d.Name, "datastore1");
  EXPECT_EQ(d.CapacityMB, 1536);
  EXPECT_EQ(d.FreeSpaceMB, 0);
  EXPECT_EQ(d.Type, "VMFS");
  EXPECT_EQ(d.MaintenanceMode, "normal");
  EXPECT_THAT(json::Marshal(d), HasSubstr("\"capacityMB\":1536"));

  // A failing datastore read costs the host its whole record; it is not delivered with an empty
  // list.
  vm->datastoresErr = MakeError("view failed");
  EXPECT_TRUE(Run(Kinds()[3]).empty());
  EXPECT_THAT(logs.Text(), HasSubstr("Unable to fetch Datastores Data for host with IP 10.0.0.1,"
                                     "error : view failed"));
}

// Builds a series from its name and samples alone; the two texts between them stay empty.
vsphere::MetricSeries Series(std::string name, std::vector<std::int64_t> values) {
  return {std::move(name), "", "", std::move(values)};
}

TEST_F(DispatchTest, PerformanceFromSummaryAndLastSamples) {
  hosts = {ConfiguredHost("10.0.0.1")};
  // A version with a minor part, to show that only the major number reaches the counter and state
  // lookups.
  vm->versions["10.0.0.1"] = "5.5";
  vm->systems["10.0.0.1"] = {FullSystem("host-1", {"10.0.0.1"}),
                             FullSystem("host-2", {"10.0.0.1"})};
  // Gives the second system its own core count: 2 * 2000 = 4000, against 16000 for the first.
  // Mixed-up systems would show.
  vm->systems["10.0.0.1"][1].summary->num_cpu_cores = 2;
  vsphere::EntityMetric first;
  // The last sample counts: 2049 / 1024 gives 2 with the fraction dropped, while the first sample
  // would give 1. The receive series is present but empty and must give 0 instead of reading past
  // its end.
  first.Value = {Series("mem.active.average", {1024, 2049}), Series("net.received.average", {}),
                 Series("cpu.usage.average", {99}), Series("mem.state.latest", {1}),
                 Series("cpu.ready.summation", {5})};
  vsphere::EntityMetric second;
  second.Value = {Series("cpu.ready.summation", {7, 8})};
  // Neither result names its entity, so the results must be paired with the host systems by
  // position.
  vm->perf = {first, second};

  auto data = Run(Kinds()[1]);
  ASSERT_EQ(data.size(), 2u);
  ASSERT_TRUE(data[0]->PerformanceMetrics.has_value());
  const sm::PerformanceMetrics& p = *data[0]->PerformanceMetrics;
  EXPECT_EQ(p.CPUCoresNum, 8);
  // Taken from the summary; the usage series with 99 does not replace it.
  EXPECT_EQ(p.CPUUtilization, 1234);
  EXPECT_EQ(p.CPUTotalCapacity, 16000);
  EXPECT_EQ(p.MemoryUtilizationMB, 4096);
  // 34359738368 bytes / 1048576 = 32768.
  EXPECT_EQ(p.MemoryTotalCapacityMB, 32768);
  EXPECT_EQ(p.MemoryActiveAverageMB, 2);
  EXPECT_EQ(p.NetBytesRx, 0);
  EXPECT_EQ(p.MemoryState, "soft");  // version 5 table
  EXPECT_EQ(p.CPUReadySummation, 5);
  // The last of the two samples 7 and 8.
  EXPECT_EQ(data[1]->PerformanceMetrics->CPUReadySummation, 8);
  EXPECT_EQ(data[1]->PerformanceMetrics->CPUTotalCapacity, 4000);
  // The second system has no memory series at all, which counts as 0 and not as an error.
  EXPECT_EQ(data[1]->PerformanceMetrics->MemoryActiveAverageMB, 0);
  // The host reports 5.5, yet the lookup is made with 5.0.
  EXPECT_THAT(vm->mapVersions, ::testing::Each(5.0));
}

// Each of the first two hosts fails for a reason of its own, and the third must still be reported.
TEST_F(DispatchTest, PerformanceFailuresAffectOnlyTheirHost) {
  hosts = {ConfiguredHost("10.0.0.1"), ConfiguredHost("10.0.0.2"), ConfiguredHost("10.0.0.3")};
  // Fewer metric results than host systems.
  vm->systems["10.0.0.1"] = {FullSystem("host-1", {"10.0.0.1"}),
                             FullSystem("host-1b", {"10.0.0.1"})};
  // A summary without its hardware section.
  auto noHardware = FullSystem("host-2", {"10.0.0.2"});
  noHardware.summary->has_hardware = false;
  vm->systems["10.0.0.2"] = {noHardware};
  vm->systems["10.0.0.3"] = {FullSystem("host-3", {"10.0.0.3"})};
  // The fake has one result to give. That is enough for the third host with one system, but not
  // for the first host with two, where pairing by position would leave a system without a result.
  vm->perf.resize(1);

  auto data = Run(Kinds()[1]);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0]->IPAddress, "10.0.0.3");
  const std::string text = logs.Text();
  EXPECT_THAT(text, HasSubstr("IP 10.0.0.1,error : performance query returned 1 results for 2 "
                              "host systems"));
  EXPECT_THAT(text, HasSubstr("IP 10.0.0.2,error : host system host-2 has no hardware summary"));

  // An error of the query itself, as opposed to an incomplete answer; its text goes into the log
  // line unchanged.
  vm->perfErr = MakeError("counter \"mem.state.latest\" not found");
  hosts = {ConfiguredHost("10.0.0.3")};
  EXPECT_TRUE(Run(Kinds()[1]).empty());
  EXPECT_THAT(logs.Text(), HasSubstr("IP 10.0.0.3,error : counter \"mem.state.latest\" not found"));
}

// Three targets managed by one vCenter and logging in with one user: one session key. Each host
// system has its own datastore and shares "ds-shared".
class VCenterPassTest : public DispatchTest {
 protected:
  // Every figure is derived from the host's number, so a record that received another target's
  // data is recognised by its value.
  void SetUp() override {
    for (const char* ip : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
      hosts.push_back(ConfiguredHost(ip));
      hosts.back().VCenterIP = "10.0.0.100";
    }
    vm->apiType = "VirtualCenter";
    std::vector<vsphere::HostSystem> inventory;
    for (int i = 1; i <= 3; ++i) {
      const std::string n = std::to_string(i);
      auto hs = FullSystem("host-" + n, {"10.0.0." + n});
      // The order of the references matters: each target must report its own datastore first and
      // the shared one second.
      hs.datastore = {{"Datastore", "ds-" + n}, {"Datastore", "ds-shared"}};
      inventory.push_back(hs);
      vsphere::EntityMetric m;
      // Unlike in the simpler performance tests, the results name their entity, so that one shared
      // answer can be divided among the targets.
      m.Entity = hs.self;
      m.Value = {Series("cpu.ready.summation", {i * 10})};
      vm->perf.push_back(m);
      // What a target gets when it reads the datastores of its own host system.
      vm->datastores["host-" + n] = {Store("ds-" + n, i), Store("ds-shared", 9)};
      // What the shared read returns, looked up by datastore. It holds the same values as the
      // per-host entry, so both ways must lead to equal records.
      vm->summaries["ds-" + n] = Store("ds-" + n, i);
    }
    vm->summaries["ds-shared"] = Store("ds-shared", 9);
    // All three logins see the same three systems, as they would on one vCenter.
    for (const auto& h : hosts) vm->systems[h.Address] = inventory;
  }

  static vsphere::Datastore Store(const std::string& name, std::int64_t gib) {
    vsphere::Datastore ds;
    ds.self = {"Datastore", name};
    ds.name = name;
    // Gibibytes to bytes: 1 << 30 is 1073741824, which is later reported as 1024 MB.
    ds.capacity = gib << 30;
    ds.type = "VMFS";
    return ds;
  }

  // Each record's address and body, in order.
  std::vector<std::string> Bodies(const std::vector<std::shared_ptr<sm::HostData>>& data) {
    std::vector<std::string> out;
    for (const auto& rec : data) out.push_back(rec->IPAddress + " " + json::Marshal(*rec));
    return out;
  }
};

TEST_F(VCenterPassTest, TargetsOfOneVCenterShareOneReadPerPass) {
  // Performance: one query for the three host systems; each target keeps its own series.
  auto perf = Run(Kinds()[1]);
  ASSERT_EQ(perf.size(), 3u);
  // One entry in the list means one query, and its value is the number of host systems asked for.
  // Three separate queries would give three entries of 1.
  EXPECT_THAT(vm->perfQueries, ElementsAre(3u));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(perf[i]->IPAddress, "10.0.0." + std::to_string(i + 1));
    EXPECT_EQ(perf[i]->PerformanceMetrics->CPUReadySummation, (i + 1) * 10);
  }

  // Datastores: one read of the four datastores; each target its own two, in its order.
  auto stores = Run(Kinds()[3]);
  ASSERT_EQ(stores.size(), 3u);
  // Three own datastores and the shared one. The shared one is named by all three targets but
  // asked for once; without removing duplicates the read would cover 6.
  EXPECT_THAT(vm->summaryReads, ElementsAre(4u));
  EXPECT_EQ(vm->ownDatastoreReads, 0);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(stores[i]->DataStores.size(), 2u);
    EXPECT_EQ(stores[i]->DataStores[0].Name, "ds-" + std::to_string(i + 1));
    EXPECT_EQ(stores[i]->DataStores[0].CapacityMB, (i + 1) * 1024);
    EXPECT_EQ(stores[i]->DataStores[1].Name, "ds-shared");
  }

  // Events: the three windows are alike, so one read serves them; each window is stored.
  sm::Event ev;
  ev.Message = "vCenter-wide";
  vm->events = {ev};
  auto events = Run(Kinds()[2]);
  ASSERT_EQ(events.size(), 3u);
  // Nothing is stored yet and the clock stands still, so all three windows have the same start and
  // end.
  EXPECT_EQ(vm->filters.size(), 1u);
  for (const auto& rec : events) EXPECT_EQ(rec->Events.size(), 1u);
  // The end is stored for each target, although only one of them caused the read.
  ASSERT_EQ(checksum->stores.size(), 3u);
  for (const auto& stored : checksum->stores) EXPECT_TRUE(Same(stored.at, clock->Now()));

  // A target whose window starts elsewhere reads its own.
  hosts.push_back(ConfiguredHost("10.0.0.4"));
  hosts.back().VCenterIP = "10.0.0.100";
  vm->systems["10.0.0.4"] = vm->systems["10.0.0.1"];
  vm->systems["10.0.0.4"].push_back(FullSystem("host-4", {"10.0.0.4"}));
  // The enlarged inventory goes to every target, because they all log in to the same server.
  for (int i = 1; i <= 3; ++i) vm->systems["10.0.0." + std::to_string(i)] = vm->systems["10.0.0.4"];
  clock->Advance(std::chrono::minutes(1));
  ASSERT_EQ(Run(Kinds()[2]).size(), 4u);
  // One read from the pass before and two from this one: one for the three equal windows, one for
  // the newcomer.
  ASSERT_EQ(vm->filters.size(), 3u);
  std::vector<std::pair<std::string, std::string>> windows;
  // Starts at 1 to leave out the filter of the previous pass.
  for (std::size_t i = 1; i < 3; ++i) {
    windows.emplace_back(vm->filters[i].begin_time->FormatRFC3339Nano(),
                         vm->filters[i].end_time->FormatRFC3339Nano());
  }
  // Sorted so that the check does not depend on which of the two windows was read first.
  std::sort(windows.begin(), windows.end());
  const Time now = clock->Now();
  const Time before = now.Add(-std::chrono::minutes(1));
  EXPECT_THAT(windows, ElementsAre(Pair(now.Add(-std::chrono::minutes(20)).FormatRFC3339Nano(),
                                        now.FormatRFC3339Nano()),
                                   Pair(before.FormatRFC3339Nano(), now.FormatRFC3339Nano())));
}

TEST_F(VCenterPassTest, SharedReadMissingAnObjectGivesWhatOwnReadsGive) {
  // What each target's own reads give.
  vm->perfBatchErr = MakeError("one entity is gone");
  vm->summariesErr = MakeError("one datastore is gone");
  const auto ownPerf = Bodies(Run(Kinds()[1]));
  const auto ownStores = Bodies(Run(Kinds()[3]));
  ASSERT_EQ(ownPerf.size(), 3u);
  ASSERT_EQ(ownStores.size(), 3u);
  // One own read per target shows that the reference really came from the fallback.
  EXPECT_EQ(vm->ownDatastoreReads, 3);

  struct Case {
    const char* name;
    std::function<void(FakeVSphere&)> fault;
    int ownReads;  // targets that read their datastores themselves
  };
  // The number of own reads follows from who needs the missing object: only the second target
  // names its own datastore, but all three name the shared one. The last case removes metric
  // series only, so no datastore read changes.
  const std::vector<Case> cases = {
      {"every read whole", [](FakeVSphere&) {}, 0},
      {"one datastore left out of the read", [](FakeVSphere& f) { f.summaries.erase("ds-2"); }, 1},
      {"the shared datastore left out", [](FakeVSphere& f) { f.summaries.erase("ds-shared"); }, 3},
      {"one host system without series", [](FakeVSphere& f) { f.perf.pop_back(); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vm->perfBatchErr = nullptr;
    vm->summariesErr = nullptr;
    // A fault changes the fake in place. The copies put it back at the end of each round, so the
    // faults do not add up.
    auto saved = vm->summaries;
    auto savedPerf = vm->perf;
    c.fault(*vm);
    // Building the reference and earlier rounds have raised this count, and it must cover this
    // case alone.
    vm->ownDatastoreReads = 0;
    // The records must be equal whether the data came from the shared read or from own reads; the
    // shared read may save calls but not change results.
    EXPECT_EQ(Bodies(Run(Kinds()[3])), ownStores);
    EXPECT_EQ(vm->ownDatastoreReads, c.ownReads);
    const auto perf = Bodies(Run(Kinds()[1]));
    // The fault that drops a series leaves 2 results; all others leave 3 and must give the full
    // reference.
    if (vm->perf.size() == 3) {
      EXPECT_EQ(perf, ownPerf);
    } else {
      // The target left without series reads its own: the server gives it none either.
      ASSERT_EQ(perf.size(), 2u);
      EXPECT_EQ(perf[0], ownPerf[0]);
      EXPECT_EQ(perf[1], ownPerf[1]);
      EXPECT_THAT(logs.Text(), HasSubstr("IP 10.0.0.3,error : performance query returned 0 "
                                         "results for 1 host systems"));
    }
    vm->summaries = saved;
    vm->perf = savedPerf;
  }
}

TEST_F(DispatchTest, EachWorkerCallLogsItsSessionOutOnce) {
  hosts = {ConfiguredHost("10.0.0.1"), ConfiguredHost("10.0.0.2")};
  vm->systems["10.0.0.1"] = {FullSystem("host-1", {"10.0.0.1"})};
  // This host fails after its session was opened, which is the case where a logout is easily
  // missed.
  vm->systemsErr["10.0.0.2"] = MakeError("property collector failed");
  // One result for the first host's single system, so that it succeeds for the performance kind
  // too.
  vm->perf.resize(1);
  for (const KindCase& kind : Kinds()) {
    // Both counters are per kind, so that an extra logout in one kind cannot hide a missing one in
    // another.
    logouts = 0;
    vm->sessions = 0;
    EXPECT_EQ(Run(kind).size(), 1u) << kind.name;
    EXPECT_EQ(vm->sessions, 2) << kind.name;
    EXPECT_EQ(logouts, 2) << kind.name;  // also for the host whose query failed
  }
}

TEST(LogoutSession, UnreachableServerIsLoggedAtDebug) {
  LogCapture logs("collect-logout-test");
  // A local port where no server is expected, so the logout call fails at once without the
  // network.
  auto conn = std::make_shared<vsphere::Connection>("https://127.0.0.1:1/sdk", "8.0",
                                                    vsphere::HttpSettings{});
  const vsphere::GovClient client(vsphere::Vim(conn), vsphere::ServiceContent{},
                                  boost::urls::url("https://127.0.0.1:1/sdk"));
  // The call gives the caller no error. The debug line is the only sign of the failure, and a
  // collection that already has its data is not turned into a failed one.
  LogoutSession(client);
  EXPECT_THAT(logs.Text(), HasSubstr("DEBUG  Logout of the collection session failed: "));
}

}  // namespace
}  // namespace vmwp::collect
