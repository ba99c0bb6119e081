#include "kinds.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <set>
#include <string>
#include <utility>

#include "config/config.h"

namespace vmwp::agentcore {
namespace {

namespace h = agent::header;

const AgentPaths kPaths{"/vmware/data", "/vmware/heartbeat", "/vmware/registration",
                        "/vmware/webfunction"};
constexpr const char* kHostList =
    R"([{"uuid":"vc-1","address":"10.0.0.1"},{"uuid":"esx-1","address":"10.0.0.11"}])";

config::BrokerPath ExampleBrokerPaths() {
  auto cfg = config::Load(VMWP_SOURCE_DIR "/examples/vmware_agent_plugin_cfg.json");
  EXPECT_TRUE(cfg) << ErrorText(cfg.error());
  return cfg ? (*cfg)->BrokerPath : config::BrokerPath{};
}

agent::Request Req(std::string path,
                   std::initializer_list<std::pair<std::string_view, std::string>> headers) {
  agent::Request r;
  r.Path = std::move(path);
  for (const auto& [k, v] : headers) r.Headers.SetKeyValue(k, v);
  return r;
}

// A data message of a broadcaster pass about the ESXi host.
agent::Request Data(const std::string& brokerPath, const std::string& tx = "tx-pass") {
  return Req("/vmware/data", {{h::kEsxiHostID, "esx-1"},
                              {h::kIPAddress, "10.0.0.11"},
                              {h::kBrokerPath, brokerPath},
                              {h::kRequestID, tx}});
}

TEST(MessageKindsTest, NamesEveryKindOfTheExampleConfiguration) {
  MessageKinds kinds(kPaths, ExampleBrokerPaths(), kHostList);
  struct Case {
    agent::Request req;
    std::string target, kind;
  };
  const Case cases[] = {
      {Data("/vmware/performance"), "10.0.0.11", "performance"},
      {Data("/vmware/service"), "10.0.0.11", "services"},
      {Data("/vmware/event"), "10.0.0.11", "events"},
      {Data("/vmware/sensor"), "10.0.0.11", "sensors"},
      {Data("/vmware/datastore"), "10.0.0.11", "datastores"},
      {Data("/asset"), "10.0.0.11", "asset"},
      {Data("/systemstate"), "10.0.0.11", "systemstate"},
      {Data("/virtualization/inventory"), "10.0.0.11", "hostsInventory"},
      {Data("/relations"), "10.0.0.11", "relations"},
      {Data("/performance"), "10.0.0.11", "hostsPerformance"},
      {Data("/performance/generic"), "10.0.0.11", "genericperformancecounterinfo"},
      // No broker path header: the host information.
      {Req("/vmware/data", {{h::kEsxiHostID, "esx-1"}, {h::kIPAddress, "10.0.0.11"}}), "10.0.0.11",
       "hostsInfo"},
      // The vCenter information names its target by UUID only.
      {Req("/vmware/data", {{h::kVcenterID, "vc-1"}}), "10.0.0.1", "vcenterInfo"},
      {Req("/vmware/data", {{h::kVcenterID, "vc-9"}}), "vc-9", "vcenterInfo"},
      {Req("/vmware/heartbeat", {{h::kEsxiHostID, "esx-1"},
                                 {h::kIPAddress, "10.0.0.11"},
                                 {h::kCommunicationMethod, "POST"}}),
       "10.0.0.11", "heartbeat"},
      {Req("/vmware/heartbeat", {{h::kEsxiHostID, "esx-1"}, {h::kCommunicationMethod, "DELETE"}}),
       "10.0.0.11", "deregistration"},
      {Req("/vmware/registration", {{h::kEsxiHostID, "esx-1"}}), "10.0.0.11", "registration"},
      // What no configured broker path names is told by its path.
      {Data("/elsewhere"), "10.0.0.11", "data /elsewhere"},
      {Data(""), "10.0.0.11", "data without broker path"},
      {Req("/vmware/other", {}), "", "/vmware/other"},
  };
  for (const Case& c : cases) {
    const MessageKinds::Label label = kinds.Of(c.req);
    EXPECT_EQ(label.kind, c.kind) << c.req.Path << " " << c.req.Headers.GetKeyValue(h::kBrokerPath);
    EXPECT_EQ(label.target, c.target) << c.kind;
  }
}

// The real-time listener sends relations and the changed guest's inventory under the
// transaction of the plug-in's start, which its host-list fetch carries; passes have their own.
TEST(MessageKindsTest, RealTimeChangesCarryTheTransactionOfTheHostListFetch) {
  MessageKinds kinds(kPaths, ExampleBrokerPaths(), kHostList);
  EXPECT_EQ(kinds.Of(Data("/relations", "tx-start")).kind, "relations")
      << "no fetch seen yet: a pass";
  EXPECT_EQ(kinds.Of(Req("/vmware/webfunction", {{h::kRequestID, "tx-start"}})).target, "");
  EXPECT_EQ(kinds.Of(Data("/relations", "tx-start")).kind, "real-time relations");
  EXPECT_EQ(kinds.Of(Data("/virtualization/inventory", "tx-start")).kind,
            "real-time hostsInventory");
  EXPECT_EQ(kinds.Of(Data("/relations", "tx-pass")).kind, "relations");
  EXPECT_EQ(kinds.Of(Data("/virtualization/inventory", "tx-pass")).kind, "hostsInventory");
  // Only those two kinds are changes; another kind under the start transaction is itself.
  EXPECT_EQ(kinds.Of(Data("/asset", "tx-start")).kind, "asset");
  // A later fetch (a changed host list) adds its transaction; the first one still counts.
  kinds.Of(Req("/vmware/webfunction", {{h::kRequestID, "tx-update"}}));
  EXPECT_EQ(kinds.Of(Data("/relations", "tx-update")).kind, "real-time relations");
  EXPECT_EQ(kinds.Of(Data("/relations", "tx-start")).kind, "real-time relations");
  // A relations message without a transaction is never taken for a change.
  kinds.Of(Req("/vmware/webfunction", {}));
  EXPECT_EQ(kinds.Of(Req("/vmware/data", {{h::kBrokerPath, "/relations"}})).kind, "relations");
}

// A broker path that several kinds share, or one left empty, tells no kind apart.
TEST(MessageKindsTest, SharedOrEmptyBrokerPathsNameNoKind) {
  config::BrokerPath broker;
  broker.Asset = "/same";
  broker.Systemstate = "/same";
  broker.Relations = "/relations";
  MessageKinds kinds(kPaths, broker, "not a list");
  EXPECT_EQ(kinds.Of(Data("/same")).kind, "data /same");
  EXPECT_EQ(kinds.Of(Data("/relations")).kind, "relations");
  EXPECT_EQ(kinds.Of(Data("")).kind, "data without broker path");
  // Without a readable host list the vCenter keeps its UUID.
  EXPECT_EQ(kinds.Of(Req("/vmware/data", {{h::kVcenterID, "vc-1"}})).target, "vc-1");
}

TEST(MessageKindsTest, KindsLineListsSeenAndMissingInOrder) {
  std::set<std::string, std::less<>> seen(AllKinds().begin(), AllKinds().end());
  seen.insert("registration");  // not one of the listed kinds: not counted
  EXPECT_EQ(KindsLine(seen),
            "kinds seen: hostsInfo, vcenterInfo, performance, services, events, sensors, "
            "datastores, asset, systemstate, hostsInventory, relations, hostsPerformance, "
            "genericperformancecounterinfo, real-time relations, real-time hostsInventory, "
            "heartbeat (16 of 16); missing: none");
  seen.erase("vcenterInfo");
  seen.erase("real-time relations");
  const std::string line = KindsLine(seen);
  EXPECT_NE(line.find("(14 of 16); missing: vcenterInfo, real-time relations"), std::string::npos)
      << line;
  EXPECT_EQ(KindsLine({}),
            "kinds seen: none (0 of 16); missing: hostsInfo, vcenterInfo, performance, services, "
            "events, sensors, datastores, asset, systemstate, hostsInventory, relations, "
            "hostsPerformance, genericperformancecounterinfo, real-time relations, "
            "real-time hostsInventory, heartbeat");
}

}  // namespace
}  // namespace vmwp::agentcore
