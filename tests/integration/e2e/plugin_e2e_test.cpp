// The plug-in end to end: the real executable against tools/vcsim (a vCenter with three hosts,
// each also answering at its own management address) and tools/agent-core, with broadcast
// intervals of a few seconds; also its recovery from a vCenter outage and from agent-core errors
// without a restart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "core/time.h"
#include "support/process.h"
#include "vsphere/client.h"
#include "vsphere/metrics.h"

namespace vmwp {
namespace {

namespace ts = testsupport;
namespace bj = boost::json;
using std::chrono::seconds;
using ::testing::UnorderedElementsAreArray;

const std::string kPlugin = VMWP_BINARY_DIR "/platform-vmware-plugin";
const std::string kAgentCore = VMWP_BINARY_DIR "/tools/agent-core/agent-core";

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// One recorded request of the agent-core stand-in.
struct Message {
  Time at;
  std::string path;
  std::map<std::string, std::string> headers;  // lower-cased names, first value
  bj::value body;

  [[nodiscard]] std::string Header(const std::string& name) const {
    auto it = headers.find(Lower(name));
    return it == headers.end() ? std::string() : it->second;
  }
  [[nodiscard]] bool Has(const std::string& name) const { return headers.contains(Lower(name)); }
};

std::vector<Message> ReadMessages(const std::string& file) {
  std::vector<Message> out;
  for (const auto& obj : ts::ReadJsonLines(file)) {
    Message m;
    if (auto t = Time::ParseRFC3339(bj::value_to<std::string>(obj.at("time")))) m.at = *t;
    m.path = bj::value_to<std::string>(obj.at("path"));
    for (const auto& [k, v] : obj.at("headers").as_object()) {
      std::string first;
      if (v.is_array() && !v.as_array().empty()) first = bj::value_to<std::string>(v.as_array()[0]);
      if (v.is_string()) first = bj::value_to<std::string>(v);
      m.headers[Lower(std::string(k))] = first;
    }
    const std::string body = bj::value_to<std::string>(obj.at("body"));
    boost::system::error_code ec;
    m.body = bj::parse(body, ec);
    out.push_back(std::move(m));
  }
  return out;
}

// What a recorded message is: "heartbeat", "registration", "hostsInfo", "vcenterInfo", a broker
// path for metric data, or its path for anything else.
std::string KindOf(const Message& m) {
  if (m.path == "/vmware/heartbeat") return "heartbeat";
  if (m.path == "/vmware/registration") return "registration";
  if (m.path != "/vmware/data") return m.path;
  if (m.Has("Tallowmir-Plugin-Broker-Path")) return m.Header("Tallowmir-Plugin-Broker-Path");
  if (m.Has("Tallowmir-Vcenter-Id")) return "vcenterInfo";
  if (m.Has("Tallowmir-Esxi-Host-Id")) return "hostsInfo";
  return m.path;
}

// The kinds every enabled broadcaster and the heartbeat send.
const std::set<std::string> kEveryKind = {
    "heartbeat",           "hostsInfo",         "vcenterInfo",
    "/vmware/performance", "/vmware/service",   "/vmware/event",
    "/vmware/sensor",      "/vmware/datastore", "/vmware/asset"};

// Kinds of the messages recorded at or after `since`.
std::set<std::string> KindsSince(const std::vector<Message>& all, const Time& since) {
  std::set<std::string> out;
  for (const auto& m : all) {
    if (!m.at.Before(since)) out.insert(KindOf(m));
  }
  return out;
}

// Resident set size of a process in KiB (VmRSS of /proc/PID/status); -1 when unreadable.
long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

class PluginEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ts::MakeTempDir("vmwp-e2e");
    ASSERT_FALSE(dir_.empty());
    config_ = dir_ + "/vmware_agent_plugin_cfg.json";
    record_ = dir_ + "/messages.jsonl";
    // A loopback network of its own, so that parallel runs do not meet on port 443.
    std::mt19937 rng(std::random_device{}());
    prefix_ =
        "127." + std::to_string(100 + rng() % 100) + "." + std::to_string(1 + rng() % 250) + ".";
    vcenter_ = prefix_ + "1";
    sim_flags_ = {"-listen",
                  vcenter_ + ":443",
                  "-host-ip",
                  prefix_,
                  "-serve-hosts",
                  "-cluster-host",
                  "2",
                  "-standalone-host",
                  "1",
                  "-vm",
                  "2"};
    // The certificate is kept in a file so that a restarted simulator presents the same one.
    sim_flags_.insert(sim_flags_.end(), {"-keep-cert", dir_ + "/vcsim-cert.pem"});
    sim_ = ts::Simulator::Start(sim_flags_, dir_);
    ASSERT_NE(sim_, nullptr) << "simulator did not start (port 443 needs root)";
    ASSERT_EQ(sim_->hosts().size(), 3U);

    bj::array hosts;
    hosts.push_back(bj::object{{"regID", "reg-vc"},
                               {"address", vcenter_},
                               {"username", "user"},
                               {"password", "pass"},
                               {"uuid", "vcenter-0001"},
                               {"guid", "guid-vc"}});
    int i = 0;
    for (const auto& h : sim_->hosts()) {
      hosts.push_back(bj::object{{"regID", i == 0 ? "" : "reg-" + std::to_string(i)},
                                 {"address", h.address},
                                 {"username", "user"},
                                 {"password", "pass"},
                                 {"uuid", h.uuid},
                                 {"guid", "guid-" + std::to_string(i)},
                                 {"vcenterIP", vcenter_}});
      ++i;
    }
    ts::WriteFile(dir_ + "/hosts.json", bj::serialize(hosts));
    WriteConfig();

    agent_core_ = ts::ChildProcess::Start({kAgentCore, "serve", "--hosts", dir_ + "/hosts.json",
                                           "--plugin-to-core", dir_ + "/plugin-to-core.sock",
                                           "--decipher-dir", dir_, "--record", record_,
                                           "--summary-interval", "3600"});
    ASSERT_NE(agent_core_, nullptr);
    ASSERT_TRUE(agent_core_->WaitForLine("agent-core ready", seconds(30)));
  }

  void TearDown() override {
    plugin_.reset();
    agent_core_.reset();
    sim_.reset();
    esx_sim_.reset();
    if (!HasFailure()) ts::RemoveTree(dir_);
  }

  void WriteConfig(const std::string& interval = "3s") {
    bj::object intervals;
    for (const char* k : {"hostsInfo", "vcenterInfo", "performance", "services", "events",
                          "sensors", "datastores", "asset"}) {
      intervals[k] = interval;
    }
    for (const auto& [k, v] : more_intervals_) intervals[k] = v;
    bj::object brokers{{"datastore", "/vmware/datastore"}, {"service", "/vmware/service"},
                       {"event", "/vmware/event"},         {"performance", "/vmware/performance"},
                       {"sensor", "/vmware/sensor"},       {"asset", "/vmware/asset"}};
    for (const auto& [k, v] : more_brokers_) brokers[k] = v;
    bj::object routes{{"hostsUpdate", "/vmware/hostsUpdate"}, {"shutdown", "/vmware/shutdown"}};
    for (const auto& [k, v] : more_routes_) routes[k] = v;
    bj::object cfg{
        {"broadcastInterval", intervals},
        {"agentPath",
         {{"data", "/vmware/data"},
          {"registration", "/vmware/registration"},
          {"heartbeat", "/vmware/heartbeat"},
          {"webFunction", "/vmware/webfunction"}}},
        {"pluginPath", routes},
        {"brokerPath", brokers},
        {"logLevel", "DEBUG"},
        {"watchdog", {{"pingInterval", "1s"}, {"maxAttemptInterval", "2s"}}},
        {"snapshotIntervalInSecond", {{"hostsInfo", 9}, {"datastore", 9}, {"services", 9}}},
        {"reconnectMaxInterval", "2s"},
        {"webFunctionCallAttempt", 2},
        {"enableRealTimeEvent", true},
        {"caBundlePath", ca_bundle_.empty() ? sim_->ca_file() : ca_bundle_}};
    ts::WriteFile(config_, bj::serialize(cfg));
  }

  // `program`: the executable to run, by default the one built.
  void StartPlugin(const std::string& program = kPlugin) {
    plugin_ = ts::ChildProcess::Start(
        {program, config_, dir_ + "/plugin.log", dir_ + "/core-to-plugin.sock",
         dir_ + "/plugin-to-core.sock", dir_ + "/logger.sock"},
        {"VMWP_DECIPHER_DIR=" + dir_ + "/"});
    ASSERT_NE(plugin_, nullptr);
  }

  std::vector<Message> Messages() const { return ReadMessages(record_); }

  // Data messages of a metric kind (by broker path).
  static std::vector<Message> Kind(const std::vector<Message>& all, const std::string& broker) {
    std::vector<Message> out;
    for (const auto& m : all) {
      if (m.path == "/vmware/data" && m.Header("Tallowmir-Plugin-Broker-Path") == broker) {
        out.push_back(m);
      }
    }
    return out;
  }

