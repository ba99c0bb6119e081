/*
 * Checks how host records are built from host objects, sent to the agent for registration, and
 * withdrawn again. Fake clients supply the host objects, a recording agent client keeps the
 * method, path, headers and body of what is sent, and a fixed clock makes the timestamps
 * comparable as text. RegisterHost looks up one target in the table, reads its host object through
 * the entry's client, fills the record and sends it; RegisterALLHost does this for the whole
 * table. Further tests cover the JSON shape of the record, the mapping from recorded server
 * responses, and the deregistration headers.
 */
#include "hosts/registration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <fstream>
#include <sstream>

#include "json/writer.h"
#include "unit/hosts/fakes.h"
#include "vsphere/property.h"
#include "vsphere/soap.h"

namespace vmwp::hosts {
namespace {

using testing::FakeVsphereClient;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Not;
using testing::RecordingAgentClient;
using testing::Status;

// The parse result is dereferenced unchecked, so the text must be valid RFC 3339. An offset is
// folded into the instant: 13:30:00.5+01:30 is 12:00:00.5 UTC.
std::chrono::system_clock::time_point At(std::string_view rfc3339) {
  return Time::ParseRFC3339(rfc3339)->ToSys();
}
// The fraction .12 is there to be seen in the output: both the registration record and the delete
// timestamp must print it as 05.12, without padding zeros.
NowFunc FixedNow() {
  return [] { return At("2024-03-01T12:00:05.12Z"); };
}

// The JSON of a system information struct with nothing set. Unlike the outer record, it keeps its
// empty texts. Registered hosts still carry it as sysInfoAPI, because registration fills sysInfo
// alone.
const char kEmptySysInfo[] =
    R"({"timestamp_utc":"0001-01-01T00:00:00Z","osType":"","osName":"","osVersion":"",)"
    R"("osSerialNumber":"","hostName":"","macAddress":"","processorid":"","processorType":"",)"
    R"("hardDriveSerialNumber":"","memory":"","motherboardAdapter":"","cdromSerial":"",)"
    R"("logicalDiskVolumeSerialNumber":"","biosSerial":"","virtualMachineIdentity":"",)"
    R"("systemManufacturerReference":"","mode":"","endpointType":""})";

// A host object as a stand-alone ESXi host or a vCenter reports it.
vsphere::HostSystem HostObject(std::string hardwareUUID) {
  // Two values are traps for the mapping. The summary UUID differs from the hardware UUID, so a
  // test can tell which one was used, and the first network adapter has no MAC address, so the
  // expected 00:50:56:aa must come from the second.
  vsphere::HostSystem h;
  vsphere::HostSummary& s = h.summary.emplace();
  s.name = "esx-1.lab";
  s.management_server_ip = "10.0.0.100";
  s.product = vsphere::HostProduct{"VMware ESXi 7.0.3 build-1", "vmnix-x86", "7.0.3"};
  s.has_hardware = true;
  s.hardware_uuid = "summary-uuid";
  s.cpu_model = "Xeon";
  h.hardware.emplace().system_info = {"Dell Inc.", std::move(hardwareUUID), "SN1", {}, {}};
  h.config.emplace().network.emplace().pnic = {{"vmnic0", ""}, {"vmnic1", "00:50:56:aa"}};
  return h;
}

// The vc flag makes the client answer as a vCenter or as a stand-alone host. Tests can later
// overwrite hosts with an error to make the read fail.
std::shared_ptr<FakeVsphereClient> ClientWith(bool vc, std::vector<vsphere::HostSystem> objs) {
  auto c = std::make_shared<FakeVsphereClient>();
  c->vc = vc;
  c->hosts = std::move(objs);
  return c;
}

vsphere::HostData Entry(std::string uuid, std::string ip, std::string regID,
                        vsphere::ClientPtr client) {
  model::HostInformation info;
  info.UUID = std::move(uuid);
  info.HostIPAddress = std::move(ip);
  info.RegID = std::move(regID);
  // Built from info.UUID because the uuid parameter has already been moved from.
  info.KeyName = "key-" + info.UUID;
  return {info, std::move(client)};
}

// One fresh set per test or case, so counts of calls start at zero. The log capture is the first
// member: it is in place before the factory is made and is destroyed after it.
struct Rig {
  LogCapture logs;
  RecordingAgentClient agent;
  RegisterationFactoryPtr factory = NewRegisterationFactory(NewRegistrationService(FixedNow()));
};

// Pins which fields survive when unset: both system information structs, the two timestamps and
// subResourceType stay, while unset fields such as endpointID, installed and tags disappear.
TEST(ProvisioningDataTest, ZeroRecordKeepsStructsAndTimesAndOmitsEmptyTexts) {
  EXPECT_EQ(json::Marshal(model::ProvisioningData{}),
            std::string(R"({"sysInfo":)") + kEmptySysInfo + R"(,"sysInfoAPI":)" + kEmptySysInfo +
                R"(,"dcTimestampUTC":"0001-01-01T00:00:00Z",)"
                R"("dcAgentInstalledTSUTC":"0001-01-01T00:00:00Z","subResourceType":""})");
  model::ProvisioningData d;
  d.Endpoint.EndpointID = "e";
  d.Endpoint.Installed = true;
  d.Endpoint.EndpointType = "t";
  d.Tags = {"a"};
  d.ProbeEndpointID = "p";
  const std::string text = json::Marshal(d);
  // The search pattern includes the closing quote, so it stops at sysInfo and cannot match
  // sysInfoAPI. What remains is the start of the record, where the endpoint's fields appear
  // directly and not in a nested object.
  EXPECT_EQ(text.substr(0, text.find(R"("sysInfo")")),
            R"({"endpointID":"e","installed":true,"endpointType":"t",)");
  EXPECT_THAT(text, HasSubstr(R"("subResourceType":"","probeEndpointID":"p","tags":["a"]})"));
}

TEST(RegistrationTest, StandAloneHostRecordHeadersAndLegacyRegID) {
  struct Case {
    std::string regID;
    std::string wantLegacy;
    bool wantRegIDHeader;
  };
  // Without a registration ID the body carries legacyRegID "0" and the header with "0" is added.
  // With "reg-9" the body carries that ID and the header must be absent.
  const Case cases[] = {{"", "0", true}, {"reg-9", "reg-9", false}};
  for (const Case& c : cases) {
    Rig rig;
    auto client = ClientWith(false, {HostObject("u-1")});
    HostDataMap hosts{{"u-1", Entry("u-1", "10.0.0.1", c.regID, client)}};
    EXPECT_EQ(rig.factory->RegisterHost("tx-r", hosts, rig.agent, "/vmware/registration", "u-1"),
              nullptr);

    // The fake remembers the arguments of its last read. The comparison of vectors also fixes the
    // order of the requested properties.
    EXPECT_EQ(client->lastTypes, std::vector<std::string>{"HostSystem"});
    EXPECT_EQ(client->lastProps, (std::vector<std::string>{"summary", "config", "hardware"}));
    const auto calls = rig.agent.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "SendJSONWithExtraHeader");
    EXPECT_EQ(calls[0].path, "/vmware/registration");
    agent::ExtraHeaders want{{"Tallowmir-Esxi-Host-Id", "u-1"},
                             {"Tallowmir-Ipaddress", "10.0.0.1"}};
    if (c.wantRegIDHeader) want["Tallowmir-Regid"] = "0";
    EXPECT_EQ(calls[0].headers, want);
    EXPECT_EQ(calls[0].body,
              R"({"legacyRegID":")" + c.wantLegacy +
                  R"(","sysInfo":{"timestamp_utc":"2024-03-01T12:00:05.12Z","osType":"vmnix-x86",)"
                  R"("osName":"VMware ESXi 7.0.3 build-1","osVersion":"7.0.3","osSerialNumber":"",)"
                  R"("hostName":"esx-1.lab","macAddress":"00:50:56:aa","processorid":"",)"
                  R"("processorType":"Xeon","hardDriveSerialNumber":"","memory":"",)"
                  R"("motherboardAdapter":"","cdromSerial":"","logicalDiskVolumeSerialNumber":"",)"
                  R"("biosSerial":"SN1","virtualMachineIdentity":"u-1",)"
                  R"("systemManufacturerReference":"Dell Inc.","mode":"",)"
                  R"("endpointType":"Vmware-Esxi"},"sysInfoAPI":)" +
                  kEmptySysInfo +
                  R"(,"publicIPAddress":"10.0.0.100","dcTimestampUTC":"0001-01-01T00:00:00Z",)"
                  R"("dcAgentInstalledTSUTC":"0001-01-01T00:00:00Z","subResourceType":"",)"
                  R"("vmHostUUID":"u-1"})");
    const std::string text = rig.logs.Text();
    EXPECT_THAT(text, HasSubstr("Registering host with UUID u-1"));
    EXPECT_THAT(text, HasSubstr("Success : Registration for host with UUID  [u-1]"));
  }
}

