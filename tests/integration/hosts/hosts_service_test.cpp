// The hosts service end to end: tools/vcsim as the target, tools/agent-core as the agent core
// (web function, decipher service, heartbeat and registration paths), the real clients,
// heartbeats and registration, and the plug-in server's host-list update route.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/client.h"
#include "agent/plugin_server.h"
#include "agent/socket.h"
#include "agent/web_function.h"
#include "hosts/service.h"
#include "hosts/update_route.h"
#include "log/log.h"
#include "log/writer.h"
#include "support/process.h"
#include "vsphere/client.h"
#include "vsphere/http_client.h"

namespace vmwp::hosts {
namespace {

using namespace std::chrono_literals;

// VMWP_BINARY_DIR is a string literal from the build, joined to the path by the preprocessor's
// literal concatenation. The tests run this binary in two modes: "serve" as the agent core, and
// "call" as a client of the plug-in server.
const std::string kAgentCore = VMWP_BINARY_DIR "/tools/agent-core/agent-core";

namespace ts = testsupport;

// The limit bounds a failing wait. The predicate runs repeatedly, so it has to read fresh state on
// each call.
bool Eventually(const std::function<bool()>& pred, std::chrono::seconds limit = 60s) {
  return ts::WaitUntil(pred, limit);
}

// One ESXi simulator for the whole program.
class Simulator : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = ts::MakeTempDir("vmwp-hosts-sim");
    // The same user and password are written into each host entry by HostJson; change them
    // together.
    sim = ts::Simulator::Start({"-esx", "-user", "root", "-pass", "pw"}, dir_);
    ASSERT_NE(sim, nullptr) << "simulator did not start (run bash tools/vcsim/build.sh)";
    const std::string& url = sim->url();
    const auto at = url.rfind('@');
    address = url.substr(at + 1, url.rfind("/sdk") - at - 1);
    vsphere::SetTransportSettings({{false, sim->ca_file()}});
  }
  // The simulator goes first because it was started with this directory.
  void TearDown() override {
    sim.reset();
    ts::RemoveTree(dir_);
  }
  // ASSERT_EQ returns from this function alone, so after a failed control call the calling test is
  // marked failed but carries on.
  void Control(const std::string& path) const {
    ASSERT_EQ(sim->Control(address, path).status, 200) << path;
  }
  std::unique_ptr<ts::Simulator> sim;
  std::string address;

 private:
  std::string dir_;
};
Simulator* g_sim = nullptr;
// A namespace-scope initializer runs before main, so the environment is registered before the
// tests start. GoogleTest takes ownership of the object; g_sim is a borrowed pointer to it.
[[maybe_unused]] ::testing::Environment* const kEnv =
    ::testing::AddGlobalTestEnvironment(g_sim = new Simulator);

// One request as agent-core wrote it to requests.jsonl. Header lookup is case-sensitive, so tests
// must spell names as they were recorded.
struct Record {
  std::string path;
  std::map<std::string, std::string> headers;  // first value of each
};