  // Stops the simulator (its state is lost) and waits until its process has ended.
  void StopSimulator() {
    sim_->process().Signal(SIGTERM);
    ASSERT_TRUE(sim_->process().Wait(seconds(30)).has_value()) << "simulator did not stop";
  }
  // Starts the simulator again with the same command line: same addresses, a new state.
  void RestartSimulator() {
    sim_ = ts::Simulator::Start(sim_flags_, dir_);
    ASSERT_NE(sim_, nullptr) << "simulator did not start again";
  }

  // Replaces the agent core's injected faults ("heartbeat=500 data=500"; empty clears them).
  void SetFaults(const std::string& faults) {
    auto call = ts::ChildProcess::Start({kAgentCore, "call", "/control/faults", "--socket",
                                         dir_ + "/plugin-to-core.sock", "--body", faults});
    ASSERT_NE(call, nullptr);
    ASSERT_EQ(call->Wait(seconds(30)), 0) << "setting faults " << faults;
  }

  // Waits until a message of every kind arrives at or after `since`; fails with the kinds
  // still missing and the plug-in's log.
  void ExpectEveryKindSince(const Time& since, std::chrono::seconds timeout) {
    std::set<std::string> seen;
    const bool all = ts::WaitUntil(
        [&] {
          seen = KindsSince(Messages(), since);
          return std::includes(seen.begin(), seen.end(), kEveryKind.begin(), kEveryKind.end());
        },
        timeout, std::chrono::milliseconds(500));
    if (all) return;
    std::string missing;
    for (const auto& k : kEveryKind) {
      if (!seen.contains(k)) missing += " " + k;
    }
    const std::string log = ts::ReadFile(dir_ + "/plugin.log");
    ADD_FAILURE() << "no message since " << since.FormatRFC3339Nano() << " of:" << missing
                  << "\nlog tail:\n"
                  << log.substr(log.size() > 30000 ? log.size() - 30000 : 0);
  }

  // The plug-in's resident set size, also printed so that a run shows it.
  long Rss(const std::string& when) const {
    const long kib = RssKiB(plugin_->pid());
    std::cout << "plug-in RSS " << when << ": " << kib << " KiB" << std::endl;
    return kib;
  }

  [[nodiscard]] bool PluginRunning() { return !plugin_->Wait(std::chrono::milliseconds(0)); }

  int OpenSessions() const {
    auto r = sim_->Control(vcenter_, "/control/sessions");
    return r.status == 200 ? std::atoi(r.body.c_str()) : -1;
  }

  // Adds a stand-alone ESXi host (a simulator of its own, reached directly) to the targets;
  // the CA bundle then holds both simulators' certificates.
  void AddStandAloneHost() {
    const std::string esx_dir = dir_ + "/esx";
    std::filesystem::create_directories(esx_dir);
    esx_address_ = prefix_ + "200";
    esx_sim_ = ts::Simulator::Start(
        {"-esx", "-listen", esx_address_ + ":443", "-host-ip", prefix_ + "2", "-vm", "3"}, esx_dir);
    ASSERT_NE(esx_sim_, nullptr) << "stand-alone simulator did not start";
    ASSERT_EQ(esx_sim_->hosts().size(), 1U);
    ca_bundle_ = dir_ + "/ca-bundle.pem";
    ts::WriteFile(ca_bundle_, ts::ReadFile(sim_->ca_file()) + ts::ReadFile(esx_sim_->ca_file()));
    auto hosts = bj::parse(ts::ReadFile(dir_ + "/hosts.json")).as_array();
    hosts.push_back(bj::object{{"regID", "reg-esx"},
                               {"address", esx_address_},
                               {"username", "user"},
                               {"password", "pass"},
                               {"uuid", esx_sim_->hosts()[0].uuid},
                               {"guid", "guid-esx"}});
    ts::WriteFile(dir_ + "/hosts.json", bj::serialize(hosts));
    WriteConfig();
  }

  // Kinds, broker paths and plug-in routes added to the configuration's defaults.
  std::map<std::string, std::string> more_intervals_, more_brokers_, more_routes_;
  std::unique_ptr<ts::Simulator> esx_sim_;
  std::string esx_address_;
  std::string ca_bundle_;
  std::string dir_;
  std::vector<std::string> sim_flags_;
  std::string prefix_;
  std::string vcenter_;
  std::string config_;
  std::string record_;
  std::unique_ptr<ts::Simulator> sim_;
  std::unique_ptr<ts::ChildProcess> agent_core_;
  std::unique_ptr<ts::ChildProcess> plugin_;
};

TEST_F(PluginEndToEnd, DeliversEveryKindWithChangeDetectionAndStopsOnInterrupt) {
  StartPlugin();
  const std::set<std::string> kinds = {"/vmware/performance", "/vmware/service", "/vmware/event",
                                       "/vmware/sensor", "/vmware/datastore"};
  // Two services and two datastores sends per host need the 9 s snapshot to expire once.
  auto twice_per_host = [](const std::vector<Message>& of_kind, std::size_t hosts = 3) {
    std::map<std::string, int> per_host;
    for (const auto& m : of_kind) ++per_host[m.Header("Tallowmir-Ipaddress")];
    return per_host.size() == hosts &&
           std::all_of(per_host.begin(), per_host.end(), [](auto& kv) { return kv.second >= 2; });
  };
  ASSERT_TRUE(ts::WaitUntil(
      [&] {
        auto all = Messages();
        for (const auto& k : kinds) {
          if (Kind(all, k).empty()) return false;
        }
        return twice_per_host(Kind(all, "/vmware/service")) &&
               twice_per_host(Kind(all, "/vmware/datastore")) &&
               twice_per_host(Kind(all, "/vmware/asset"), 4);
      },
      seconds(90)))
      << ts::ReadFile(dir_ + "/plugin.log").substr(0, 20000);
  const auto all = Messages();

  // hostsInfo: one message per host system, a one-element list, headers naming that host.
  std::set<std::string> host_info_ids;
  for (const auto& m : all) {
    if (m.path != "/vmware/data" || !m.Has("Tallowmir-Esxi-Host-Id") ||
        m.Has("Tallowmir-Plugin-Broker-Path")) {
      continue;
    }
    ASSERT_TRUE(m.body.is_array());
    ASSERT_EQ(m.body.as_array().size(), 1U);
    host_info_ids.insert(m.Header("Tallowmir-Esxi-Host-Id"));
    EXPECT_FALSE(m.Header("Tallowmir-Ipaddress").empty());
  }
  std::set<std::string> sim_ids;
  for (const auto& h : sim_->hosts()) sim_ids.insert(h.uuid);
  EXPECT_EQ(host_info_ids, sim_ids);

  // vcenterInfo for the vCenter target.
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const Message& m) {
    return m.Header("Tallowmir-Vcenter-Id") == "vcenter-0001";
  }));

  // Metric messages carry exactly the five headers.
  const std::set<std::string> five = {"tallowmir-esxi-host-id", "tallowmir-ipaddress",
                                      "tallowmir-regid", "tallowmir-plugin-broker-path",
                                      "x-request-id"};
  for (const auto& k : {"/vmware/performance", "/vmware/service", "/vmware/event", "/vmware/sensor",
                        "/vmware/datastore", "/vmware/asset"}) {
    for (const auto& m : Kind(all, k)) {
      std::set<std::string> names;
      for (const auto& [name, value] : m.headers) {
        if (name.starts_with("tallowmir-") || name == "x-request-id") names.insert(name);
      }
      EXPECT_EQ(names, five) << k;
    }
  }

  // Asset: one message per configured target (the three hosts and the vCenter) in every cycle,
  // without change detection, each an asset record reached through the vCenter.
  std::map<std::string, std::set<std::string>> asset_cycles;  // X-Request-Id -> addresses
  for (const auto& m : Kind(all, "/vmware/asset")) {
    EXPECT_TRUE(
        asset_cycles[m.Header("X-Request-Id")].insert(m.Header("Tallowmir-Ipaddress")).second)
        << "two asset messages for one host in one cycle";
    ASSERT_TRUE(m.body.is_object());
    const auto& body = m.body.as_object();
    EXPECT_EQ(body.at("isVCenter"), true);
    EXPECT_EQ(body.at("type"), "assetCollection");
    EXPECT_EQ(body.at("virtualType"), "Host");
    EXPECT_TRUE(body.contains("processors") && body.contains("physicalMemory"));
  }
  EXPECT_GE(asset_cycles.size(), 2U);
  for (const auto& [tx, addresses] : asset_cycles) {
    if (tx == Kind(all, "/vmware/asset").back().Header("X-Request-Id")) continue;  // may be partial
    EXPECT_EQ(addresses.size(), sim_->hosts().size() + 1) << tx;
  }

  // Services and datastores are suppressed within the 9 s snapshot and re-sent after it;
  // sensors go every cycle.
  for (const auto& h : sim_->hosts()) {
    for (const char* kind : {"/vmware/service", "/vmware/datastore"}) {
      std::vector<Time> sent;
      for (const auto& m : Kind(all, kind)) {
        if (m.Header("Tallowmir-Ipaddress") == h.address) sent.push_back(m.at);
      }
      ASSERT_GE(sent.size(), 2U) << kind;
      EXPECT_GE(sent[1].Sub(sent[0]), std::chrono::seconds(8)) << h.address << " " << kind;
      std::size_t sensors = 0;
      for (const auto& m : Kind(all, "/vmware/sensor")) {
        if (m.Header("Tallowmir-Ipaddress") == h.address && !m.at.After(sent[1])) ++sensors;
      }
      EXPECT_GE(sensors, 3U) << h.address << " " << kind;
    }
  }

  // The checksum file beside the configuration.
  auto file = bj::parse(ts::ReadFile(dir_ + "/platform_vmware_checksum_cfg.json")).as_object();
  const auto& by_ip = file.at("EsxiHostIP").as_object();
  for (const auto& h : sim_->hosts()) {
    ASSERT_TRUE(by_ip.contains(h.address)) << h.address;
    const auto& entry = by_ip.at(h.address).as_object();
    for (const char* group : {"VMWareServices", "VMWareDatastore", "VMWareEvent"}) {
      ASSERT_TRUE(entry.contains(group)) << group;
      EXPECT_TRUE(entry.at(group).as_object().contains("LastSnapshotSentAt"));
      EXPECT_TRUE(entry.at(group).as_object().contains("Value"));
    }
    EXPECT_EQ(bj::value_to<std::string>(entry.at("VMWareServices").at("Value")).size(), 32U);
  }
  EXPECT_NE(ts::ReadFile(dir_ + "/platform_vmware_checksum_cfg.json").find("\n   \""),
            std::string::npos);

  // The events window of a cycle starts where the previous one ended.
  std::map<std::string, std::vector<std::pair<Time, Time>>> windows;
  std::istringstream log(ts::ReadFile(dir_ + "/plugin.log"));
  const std::string marker = "events window for host ";
  for (std::string line; std::getline(log, line);) {
    const auto at = line.find(marker);
    if (at == std::string::npos) continue;
    std::istringstream fields(line.substr(at + marker.size()));
    std::string host, start, dash, end;
    fields >> host >> start >> dash >> end;
    host.pop_back();  // the colon
    auto s = Time::ParseRFC3339(start);
    auto e = Time::ParseRFC3339(end);
    ASSERT_TRUE(s && e) << line;
    windows[host].emplace_back(*s, *e);
  }
  ASSERT_EQ(windows.size(), 3U);
  for (const auto& [host, w] : windows) {
    ASSERT_GE(w.size(), 2U) << host;
    EXPECT_EQ(w[0].second.Sub(w[0].first), std::chrono::minutes(20)) << host;
    for (std::size_t i = 1; i < w.size(); ++i) {
      EXPECT_TRUE(w[i].first.Equal(w[i - 1].second)) << host << " window " << i;
    }
  }

  // Interrupt: the plug-in ends promptly with status 0.
  plugin_->Signal(SIGINT);
  auto status = plugin_->Wait(seconds(30));
  ASSERT_TRUE(status.has_value()) << "plug-in still running 30 s after SIGINT";
  EXPECT_EQ(*status, 0);
}