TEST(RegistrationTest, HardwareUUIDThatDiffersFromTheConfiguredOneNamesTheEndpoint) {
  Rig rig;
  // The table key is u-1 but the host reports hw-7. The reported UUID goes into the header, and
  // the address and registration ID headers are both left out; the body still has legacyRegID "0".
  HostDataMap hosts{{"u-1", Entry("u-1", "10.0.0.1", "", ClientWith(false, {HostObject("hw-7")}))}};
  EXPECT_EQ(rig.factory->RegisterHost("tx", hosts, rig.agent, "/reg", "u-1"), nullptr);
  const auto calls = rig.agent.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].headers, (agent::ExtraHeaders{{"Tallowmir-Esxi-Host-Id", "hw-7"}}));
  EXPECT_THAT(calls[0].body, HasSubstr(R"({"legacyRegID":"0",)"));
}

TEST(RegistrationTest, VCenterManagedHostIsFoundByItsHardwareUUID) {
  Rig rig;
  auto broken = ClientWith(true, {});
  // A vCenter that cannot be read must not end the search: its error is logged, and u-3 is still
  // found through the other one.
  broken->hosts = MakeError("session expired");
  auto vc = ClientWith(true, {HostObject("u-2"), HostObject("u-3")});
  // Both objects start out as esx-1.lab. Renaming the second lets the hostName check below prove
  // that u-3 was picked and not simply the first object in the list.
  vc->hosts->at(1).summary->name = "esx-3.lab";
  HostDataMap hosts{{"a-broken-vc", Entry("a-broken-vc", "10.0.0.9", "", broken)},
                    {"u-3", Entry("u-3", "10.0.0.3", "reg-3", vc)},
                    {"vc-1", Entry("vc-1", "10.0.0.50", "", vc)}};
  EXPECT_EQ(rig.factory->RegisterHost("tx", hosts, rig.agent, "/reg", "u-3"), nullptr);
  const auto calls = rig.agent.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].headers, (agent::ExtraHeaders{{"Tallowmir-Esxi-Host-Id", "u-3"},
                                                   {"Tallowmir-Ipaddress", "10.0.0.3"}}));
  EXPECT_THAT(calls[0].body, HasSubstr(R"({"legacyRegID":"reg-3",)"));
  EXPECT_THAT(calls[0].body, HasSubstr(R"("hostName":"esx-3.lab")"));
  EXPECT_THAT(rig.logs.Text(), HasSubstr("Error Code Error while Getting Host Data from One of the "
                                         "Virtual Center Error : session expired"));

  // The vCenter itself, and a host its vCenter does not list, cannot be described.
  for (const char* uuid : {"vc-1", "u-9"}) {
    // The shared vCenter lists u-2 and u-3, so neither vc-1 nor u-9 matches a hardware UUID
    // although both are keys of the table.
    hosts["u-9"] = Entry("u-9", "10.0.0.99", "", vc);
    Error err = rig.factory->RegisterHost("tx", hosts, rig.agent, "/reg", uuid);
    ASSERT_NE(err, nullptr) << uuid;
    EXPECT_EQ(ErrorText(err),
              "In RegisterHost function failed to get host information: Not able to fetch "
              "Registration Information for ESXI Host");
  }
  // Still the one call from u-3: a host that cannot be described is never sent.
  EXPECT_EQ(rig.agent.Calls().size(), 1u);
}

