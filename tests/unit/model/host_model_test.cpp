/*
 * Checks how the host and virtual machine records turn into JSON, and how a host list is read back
 * from it. The writing tests compare whole texts, which fixes key names, key order and the choice
 * between omitting an empty member and writing it. The reading tests are looser: keys match in any
 * letter case and missing members stay empty, but values of the wrong kind make the whole parse
 * fail. Two further tests cover copying a host into its information record and a status record's
 * trip to JSON and back.
 */
#include <gtest/gtest.h>

#include "json/reader.h"
#include "json/writer.h"
#include "model/host.h"
#include "model/host_model.h"

namespace vmwp::model {
namespace {

TEST(ServerJsonTest, StandaloneHostWithoutVirtualMachines) {
  Server s;
  // The product info has no key of its own: its type and version appear directly in the server
  // object, and again in the host object.
  s.ProductInfo = {"ESXi", "8.0.1"};
  s.UUID = "u-1";
  s.GUID = "g-1";
  s.Address = "10.0.0.5";
  HostSystem h;
  h.ProductInfo = {"ESXi", "8.0.1"};
  h.State = "poweredOn";
  h.UUID = "h-1";
  // These names must not appear in the expected JSON, nor does SelfName of a virtual machine in
  // the next test.
  h.VirtualMachineSelfNames = {"vm-12"};
  // The addresses are given with 00:50:56:bb first but come out sorted by key, so 00:0c:29:aa
  // leads. An adapter without addresses is written as null, not as [].
  h.Details = HostInfo{"esx1", {{"00:50:56:bb", {"10.0.0.5", "fe80::1"}}, {"00:0c:29:aa", {}}}};
  s.Hosts.push_back(h);
  EXPECT_EQ(json::Marshal(s),
            R"({"type":"ESXi","version":"8.0.1","uuid":"u-1","guid":"g-1","address":"10.0.0.5",)"
            R"("hosts":[{"type":"ESXi","version":"8.0.1","details":{"hostname":"esx1","network":)"
            R"({"00:0c:29:aa":null,"00:50:56:bb":["10.0.0.5","fe80::1"]}},"state":"poweredOn",)"
            R"("uuid":"h-1"}],"isVCenter":false})");
}

// With no EndpointInfo set, the virtual machine has neither hasAgent nor monitored, although both
// are written as soon as that part exists. An empty address list of a NIC is dropped, while its
// false connected flag stays.
TEST(ServerJsonTest, EmptyRecordsKeepOnlyAlwaysWrittenKeys) {
  EXPECT_EQ(json::Marshal(Server{}), R"({"uuid":"","guid":"","address":"","isVCenter":false})");
  EXPECT_EQ(json::Marshal(HostSystem{}), R"({"state":"","uuid":""})");
  VirtualMachine vm;
  vm.SelfName = "vm-1";
  EXPECT_EQ(json::Marshal(vm),
            R"({"uuid":"","name":"","type":"","locationId":"","instanceUuid":"","state":""})");
  EXPECT_EQ(json::Marshal(NIC{"VM Network", "00:11", false, {}}),
            R"({"name":"VM Network","mac":"00:11","connected":false})");
}

TEST(ServerJsonTest, EmbeddedEndpointInfoAndGuestDetails) {
  VirtualMachine vm;
  // The endpoint members are written at the front of the machine's own object, without a nested
  // key. The two empty texts are omitted, but monitored appears even though it is false.
  vm.EndpointInfo = EndpointInfo{"p", "", "", "e", true, false};
  vm.UUID = "bios";
  vm.State = "poweredOn";
  vm.Details = GuestInfo{"Linux", "web", "10.1.1.1", {NIC{"net", "aa", true, {"10.1.1.1"}}}};
  EXPECT_EQ(json::Marshal(vm),
            R"({"partnerId":"p","endpointId":"e","hasAgent":true,"monitored":false,"uuid":"bios",)"
            R"("name":"","type":"","locationId":"","instanceUuid":"","state":"poweredOn",)"
            R"("details":{"os":"Linux","hostname":"web","ip":"10.1.1.1","network":)"
            R"([{"name":"net","mac":"aa","connected":true,"ip":["10.1.1.1"]}]}})");
}

TEST(VCenterInfoJsonTest, OmitsEmptyAndWritesUUIDInCapitals) {
  VCenterInfo v;
  v.Name = "vc";
  EXPECT_EQ(json::Marshal(v), R"({"name":"vc"})");
  // Set before APIType, yet written after it, under a key in capitals.
  v.UUID = "i-1";
  v.APIType = "VirtualCenter";
  EXPECT_EQ(json::Marshal(v), R"({"name":"vc","apiType":"VirtualCenter","UUID":"i-1"})");
}

TEST(HostJsonTest, KeyOrderAndOmittedRegID) {
  // The values follow declaration order, starting with the empty RegID, which is omitted. An empty
  // vcenterIP is still written, and KeyName keeps its leading capital.
  Host h{"", "10.0.0.1", "root", "pw", "u", "g", {"10.0.0.2"}, "", "k"};
  EXPECT_EQ(json::Marshal(h),
            R"({"address":"10.0.0.1","username":"root","password":"pw","uuid":"u","guid":"g",)"
            R"("targetIPs":["10.0.0.2"],"vcenterIP":"","KeyName":"k"})");
  h.RegID = "42";
  EXPECT_EQ(json::Marshal(h).rfind(R"({"regID":"42","address")", 0), 0u);
}

// The keys use mixed spellings such as "REGID" and "targetips". The second entry has just an
// address, so its other members must keep their empty defaults without causing an error.
TEST(HostListTest, MembersMatchWithoutRegardToCase) {
  auto hosts = ParseHostList(
      R"([{"REGID":"7","Address":"10.0.0.1","userName":"root","PASSWORD":"pw","UUID":"u",)"
      R"("Guid":"g","targetips":["a","b"],"VCenterIp":"10.0.0.9","keyname":"x del*del"},)"
      R"({"address":"h2"}])");
  ASSERT_TRUE(hosts) << ErrorText(hosts.error());
  ASSERT_EQ(hosts->size(), 2u);
  const Host& h = (*hosts)[0];
  EXPECT_EQ(h.RegID, "7");
  EXPECT_EQ(h.Address, "10.0.0.1");
  EXPECT_EQ(h.Username, "root");
  EXPECT_EQ(h.Password, "pw");
  EXPECT_EQ(h.UUID, "u");
  EXPECT_EQ(h.GUID, "g");
  EXPECT_EQ(h.TargetIPs, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(h.VCenterIP, "10.0.0.9");
  EXPECT_EQ(h.KeyName, "x del*del");
  EXPECT_EQ((*hosts)[1].Address, "h2");
  EXPECT_TRUE((*hosts)[1].RegID.empty());
}

// null counts as a valid empty list. The failing inputs are an object instead of a list, an
// element that is not an object, a number where text is expected, and text that breaks off.
TEST(HostListTest, NullIsEmptyAndWrongShapesFail) {
  auto empty = ParseHostList("null");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(ParseHostList(R"({"address":"x"})"));
  EXPECT_FALSE(ParseHostList(R"(["x"])"));
  EXPECT_FALSE(ParseHostList(R"([{"address":5}])"));
  EXPECT_FALSE(ParseHostList("[{"));
}

TEST(HostInformationTest, FromHostDropsThePassword) {
  // Each value is different, so a member copied from the wrong source, such as UUID from GUID,
  // would fail.
  Host h{"r", "a", "u", "secret", "id", "g", {}, "vc", "k"};
  HostInformation i = HostInformation::FromHost(h);
  EXPECT_EQ(i.UUID, "id");
  EXPECT_EQ(i.GUID, "g");
  EXPECT_EQ(i.HostIPAddress, "a");
  EXPECT_EQ(i.VcenterIPAddress, "vc");
  EXPECT_EQ(i.RegID, "r");
  EXPECT_EQ(i.KeyName, "k");
}

TEST(HostStatusJsonTest, AllKeysAndRFC3339Time) {
  HostStatus s;
  s.Type = "ESXi";
  s.UUID = "u";
  s.State = "poweredOff";
  s.EventTimestampUtc = Time::FromUnix(1700000000, 120000000);
  s.Address = "10.0.0.1";
  EXPECT_EQ(json::Marshal(s),
            R"({"type":"ESXi","eventType":"","uuid":"u","hostname":"","hoststate":"poweredOff",)"
            R"("eventTimestampUtc":"2023-11-14T22:13:20.12Z","address":"10.0.0.1","error":""})");
  // The fraction is written as ".12" and must read back as the full 120000000 ns for the two times
  // to be equal.
  HostStatus back;
  ASSERT_EQ(json::Unmarshal(json::Marshal(s), back), nullptr);
  EXPECT_TRUE(back.EventTimestampUtc.Equal(s.EventTimestampUtc));
  EXPECT_EQ(back.State, "poweredOff");
}

}  // namespace
}  // namespace vmwp::model