TEST_F(PluginEndToEnd, SessionsStayBoundedOverTwentyCycles) {
  StartPlugin();
  auto cycles = [&] { return Kind(Messages(), "/vmware/sensor").size() / 3; };
  ASSERT_TRUE(ts::WaitUntil([&] { return cycles() >= 2; }, seconds(120), seconds(1)));
  int peak = 0;
  ASSERT_TRUE(ts::WaitUntil(
      [&] {
        peak = std::max(peak, OpenSessions());
        return cycles() >= 20;
      },
      seconds(270), seconds(1)))
      << "cycles: " << cycles() << ", peak sessions: " << peak;
  // One long-lived session per target plus the collection sessions of the cycles in flight.
  EXPECT_GT(peak, 0);
  EXPECT_LE(peak, 4 + 2 * 7 * 4);
  plugin_->Signal(SIGINT);
  EXPECT_EQ(plugin_->Wait(seconds(30)), 0);
}

TEST_F(PluginEndToEnd, NoSessionStaysOpenAfterInterruptAcrossAnUpdateAndReconnection) {
  StartPlugin();
  const std::string log_file = dir_ + "/plugin.log";
  auto count = [&](const std::string& needle) {
    const std::string text = ts::ReadFile(log_file);
    int n = 0;
    for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
  };
  auto sensor_cycles = [&] { return Kind(Messages(), "/vmware/sensor").size() / 3; };
  ASSERT_TRUE(ts::WaitUntil([&] { return sensor_cycles() >= 1; }, seconds(90), seconds(1)));

  // A host-list update rebuilds every target.
  auto call = ts::ChildProcess::Start(
      {kAgentCore, "call", "/vmware/hostsUpdate", "--socket", dir_ + "/core-to-plugin.sock"});
  ASSERT_NE(call, nullptr);
  ASSERT_EQ(call->Wait(seconds(60)), 0);
  ASSERT_TRUE(ts::WaitUntil([&] { return count("Updating hosts") >= 1; }, seconds(60)));

  // Failing health probes start a reconnection cycle, which rebuilds every target again.
  const int built = count("Number of hosts initialized");
  ASSERT_EQ(sim_->Control(vcenter_, "/control/health?fail=1").status, 200);
  ASSERT_TRUE(ts::WaitUntil([&] { return count("Trying to reconnect...") >= 1; }, seconds(60)));
  ASSERT_EQ(sim_->Control(vcenter_, "/control/health?fail=0").status, 200);
  ASSERT_TRUE(
      ts::WaitUntil([&] { return count("Number of hosts initialized") > built; }, seconds(60)));
  const std::size_t before = sensor_cycles();
  ASSERT_TRUE(ts::WaitUntil([&] { return sensor_cycles() > before; }, seconds(60), seconds(1)));
  EXPECT_GT(OpenSessions(), 0);

  plugin_->Signal(SIGINT);
  ASSERT_EQ(plugin_->Wait(seconds(30)), 0);
  EXPECT_EQ(OpenSessions(), 0) << ts::ReadFile(log_file).substr(0, 20000);
}

// The vCenter goes away for longer than the longest reconnection wait and comes back on the same
// addresses with a new state: the plug-in logs in again and every kind flows again, without a
// restart.
TEST_F(PluginEndToEnd, RecoversFromVCenterOutageWithoutRestart) {
  StartPlugin();
  ExpectEveryKindSince(Time{}, seconds(90));
  ASSERT_FALSE(HasFailure());
  const long start_rss = Rss("before the outage");

  StopSimulator();
  const Time down = Time::Now();
  std::this_thread::sleep_for(seconds(5));  // reconnectMaxInterval is 2 s
  const long outage_rss = Rss("during the outage");
  ASSERT_TRUE(PluginRunning());
  // The outage is real: no heartbeat goes out once the probes in flight have ended.
  for (const auto& m : Messages()) {
    if (m.at.After(down.Add(seconds(2)))) {
      EXPECT_NE(KindOf(m), "heartbeat");
    }
  }

  // The plug-in may log in to the restarted simulator at once, so its session count is only
  // checked after recovery.
  RestartSimulator();
  const Time up = Time::Now();
  ExpectEveryKindSince(up, seconds(90));
  EXPECT_GT(OpenSessions(), 0) << "no login to the restarted vCenter";
  EXPECT_TRUE(PluginRunning());
  const long after_rss = Rss("after recovery");
  EXPECT_GT(start_rss, 0);
  EXPECT_LT(outage_rss, 4 * start_rss);
  EXPECT_LT(after_rss, 4 * start_rss);
}

