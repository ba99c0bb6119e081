/*
 * Runs the host-info and vCenter-info broadcasters against the fakes and checks what goes out,
 * with which headers, and when it goes out again. The host fixture joins a manager, a hand-moved
 * clock and a checksum file in a fresh directory, so a repeated pass depends on the stored
 * checksum and the time advanced. The vCenter broadcaster is built without checksums or a clock
 * and sends on each pass. Log checks count text in the shared capture, so the capture has to exist
 * before the pass it observes.
 */
#include "broadcast/hosts_info.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "checksum/checksum_file.h"
#include "core/clock.h"
#include "core/pass_tally.h"
#include "fakes.h"

namespace vmwp::broadcast {
namespace {

using checksum::ChecksumServPtr;
using checksum::kChecksumFileName;
using checksum::NewChecksumFileService;
using checksum::NewChecksumHandler;

// A failed lookup becomes a default config, so a test can read a field directly; it cannot tell a
// failed lookup from a record that holds defaults.
checksum::ChecksumConfig OrZero(const Result<checksum::ChecksumConfig>& r) {
  return r ? *r : checksum::ChecksumConfig{};
}

using testing::FakeAgentClient;
using testing::FakeManager;
using testing::FakeVCenterManager;
using testing::FakeVsphereClient;
using testing::LogCapture;
using testing::TempDir;

// In seconds. A record exactly this old still counts as fresh; an unchanged host is sent again
// only once its age is greater.
constexpr std::int64_t kHostInfoInterval = 120;

// Builds both the input and the expected message bodies, so a change here moves both sides of the
// comparison together.
model::HostSystem HostSys(std::string uuid) {
  model::HostSystem h;
  h.UUID = std::move(uuid);
  h.ProductInfo = {"ESXi", "7.0.3"};
  h.State = "poweredOn";
  model::VirtualMachine vm;
  // Reads h.UUID because the parameter has already been moved from.
  vm.UUID = "vm-of-" + h.UUID;
  h.VirtualMachines.push_back(vm);
  return h;
}

// The vc flag reaches only the client's IsVC answer; the other fields are filled in the same way
// for hosts and vCenters.
vsphere::HostData Entry(std::string uuid, std::string ip, std::string regID, bool vc = false) {
  vsphere::HostData d;
  d.HostInformation.UUID = std::move(uuid);
  d.HostInformation.GUID = "guid-" + d.HostInformation.UUID;
  d.HostInformation.HostIPAddress = std::move(ip);
  d.HostInformation.RegID = std::move(regID);
  d.Client = std::make_shared<FakeVsphereClient>(vc);
  return d;
}

// One vCenter with three hosts, and a table that can identify all of them. Each test gets its own
// clock, checksum file and call list.
struct HostsInfo {
  HostsInfo() {
    auto cfg = std::make_shared<config::Config>();
    cfg->SnapshotInterval.HostInfo = kHostInfoInterval;
    clock = std::make_shared<ManualClock>(*Time::ParseRFC3339("2024-03-01T12:00:00Z"));
    checksums =
        NewChecksumHandler({NewChecksumFileService(dir.File(kChecksumFileName)), cfg, clock});
    hm = std::make_shared<FakeManager>();
    model::Server vc;
    vc.IsVCenter = true;
    vc.UUID = "vc-1";
    vc.Hosts = {HostSys("esx-1"), HostSys("esx-2"), HostSys("esx-3")};
    hm->servers = {vc};
    // The vCenter has a table entry too, but a pass sends three messages and not four: messages
    // follow the host systems listed under the server, not the table.
    hm->table = {{"vc-1", Entry("vc-1", "10.0.0.10", "reg-vc", true)},
                 {"esx-1", Entry("esx-1", "10.0.0.1", "reg-1")},
                 {"esx-2", Entry("esx-2", "10.0.0.2", "reg-2")},
                 {"esx-3", Entry("esx-3", "10.0.0.3", "reg-3")}};
    b = NewHostsInfoBroadcaster(hm, "/vmware/data", checksums, clock);
  }
  // The client keeps its calls between runs, so the counts in the tests are running totals.
  Error Run() { return b->Broadcast("tx-h", Context::Background(), client); }