TEST(RegistrationTest, FailuresAreReportedWithTheBracketedArguments) {
  Rig rig;
  auto failing = ClientWith(false, {});
  failing->hosts = MakeError("connection reset");
  HostDataMap hosts{{"u-1", Entry("u-1", "10.0.0.1", "", failing)},
                    {"u-2", Entry("u-2", "10.0.0.2", "", ClientWith(false, {HostObject("u-2")}))}};
  EXPECT_EQ(ErrorText(rig.factory->RegisterHost("tx", hosts, rig.agent, "/reg", "u-1")),
            "In RegisterHost function failed to get host information: Error occured while "
            "getting host obj : connection reset");
  // The read failed before there was a record, so nothing may have reached the agent.
  EXPECT_TRUE(rig.agent.Calls().empty());

  // A send that fails outright is both logged and returned to the caller.
  rig.agent.answers = {MakeError("pipe closed")};
  EXPECT_EQ(ErrorText(rig.factory->RegisterHost("tx", hosts, rig.agent, "/reg", "u-2")),
            "pipe closed");
  EXPECT_THAT(rig.logs.Text(), HasSubstr("UnableToSendRequest Error Occured : pipe closed "
                                         "Registration for host with UUID  [u-2]"));
  // An answer with a bad status is treated differently from a failed send: it is logged, but
  // RegisterHost returns nullptr. Callers cannot tell a 503 from success by the return value.
  rig.agent.answers = {Status(503)};
  EXPECT_EQ(rig.factory->RegisterHost("tx", hosts, rig.agent, "/reg", "u-2"), nullptr);
  EXPECT_THAT(rig.logs.Text(), HasSubstr("Response Not OK Response Not ok : 503 Registration for "
                                         "host with UUID  [u-2]"));
}