// Each test gets its own directory, sockets, agent-core process and service, but shares the one
// simulator. A test writes the host list, starts the core, then builds the service; the plug-in
// server is needed only for tests that call the update route.
class HostsServiceIT : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vmwp-hosts-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    cfg_.Watchdog.PingInterval = "200ms";
    cfg_.Watchdog.MaxAttemptInterval = "400ms";
    // This cap is the last rung of the wait ladder in the failing-health test: 1.6s doubled would
    // be 3.2s, and is cut to 2s. Changing it means changing that ladder.
    cfg_.ReconnectMaxInterval = "2s";
    log::Config lc;
    // Static, so every test in the process gets a different logger name: hosts-it-0, hosts-it-1
    // and so on.
    static int loggers = 0;
    lc.Name = "hosts-it-" + std::to_string(loggers++);
    lc.LogLevel = log::kLevelDebug;
    lc.Destination = log::kDestMemory;
    auto [lg, err] = log::Create(lc);
    ASSERT_EQ(err, nullptr);
    log_ = lg;
    logOut_ = std::make_shared<log::StringWriter>();
    log_->SetWriter(logOut_);
    agent::webfunctionService decipher;
    // The same directory is given to agent-core as --decipher-dir, so both sides work on the same
    // files.
    decipher.Dir = dir_ + "/";
    web_ = agent::NewWebFunctionService(decipher);
    agentClient_ = std::make_unique<agent::ClientImpl>(dir_ + "/core.sock");
    std::tie(ctx_, cancel_) = WithCancel(Context::Background());
    // Drains the reload channel so that whoever signals on it has a receiver. The loop takes no
    // stop token; it ends when Receive returns false after ctx_ is cancelled.
    reloadReader_ = std::jthread([this] {
      while (reload_.Receive(ctx_)) {
      }
    });
  }
  // The order matters. Cancelling first lets the server and reader threads finish; joining either
  // before that would hang. The service goes while the client, log and channels it was built with
  // still exist, and the reader outlives it to take late signals. Health is restored because the
  // next test uses the same simulator.
  void TearDown() override {
    cancel_();
    if (server_.joinable()) server_.join();
    svc_.reset();
    reloadReader_ = {};
    core_.reset();
    g_sim->Control("/control/health?fail=0");
    std::filesystem::remove_all(dir_);
  }

  // Every host points at the one simulator and differs only in its identifiers: "u1" gives guid
  // "g-u1" and KeyName "k-u1". The uuid is inserted without escaping, so it must not contain
  // quotes or backslashes.
  std::string HostJson(const std::string& uuid) const {
    return R"({"address":")" + g_sim->address + R"(","username":"root","password":"pw","uuid":")" +
           uuid + R"(","guid":"g-)" + uuid + R"(","KeyName":"k-)" + uuid + R"("})";
  }
  // Writes a temporary file and renames it over the old list, so a reader sees either the old list
  // or the new one, not half of it. The unnamed stream is closed at the end of its statement,
  // before the rename. No uuids gives "[]".
  void WriteHosts(const std::vector<std::string>& uuids) {
    std::string body = "[";
    for (std::size_t i = 0; i < uuids.size(); ++i) body += (i ? "," : "") + HostJson(uuids[i]);
    std::ofstream(dir_ + "/hosts.json.tmp") << body << "]";
    std::filesystem::rename(dir_ + "/hosts.json.tmp", dir_ + "/hosts.json");
  }
  // Each fault becomes its own pair of arguments, for example "--fault heartbeat=401". Waiting for
  // the ready line keeps the test from building the service before the core is up.
  void StartCore(std::vector<std::string> faults = {}) {
    std::vector<std::string> argv = {kAgentCore,         "serve",
                                     "--hosts",          dir_ + "/hosts.json",
                                     "--plugin-to-core", dir_ + "/core.sock",
                                     "--decipher-dir",   dir_,
                                     "--record",         dir_ + "/requests.jsonl"};
    for (const auto& f : faults) {
      argv.push_back("--fault");
      argv.push_back(f);
    }
    core_ = ts::ChildProcess::Start(argv);
    ASSERT_NE(core_, nullptr);
    ASSERT_TRUE(core_->WaitForLine("agent-core ready", 60s)) << "agent-core did not start";
  }
  void BuildService() {
    ServiceDeps deps;
    // A copy: changes a test makes to cfg_ after this point do not reach the service.
    deps.cfg = std::make_shared<const config::Config>(cfg_);
    deps.log = log_.get();
    auto m = NewServiceWith(ctx_, *agentClient_, "tx-it", *web_, reload_, reconnect_, event_,
                            std::move(deps));
    ASSERT_TRUE(m.ok()) << ErrorText(m.error());
    svc_ = *m;
  }
  // A plug-in server serving the host-list update route.
  void StartPluginServer() {
    // The socket is opened here rather than in the thread, so it exists by the time this function
    // returns and a call to the route can follow directly.
    auto listener = agent::ListenPipe(dir_ + "/plugin.sock");
    ASSERT_TRUE(listener.ok()) << ErrorText(listener.error());
    auto server = agent::NewPluginServer(cfg_.PluginPath);
    // The handler gets the same event_ channel as the service, which is how a call to the route
    // leads to a host-list update.
    server->RegisterRoute(agent::RouteKey::HostsUpdate, HostsUpdateHandler(event_));
    server_ = std::jthread([this, s = std::move(server), l = std::move(*listener)]() mutable {
      (void)s->Process(ctx_, std::move(l), "tx-server");
    });
  }
  // Exit code 0 covers the call itself; the effects on the hosts come later, so tests wait for
  // them with Eventually.
  void CallUpdateRoute() {
    auto call = ts::ChildProcess::Start(
        {kAgentCore, "call", cfg_.PluginPath.HostsUpdate, "--socket", dir_ + "/plugin.sock"});
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->Wait(60s), 0);
  }
  // Reads the whole file again on each call, since agent-core appends while the test polls. A file
  // that does not exist yet gives an empty list.
  std::vector<Record> Records() const {
    std::vector<Record> out;
    std::ifstream in(dir_ + "/requests.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      boost::system::error_code ec;
      auto v = boost::json::parse(line, ec);
      // The last line may be only partly written; it is skipped now and read by a later poll.
      if (ec || !v.is_object()) continue;
      Record r;
      r.path = v.at("path").as_string().c_str();
      for (const auto& [k, vals] : v.at("headers").as_object()) {
        if (vals.is_array() && !vals.as_array().empty()) {
          r.headers[std::string(k)] = vals.as_array()[0].as_string().c_str();
        }
      }
      out.push_back(std::move(r));
    }
    return out;
  }
  std::vector<Record> At(const std::string& path, const std::string& method = "") const {
    std::vector<Record> out;
    for (auto& r : Records()) {
      if (r.path != path) continue;
      // Indexing a missing header yields an empty string, so a request without the method header
      // does not match a given method. An empty method argument accepts any request on the path.
      if (!method.empty() && r.headers["Tallowmir-Communication-Method"] != method) continue;
      out.push_back(r);
    }
    return out;
  }
  // Counter values stay text and keep the order in which the requests were recorded.
  std::vector<std::string> Counters(const std::string& uuid) const {
    std::vector<std::string> out;
    for (auto& r : At(cfg_.AgentPath.Heartbeat, "POST")) {
      if (r.headers["Tallowmir-Esxi-Host-Id"] == uuid) {
        out.push_back(r.headers["Tallowmir-Platform-Heartbeat-Counter"]);
      }
    }
    return out;
  }
  std::string Log() const { return logOut_->Contents(); }

  config::Config cfg_;
  std::string dir_;
  log::LogPtr log_;
  std::shared_ptr<log::StringWriter> logOut_;
  agent::WebFunctionServicePtr web_;
  std::unique_ptr<agent::ClientImpl> agentClient_;
  Context ctx_;
  CancelFunc cancel_;
  BoolChannel reload_, reconnect_, event_;
  std::unique_ptr<ts::ChildProcess> core_;
  ManagerPtr svc_;
  std::jthread reloadReader_;
  std::jthread server_;
};

