/*
 * Drives the host-down processor with a recording agent client and captured logs, and checks the
 * vCenter record separately. Statuses sent on a channel must come out as SendJSON calls, and
 * Handle must return when the channel closes or the context is cancelled. Handle blocks, so it
 * runs on a thread of its own and the tests wait for its end before they read the recorded calls.
 * The last test compares the JSON built from a client's session data, and from a client without a
 * session.
 */
#include "hosts/host_down.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "hosts/vcenter.h"
#include "json/writer.h"
#include "model/provisioning.h"
#include "unit/hosts/fakes.h"

namespace vmwp::hosts {
namespace {

using testing::FakeVsphereClient;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Not;
using testing::RecordingAgentClient;
using testing::Status;

// Everything but the address is fixed, so a test can build an equal status again and compare the
// JSON text exactly.
model::HostStatus StatusOf(std::string address) {
  model::HostStatus s;
  s.Type = model::kHostTypeESXi;
  s.UUID = "u-7";
  s.State = "notResponding";
  s.Address = std::move(address);
  return s;
}

HostDownProcessorPtr Processor(agent::Client& client, WaitGroup* wg) {
  return NewHostDownProcessor("/vmware/data", "/vmware/registration", "/vmware/heartbeat",
                              "/vmware/webfunction", client, wg);
}

TEST(HostDownProcessorTest, ForwardsStatusesAndEndsWhenTheChannelCloses) {
  LogCapture logs;
  RecordingAgentClient agent;
  agent.answers = {Status(503), Status(200)};
  WaitGroup wg;
  // Counted before the thread starts; otherwise Wait could find a zero count and return before
  // Handle has run.
  wg.Add(1);
  StatusChannel ch;
  auto processor = Processor(agent, &wg);
  std::jthread task([&] { processor->Handle(Context::Background(), ch, "tx-hd"); });
  ASSERT_TRUE(ch.Send(StatusOf("10.0.0.7")));
  ASSERT_TRUE(ch.Send(StatusOf("10.0.0.8")));
  ch.Close();
  wg.Wait();  // Handle has ended
  task.join();

  const auto calls = agent.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "SendJSON");
  EXPECT_EQ(calls[0].path, "/vmware/data");
  EXPECT_EQ(calls[0].tx, "tx-hd");
  EXPECT_EQ(calls[0].body, "{\"Message\":" + json::Marshal(StatusOf("10.0.0.7")) + "}");
  // rfind with start position 0 tests for a prefix: it gives 0 when the text begins with the
  // pattern, and npos otherwise.
  EXPECT_EQ(json::Marshal(model::BroadcastData{StatusOf("a")}).rfind("{\"Message\":{", 0), 0u);

  const std::string text = logs.Text();
  EXPECT_THAT(text, HasSubstr("host-down-processor: started"));
  EXPECT_THAT(text, HasSubstr("host-down-processor: received status changed for host "
                              "\"10.0.0.7\""));
  EXPECT_THAT(text, HasSubstr("host-down-processor: sending event to '/vmware/data'"));
  EXPECT_THAT(text, HasSubstr("host-down-processor: failed to submit status changed for host "
                              "\"10.0.0.7\" - server response code 503"));
  EXPECT_THAT(text, Not(HasSubstr("failed to submit status changed for host \"10.0.0.8\"")));
  EXPECT_THAT(text, HasSubstr("host-down-processor: channel closed, processor stopped"));
  EXPECT_THAT(text, Not(HasSubstr("context is dead")));
}

TEST(HostDownProcessorTest, EndsWhenTheContextIsCancelled) {
  LogCapture logs;
  RecordingAgentClient agent;
  WaitGroup wg;
  wg.Add(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  StatusChannel ch;
  auto processor = Processor(agent, &wg);
  // The init capture gives the thread its own copy of the context. Cancellation may come before or
  // after Handle starts waiting; both must end it.
  std::jthread task([&, ctx = ctx] { processor->Handle(ctx, ch, "tx-hd"); });
  cancel();
  wg.Wait();
  task.join();
  EXPECT_TRUE(agent.Calls().empty());
  EXPECT_THAT(logs.Text(), HasSubstr("host-down-processor: context is dead, processor stopped"));

  // Without a wait group Handle still ends normally.
  auto plain = Processor(agent, nullptr);
  // Closed beforehand, so Handle can run on this thread without blocking.
  StatusChannel closed;
  closed.Close();
  plain->Handle(Context::Background(), closed, "tx");
  EXPECT_THAT(logs.Text(), HasSubstr("channel closed, processor stopped"));
}

TEST(VCenterInfoTest, CopiesTheSessionAboutInformation) {
  vsphere::ServiceContent sc;
  vsphere::AboutInfo& a = sc.about;
  a = {"VMware VirtualCenter",
       "VMware vCenter Server 7.0.3",
       "VMware, Inc.",
       "7.0.3",
       "1234",
       "INTL",
       "000",
       "linux-x64",
       "vpx",
       "VirtualCenter",
       "7.0.3.0",
       "",
       "VMware VirtualCenter "
       "Server",
       "7.0"};
  FakeVsphereClient client;
  client.gov = std::make_shared<vsphere::GovClient>(vsphere::Vim(nullptr), sc,
                                                    boost::urls::url("https://vc/sdk"));
  const model::VCenterInfo info = NewVCenterService()->GetVCenterInfo("tx", client);
  EXPECT_EQ(json::Marshal(info),
            R"({"name":"VMware VirtualCenter","fullName":"VMware vCenter Server 7.0.3",)"
            R"("vendor":"VMware, Inc.","version":"7.0.3","build":"1234","osType":"linux-x64",)"
            R"("productLineID":"vpx","apiType":"VirtualCenter",)"
            R"("licenseProductName":"VMware VirtualCenter Server","licenseProductVersion":"7.0"})");

  FakeVsphereClient noSession;
  EXPECT_EQ(json::Marshal(NewVCenterService()->GetVCenterInfo("tx", noSession)), "{}");
}

}  // namespace
}  // namespace vmwp::hosts