  // Declared first and so destroyed last: the directory stays until the fixture has let go of the
  // checksum service that uses a file in it.
  TempDir dir;
  std::shared_ptr<ManualClock> clock;
  ChecksumServPtr checksums;
  std::shared_ptr<FakeManager> hm;
  FakeAgentClient client;
  BroadcasterPtr b;
};

TEST(HostsInfoBroadcaster, AnEndedPassSendsNothingMore) {
  LogCapture logs;
  HostsInfo h;
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();  // a reload or stop ended the pass
  // The token is already cancelled when the pass begins. That counts as a normal end, so the
  // result is no error and no host is sent.
  ASSERT_EQ(h.b->Broadcast("tx-h", ctx, h.client), nullptr);
  EXPECT_TRUE(h.client.Calls().empty());
}

TEST(HostsInfoBroadcaster, OneMessagePerHostSystemWithItsHeaders) {
  LogCapture logs;
  HostsInfo h;
  ASSERT_EQ(h.Run(), nullptr);
  const auto calls = h.client.Calls();
  // Fatal on a mismatch, because the checks below expect host n at index n - 1.
  ASSERT_EQ(calls.size(), 3u);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    SCOPED_TRACE(n);
    EXPECT_EQ(calls[i].tx, "tx-h");
    EXPECT_EQ(calls[i].path, "/vmware/data");
    EXPECT_EQ(calls[i].headers, (agent::ExtraHeaders{{"Tallowmir-Esxi-Host-Id", "esx-" + n},
                                                     {"Tallowmir-Ipaddress", "10.0.0." + n},
                                                     {"Tallowmir-Regid", "reg-" + n}}));
    const auto body = boost::json::parse(calls[i].body);
    ASSERT_EQ(body.as_array().size(), 1u);
    // Both sides are parsed, so key order and spacing do not matter. Each host travels in a server
    // of its own: product details come from the host, GUID and address from the table, and the
    // vCenter mark from the server that listed it.
    EXPECT_EQ(body.at(0), boost::json::parse(agent::JsonBody([&] {
                                               model::Server s;
                                               s.ProductInfo = {"ESXi", "7.0.3"};
                                               s.UUID = "esx-" + n;
                                               s.GUID = "guid-esx-" + n;
                                               s.Address = "10.0.0." + n;
                                               s.Hosts = {HostSys("esx-" + n)};
                                               s.IsVCenter = true;
                                               return s;
                                             }())
                                                 .text()));
    // A successful send leaves a checksum stored under the host's address, which later passes
    // compare against.
    EXPECT_NE(OrZero(h.checksums->GetChecksumData("tx", "VMWareHostInfo", "10.0.0." + n)).Value,
              "");
  }
  EXPECT_EQ(logs.Count("INFO   hosts-info-broadcaster: All host info broadcast completed,check "
                       "log for failed broadcast"),
            1u)
      << logs.Text();
}

TEST(HostsInfoBroadcaster, UnchangedMappingWaitsForTheSnapshotInterval) {
  LogCapture logs;
  HostsInfo h;
  ASSERT_EQ(h.Run(), nullptr);
  // The records are now exactly 120 s old, the last age that is still fresh, so the second pass
  // adds nothing to the three calls.
  h.clock->Advance(std::chrono::seconds(kHostInfoInterval));
  ASSERT_EQ(h.Run(), nullptr);
  EXPECT_EQ(h.client.Calls().size(), 3u);
  EXPECT_EQ(logs.Count("for monitoring group type : VMWareHostInfo and for esxiHost : 10.0.0.2"),
            1u);

  // A changed host goes out alone.
  h.hm->servers[0].Hosts[1].State = "maintenance";
  // The clock has not moved since the last pass, so only the changed state can cause this send. It
  // also renews the record of esx-2 at 120 s.
  ASSERT_EQ(h.Run(), nullptr);
  ASSERT_EQ(h.client.Calls().size(), 4u);
  EXPECT_EQ(h.client.Calls()[3].headers.at("Tallowmir-Esxi-Host-Id"), "esx-2");

  // Past the interval the two unchanged hosts go out again and are stored with the time of that
  // send; the host stored at the previous cycle is still fresh.
  h.clock->Advance(std::chrono::seconds(1));
  // At 121 s, esx-1 and esx-3 were last sent 121 s ago and are due. esx-2 was sent 1 s ago and is
  // left out, which makes 4 + 2 = 6 calls.
  ASSERT_EQ(h.Run(), nullptr);
  const auto calls = h.client.Calls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[4].headers.at("Tallowmir-Esxi-Host-Id"), "esx-1");
  EXPECT_EQ(calls[5].headers.at("Tallowmir-Esxi-Host-Id"), "esx-3");
  EXPECT_TRUE(OrZero(h.checksums->GetChecksumData("tx", "VMWareHostInfo", "10.0.0.1"))
                  .LastSnapshotSentAt.Equal(h.clock->Now()));
}