TEST_F(HostsServiceIT, HeartbeatsCountAndUpdatesRegisterAndDeregister) {
  WriteHosts({"u1"});
  StartCore();
  BuildService();
  StartPluginServer();
  // Rebuilds by the first reconnection cycle restart the counter; the accepted heartbeats of one
  // heartbeat count 0, 1, 2, ...
  ASSERT_TRUE(Eventually([&] {
    auto c = Counters("u1");
    return std::find(c.begin(), c.end(), "3") != c.end();
  }));
  auto counters = Counters("u1");
  auto it = counters.begin();
  for (const char* want : {"0", "1", "2", "3"}) {
    // Each search starts at the previous match, so this checks for an ordered subsequence: 0, 1,
    // 0, 1, 2, 3 passes although the counter restarted once.
    it = std::find(it, counters.end(), want);
    ASSERT_NE(it, counters.end()) << want;
  }
  EXPECT_TRUE(At(cfg_.AgentPath.Registration).empty());

  // u2 added through the route: registered; u1 is not registered again.
  WriteHosts({"u1", "u2"});
  CallUpdateRoute();
  ASSERT_TRUE(Eventually([&] { return At(cfg_.AgentPath.Registration).size() == 1; }));
  ASSERT_TRUE(Eventually([&] { return svc_->GetAllHosts().size() == 2; }));
  ASSERT_TRUE(Eventually([&] { return !Counters("u2").empty(); }));
  EXPECT_EQ(Counters("u2")[0], "0");

  // u1 removed: one deregistration with the DELETE headers.
  WriteHosts({"u2"});
  CallUpdateRoute();
  ASSERT_TRUE(Eventually([&] { return !At(cfg_.AgentPath.Heartbeat, "DELETE").empty(); }));
  ASSERT_TRUE(Eventually([&] { return svc_->GetAllHosts().size() == 1; }));
  auto deletes = At(cfg_.AgentPath.Heartbeat, "DELETE");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].headers["Tallowmir-Esxi-Host-Id"], "u1");
  EXPECT_EQ(deletes[0].headers["Tallowmir-Agent-Delete-Source"], "UninstalledEndpoint");
  EXPECT_EQ(deletes[0].headers["Tallowmir-Plugin-Force-Send"], "true");
  EXPECT_EQ(deletes[0].headers["Tallowmir-Ipaddress"], g_sim->address);
  EXPECT_TRUE(deletes[0].headers.contains("Tallowmir-Agent-Delete-Timestamp"));
  // Still one: removing u1 must not make u2 register a second time.
  EXPECT_EQ(At(cfg_.AgentPath.Registration).size(), 1u);
  EXPECT_TRUE(svc_->GetAllHosts().contains("u2"));
  EXPECT_EQ(Log().find("pw\""), std::string::npos);  // no password in the log
}

