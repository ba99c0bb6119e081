// The Collect command against tools/vcsim, beside the running plug-in: for a vCenter-managed
// host and a stand-alone ESXi host every kind this build has prints messages whose bodies and
// headers are those the plug-in sends to tools/agent-core for the same target.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "app/bootstrap.h"
#include "config/config.h"
#include "support/process.h"

namespace vmwp {
namespace {

namespace ts = testsupport;
namespace bj = boost::json;
using std::chrono::seconds;

const std::string kPlugin = VMWP_BINARY_DIR "/platform-vmware-plugin";
const std::string kAgentCore = VMWP_BINARY_DIR "/tools/agent-core/agent-core";
constexpr const char* kPassword = "pass";

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// A message as sent or printed: target address, kind, path, headers (lower-case names, first
// value) and body.
struct Message {
  std::string target, kind, path;
  std::map<std::string, std::string> headers;
  bj::value body;
};

std::map<std::string, std::string> Headers(const bj::object& h) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : h) {
    const std::string name = Lower(std::string(k));
    // The transaction ID differs per cycle; length and host belong to the HTTP framing.
    if (name == "x-request-id" || name == "content-length" || name == "host") continue;
    out[name] =
        v.is_array() ? bj::value_to<std::string>(v.as_array().at(0)) : bj::value_to<std::string>(v);
  }
  return out;
}

// Simulated values that move between two collections (times) are replaced by a marker, so that
// two collections of the same target compare equal.
void Normalise(bj::value& v) {
  if (v.is_object()) {
    for (auto& [k, m] : v.as_object()) Normalise(m);
  } else if (v.is_array()) {
    for (auto& e : v.as_array()) Normalise(e);
  } else if (v.is_string()) {
    const auto& s = v.as_string();
    if (s.size() >= 20 && s[4] == '-' && s[7] == '-' && s[10] == 'T') v = "<time>";
  }
}

// The kinds whose simulated values differ between two collections of the same target: the
// simulator's performance samples are random and the event stream holds each collection's own
// logins. Their bodies are compared by shape (member names and kinds of values).
const std::set<std::string> kMovingKinds = {"performance", "events",
                                            "genericperformancecounterinfo"};

bj::value Shape(const bj::value& v) {
  if (v.is_object()) {
    bj::object out;
    for (const auto& [k, m] : v.as_object()) out[k] = Shape(m);
    return out;
  }
  if (v.is_array()) {
    bj::array out;
    if (!v.as_array().empty()) out.push_back(Shape(v.as_array().front()));
    return out;
  }
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  return v;
}

struct CollectRun {
  int status = -1;
  std::vector<Message> printed;
  std::vector<std::string> summary;  // standard error
  std::string all;                   // everything written
};

class CollectCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ts::MakeTempDir("vmwp-collect");
    ASSERT_FALSE(dir_.empty());
    std::mt19937 rng(std::random_device{}());
    // Two loopback networks of their own (the vCenter's and the stand-alone host's), so that
    // parallel runs do not meet on port 443. The stand-alone host's management address is its
    // own listen address.
    const std::string second = std::to_string(100 + rng() % 100);
    const unsigned third = 1 + rng() % 250;
    prefix_ = "127." + second + "." + std::to_string(third) + ".";
    esx_prefix_ = "127." + second + "." + std::to_string(third + 1) + ".";
    vcenter_ = prefix_ + "1";
    esx_ = esx_prefix_ + "11";
    std::filesystem::create_directories(dir_ + "/vc");
    std::filesystem::create_directories(dir_ + "/esx");
    vc_sim_ = ts::Simulator::Start({"-listen", vcenter_ + ":443", "-host-ip", prefix_,
                                    "-serve-hosts", "-cluster-host", "1", "-vm", "1"},
                                   dir_ + "/vc");
    ASSERT_NE(vc_sim_, nullptr) << "simulator did not start (port 443 needs root)";
    esx_sim_ = ts::Simulator::Start(
        {"-esx", "-listen", esx_ + ":443", "-host-ip", esx_prefix_, "-vm", "1"}, dir_ + "/esx");
    ASSERT_NE(esx_sim_, nullptr);
    ASSERT_EQ(esx_sim_->hosts().size(), 1U);
    ASSERT_FALSE(vc_sim_->hosts().empty());
    managed_ = vc_sim_->hosts().front().address;
    ts::WriteFile(dir_ + "/ca.pem",
                  ts::ReadFile(vc_sim_->ca_file()) + ts::ReadFile(esx_sim_->ca_file()));

    bj::array hosts;
    hosts.push_back(bj::object{{"regID", "reg-managed"},
                               {"address", managed_},
                               {"username", "user"},
                               {"password", kPassword},
                               {"uuid", vc_sim_->hosts().front().uuid},
                               {"guid", "guid-managed"},
                               {"vcenterIP", vcenter_}});
    hosts.push_back(bj::object{{"regID", "reg-esx"},
                               {"address", esx_},
                               {"username", "user"},
                               {"password", kPassword},
                               {"uuid", esx_sim_->hosts().front().uuid},
                               {"guid", "guid-esx"}});
    ts::WriteFile(dir_ + "/hosts.json", bj::serialize(hosts));

    bj::object intervals, brokers;
    const std::map<std::string, std::string> brokerKey = {
        {"performance", "performance"},
        {"services", "service"},
        {"events", "event"},
        {"sensors", "sensor"},
        {"datastores", "datastore"},
        {"asset", "asset"},
        {"systemstate", "systemstate"},
        {"hostsInventory", "hostsInventory"},
        {"relations", "relations"},
        {"hostsPerformance", "hostsPerformance"},
        {"genericperformancecounterinfo", "performanceCounterBrokerPath"}};
    for (auto k : config::kBroadcasterNames) intervals[k] = "3s";
    for (const auto& [kind, key] : brokerKey) {
      brokers[key] = "/b/" + kind;
      kind_of_broker_["/b/" + kind] = kind;
    }
    config_ = dir_ + "/vmware_agent_plugin_cfg.json";
    ts::WriteFile(config_, bj::serialize(bj::object{{"broadcastInterval", intervals},
                                                    {"brokerPath", brokers},
                                                    {"logLevel", "DEBUG"},
                                                    {"enableRealTimeEvent", false},
                                                    {"caBundlePath", dir_ + "/ca.pem"}}));
    // The counter file goes beside the executable: run a copy from the test's folder.
    program_ = dir_ + "/platform-vmware-plugin";
    std::filesystem::copy_file(kPlugin, program_);
    ts::WriteFile(dir_ + "/vmware_perf_counter_cfg.json",
                  R"({"performancePaths":[{"path":{"object":"cpu","counter":"usage.average"}}]})");
  }

  void TearDown() override {
    plugin_.reset();
    agent_core_.reset();
    esx_sim_.reset();
    vc_sim_.reset();
    if (!HasFailure()) ts::RemoveTree(dir_);
  }

  // Runs Collect with the arguments; `input` goes to its standard input.
  CollectRun Collect(const std::vector<std::string>& args, const std::string& input = "",
                     const std::vector<std::string>& env = {}, std::string program = "") {
    if (program.empty()) program = program_;
    std::string command = "printf '%s' '" + input + "' | exec '" + program + "' Collect";
    for (const auto& a : args) command += " '" + a + "'";
    auto child = ts::ChildProcess::Start({"/bin/sh", "-c", command + " 2>&1"}, env);
    CollectRun r;
    if (!child) return r;
    r.status = child->Wait(seconds(180)).value_or(-1);
    for (const auto& line : child->Lines()) {
      r.all += line + "\n";
      if (!line.starts_with("{")) {
        r.summary.push_back(line);
        continue;
      }
      const auto obj = bj::parse(line).as_object();
      Message m;
      m.target = bj::value_to<std::string>(obj.at("target"));
      m.kind = bj::value_to<std::string>(obj.at("kind"));
      m.path = bj::value_to<std::string>(obj.at("path"));
      m.headers = Headers(obj.at("headers").as_object());
      m.body = obj.at("body");
      Normalise(m.body);
      r.printed.push_back(std::move(m));
    }
    return r;
  }

  // What the agent-core stand-in received, with kind and target from the headers.
  std::vector<Message> Sent() const {
    std::vector<Message> out;
    for (const auto& obj : ts::ReadJsonLines(dir_ + "/messages.jsonl")) {
      Message m;
      m.path = bj::value_to<std::string>(obj.at("path"));
      if (m.path != "/vmware/data") continue;
      m.headers = Headers(obj.at("headers").as_object());
      auto header = [&](const char* n) {
        auto it = m.headers.find(n);
        return it == m.headers.end() ? std::string() : it->second;
      };
      m.target = header("tallowmir-ipaddress");
      if (auto it = kind_of_broker_.find(header("tallowmir-plugin-broker-path"));
          it != kind_of_broker_.end()) {
        m.kind = it->second;
      } else if (!header("tallowmir-vcenter-id").empty()) {
        m.kind = "vcenterInfo";
        m.target = managed_;
      } else {
        m.kind = "hostsInfo";
        // The simulated stand-alone host reports a hardware UUID other than the one configured,
        // so its host information carries no address: it is the one not of the managed host.
        if (m.target.empty() && header("tallowmir-esxi-host-id") != vc_sim_->hosts().front().uuid) {
          m.target = esx_;
        }
      }
      boost::system::error_code ec;
      m.body = bj::parse(bj::value_to<std::string>(obj.at("body")), ec);
      Normalise(m.body);
      out.push_back(std::move(m));
    }
    return out;
  }

  std::string dir_, prefix_, esx_prefix_, vcenter_, esx_, managed_, config_, program_;
  std::map<std::string, std::string> kind_of_broker_;
  std::unique_ptr<ts::Simulator> vc_sim_, esx_sim_;
  std::unique_ptr<ts::ChildProcess> agent_core_, plugin_;
};