TEST(HostsInfoBroadcaster, UnknownHostSystemIsSentWithEmptyIdentity) {
  HostsInfo h;
  // Replaces the three known hosts with one whose UUID has no table entry. The host is still sent,
  // not dropped.
  h.hm->servers[0].Hosts = {HostSys("not-in-table")};
  ASSERT_EQ(h.Run(), nullptr);
  const auto calls = h.client.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].headers, (agent::ExtraHeaders{{"Tallowmir-Esxi-Host-Id", "not-in-table"},
                                                   {"Tallowmir-Ipaddress", ""},
                                                   {"Tallowmir-Regid", ""}}));
  const auto server = boost::json::parse(calls[0].body).at(0);
  EXPECT_EQ(server.at("guid"), "");
  EXPECT_EQ(server.at("address"), "");
  // Records are keyed by address, so a host without one is stored under the empty key.
  EXPECT_NE(OrZero(h.checksums->GetChecksumData("tx", "VMWareHostInfo", "")).Value, "");
}

TEST(HostsInfoBroadcaster, FailuresAreLoggedAndRetriedNextCycle) {
  LogCapture logs;
  HostsInfo h;
  h.hm->infoError = MakeError("no session");
  // Failing to read the host list ends the pass with an error. The send failures further down are
  // only logged, and the pass returns none.
  const Error err = h.Run();
  EXPECT_EQ(ErrorText(err), "failed to get host information: no session");
  EXPECT_TRUE(h.client.Calls().empty());

  h.hm->infoError = nullptr;
  h.client.SetStatus(503);
  ASSERT_EQ(h.Run(), nullptr);
  EXPECT_EQ(logs.Count("ERROR  hostInfoBroadcastError Server Response status code : 503"), 3u)
      << logs.Text();
  h.client.SetStatus(200);
  h.client.SetError(MakeError("broken pipe"));
  // The clock and the hosts are unchanged, so this pass sends again only because the rejected
  // sends stored no checksum.
  ASSERT_EQ(h.Run(), nullptr);
  EXPECT_EQ(logs.Count("ERROR  hostInfoBroadcastError Failed to send Host details. Error : broken "
                       "pipe"),
            3u);
  // Three rejected sends plus three failed ones: the fake records a call even when it answers with
  // an error.
  EXPECT_EQ(h.client.Calls().size(), 6u);
  EXPECT_EQ(OrZero(h.checksums->GetChecksumData("tx", "VMWareHostInfo", "10.0.0.1")).Value, "");
}