TEST_F(HostsServiceIT, HeartbeatAnswered401RegistersTheHost) {
  WriteHosts({"u1"});
  StartCore({"heartbeat=401"});
  BuildService();
  ASSERT_TRUE(Eventually([&] { return !At(cfg_.AgentPath.Registration).empty(); }));
  // The counter is not advanced by refused heartbeats.
  for (const auto& c : Counters("u1")) EXPECT_EQ(c, "0");
}

// The waits logged as "reconnect after : W" from position `from` of the log.
std::vector<std::string> Waits(const std::string& log, std::size_t from) {
  std::vector<std::string> out;
  const std::string key = "reconnect after : ";
  for (auto p = log.find(key, from); p != std::string::npos; p = log.find(key, p + 1)) {
    auto start = p + key.size();
    // Takes the rest of the line, so "reconnect after : 1.6s" gives "1.6s". If no newline follows,
    // substr stops at the end of the log.
    out.push_back(log.substr(start, log.find('\n', start) - start));
  }
  return out;
}

TEST_F(HostsServiceIT, FailingHealthStartsGrowingReconnectionCyclesUntilItPasses) {
  WriteHosts({"u1"});
  StartCore();
  BuildService();
  ASSERT_TRUE(
      Eventually([&] { return Log().find("exit from reconnecting hosts") != std::string::npos; }));
  ASSERT_TRUE(Eventually([&] { return !Counters("u1").empty(); }));

  // Skips the waits of the start-up cycle, so that only those logged after health begins to fail
  // are compared.
  const std::size_t mark = Log().size();
  g_sim->Control("/control/health?fail=1");
  ASSERT_TRUE(Eventually([&] { return Waits(Log(), mark).size() >= 4; }));
  // Each wait doubles the one before (the ladder may start above 100 ms: the attempts of the
  // last cycle are reset only by a passed check after it).
  const std::vector<std::string> ladder = {"100ms", "200ms", "400ms", "800ms", "1.6s", "2s"};
  auto waits = Waits(Log(), mark);
  auto first = std::find(ladder.begin(), ladder.end(), waits[0]);
  // Four waits must fit in the six rungs, so the first may be at index 2 at most: 400ms, 800ms,
  // 1.6s, 2s. A value not on the ladder gives index 6 and stops the test before the loop reads
  // past the end.
  ASSERT_LE(first - ladder.begin(), 2) << waits[0];
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(waits[i], *(first + i)) << i;

  // Both marks are taken before health is restored, so an earlier exit message or heartbeat cannot
  // satisfy the waits below.
  const std::size_t recovered = Log().size();
  const std::size_t beats = Counters("u1").size();
  g_sim->Control("/control/health?fail=0");
  ASSERT_TRUE(Eventually(
      [&] { return Log().find("exit from reconnecting hosts", recovered) != std::string::npos; }));
  ASSERT_TRUE(Eventually([&] { return Counters("u1").size() > beats; }));
  EXPECT_EQ(svc_->GetAllHosts().size(), 1u);
}

TEST_F(HostsServiceIT, SessionEndedByTheServerRebuildsTheTarget) {
  WriteHosts({"u1"});
  StartCore();
  BuildService();
  ASSERT_TRUE(
      Eventually([&] { return Log().find("exit from reconnecting hosts") != std::string::npos; }));
  // Kept to tell the rebuilt target from the old one: the wait below ends when u1 has a different
  // client.
  auto before = svc_->GetAllHosts().at("u1").Client;
  g_sim->Control("/control/end-sessions");
  auto failed = before->GetHostInfo({"HostSystem"}, {"summary"});  // reports the lost session
  EXPECT_FALSE(failed.ok());
  ASSERT_TRUE(Eventually([&] {
    // One snapshot serves both checks, and contains() comes first because at() throws if u1 is
    // absent during the rebuild.
    auto all = svc_->GetAllHosts();
    return all.contains("u1") && all.at("u1").Client != before;
  }));
  auto after = svc_->GetAllHosts().at("u1").Client->GetHostInfo({"HostSystem"}, {"summary"});
  EXPECT_TRUE(after.ok()) << ErrorText(after.error());
}

}  // namespace
}  // namespace vmwp::hosts