// The agent core answers 500, then 401, to every path the plug-in posts to for a while, and
// recovers each time: the plug-in keeps running, keeps trying, registers again on 401 and has
// its heartbeats and data accepted again afterwards.
TEST_F(PluginEndToEnd, RecoversFromAgentCoreErrors) {
  StartPlugin();
  ExpectEveryKindSince(Time{}, seconds(90));
  ASSERT_FALSE(HasFailure());
  const long start_rss = Rss("before the faults");

  // Heartbeat counter per target of the heartbeats recorded in [from, to).
  auto counters = [&](const Time& from, const Time& to) {
    std::map<std::string, std::set<long>> out;
    for (const auto& m : Messages()) {
      if (KindOf(m) == "heartbeat" && !m.at.Before(from) && m.at.Before(to)) {
        out[m.Header("Tallowmir-Esxi-Host-Id")].insert(
            std::atol(m.Header("Tallowmir-Platform-Heartbeat-Counter").c_str()));
      }
    }
    return out;
  };
  for (const int status : {500, 401}) {
    SCOPED_TRACE("agent core answering " + std::to_string(status));
    const std::string s = std::to_string(status);
    SetFaults("heartbeat=" + s + " registration=" + s + " data=" + s + " webfunction=" + s);
    const Time faulty = Time::Now();
    // Two broadcast intervals: every broadcaster sends at least once into the fault.
    ExpectEveryKindSince(faulty, seconds(60));
    std::this_thread::sleep_for(seconds(3));
    const long faulty_rss = Rss("while answering " + s);
    SetFaults("");
    const Time healthy = Time::Now();
    ASSERT_TRUE(PluginRunning());

    // Rejected heartbeats do not advance a target's counter; 401 has the target registered again.
    const auto during = counters(faulty, healthy);
    EXPECT_EQ(during.size(), 4U);
    for (const auto& [target, values] : during) EXPECT_EQ(values.size(), 1U) << target;
    const auto kinds = KindsSince(Messages(), faulty);
    EXPECT_EQ(kinds.contains("registration"), status == 401);

    ExpectEveryKindSince(healthy, seconds(60));
    // Accepted heartbeats again: every target's counter moves past its value during the fault.
    EXPECT_TRUE(ts::WaitUntil(
        [&] {
          const auto after = counters(healthy, Time::Now().Add(seconds(60)));
          return std::all_of(during.begin(), during.end(), [&](const auto& kv) {
            auto it = after.find(kv.first);
            return it != after.end() && *it->second.rbegin() > *kv.second.rbegin();
          });
        },
        seconds(20)))
        << "heartbeats not accepted again";
    EXPECT_TRUE(PluginRunning());
    EXPECT_LT(faulty_rss, 4 * start_rss);
  }
  Rss("after recovery");
  plugin_->Signal(SIGINT);
  EXPECT_EQ(plugin_->Wait(seconds(30)), 0);
}