// An entry with a null client is passed over with a log line, and the hosts after it are still
// registered.
TEST(RegistrationTest, RegisterAllSkipsHostsWithoutClient) {
  Rig rig;
  HostDataMap hosts{{"u-1", Entry("u-1", "10.0.0.1", "", nullptr)},
                    {"u-2", Entry("u-2", "10.0.0.2", "", ClientWith(false, {HostObject("u-2")}))}};
  rig.factory->RegisterALLHost("tx", hosts, rig.agent, "/reg");
  const auto calls = rig.agent.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].headers.at("Tallowmir-Esxi-Host-Id"), "u-2");
  EXPECT_THAT(rig.logs.Text(),
              HasSubstr("HostNotFoundError Host entry with UUID u-1 IP : 10.0.0.1 Key Name : "
                        "key-u-1 not registered, No Client Connection Found"));
}

TEST(RegistrationTest, RegisterAllReadsHostsAtOnceAndSendsInTableOrder) {
  Rig rig;
  auto slow = ClientWith(false, {HostObject("u-1")});
  auto fast = ClientWith(false, {HostObject("u-2")});
  std::mutex mu;
  std::condition_variable cv;
  bool fastRead = false;
  // The first host's read waits until the second host's read has happened: read one after
  // another, the registration would hang here (until the generous bound fails the test).
  slow->onGetHostInfo = [&] {
    std::unique_lock lock(mu);
    // The predicate covers both orders. If the second host was read first, fastRead is already
    // true and the wait returns at once, so an early notification is not lost.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return fastRead; }));
  };
  fast->onGetHostInfo = [&] {
    std::lock_guard lock(mu);
    // Set under the same mutex the waiter holds while it tests the flag, so the change cannot slip
    // in between its test and its sleep.
    fastRead = true;
    cv.notify_all();
  };
  HostDataMap hosts{{"u-1", Entry("u-1", "10.0.0.1", "", slow)},
                    {"u-2", Entry("u-2", "10.0.0.2", "", fast)}};
  rig.factory->RegisterALLHost("tx", hosts, rig.agent, "/reg");
  const auto calls = rig.agent.Calls();
  ASSERT_EQ(calls.size(), 2u);
  // The read of u-1 cannot finish before that of u-2 has begun, yet u-1 must be sent first: the
  // order of sending follows the table, not the order in which reads complete.
  EXPECT_EQ(calls[0].headers.at("Tallowmir-Esxi-Host-Id"), "u-1");
  EXPECT_EQ(calls[1].headers.at("Tallowmir-Esxi-Host-Id"), "u-2");
}

