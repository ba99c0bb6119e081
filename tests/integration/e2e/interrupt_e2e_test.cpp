// Ending the plug-in under load: SIGINT in the middle of a pass over many targets ends it within a
// few seconds, the cancelled pass logs one line instead of an error per target left, and no
// collection session stays open on the vCenter; hung management agents stall neither the other
// targets' heartbeats nor the exit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "support/process.h"

namespace vmwp {
namespace {

namespace ts = testsupport;
namespace bj = boost::json;
using std::chrono::seconds;

const std::string kPlugin = VMWP_BINARY_DIR "/platform-vmware-plugin";
const std::string kAgentCore = VMWP_BINARY_DIR "/tools/agent-core/agent-core";
constexpr int kTargets = 40;

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// 127.N.M. with random N and M, so runs side by side take different loopback addresses.
std::string RandomLoopbackPrefix() {
  std::mt19937 rng(std::random_device{}());
  return "127." + std::to_string(100 + rng() % 100) + "." + std::to_string(1 + rng() % 250) + ".";
}

// dir/hosts.json: every simulated host as a target managed by the vCenter at `vcenter`.
void WriteManagedHostList(const std::string& dir, const ts::Simulator& sim,
                          const std::string& vcenter) {
  bj::array hosts;
  for (std::size_t i = 0; i < sim.hosts().size(); ++i) {
    const auto& h = sim.hosts()[i];
    hosts.push_back(bj::object{{"regID", "reg-" + std::to_string(i)},
                               {"address", h.address},
                               {"username", "user"},
                               {"password", "pass"},
                               {"uuid", h.uuid},
                               {"guid", "guid-" + std::to_string(i)},
                               {"vcenterIP", vcenter}});
  }
  ts::WriteFile(dir + "/hosts.json", bj::serialize(hosts));
}

TEST(PluginInterrupt, MidPassOverManyTargetsEndsPromptlyWithOneLine) {
  const std::string dir = ts::MakeTempDir("vmwp-interrupt");
  ASSERT_FALSE(dir.empty());
  const std::string prefix = RandomLoopbackPrefix();
  const std::string vcenter = prefix + "1";
  auto sim = ts::Simulator::Start(
      {"-listen", vcenter + ":443", "-host-ip", prefix, "-serve-hosts", "-cluster-host",
       std::to_string(kTargets), "-standalone-host", "0", "-vm", "1"},
      dir);
  ASSERT_NE(sim, nullptr) << "simulator did not start (port 443 needs root)";
  ASSERT_EQ(sim->hosts().size(), static_cast<std::size_t>(kTargets));

  WriteManagedHostList(dir, *sim, vcenter);
  bj::object intervals;
  for (const char* k :
       {"hostsInfo", "performance", "services", "events", "sensors", "datastores"}) {
    intervals[k] = "1s";
  }
  const bj::object cfg{{"broadcastInterval", intervals},
                       {"agentPath",
                        {{"data", "/vmware/data"},
                         {"registration", "/vmware/registration"},
                         {"heartbeat", "/vmware/heartbeat"},
                         {"webFunction", "/vmware/webfunction"}}},
                       {"pluginPath", {{"shutdown", "/vmware/shutdown"}}},
                       {"brokerPath",
                        {{"datastore", "/vmware/datastore"},
                         {"service", "/vmware/service"},
                         {"event", "/vmware/event"},
                         {"performance", "/vmware/performance"},
                         {"sensor", "/vmware/sensor"}}},
                       {"logLevel", "DEBUG"},
                       {"watchdog", {{"pingInterval", "30s"}}},
                       {"enableRealTimeEvent", false},
                       {"caBundlePath", sim->ca_file()}};
  ts::WriteFile(dir + "/cfg.json", bj::serialize(cfg));

  // Every answer of the agent core takes 200 ms, so a pass that hands each target's records
  // over (events) runs for several seconds.
  auto core = ts::ChildProcess::Start({kAgentCore, "serve", "--hosts", dir + "/hosts.json",
                                       "--plugin-to-core", dir + "/plugin-to-core.sock",
                                       "--decipher-dir", dir, "--record", dir + "/messages.jsonl",
                                       "--delay", "200", "--summary-interval", "3600"});
  ASSERT_NE(core, nullptr);
  ASSERT_TRUE(core->WaitForLine("agent-core ready", seconds(30)));
  const std::string log_file = dir + "/plugin.log";
  auto plugin =
      ts::ChildProcess::Start({kPlugin, dir + "/cfg.json", log_file, dir + "/core-to-plugin.sock",
                               dir + "/plugin-to-core.sock", dir + "/logger.sock"},
                              {"VMWP_DECIPHER_DIR=" + dir + "/"});
  ASSERT_NE(plugin, nullptr);

  // An events pass has handed over the records of a few targets and has most still to go.
  const std::string delivered = "\"Tallowmir-Plugin-Broker-Path\":[\"/vmware/event\"]";
  ASSERT_TRUE(
      ts::WaitUntil([&] { return Count(ts::ReadFile(dir + "/messages.jsonl"), delivered) >= 3; },
                    seconds(180), std::chrono::milliseconds(100)))
      << ts::ReadFile(log_file).substr(0, 20000);
  const std::size_t mark = ts::ReadFile(log_file).size();
  plugin->Signal(SIGINT);
  ASSERT_EQ(plugin->Wait(seconds(10)), 0) << "the plug-in did not end within 10 s of SIGINT";

  const std::string after = ts::ReadFile(log_file).substr(mark);
  EXPECT_EQ(Count(after, "events collection cancelled after"), 1) << after;
  EXPECT_EQ(Count(after, "Unable to fetch"), 0) << after;
  EXPECT_EQ(Count(after, "Host guest mapping building error"), 0) << after;
  const auto open = sim->Control(vcenter, "/control/sessions");
  EXPECT_EQ(open.status, 200);
  EXPECT_EQ(std::atoi(open.body.c_str()), 0) << "sessions left open on the vCenter";

  core.reset();
  sim.reset();
  if (!::testing::Test::HasFailure()) ts::RemoveTree(dir);
}

// Heartbeats per target (by hardware UUID) among the recorded messages from index `from` on.
std::map<std::string, int> BeatsSince(const std::string& record, std::size_t from) {
  std::map<std::string, int> out;
  const auto messages = ts::ReadJsonLines(record);
  for (std::size_t i = from; i < messages.size(); ++i) {
    const auto& m = messages[i];
    if (m.if_contains("path") == nullptr || m.at("path").as_string() != "/vmware/heartbeat") {
      continue;
    }
    const auto* id = m.at("headers").as_object().if_contains("Tallowmir-Esxi-Host-Id");
    if (id != nullptr && id->is_array() && !id->as_array().empty()) {
      ++out[std::string(id->as_array().at(0).as_string())];
    }
  }
  return out;
}

// Most targets' management agents stop answering (the connection is taken, the request read, no
// answer): the answering targets go on beating while the hung probes still wait for their
// time-out, and SIGINT ends the plug-in with no session left on the vCenter.
TEST(PluginInterrupt, HungHostsStallNoOtherHeartbeatAndExitLeavesNoSession) {
  constexpr int kHosts = 12;
  constexpr int kHung = 9;  // more than the scheduler has workers
  const std::string dir = ts::MakeTempDir("vmwp-hung");
  ASSERT_FALSE(dir.empty());
  const std::string prefix = RandomLoopbackPrefix();
  const std::string vcenter = prefix + "1";
  auto sim = ts::Simulator::Start(
      {"-listen", vcenter + ":443", "-host-ip", prefix, "-serve-hosts", "-cluster-host",
       std::to_string(kHosts), "-standalone-host", "0", "-vm", "1"},
      dir);
  ASSERT_NE(sim, nullptr) << "simulator did not start (port 443 needs root)";
  ASSERT_EQ(sim->hosts().size(), static_cast<std::size_t>(kHosts));

  WriteManagedHostList(dir, *sim, vcenter);
  bj::object intervals;
  for (const char* k : {"hostsInfo", "performance", "services", "events"}) intervals[k] = "2s";
  const bj::object cfg{{"broadcastInterval", intervals},
                       {"agentPath",
                        {{"data", "/vmware/data"},
                         {"registration", "/vmware/registration"},
                         {"heartbeat", "/vmware/heartbeat"},
                         {"webFunction", "/vmware/webfunction"}}},
                       {"pluginPath", {{"shutdown", "/vmware/shutdown"}}},
                       {"brokerPath",
                        {{"service", "/vmware/service"},
                         {"event", "/vmware/event"},
                         {"performance", "/vmware/performance"}}},
                       {"logLevel", "DEBUG"},
                       {"watchdog", {{"pingInterval", "1s"}}},
                       {"enableRealTimeEvent", false},
                       {"caBundlePath", sim->ca_file()}};
  ts::WriteFile(dir + "/cfg.json", bj::serialize(cfg));
  const std::string record = dir + "/messages.jsonl";
  auto core =
      ts::ChildProcess::Start({kAgentCore, "serve", "--hosts", dir + "/hosts.json",
                               "--plugin-to-core", dir + "/plugin-to-core.sock", "--decipher-dir",
                               dir, "--record", record, "--summary-interval", "3600"});
  ASSERT_NE(core, nullptr);
  ASSERT_TRUE(core->WaitForLine("agent-core ready", seconds(30)));
  const std::string log_file = dir + "/plugin.log";
  auto plugin =
      ts::ChildProcess::Start({kPlugin, dir + "/cfg.json", log_file, dir + "/core-to-plugin.sock",
                               dir + "/plugin-to-core.sock", dir + "/logger.sock"},
                              {"VMWP_DECIPHER_DIR=" + dir + "/"});
  ASSERT_NE(plugin, nullptr);
  ASSERT_TRUE(ts::WaitUntil([&] { return BeatsSince(record, 0).size() == kHosts; }, seconds(120)))
      << ts::ReadFile(log_file).substr(0, 20000);

  std::string hung;
  std::vector<std::string> answering;
  for (int i = 0; i < kHosts; ++i) {
    const auto& h = sim->hosts()[i];
    if (i < kHung) {
      hung += (hung.empty() ? "" : ",") + h.address;
    } else {
      answering.push_back(h.uuid);
    }
  }
  const std::size_t mark = ts::ReadJsonLines(record).size();
  ASSERT_EQ(sim->Control(vcenter, "/control/hang?addr=" + hung + "&on=1").status, 200);
  // The hung probes wait for their 30 s time-out; well before it, every answering target has
  // beaten several times more.
  const bool beating = ts::WaitUntil(
      [&] {
        const auto beats = BeatsSince(record, mark);
        return std::all_of(answering.begin(), answering.end(), [&](const std::string& uuid) {
          auto it = beats.find(uuid);
          return it != beats.end() && it->second >= 4;
        });
      },
      seconds(20));
  const auto faults = sim->Control(vcenter, "/control/faults");
  EXPECT_TRUE(beating) << "answering targets stalled behind the hung ones; " << faults.body;
  EXPECT_NE(faults.body.find("held="), std::string::npos);
  EXPECT_EQ(faults.body.find("held=0"), std::string::npos) << "no hung probe was under way";

  plugin->Signal(SIGINT);
  ASSERT_EQ(plugin->Wait(seconds(10)), 0) << "the plug-in did not end within 10 s of SIGINT";
  const auto open = sim->Control(vcenter, "/control/sessions");
  EXPECT_EQ(open.status, 200);
  EXPECT_EQ(std::atoi(open.body.c_str()), 0) << "sessions left open on the vCenter";

  core.reset();
  sim.reset();
  if (!::testing::Test::HasFailure()) ts::RemoveTree(dir);
}

}  // namespace
}  // namespace vmwp