namespace vmwp {
namespace {

// Occurrences of `text` in the file at `path`.
std::size_t CountIn(const std::string& path, const std::string& text) {
  const std::string all = ts::ReadFile(path);
  std::size_t n = 0;
  for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
  return n;
}

// Both performance kinds: one message per configured target in every cycle with the five
// headers and the simulator's fixed processor values; the generic cycle fails without the
// counter file and sends again, without a restart, once the file is back.
TEST_F(PluginEndToEnd, HostPerformanceAndGenericCountersEveryCycle) {
  more_intervals_ = {{"hostsPerformance", "3s"}, {"genericperformancecounterinfo", "3s"}};
  more_brokers_ = {{"hostsPerformance", "/performance"},
                   {"performanceCounterBrokerPath", "/performance/generic"}};
  WriteConfig();
  // The counter file goes beside the executable: run a copy from the test's folder.
  const std::string program = dir_ + "/platform-vmware-plugin";
  std::filesystem::copy_file(kPlugin, program);
  const std::string counters = dir_ + "/vmware_perf_counter_cfg.json";
  const std::string counterText =
      R"({"performancePaths":[{"path":{"object":"cpu","counter":"usage.none","instance":"0"}},)"
      R"({"path":{"object":"cpu","counter":"usage.average"}},)"
      R"({"path":{"object":"disk","counter":"bogus.latest"}}]})";
  ts::WriteFile(counters, counterText);
  StartPlugin(program);

  const std::size_t targets = sim_->hosts().size() + 1;  // and the vCenter
  // X-Request-Id -> addresses of one kind; cycles complete when every target has a message.
  auto cycles = [](const std::vector<Message>& of_kind) {
    std::map<std::string, std::multiset<std::string>> out;
    for (const auto& m : of_kind)
      out[m.Header("X-Request-Id")].insert(m.Header("Tallowmir-Ipaddress"));
    return out;
  };
  auto complete = [&](const std::vector<Message>& of_kind) {
    std::size_t n = 0;
    for (const auto& [tx, addresses] : cycles(of_kind)) n += addresses.size() == targets;
    return n;
  };
  ASSERT_TRUE(ts::WaitUntil(
      [&] {
        auto all = Messages();
        return complete(Kind(all, "/performance")) >= 2 &&
               complete(Kind(all, "/performance/generic")) >= 2;
      },
      seconds(90)))
      << ts::ReadFile(dir_ + "/plugin.log").substr(0, 20000);
  const auto all = Messages();

  const std::set<std::string> five = {"tallowmir-esxi-host-id", "tallowmir-ipaddress",
                                      "tallowmir-regid", "tallowmir-plugin-broker-path",
                                      "x-request-id"};
  std::set<std::string> simulated;
  for (const auto& h : sim_->hosts()) simulated.insert(h.address);
  for (const char* kind : {"/performance", "/performance/generic"}) {
    for (const auto& [tx, addresses] : cycles(Kind(all, kind))) {
      EXPECT_EQ(std::set<std::string>(addresses.begin(), addresses.end()).size(), addresses.size())
          << kind << ": two messages for one host in cycle " << tx;
    }
    for (const auto& m : Kind(all, kind)) {
      std::set<std::string> names;
      for (const auto& [name, value] : m.headers) {
        if (name.starts_with("tallowmir-") || name == "x-request-id") names.insert(name);
      }
      EXPECT_EQ(names, five) << kind;
    }
  }

  // Host performance of a simulated host: the fixed processor samples, memory and datastores.
  for (const auto& m : Kind(all, "/performance")) {
    const auto& body = m.body.as_object();
    EXPECT_EQ(body.at("isVCenter"), true);
    EXPECT_EQ(body.at("type"), "performanceCollection");
    EXPECT_TRUE(body.at("network").is_null());
    if (!simulated.contains(m.Header("Tallowmir-Ipaddress"))) continue;
    const auto& group = body.at("processors").as_array().at(0).as_object();
    EXPECT_EQ(group.at("metric").at("percentUtil"), 2575);
    const auto& cpu = group.at("cpus").as_array().at(0).as_object();
    const auto& cores = cpu.at("cores").as_array();
    ASSERT_GE(cores.size(), 1U);
    EXPECT_EQ(cpu.at("numOfCores"), static_cast<std::int64_t>(cores.size()));
    for (std::size_t i = 0; i < cores.size(); ++i) {
      EXPECT_EQ(cores[i].at("name").as_string(), "core" + std::to_string(i));
      EXPECT_EQ(cores[i].at("metric").at("percentUtil"), 1000 + 100 * static_cast<int>(i));
    }
    const auto& memory = body.at("memory").as_array().at(0).as_object();
    EXPECT_GT(memory.at("physicalTotalBytes").as_int64(), 0);
    const auto& partitions =
        body.at("storages").at(0).at("storages").at(0).at("partitions").as_array();
    ASSERT_FALSE(partitions.empty());
    for (const auto& p : partitions) {
      EXPECT_FALSE(p.at("name").as_string().empty());
      EXPECT_GT(p.at("metric").at("totalSpaceBytes").as_int64(), 0);
    }
  }

  // Generic counters of a simulated host: cpu with both counters, every instance; the unknown
  // counter is left out and logged.
  for (const auto& m : Kind(all, "/performance/generic")) {
    const auto& body = m.body.as_object();
    EXPECT_TRUE(body.contains("createTimeUTC"));
    if (!simulated.contains(m.Header("Tallowmir-Ipaddress"))) continue;
    const auto& objects = body.at("object").as_array();
    ASSERT_EQ(objects.size(), 1U) << bj::serialize(body);
    EXPECT_EQ(objects[0].at("name"), "cpu");
    std::map<std::string, bj::array> byCounter;
    for (const auto& c : objects[0].at("counters").as_array()) {
      byCounter[bj::value_to<std::string>(c.at("name"))] = c.at("instances").as_array();
    }
    ASSERT_EQ(byCounter.size(), 2U);
    const bj::array& usage = byCounter.at("usage.none");
    ASSERT_GE(usage.size(), 2U);
    EXPECT_FALSE(usage[0].as_object().contains("name"));
    EXPECT_EQ(usage[0].at("value").at("valueInt64"), 2575);
    for (std::size_t i = 1; i < usage.size(); ++i) {
      EXPECT_EQ(usage[i].at("name").as_string(), std::to_string(i - 1));
      EXPECT_EQ(usage[i].at("value").at("valueInt64"), 1000 + 100 * static_cast<int>(i - 1));
    }
    EXPECT_FALSE(byCounter.at("usage.average").empty());
  }
  EXPECT_GE(CountIn(dir_ + "/plugin.log", "counter disk.bogus.latest not a valid"), 1U);

  // Without the file every generic cycle fails and sends nothing; with it back, it sends again.
  const std::string log = dir_ + "/plugin.log";
  const std::string failure = "ERROR-PERF-CONFIG-FILE";
  ASSERT_EQ(CountIn(log, failure), 0U);
  std::filesystem::remove(counters);
  ASSERT_TRUE(ts::WaitUntil([&] { return CountIn(log, failure) >= 1; }, seconds(30)));
  const std::size_t sentBefore = Kind(Messages(), "/performance/generic").size();
  ASSERT_TRUE(ts::WaitUntil([&] { return CountIn(log, failure) >= 3; }, seconds(30)));
  EXPECT_EQ(Kind(Messages(), "/performance/generic").size(), sentBefore);
  EXPECT_GE(CountIn(log, "failed to load/read performance counter config; error "), 3U);
  const std::size_t cyclesBefore = complete(Kind(Messages(), "/performance/generic"));
  ts::WriteFile(counters, counterText);
  EXPECT_TRUE(ts::WaitUntil(
      [&] { return complete(Kind(Messages(), "/performance/generic")) > cyclesBefore; },
      seconds(30)));
}

// Host inventory of vCenter-managed hosts and of a stand-alone host: one message per host in
// every cycle with the five headers; together the hosts of one cycle hold every virtual machine
// that hostsInfo lists, each once; a cluster only through the vCenter.
TEST_F(PluginEndToEnd, HostInventoryEveryCycleWithEveryGuest) {
  AddStandAloneHost();
  more_intervals_ = {{"hostsInventory", "3s"}};
  more_brokers_ = {{"hostsInventory", "/inventory"}};
  WriteConfig();
  StartPlugin();

  std::set<std::string> hosts;  // the inventory comes per host system, not for the vCenter
  for (const auto& h : sim_->hosts()) hosts.insert(h.address);
  hosts.insert(esx_address_);
  // X-Request-Id -> the inventory messages of that cycle.
  auto cycles = [](const std::vector<Message>& all) {
    std::map<std::string, std::vector<Message>> out;
    for (const auto& m : Kind(all, "/inventory")) out[m.Header("X-Request-Id")].push_back(m);
    return out;
  };
  auto addresses = [](const std::vector<Message>& of_cycle) {
    std::set<std::string> out;
    for (const auto& m : of_cycle) out.insert(m.Header("Tallowmir-Ipaddress"));
    return out;
  };
  // Instance UUIDs of every virtual machine that any hostsInfo message lists.
  auto hostsInfoGuests = [](const std::vector<Message>& all) {
    std::set<std::string> out;
    for (const auto& m : all) {
      if (KindOf(m) != "hostsInfo" || !m.body.is_array()) continue;
      for (const auto& server : m.body.as_array()) {
        if (!server.as_object().contains("hosts")) continue;
        for (const auto& h : server.at("hosts").as_array()) {
          if (!h.as_object().contains("virtualMachines")) continue;
          for (const auto& vm : h.at("virtualMachines").as_array())
            out.insert(bj::value_to<std::string>(vm.at("instanceUuid")));
        }
      }
    }
    return out;
  };
  const std::size_t vms = 2 + 2 + 3;  // cluster pool, stand-alone host in the vCenter, ESXi
  ASSERT_TRUE(ts::WaitUntil(
      [&] {
        auto all = Messages();
        std::size_t complete = 0;
        for (const auto& [tx, of_cycle] : cycles(all)) {
          const auto seen = addresses(of_cycle);
          complete += std::includes(seen.begin(), seen.end(), hosts.begin(), hosts.end());
        }
        return complete >= 2 && hostsInfoGuests(all).size() >= vms;
      },
      seconds(120)))
      << ts::ReadFile(dir_ + "/plugin.log").substr(0, 20000);
  const auto all = Messages();
  const auto expected = hostsInfoGuests(all);
  ASSERT_EQ(expected.size(), vms);

  const std::set<std::string> five = {"tallowmir-esxi-host-id", "tallowmir-ipaddress",
                                      "tallowmir-regid", "tallowmir-plugin-broker-path",
                                      "x-request-id"};
  std::size_t complete = 0;
  for (const auto& [tx, of_cycle] : cycles(all)) {
    EXPECT_EQ(addresses(of_cycle).size(), of_cycle.size())
        << "two inventory messages for one host in cycle " << tx;
    std::multiset<std::string> guests;  // of this cycle, over all hosts
    for (const auto& m : of_cycle) {
      std::set<std::string> names;
      for (const auto& [name, value] : m.headers) {
        if (name.starts_with("tallowmir-") || name == "x-request-id") names.insert(name);
      }
      EXPECT_EQ(names, five);
      const std::string address = m.Header("Tallowmir-Ipaddress");
      if (!hosts.contains(address)) continue;  // the vCenter target's empty host-system record
      const auto& body = m.body.as_object();
      const bool direct = address == esx_address_;
      EXPECT_EQ(body.at("isVCenter"), !direct) << address;
      EXPECT_EQ(body.at("hostType"), "ESXi");
      EXPECT_TRUE(body.contains("createTimeUTC"));
      const auto& host = body.at("host").as_object();
      EXPECT_FALSE(host.at("name").as_string().empty()) << address;
      EXPECT_FALSE(host.at("storage").at("datastores").as_array().empty()) << address;
      EXPECT_FALSE(host.at("virtualSwitches").as_array().empty()) << address;
      EXPECT_EQ(host.contains("cluster"), !direct) << address;
      std::size_t mine = 0;
      if (body.contains("guests")) {
        for (const auto& g : body.at("guests").as_array()) {
          EXPECT_FALSE(g.at("morefId").as_string().empty());
          EXPECT_FALSE(g.at("guestName").as_string().empty());
          guests.insert(bj::value_to<std::string>(g.at("instanceId")));
          ++mine;
        }
      }
      if (direct) {
        EXPECT_EQ(mine, 3U);
      }
    }
    const auto seen = addresses(of_cycle);
    if (!std::includes(seen.begin(), seen.end(), hosts.begin(), hosts.end())) continue;
    ++complete;
    EXPECT_EQ(std::set<std::string>(guests.begin(), guests.end()).size(), guests.size())
        << "a machine under two hosts in cycle " << tx;
    EXPECT_EQ(std::set<std::string>(guests.begin(), guests.end()), expected) << tx;
  }
  EXPECT_GE(complete, 2U);
}

// The status line and body the plug-in answers on a route, through the agent-core stand-in.
struct RouteAnswer {
  int status = -1;
  std::string body;
};

// Power states by instance UUID of every machine of the simulated vCenter, read over SOAP.
std::map<std::string, std::string> PowerStates(const std::string& vcenter, const std::string& ca) {
  std::map<std::string, std::string> out;
  model::Host host;
  host.Address = vcenter;
  host.Username = "user";
  host.Password = "pass";
  vsphere::SetTransportSettings({{false, ca}});
  const Context ctx = Context::Background();
  vsphere::metrics layer;
  auto conn = layer.NewClient(ctx, host);
  if (!conn) return out;
  const vsphere::Vim& vim = (*conn)->GetVim();
  const vsphere::ServiceContent& sc = (*conn)->Content();
  auto view = vim.CreateContainerView(ctx, sc, sc.root_folder, {"VirtualMachine"}, true);
  if (view) {
    (void)vim.RetrieveProperties(
        ctx, sc, {*view, "VirtualMachine", {"config.instanceUuid", "runtime.powerState"}},
        [&](const vsphere::ObjectContent& oc) {
          auto uuid = oc.Text("config.instanceUuid");
          auto state = oc.Text("runtime.powerState");
          if (uuid && state) out[std::string(*uuid)] = std::string(*state);
        });
    (void)vim.DestroyView(ctx, *view);
  }
  (void)(*conn)->Logout(ctx);
  return out;
}

// Relations and system state: one message per configured target in every cycle with the five
// headers, each host with its guests; then the routes: power actions that change the simulated
// machine's state, the requests turned down with their texts, and a credential check.
TEST_F(PluginEndToEnd, RelationsSystemStateAndPowerActions) {
  more_intervals_ = {{"relations", "3s"}, {"systemstate", "3s"}};
  more_brokers_ = {{"relations", "/relations"}, {"systemstate", "/systemstate"}};
  more_routes_ = {{"action", "/vmware/action"}, {"validateConnection", "/vmware/validate"}};
  WriteConfig();
  StartPlugin();

  const std::size_t targets = sim_->hosts().size() + 1;  // and the vCenter
  auto complete = [&](const std::vector<Message>& of_kind) {
    std::map<std::string, std::set<std::string>> cycles;
    for (const auto& m : of_kind)
      cycles[m.Header("X-Request-Id")].insert(m.Header("Tallowmir-Ipaddress"));
    std::size_t n = 0;
    for (const auto& [tx, addresses] : cycles) n += addresses.size() == targets;
    return n;
  };
  ASSERT_TRUE(ts::WaitUntil(
      [&] {
        auto all = Messages();
        return complete(Kind(all, "/relations")) >= 2 && complete(Kind(all, "/systemstate")) >= 2;
      },
      seconds(90)))
      << ts::ReadFile(dir_ + "/plugin.log").substr(0, 20000);
  const auto all = Messages();
  const std::set<std::string> five = {"tallowmir-esxi-host-id", "tallowmir-ipaddress",
                                      "tallowmir-regid", "tallowmir-plugin-broker-path",
                                      "x-request-id"};
  std::set<std::string> simulated;
  for (const auto& h : sim_->hosts()) simulated.insert(h.address);
  // A guest of a simulated host: host UUID, address, instance UUID, name.
  std::string hostUUID, hostAddress, instance, guestName;
  int withEndpoint = 0;
  for (const char* kind : {"/relations", "/systemstate"}) {
    for (const auto& m : Kind(all, kind)) {
      std::set<std::string> names;
      for (const auto& [name, value] : m.headers) {
        if (name.starts_with("tallowmir-") || name == "x-request-id") names.insert(name);
      }
      EXPECT_EQ(names, five) << kind;
      const auto& body = m.body.as_object();
      EXPECT_EQ(body.at("isVCenter"), true);
      if (std::string(kind) == "/systemstate") {
        EXPECT_EQ(body.at("createdBy"), "/agent/plugin/vmware");
        if (simulated.contains(m.Header("Tallowmir-Ipaddress"))) {
          EXPECT_TRUE(body.at("startupStatus").as_object().contains("lastBootUpTimeUTC"));
        }
        continue;
      }
      EXPECT_EQ(body.at("relationshipType"), "Host");
      if (!simulated.contains(m.Header("Tallowmir-Ipaddress"))) continue;
      const auto& guests = body.at("relatedTo").as_array();
      EXPECT_FALSE(guests.empty()) << bj::serialize(body);
      for (const auto& g : guests) {
        EXPECT_EQ(g.at("relationshipType"), "Guest");
        EXPECT_FALSE(g.at("uniqueId").as_string().empty());
        // The simulator publishes "agent-N" in some guests; the others carry no key.
        if (g.as_object().contains("endpointId")) {
          ++withEndpoint;
          EXPECT_TRUE(g.at("endpointId").as_string().starts_with("agent-")) << bj::serialize(g);
        }
      }
      if (instance.empty() && !guests.empty()) {
        hostUUID = m.Header("Tallowmir-Esxi-Host-Id");
        hostAddress = m.Header("Tallowmir-Ipaddress");
        instance = bj::value_to<std::string>(guests[0].at("uniqueId"));
        guestName = bj::value_to<std::string>(guests[0].at("name"));
      }
    }
  }
  ASSERT_FALSE(instance.empty());
  EXPECT_GT(withEndpoint, 0);

  auto call = [&](const std::string& route, const std::string& body) {
    auto child = ts::ChildProcess::Start(
        {kAgentCore, "call", route, "--socket", dir_ + "/core-to-plugin.sock", "--body", body});
    RouteAnswer answer;
    if (child == nullptr || !child->Wait(seconds(120)).has_value()) return answer;
    // The stand-in prints the status, then the body.
    const std::vector<std::string> lines = child->Lines();
    if (lines.empty()) return answer;
    answer.status = std::atoi(lines[0].c_str());
    for (std::size_t i = 1; i < lines.size(); ++i) {
      answer.body += (i > 1 ? "\n" : "") + lines[i];
    }
    return answer;
  };
  auto action = [&](const std::string& type, const std::string& uuid, const std::string& id) {
    bj::object body{{"uuid", uuid},     {"ipAddress", hostAddress}, {"actionType", type},
                    {"instanceId", id}, {"guestName", guestName},   {"name", guestName}};
    return call("/vmware/action", bj::serialize(body));
  };
  auto state = [&] { return PowerStates(vcenter_, sim_->ca_file())[instance]; };
  ASSERT_EQ(state(), "poweredOn");

  const std::string kNotSupported = "Power Action Request not supported, current state of vm is ";
  struct Step {
    std::string action;
    int status;
    std::string body;   // the answer's first line
    std::string after;  // the machine's state afterwards
  };
  const Step steps[] = {
      {"START-VM", 409, kNotSupported + "poweredOn", "poweredOn"},
      {"PAUSE-VM", 200, R"({"status":"success"})", "suspended"},
      {"PAUSE-VM", 409, kNotSupported + "suspended", "suspended"},
      {"RESUME-VM", 200, R"({"status":"success"})", "poweredOn"},
      {"STOP-VM", 200, R"({"status":"success"})", "poweredOff"},
      {"STOP-VM", 409, kNotSupported + "poweredOff", "poweredOff"},
      {"START-VM", 200, R"({"status":"success"})", "poweredOn"},
      {"SHUTDOWN-VM", 200, R"({"status":"success"})", "poweredOff"},
      {"HIBERNATE-VM", 400, kNotSupported + "poweredOff", "poweredOff"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.action);
    const RouteAnswer answer = action(step.action, hostUUID, instance);
    EXPECT_EQ(answer.status, step.status) << answer.body;
    EXPECT_EQ(answer.body.substr(0, answer.body.find('\n')), step.body);
    EXPECT_EQ(state(), step.after);
  }

  const RouteAnswer unknownVm = action("START-VM", hostUUID, "no-such-instance");
  EXPECT_EQ(unknownVm.status, 404);
  EXPECT_EQ(unknownVm.body, "Error: InstanceID no-such-instance and Guest Name " + guestName +
                                " not found for host " + hostAddress);
  const RouteAnswer unknownHost = action("START-VM", "no-such-host", instance);
  EXPECT_EQ(unknownHost.status, 404);
  EXPECT_EQ(unknownHost.body, "No such host UUID no-such-host found in data center");
  EXPECT_EQ(call("/vmware/action", "not json").status, 400);
  EXPECT_EQ(state(), "poweredOff");

  // A credential check answers every host name with its management address; a wrong password
  // fails without showing it.
  const RouteAnswer valid =
      call("/vmware/validate", R"({"port":443,"protocol":"https","address":")" + vcenter_ +
                                   R"(","username":"user","password":"pass"})");
  ASSERT_EQ(valid.status, 200) << valid.body;
  const bj::object names = bj::parse(valid.body).as_object();
  EXPECT_EQ(names.size(), sim_->hosts().size());
  for (const auto& [name, address] : names) {
    EXPECT_TRUE(simulated.contains(bj::value_to<std::string>(address))) << name;
  }
  const RouteAnswer denied =
      call("/vmware/validate", R"({"port":443,"protocol":"https","address":")" + vcenter_ +
                                   R"(","username":"user","password":"wrong-secret"})");
  EXPECT_EQ(denied.status, 500);
  EXPECT_EQ(denied.body.find("wrong-secret"), std::string::npos);
  EXPECT_EQ(ts::ReadFile(dir_ + "/plugin.log").find("wrong-secret"), std::string::npos);
}

}  // namespace
}  // namespace vmwp