TEST(RegistrationTest, RecordFromDecodedSimulatorHosts) {
  // Turns a recorded response into a host object by the same parse and decode steps used for live
  // replies: XML document, object list, then the first object as a host.
  auto read = [](const std::string& rel) {
    std::ifstream in(std::string(VMWP_FIXTURES_DIR) + "/vsphere/" + rel, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    auto doc = vsphere::Document::Parse(ss.str(), "RetrievePropertiesEx", 200);
    EXPECT_TRUE(doc.ok()) << rel;
    std::vector<vsphere::ObjectContent> objs;
    (void)vsphere::DecodeObjects((*doc)->ReturnVal(), objs);
    EXPECT_FALSE(objs.empty()) << rel;
    // The expectation above records a failure without stopping, so at() is what ends the test on
    // an empty list, by throwing.
    return vsphere::DecodeHostSystem(objs.at(0));
  };
  model::ProvisioningData d;
  const auto now = At("2024-03-01T12:00:00Z");
  // The same record is passed through three responses, holding summary, hardware and config in
  // turn. Each object lacks the parts the others carry, so the mapping has to cope with absent
  // sections.
  populateHostRegistrationObj(read("vpx/041-host-summary.response.xml"), now, d);
  EXPECT_EQ(d.SysInfo.OsName, "VMware ESXi 6.5.0 build-5969303");
  EXPECT_EQ(d.SysInfo.OsType, "vmnix-x86");
  EXPECT_EQ(d.SysInfo.OsVersion, "6.5.0");
  EXPECT_EQ(d.SysInfo.ProcessorType, "Intel(R) Core(TM) i7-3615QM CPU @ 2.30GHz");
  EXPECT_FALSE(d.VMHostUUID.empty());  // summary.hardware.uuid while there is no hardware
  EXPECT_TRUE(d.SysInfo.VirtualMachineIdentity.empty());

  populateHostRegistrationObj(read("vpx/043-host-hardware.response.xml"), now, d);
  EXPECT_EQ(d.SysInfo.SystemManufacturerReference, "VMware, Inc.");
  EXPECT_FALSE(d.SysInfo.VirtualMachineIdentity.empty());
  // Once hardware is present, both fields hold its UUID.
  EXPECT_EQ(d.VMHostUUID, d.SysInfo.VirtualMachineIdentity);

  populateHostRegistrationObj(read("vpx/042-host-config.response.xml"), now, d);
  EXPECT_FALSE(d.SysInfo.MacAddress.empty());
  EXPECT_EQ(d.SysInfo.EndpointType, "Vmware-Esxi");
}

TEST(DeregistrationTest, HeadersTimestampAndOutcome) {
  LogCapture logs;
  RecordingAgentClient agent;
  agent.answers = {Status(500)};
  auto svc = NewDeRegisterService("/vmware/heartbeat", FixedNow());
  // The entry has no client: deregistration needs the table's identity and address, not a
  // connection to the host.
  HostDataMap hosts{{"u-1", Entry("u-1", "10.0.0.1", "", nullptr)}};
  svc->DeRegisterHosts("tx-d", hosts, agent);

  const auto calls = agent.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "SendHeartBeatToAgentCore");
  EXPECT_EQ(calls[0].path, "/vmware/heartbeat");
  EXPECT_EQ(calls[0].body, "\"\"");
  // The whole map is compared, so an extra header fails the test as well as a missing one. The
  // transaction ID given to DeRegisterHosts comes back as X-Request-Id.
  EXPECT_EQ(calls[0].headers,
            (agent::ExtraHeaders{
                {"Tallowmir-Esxi-Host-Id", "u-1"},
                {"Tallowmir-Agent-Delete-Source", "UninstalledEndpoint"},
                {"Tallowmir-Agent-Delete-Timestamp", "2024-03-01 12:00:05.12 +0000 UTC"},
                {"X-Request-Id", "tx-d"},
                {"Tallowmir-Plugin-Force-Send", "true"},
                {"Tallowmir-Communication-Method", "DELETE"},
                {"Tallowmir-Ipaddress", "10.0.0.1"},
            }));
  const std::string text = logs.Text();
  EXPECT_THAT(text, HasSubstr("Started deregistration for host with UUID  : u-1"));
  EXPECT_THAT(text, HasSubstr("Response Not OK Response Not ok : 500 DeRegistration for host "
                              "with UUID [u-1]"));
  EXPECT_THAT(text, Not(HasSubstr("Success")));

  // The fraction is printed as short as it can be: none for a whole second, nine digits for one
  // nanosecond, .5 for half a second. The last case also shows the shift to UTC, 13:30 less 1:30
  // giving 12:00.
  const std::pair<const char*, const char*> stamps[] = {
      {"2024-03-01T12:00:05Z", "2024-03-01 12:00:05 +0000 UTC"},
      {"2024-03-01T12:00:05.000000001Z", "2024-03-01 12:00:05.000000001 +0000 UTC"},
      {"2024-03-01T13:30:00.5+01:30", "2024-03-01 12:00:00.5 +0000 UTC"},
  };
  for (const auto& [in, want] : stamps) EXPECT_EQ(FormatDeleteTimestamp(At(in)), want) << in;
}

}  // namespace
}  // namespace vmwp::hosts