TEST(VCenterInfoBroadcaster, SendsEveryVCenterEachCycle) {
  LogCapture logs;
  auto hm = std::make_shared<FakeManager>();
  // Only the second entry answers IsVC with true, and only it is sent: one call per pass, two
  // after the loop.
  hm->table = {{"esx-1", Entry("esx-1", "10.0.0.1", "reg-1")},
               {"vc-1", Entry("vc-1", "10.0.0.10", "reg-vc", true)}};
  auto b = NewVCenterInfoBroadcaster(hm, "/vmware/data", std::make_shared<FakeVCenterManager>());
  FakeAgentClient client;
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(b->Broadcast("tx-v", Context::Background(), client), nullptr);
  const auto calls = client.Calls();
  ASSERT_EQ(calls.size(), 2u);
  // The header carries the table entry's ID, while the body comes from the vCenter manager.
  EXPECT_EQ(calls[1].headers, (agent::ExtraHeaders{{"Tallowmir-Vcenter-Id", "vc-1"}}));
  EXPECT_EQ(boost::json::parse(calls[1].body).at("name"), "VMware vCenter Server");

  client.SetStatus(500);
  ASSERT_EQ(b->Broadcast("tx-v", Context::Background(), client), nullptr);
  EXPECT_EQ(logs.Count("ERROR  VCenterBroadCastError Agent Core Returned NOT OK,Server Response "
                       "status code : 500"),
            1u)
      << logs.Text();
  // The status is still 500, but the fake returns the error first, so this pass takes the other
  // failure path.
  client.SetError(MakeError("refused"));
  ASSERT_EQ(b->Broadcast("tx-v", Context::Background(), client), nullptr);
  EXPECT_EQ(logs.Count("ERROR  VCenterBroadCastError failed to send information to agentcore for "
                       "UUID vc-1 Error refused"),
            1u);
}

// The pass tally counts every vCenter whose information was read, whatever its sending did.
TEST(VCenterInfoBroadcaster, CountsTheVCentersItCollects) {
  LogCapture logs;
  auto hm = std::make_shared<FakeManager>();
  hm->table = {{"esx-1", Entry("esx-1", "10.0.0.1", "reg-1")},
               {"vc-1", Entry("vc-1", "10.0.0.10", "reg-vc", true)},
               {"vc-2", Entry("vc-2", "10.0.0.20", "reg-vc2", true)}};
  auto b = NewVCenterInfoBroadcaster(hm, "/vmware/data", std::make_shared<FakeVCenterManager>());
  FakeAgentClient client;
  // Each send is refused, to show that the tally does not depend on the answer.
  client.SetStatus(500);
  PassTally tally;
  {
    // Lives in an inner block so that counting is over before the totals are read; the tally is
    // declared outside and outlives it.
    const ScopedPassTally counting(tally);
    ASSERT_EQ(b->Broadcast("tx-v", Context::Background(), client), nullptr);
  }
  // Two of the three entries are vCenters; the plain host is not counted, and the refused sends
  // are not counted as failed.
  EXPECT_EQ(tally.collected.load(), 2u);
  EXPECT_EQ(tally.failed.load(), 0u);
}

TEST(VCenterInfoBroadcaster, NoVCenterSendsNothing) {
  LogCapture logs;
  auto hm = std::make_shared<FakeManager>();
  hm->table = {{"esx-1", Entry("esx-1", "10.0.0.1", "reg-1")}};
  auto b = NewVCenterInfoBroadcaster(hm, "/vmware/data", std::make_shared<FakeVCenterManager>());
  FakeAgentClient client;
  ASSERT_EQ(b->Broadcast("tx-v", Context::Background(), client), nullptr);
  EXPECT_TRUE(client.Calls().empty());
  // Both the start and the completion line are logged even when there is nothing to send.
  EXPECT_EQ(logs.Count("DEBUG  Started Sending Vcenter Information"), 1u);
  EXPECT_EQ(logs.Count("DEBUG  vcenter-Information-broadcaster: All Vcenter Info sent "
                       "successfully check log for failed broadcast"),
            1u);
}

}  // namespace
}  // namespace vmwp::broadcast