// A session of the test's own on the simulated vCenter: its machines and power operations.
class Admin {
 public:
  struct Machine {
    vsphere::ManagedObjectReference ref;
    std::string name;
    std::string host;  // the host system's name
    std::string state;
  };

  Admin(const std::string& vcenter, const std::string& ca) {
    model::Host host;
    host.Address = vcenter;
    host.Username = "user";
    host.Password = "pass";
    vsphere::SetTransportSettings({{false, ca}});
    auto conn = layer_.NewClient(ctx_, host);
    if (conn) conn_ = *conn;
  }
  ~Admin() {
    if (conn_) (void)conn_->Logout(ctx_);
  }
  [[nodiscard]] bool ok() const { return conn_ != nullptr; }

  std::vector<Machine> Machines() {
    std::map<std::string, std::string> hostNames;
    std::vector<Machine> out;
    Read("HostSystem", {"name"}, [&](const vsphere::ObjectContent& oc) {
      hostNames[oc.obj.value] = std::string(oc.Text("name").value_or(""));
    });
    Read("VirtualMachine", {"name", "runtime.host", "runtime.powerState"},
         [&](const vsphere::ObjectContent& oc) {
           const pugi::xml_node host = oc.Find("runtime.host");
           out.push_back({oc.obj, std::string(oc.Text("name").value_or("")),
                          hostNames[host.child_value()],
                          std::string(oc.Text("runtime.powerState").value_or(""))});
         });
    return out;
  }

  std::string StateOf(const Machine& vm) {
    for (const Machine& m : Machines()) {
      if (m.ref.value == vm.ref.value) return m.state;
    }
    return "";
  }

  // Calls a task method on a machine and waits until its power state is `expect` (empty: until
  // the machine is gone).
  ::testing::AssertionResult Run(const char* method, const Machine& vm, const std::string& expect) {
    auto r = conn_->GetVim().Conn().Call(ctx_, method, vm.ref, "");
    if (!r) return ::testing::AssertionFailure() << method << ": " << ErrorText(r.error());
    const bool done = ts::WaitUntil([&] { return StateOf(vm) == expect; }, seconds(30),
                                    std::chrono::milliseconds(100));
    if (!done)
      return ::testing::AssertionFailure() << method << " did not end in '" << expect << "'";
    return ::testing::AssertionSuccess();
  }