// The kinds this build collects: monitoring kinds, hostsInfo, vcenterInfo and the resource kinds
// with a collector.
std::vector<std::string> BuiltKinds() {
  const auto collectors = app::DefaultCollectors();
  std::vector<std::string> out;
  for (auto k : config::kBroadcasterNames) {
    const std::string kind(k);
    const bool resource = kind == "asset" || kind == "systemstate" || kind == "hostsInventory" ||
                          kind == "relations" || kind == "hostsPerformance" ||
                          kind == "genericperformancecounterinfo";
    if (!resource || collectors.contains(kind)) out.push_back(kind);
  }
  return out;
}

TEST_F(CollectCommand, PrintsWhatThePluginSendsForEveryBuiltKind) {
  agent_core_ = ts::ChildProcess::Start({kAgentCore, "serve", "--hosts", dir_ + "/hosts.json",
                                         "--plugin-to-core", dir_ + "/plugin-to-core.sock",
                                         "--decipher-dir", dir_, "--record",
                                         dir_ + "/messages.jsonl", "--summary-interval", "3600"});
  ASSERT_NE(agent_core_, nullptr);
  ASSERT_TRUE(agent_core_->WaitForLine("agent-core ready", seconds(30)));
  plugin_ = ts::ChildProcess::Start(
      {program_, config_, dir_ + "/plugin.log", dir_ + "/core-to-plugin.sock",
       dir_ + "/plugin-to-core.sock", dir_ + "/logger.sock"},
      {"VMWP_DECIPHER_DIR=" + dir_ + "/"});
  ASSERT_NE(plugin_, nullptr);

  // The targets of each kind: vcenterInfo comes through the vCenter session of the managed host.
  const std::vector<std::string> kinds = BuiltKinds();
  auto targets_of = [&](const std::string& kind) {
    return kind == "vcenterInfo" ? std::vector<std::string>{managed_}
                                 : std::vector<std::string>{managed_, esx_};
  };
  std::string missing;
  auto sent_all = [&] {
    const auto sent = Sent();
    missing.clear();
    for (const auto& kind : kinds) {
      for (const auto& target : targets_of(kind)) {
        if (std::none_of(sent.begin(), sent.end(),
                         [&](const Message& m) { return m.kind == kind && m.target == target; })) {
          missing += " " + kind + "@" + target;
        }
      }
    }
    return missing.empty();
  };
  ASSERT_TRUE(ts::WaitUntil(sent_all, seconds(120), std::chrono::milliseconds(500)))
      << "nothing sent of:" << missing;

  const CollectRun run = Collect({"--hosts", dir_ + "/hosts.json", "--config", config_});
  EXPECT_EQ(run.status, 0) << run.all;
  const auto sent = Sent();
  for (const auto& kind : kinds) {
    for (const auto& target : targets_of(kind)) {
      SCOPED_TRACE(kind + " of " + target);
      std::vector<const Message*> printed;
      for (const auto& m : run.printed) {
        if (m.kind == kind && m.target == target) printed.push_back(&m);
      }
      ASSERT_FALSE(printed.empty()) << run.all;
      const bool matched = std::any_of(printed.begin(), printed.end(), [&](const Message* p) {
        return std::any_of(sent.begin(), sent.end(), [&](const Message& s) {
          const bool same_body =
              kMovingKinds.contains(kind) ? Shape(s.body) == Shape(p->body) : s.body == p->body;
          return s.kind == kind && s.target == target && s.path == p->path &&
                 s.headers == p->headers && same_body;
        });
      });
      EXPECT_TRUE(matched) << "printed: " << bj::serialize(printed.front()->body);
    }
  }
  // One summary line per target and step, every one without error.
  for (const auto& target : {managed_, esx_}) {
    for (const auto& kind : kinds) {
      EXPECT_TRUE(std::any_of(run.summary.begin(), run.summary.end(),
                              [&](const std::string& l) {
                                return l.starts_with("target=" + target + " kind=" + kind +
                                                     " messages=") &&
                                       l.ends_with(" error=none");
                              }))
          << target << " " << kind << "\n"
          << run.all;
    }
  }
}

