/*
 * Checks which bodies the sender posts to the agent core and which it holds back as unchanged. For
 * groups with change detection a body is first compared with the stored checksum, then posted, and
 * its checksum is stored only once it was delivered. The tests therefore look at both ends: the
 * calls recorded by the fake client and the record kept by the checksum handler. One manual clock
 * serves handler and sender, so snapshots expire only when a test moves it.
 */
#include "broadcast/sender.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "checksum/checksum_file.h"
#include "core/clock.h"
#include "fakes.h"

namespace vmwp::broadcast {
namespace {

using checksum::ChecksumServPtr;
using checksum::kChecksumFileName;
using checksum::NewChecksumFileService;
using checksum::NewChecksumHandler;

// A failed read becomes a default record, so an empty Value here can mean either that nothing was
// stored or that the read failed.
checksum::ChecksumConfig OrZero(const Result<checksum::ChecksumConfig>& r) {
  return r ? *r : checksum::ChecksumConfig{};
}

using testing::FakeAgentClient;
using testing::LogCapture;
using testing::TempDir;

// In seconds; the tests advance the clock by this same number.
constexpr std::int64_t kInterval = 300;

struct SenderEnv {
  SenderEnv() {
    auto cfg = std::make_shared<config::Config>();
    cfg->SnapshotInterval.Service = kInterval;
    cfg->SnapshotInterval.Datastore = kInterval;
    clock = std::make_shared<ManualClock>(*Time::ParseRFC3339("2024-03-01T12:00:00Z"));
    path = dir.File(kChecksumFileName);
    // The handler and the sender get the same clock, so Advance moves the expiry check and the
    // time written with a new checksum together.
    checksums = NewChecksumHandler({NewChecksumFileService(path), cfg, clock});
    sender = std::make_shared<Sender>(checksums, client, clock);
  }
  // The default headers matter to the result: X-Request-Id becomes the transaction of the call,
  // and the address header is the key under which the checksum is stored. The answer is the
  // sender's own.
  bool Send(const std::string& group, const std::string& body, bool validate = true,
            agent::ExtraHeaders headers = {{"X-Request-Id", "tx-1"},
                                           {"Tallowmir-Ipaddress", "10.0.0.1"}}) {
    return sender->BroadcastToAgentCore(group, "/vmware/data", headers, agent::JsonBody::Raw(body),
                                        validate);
  }
  checksum::ChecksumConfig Stored(const std::string& group, const std::string& ip = "10.0.0.1") {
    return OrZero(checksums->GetChecksumData("tx", group, ip));
  }
  // Declared first and so destroyed last: the directory is still there while the handler and the
  // sender go away.
  TempDir dir;
  std::string path;
  std::shared_ptr<ManualClock> clock;
  FakeAgentClient client;
  ChecksumServPtr checksums;
  BroadcasterSerPtr sender;
};

TEST(Sender, ChangeDetectedGroupsAreSentOncePerSnapshot) {
  for (const std::string group : {"VMWareServices", "VMWareDatastore"}) {
    LogCapture logs;
    SenderEnv s;
    s.Send(group, R"({"a":1})");
    // The clock now stands at second 300 after the store, which still counts as fresh. One more
    // second, 301, makes the snapshot expire further down.
    s.clock->Advance(std::chrono::seconds(kInterval));
    s.Send(group, R"({"a":1})");  // unchanged, snapshot still fresh at its expiry second
    ASSERT_EQ(s.client.Calls().size(), 1u) << group;
    const auto call = s.client.Calls()[0];
    EXPECT_EQ(call.tx, "tx-1");
    EXPECT_EQ(call.path, "/vmware/data");
    EXPECT_EQ(call.body, R"({"a":1})");
    EXPECT_EQ(call.headers.at("Tallowmir-Ipaddress"), "10.0.0.1");
    EXPECT_EQ(s.Stored(group).Value,
              *s.checksums->GetMD5OnData(agent::JsonBody::Raw(R"({"a":1})")));
    EXPECT_EQ(logs.Count("DEBUG  No change detected for data : {\"a\":1} for monitoring group "
                         "type : " +
                         group),
              1u)
        << logs.Text();
    EXPECT_EQ(logs.Count("DEBUG  change detected  : true OR isFalse validateCheckSum : true for "
                         "data {\"a\":1} for monitoring group type:  " +
                         group),
              1u);

    // One second after expiry the same body goes out again, stored with the time of that store.
    s.clock->Advance(std::chrono::seconds(1));
    s.Send(group, R"({"a":1})");
    EXPECT_EQ(s.client.Calls().size(), 2u);
    // Exact equality is possible because the manual clock stands still between the send and this
    // check.
    EXPECT_TRUE(s.Stored(group).LastSnapshotSentAt.Equal(s.clock->Now()));
    // A changed body goes out at once.
    s.Send(group, R"({"a":2})");
    EXPECT_EQ(s.client.Calls().size(), 3u);
  }
}

TEST(Sender, OtherGroupsAreSentEveryCycleWithoutChecksum) {
  for (const std::string group :
       {"VMWarePerformance", "VMWareEvent", "VMWareSensor", "", "VMWareHostInfo"}) {
    SenderEnv s;
    // The empty group is sent without validation, the others with it. Neither way may hold back a
    // repeated body for these groups.
    for (int i = 0; i < 3; ++i) s.Send(group, R"({"same":true})", group != "");
    EXPECT_EQ(s.client.Calls().size(), 3u) << group;
    EXPECT_FALSE(std::filesystem::exists(s.path)) << group;
  }
}

TEST(Sender, ValidateFalseSendsAndStoresNothing) {
  SenderEnv s;
  s.Send("VMWareServices", R"({"a":1})");
  // Moves time on so that a wrongly repeated store would show up as a later timestamp.
  s.clock->Advance(std::chrono::seconds(10));
  const Time first = s.Stored("VMWareServices").LastSnapshotSentAt;
  s.Send("VMWareServices", R"({"a":1})", /*validate=*/false);
  EXPECT_EQ(s.client.Calls().size(), 2u);
  EXPECT_TRUE(s.Stored("VMWareServices").LastSnapshotSentAt.Equal(first));
}

TEST(Sender, UndeliveredBodyKeepsTheOldChecksumAndIsSentAgain) {
  LogCapture logs;
  SenderEnv s;
  s.client.SetStatus(500);
  s.Send("VMWareServices", R"({"a":1})");
  // The same body goes out again because the failed first send left no checksum to compare it
  // with.
  s.Send("VMWareServices", R"({"a":1})");
  EXPECT_EQ(s.client.Calls().size(), 2u);
  EXPECT_EQ(s.Stored("VMWareServices").Value, "");
  EXPECT_EQ(logs.Count("ERROR  VMWareServices Broadcaster Failed to send metric details. server "
                       "response code : 500"),
            2u)
      << logs.Text();

  s.client.SetStatus(200);
  // An error must count as a failure even though the status is a good 200.
  s.client.SetError(MakeError("connection refused"));
  s.Send("VMWareServices", R"({"a":1})");
  EXPECT_EQ(s.Stored("VMWareServices").Value, "");
  // With an empty group the log line has nothing between its two separating spaces, hence the
  // three spaces before "Broadcaster" below.
  s.Send("", R"({"r":1})", false);
  EXPECT_EQ(logs.Count("ERROR   Broadcaster Failed to send metric details. Error : connection "
                       "refused"),
            1u)
      << logs.Text();

  s.client.SetError(nullptr);
  s.Send("VMWareServices", R"({"a":1})");
  EXPECT_NE(s.Stored("VMWareServices").Value, "");
}

// The answer tells whether the agent core took the body: a refused or undelivered one is false,
// a body held back as unchanged is true.
TEST(Sender, AnswersWhetherTheAgentCoreTookTheBody) {
  for (const std::string group : {"VMWareEvent", "VMWareServices"}) {
    LogCapture logs;
    SenderEnv s;
    s.client.SetStatus(500);
    EXPECT_FALSE(s.Send(group, R"({"a":1})")) << group;
    s.client.SetStatus(401);
    EXPECT_FALSE(s.Send(group, R"({"a":1})")) << group;
    s.client.SetStatus(200);
    s.client.SetError(MakeError("connection refused"));
    EXPECT_FALSE(s.Send(group, R"({"a":1})")) << group;
    s.client.SetError(nullptr);
    EXPECT_TRUE(s.Send(group, R"({"a":1})")) << group;
    EXPECT_TRUE(s.Send(group, R"({"a":1})")) << group;  // services: held back as unchanged
    // Five sends each. For "VMWareServices" the last is held back after the fourth was delivered,
    // giving four calls; "VMWareEvent" has no change detection and gives five.
    EXPECT_EQ(s.client.Calls().size(), group == "VMWareServices" ? 4u : 5u);
  }
}

TEST(Sender, MissingAddressHeaderStoresUnderTheEmptyAddress) {
  SenderEnv s;
  s.Send("VMWareDatastore", "[]", true, {{"X-Request-Id", "tx-2"}});
  ASSERT_EQ(s.client.Calls().size(), 1u);
  EXPECT_EQ(s.client.Calls()[0].tx, "tx-2");
  EXPECT_NE(s.Stored("VMWareDatastore", "").Value, "");
}

TEST(Sender, UnencodableBodyIsComparedUnderTheEmptyChecksum) {
  LogCapture logs;
  SenderEnv s;
  // NaN has no JSON form, so no checksum can be computed. The body is still handed to the client,
  // and the failure is only logged.
  s.sender->BroadcastToAgentCore("VMWareServices", "/vmware/data", {{"Tallowmir-Ipaddress", "h"}},
                                 agent::JsonBody(std::nan("")), true);
  EXPECT_EQ(s.client.Calls().size(), 1u);
  EXPECT_EQ(logs.Count("ERROR  VMWareServices Broadcaster Failed to get checksun value. Error : "),
            1u)
      << logs.Text();
  auto stored = s.Stored("VMWareServices", "h");
  EXPECT_EQ(stored.Value, "");
  // The time tells this record from a missing one: both have an empty Value, but only a stored
  // record has a time.
  EXPECT_FALSE(stored.LastSnapshotSentAt.IsZero());
}

}  // namespace
}  // namespace vmwp::broadcast