 private:
  void Read(const std::string& type, std::vector<std::string> props,
            const std::function<void(const vsphere::ObjectContent&)>& fn) {
    const vsphere::Vim& vim = conn_->GetVim();
    const vsphere::ServiceContent& sc = conn_->Content();
    auto view = vim.CreateContainerView(ctx_, sc, sc.root_folder, {type}, true);
    if (!view) return;
    (void)vim.RetrieveProperties(ctx_, sc, {*view, type, std::move(props)}, fn);
    (void)vim.DestroyView(ctx_, *view);
  }

  const Context ctx_ = Context::Background();
  vsphere::metrics layer_;
  vsphere::GovClientPtr conn_;
};

// Real-time changes: each host's listener turns a power-on into a relations change and about a
// second later an inventory change of that one machine, a removal into a relations change only,
// all under the listener start's request ID; after a host-list update only the listeners of the
// new list send; an interrupt ends the plug-in promptly with every session logged out.
TEST_F(PluginEndToEnd, RealTimeChangesFollowEachHostsEvents) {
  // No intervals for the two kinds: every message on their broker paths is a real-time change.
  more_brokers_ = {{"relations", "/relations"}, {"hostsInventory", "/inventory"}};
  WriteConfig();
  StartPlugin();
  Admin admin(vcenter_, sim_->ca_file());
  ASSERT_TRUE(admin.ok());

  // Two machines on one simulated host and one on another; all powered on.
  std::map<std::string, std::vector<Admin::Machine>> byHost;
  for (const auto& m : admin.Machines()) byHost[m.host].push_back(m);
  std::string hostName, otherName, seen;
  for (const auto& [name, vms] : byHost) {
    seen += " " + name + "=" + std::to_string(vms.size());
    if (vms.size() >= 2 && hostName.empty()) hostName = name;
  }
  for (const auto& [name, vms] : byHost) {
    if (name != hostName && !vms.empty()) otherName = name;
  }
  ASSERT_FALSE(hostName.empty() || otherName.empty()) << "machines by host:" << seen;
  const Admin::Machine a = byHost[hostName][0], b = byHost[hostName][1],
                       marker = byHost[otherName][0];
  std::string address, otherAddress;
  for (const auto& h : sim_->hosts()) {
    if (h.name == hostName) address = h.address;
    if (h.name == otherName) otherAddress = h.address;
  }
  ASSERT_FALSE(address.empty());
  ASSERT_FALSE(otherAddress.empty());

  auto changes = [&](const std::string& from) {
    std::vector<Message> out;
    for (const auto& m : Messages()) {
      const std::string broker = m.Header("Tallowmir-Plugin-Broker-Path");
      if ((broker == "/relations" || broker == "/inventory") &&
          m.Header("Tallowmir-Ipaddress") == from) {
        out.push_back(m);
      }
    }
    return out;
  };
  auto await = [&](const std::string& from, std::size_t n) {
    std::vector<Message> got;
    EXPECT_TRUE(ts::WaitUntil(
        [&] {
          got = changes(from);
          return got.size() >= n;
        },
        seconds(60), std::chrono::milliseconds(200)))
        << from << ": " << got.size() << " of " << n << " changes\n"
        << ts::ReadFile(dir_ + "/plugin.log").substr(0, 20000);
    return got;
  };

  // The listener follows once a power-off of the first machine comes through; the start-up
  // may race with the first operations, so they are repeated until one does.
  ASSERT_TRUE(ts::WaitUntil(
      [&] {
        const bool on = admin.StateOf(a) == "poweredOn";
        (void)admin.Run(on ? "PowerOffVM_Task" : "PowerOnVM_Task", a,
                        on ? "poweredOff" : "poweredOn");
        return ts::WaitUntil([&] { return !changes(address).empty(); }, seconds(5));
      },
      seconds(90), std::chrono::milliseconds(0)));
  ASSERT_TRUE(admin.Run("PowerOffVM_Task", a, "poweredOff"));
  ASSERT_TRUE(admin.Run("PowerOffVM_Task", b, "poweredOff"));
  // Every change of the operations so far ends with an inventory change; wait for the last.
  const std::size_t settled = [&] {
    std::size_t n = 0;
    (void)ts::WaitUntil(
        [&] {
          const auto got = changes(address);
          const bool quiet = got.size() == n && !got.empty() &&
                             got.back().Header("Tallowmir-Plugin-Broker-Path") == "/inventory";
          n = got.size();
          return quiet;
        },
        seconds(60), seconds(3));
    return n;
  }();

  // Power-on: a relations change, then about a second later an inventory change of only that
  // machine.
  ASSERT_TRUE(admin.Run("PowerOnVM_Task", a, "poweredOn"));
  auto got = await(address, settled + 2);
  ASSERT_EQ(got.size(), settled + 2);
  const Message& relations = got[settled];
  const Message& inventory = got[settled + 1];
  EXPECT_EQ(relations.Header("Tallowmir-Plugin-Broker-Path"), "/relations");
  EXPECT_EQ(inventory.Header("Tallowmir-Plugin-Broker-Path"), "/inventory");
  EXPECT_GE(inventory.at.Sub(relations.at), std::chrono::milliseconds(900));
  const std::string tx = relations.Header("X-Request-Id");
  EXPECT_FALSE(tx.empty());
  EXPECT_EQ(inventory.Header("X-Request-Id"), tx);
  EXPECT_EQ(relations.body.at("relationshipType"), "Host");
  const auto& guests = inventory.body.at("guests").as_array();
  ASSERT_EQ(guests.size(), 1U);
  EXPECT_EQ(guests[0].at("morefId").as_string(), a.ref.value);

  // Removal (of the powered-off machine): a relations change only; a power-off of the first
  // machine after it is the marker that its change would have come before.
  ASSERT_TRUE(admin.Run("Destroy_Task", b, ""));
  ASSERT_TRUE(admin.Run("PowerOffVM_Task", a, "poweredOff"));
  got = await(address, settled + 5);
  ASSERT_EQ(got.size(), settled + 5);
  const std::string expected[] = {"/relations", "/relations", "/inventory"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got[settled + 2 + i].Header("Tallowmir-Plugin-Broker-Path"), expected[i]) << i;
    EXPECT_EQ(got[settled + 2 + i].Header("X-Request-Id"), tx);
  }
  for (const auto& g : got[settled + 2].body.at("relatedTo").as_array()) {
    EXPECT_NE(g.at("name").as_string(), b.name) << "the removed machine is still related";
  }

  // A host-list update without the first host: its listener stops, the other host's new one
  // sends.
  auto hosts = bj::parse(ts::ReadFile(dir_ + "/hosts.json")).as_array();
  hosts.erase(
      std::remove_if(hosts.begin(), hosts.end(),
                     [&](const bj::value& h) { return h.at("address").as_string() == address; }),
      hosts.end());
  ts::WriteFile(dir_ + "/hosts.json", bj::serialize(hosts));
  auto stopped = [&] {
    const std::string text = ts::ReadFile(dir_ + "/plugin.log");
    const std::string line = "Config reload stopping listening to previous event change";
    std::size_t n = 0;
    for (auto p = text.find(line); p != std::string::npos; p = text.find(line, p + 1)) ++n;
    return n;
  };
  const std::size_t stoppedBefore = stopped();
  auto update = ts::ChildProcess::Start(
      {kAgentCore, "call", "/vmware/hostsUpdate", "--socket", dir_ + "/core-to-plugin.sock"});
  ASSERT_NE(update, nullptr);
  ASSERT_EQ(update->Wait(seconds(60)), 0);
  ASSERT_TRUE(ts::WaitUntil([&] { return stopped() > stoppedBefore; }, seconds(60)));
  const std::size_t before = changes(address).size();
  const std::size_t otherBefore = changes(otherAddress).size();
  // Repeated like the start: the new listener may not follow yet.
  ASSERT_TRUE(ts::WaitUntil(
      [&] {
        (void)admin.Run("PowerOnVM_Task", a, "poweredOn");
        (void)admin.Run("PowerOffVM_Task", a, "poweredOff");
        (void)admin.Run("PowerOffVM_Task", marker, "poweredOff");
        (void)admin.Run("PowerOnVM_Task", marker, "poweredOn");
        return ts::WaitUntil([&] { return changes(otherAddress).size() > otherBefore + 1; },
                             seconds(10));
      },
      seconds(90), std::chrono::milliseconds(0)));
  EXPECT_EQ(changes(address).size(), before) << "a listener of the old list still sends";

  plugin_->Signal(SIGINT);
  EXPECT_EQ(plugin_->Wait(seconds(10)), 0) << "the plug-in did not end promptly";
}