TEST_F(CollectCommand, StandAloneHostByUrlWithPasswordOnStandardInput) {
  const CollectRun run = Collect({"--url", "https://" + esx_ + "/sdk", "--user", "user", "--kind",
                                  "services", "--kind", "hostsInfo", "--config", config_},
                                 std::string(kPassword) + "\n");
  EXPECT_EQ(run.status, 0) << run.all;
  std::set<std::string> kinds;
  for (const auto& m : run.printed) kinds.insert(m.kind);
  EXPECT_EQ(kinds, (std::set<std::string>{"services", "hostsInfo"})) << run.all;
  // Every session logged out; no checksum file beside the configuration.
  EXPECT_EQ(std::atoi(esx_sim_->Control(esx_, "/control/sessions").body.c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/platform_vmware_checksum_cfg.json"));
}

// Started through a link in another folder, as the package's link in /usr/bin does: the counter
// file beside the real executable is read, for the vCenter itself and for one of its hosts.
TEST_F(CollectCommand, VCenterAndManagedHostByUrlThroughALink) {
  std::filesystem::create_directories(dir_ + "/bin");
  const std::string link = dir_ + "/bin/platform-vmware-plugin";
  std::filesystem::create_symlink(program_, link);
  for (const std::string& target : {vcenter_, managed_}) {
    SCOPED_TRACE(target);
    std::vector<std::string> args = {
        "--url", "https://" + target + "/sdk", "--user", "user", "--config", config_};
    if (target == vcenter_) args.push_back("--vcenter");
    const CollectRun run = Collect(args, std::string(kPassword) + "\n", {}, link);
    EXPECT_EQ(run.status, 0) << run.all;
    auto printed = [&](const std::string& kind) {
      std::vector<const Message*> out;
      for (const auto& m : run.printed) {
        if (m.kind == kind) out.push_back(&m);
      }
      return out;
    };
    EXPECT_FALSE(printed("genericperformancecounterinfo").empty()) << run.all;
    const auto state = printed("systemstate");
    ASSERT_EQ(state.size(), 1U) << run.all;
    const bool hasBoot = state.front()->body.as_object().contains("startupStatus");
    // The vCenter has no host system of its own, so no boot time; its host has one.
    EXPECT_EQ(hasBoot, target == managed_) << bj::serialize(state.front()->body);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/bin/vmware_agent_plugin.log"));
}

// Without a counter file the generic counters are optional: skipped unless asked for by name.
TEST_F(CollectCommand, GenericKindWithoutCounterFileIsSkippedUnlessAskedFor) {
  std::filesystem::remove(dir_ + "/vmware_perf_counter_cfg.json");
  const std::vector<std::string> args = {
      "--url", "https://" + esx_ + "/sdk", "--user", "user", "--config", config_};
  const CollectRun plain = Collect(args, std::string(kPassword) + "\n");
  EXPECT_EQ(plain.status, 0) << plain.all;
  EXPECT_NE(plain.all.find("kind=genericperformancecounterinfo messages=0 time=0.000s skipped="),
            std::string::npos)
      << plain.all;

  std::vector<std::string> named = args;
  named.insert(named.end(), {"--kind", "genericperformancecounterinfo"});
  const CollectRun asked = Collect(named, std::string(kPassword) + "\n");
  EXPECT_EQ(asked.status, 1) << asked.all;
}

TEST_F(CollectCommand, WrongPasswordFailsWithoutShowingIt) {
  const std::string secret = "Wr0ng-s3cret-pw";
  const CollectRun run =
      Collect({"--url", "https://" + esx_ + "/sdk", "--user", "user", "--config", config_}, "",
              {"VMWP_PASSWORD=" + secret});
  EXPECT_EQ(run.status, 1) << run.all;
  EXPECT_TRUE(run.printed.empty()) << run.all;
  EXPECT_EQ(run.all.find(secret), std::string::npos) << run.all;
  ASSERT_FALSE(run.summary.empty());
  EXPECT_TRUE(run.summary.front().starts_with("target=" + esx_ + " kind=connect ")) << run.all;
  EXPECT_EQ(run.summary.front().find("error=none"), std::string::npos) << run.all;
}

TEST_F(CollectCommand, UsageErrorsExitTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"--url", "https://" + esx_ + "/sdk", "--user", "user", "--kind", "nonsense"},
      {"--user", "user"},
      {"--url", "https://" + esx_ + "/sdk"},
      {"--url", "http://" + esx_ + "/sdk", "--user", "user"},
      {"--hosts", dir_ + "/hosts.json", "--url", "https://" + esx_ + "/sdk"},
      {"--password", "x"},
  };
  for (const auto& args : cases) {
    const CollectRun run = Collect(args, "", {"VMWP_PASSWORD=pass"});
    EXPECT_EQ(run.status, 2) << args.front() << "\n" << run.all;
    EXPECT_TRUE(run.printed.empty());
  }
}

}  // namespace
}  // namespace vmwp