// The status route reports every enabled kind with its last pass and the sessions kept per
// server; the asset, system-state and relations routes answer one element per target, as the
// loops send them, the vCenter's system state without a boot time.
TEST_F(PluginEndToEnd, StatusRouteAndResourceRoutes) {
  more_intervals_ = {{"relations", "3s"}, {"systemstate", "3s"}};
  more_brokers_ = {{"relations", "/relations"}, {"systemstate", "/systemstate"}};
  more_routes_ = {{"status", "/vmware/status"},
                  {"asset", "/vmware/route/asset"},
                  {"systemstate", "/vmware/route/systemstate"},
                  {"relations", "/vmware/route/relations"}};
  WriteConfig();
  StartPlugin();
  struct RouteAnswer {
    int status = -1;
    std::string body;
  };
  auto call = [&](const std::string& route) {
    auto child = ts::ChildProcess::Start(
        {kAgentCore, "call", route, "--socket", dir_ + "/core-to-plugin.sock"});
    RouteAnswer answer;
    if (child == nullptr || !child->Wait(seconds(120)).has_value()) return answer;
    const std::vector<std::string> lines = child->Lines();
    if (lines.empty()) return answer;
    answer.status = std::atoi(lines[0].c_str());
    for (std::size_t i = 1; i < lines.size(); ++i) answer.body += (i > 1 ? "\n" : "") + lines[i];
    return answer;
  };

  const std::set<std::string> enabled = {"hostsInfo", "vcenterInfo", "performance", "services",
                                         "events",    "sensors",     "datastores",  "asset",
                                         "relations", "systemstate"};
  const std::size_t targets = sim_->hosts().size() + 1;  // and the vCenter
  bj::object status;
  auto passed = [&] {
    const RouteAnswer a = call("/vmware/status");
    if (a.status != 200) return false;
    status = bj::parse(a.body).as_object();
    std::set<std::string> done;
    for (const auto& k : status.at("kinds").as_array()) {
      if (k.as_object().contains("lastStart")) done.insert(bj::value_to<std::string>(k.at("kind")));
    }
    return std::includes(done.begin(), done.end(), enabled.begin(), enabled.end());
  };
  ASSERT_TRUE(ts::WaitUntil(passed, seconds(120), std::chrono::milliseconds(500)))
      << bj::serialize(status);
  for (const auto& v : status.at("kinds").as_array()) {
    const auto& k = v.as_object();
    const std::string kind = bj::value_to<std::string>(k.at("kind"));
    SCOPED_TRACE(kind);
    ASSERT_TRUE(k.contains("nextStart"));
    const auto last = Time::ParseRFC3339(bj::value_to<std::string>(k.at("lastStart")));
    const auto next = Time::ParseRFC3339(bj::value_to<std::string>(k.at("nextStart")));
    ASSERT_TRUE(last && next);
    EXPECT_TRUE(last->Before(*next));
    EXPECT_TRUE(k.at("durationSeconds").is_number());
    if (kind == "asset" || kind == "relations" || kind == "systemstate") {
      EXPECT_EQ(bj::value_to<std::uint64_t>(k.at("collected")), targets);
      EXPECT_EQ(bj::value_to<std::uint64_t>(k.at("failed")), 0U);
      EXPECT_GT(bj::value_to<std::uint64_t>(k.at("soapRequests")), 0U);
    }
    // The host mapping is read for every target; the vCenter's information at least once.
    if (kind == "hostsInfo") {
      EXPECT_EQ(bj::value_to<std::uint64_t>(k.at("collected")), targets);
      EXPECT_EQ(bj::value_to<std::uint64_t>(k.at("failed")), 0U);
    }
    if (kind == "vcenterInfo") {
      EXPECT_GE(bj::value_to<std::uint64_t>(k.at("collected")), 1U);
    }
  }
  // Every target logs in to the vCenter: one session kept there. Requests in flight (the
  // listeners' waiting calls among them) stay within the per-server cap.
  bool vcenterSeen = false;
  for (const auto& v : status.at("servers").as_array()) {
    if (bj::value_to<std::string>(v.at("server")) != vcenter_) continue;
    vcenterSeen = true;
    EXPECT_GE(bj::value_to<std::uint64_t>(v.at("sessionsKept")), 1U);
    EXPECT_LE(bj::value_to<std::uint64_t>(v.at("inFlight")), 16U);
    EXPECT_TRUE(v.at("queued").is_number());
  }
  EXPECT_TRUE(vcenterSeen) << bj::serialize(status);
  EXPECT_NE(ts::ReadFile(dir_ + "/plugin.log")
                .find("assetBroadcaster pass: " + std::to_string(targets) +
                      " hosts collected, 0 "
                      "failed"),
            std::string::npos);

  for (const char* kind : {"asset", "systemstate", "relations"}) {
    SCOPED_TRACE(kind);
    const RouteAnswer a = call(std::string("/vmware/route/") + kind);
    ASSERT_EQ(a.status, 200) << a.body;
    const auto elements = bj::parse(a.body).as_array();
    std::set<std::string> addresses;
    for (const auto& e : elements) {
      const std::string address =
          bj::value_to<std::string>(e.at("Header").at("Tallowmir-Ipaddress"));
      addresses.insert(address);
      const auto& data = e.at("Data").as_object();
      EXPECT_EQ(data.at("isVCenter"), true);
      if (std::string(kind) == "systemstate") {
        // The vCenter has no host system of its own, so no boot time; its hosts have one.
        EXPECT_EQ(data.contains("startupStatus"), address != vcenter_) << bj::serialize(data);
      }
    }
    EXPECT_EQ(addresses.size(), targets) << a.body;
    EXPECT_TRUE(addresses.contains(vcenter_));
  }
}

// Every part of the plug-in that talks to the vCenter (the hosts service's targets, the
// real-time listeners, every kind's collections, a power action and a credential check) logs in
// to it with one user: they share one session instead of one login each, and the exit ends it.
TEST_F(PluginEndToEnd, OneLoginPerServerAndUserAcrossThePlugIn) {
  more_intervals_ = {{"relations", "1s"}, {"systemstate", "1s"}, {"hostsInventory", "1s"}};
  more_brokers_ = {{"relations", "/relations"},
                   {"systemstate", "/systemstate"},
                   {"hostsInventory", "/inventory"}};
  more_routes_ = {{"action", "/vmware/action"}, {"validateConnection", "/vmware/validate"}};
  WriteConfig("1s");
  // Calls of `method` the vCenter served.
  auto served = [&](const char* method) {
    const auto r = sim_->Control(vcenter_, "/control/calls", "GET");
    if (r.status != 200) return -1;
    const bj::value calls = bj::parse(r.body);
    const auto* n = calls.at("methods").as_object().if_contains(method);
    return n == nullptr ? 0 : static_cast<int>(n->as_int64());
  };
  ASSERT_EQ(sim_->Control(vcenter_, "/control/calls/reset").status, 200);
  StartPlugin();

  const std::size_t targets = sim_->hosts().size() + 1;  // and the vCenter
  ASSERT_TRUE(ts::WaitUntil(
      [&] {
        const auto all = Messages();
        return Kind(all, "/relations").size() >= 2 * targets &&
               Kind(all, "/vmware/sensor").size() >= 2 * sim_->hosts().size() &&
               Kind(all, "/inventory").size() >= 2 * targets;
      },
      seconds(90)))
      << ts::ReadFile(dir_ + "/plugin.log").substr(0, 20000);
  // Every host's real-time listener follows its events.
  ASSERT_TRUE(ts::WaitUntil(
      [&] { return served("WaitForUpdatesEx") >= static_cast<int>(sim_->hosts().size()); },
      seconds(30)));

  auto call = [&](const std::string& route, const std::string& body) {
    auto child = ts::ChildProcess::Start(
        {kAgentCore, "call", route, "--socket", dir_ + "/core-to-plugin.sock", "--body", body});
    if (child == nullptr || !child->Wait(seconds(120)).has_value()) return -1;
    const std::vector<std::string> lines = child->Lines();
    return lines.empty() ? -1 : std::atoi(lines[0].c_str());
  };
  // A power action for a machine the host does not have still reads the host on a session.
  const auto& host = sim_->hosts().front();
  EXPECT_EQ(call("/vmware/action", bj::serialize(bj::object{{"uuid", host.uuid},
                                                            {"ipAddress", host.address},
                                                            {"actionType", "START-VM"},
                                                            {"instanceId", "no-such-instance"},
                                                            {"guestName", "none"},
                                                            {"name", "none"}})),
            404);
  EXPECT_EQ(call("/vmware/validate", R"({"port":443,"protocol":"https","address":")" + vcenter_ +
                                         R"(","username":"user","password":"pass"})"),
            200);

  EXPECT_GE(served("Login"), 1);
  EXPECT_LE(served("Login"), 3) << "logins to the vCenter with one user";
  plugin_->Signal(SIGINT);
  ASSERT_EQ(plugin_->Wait(seconds(30)), 0);
  EXPECT_EQ(OpenSessions(), 0);
}

}  // namespace
}  // namespace vmwp
