/*
 * Runs the agent-core program as a child process and talks to it over Unix sockets in a temporary
 * folder made for each test. In the earlier tests the child serves, and the plug-in's client and
 * web-function service fetch hosts or post messages to it; in the last two the test serves with
 * the plug-in server and the child is the caller. A serving child has to report that it is ready
 * before a request is sent, and has to be stopped before its record or exit status is checked.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "agent/client.h"
#include "agent/plugin_server.h"
#include "agent/web_function.h"
#include "core/context.h"
#include "support/process.h"

namespace vmwp::agent {
namespace {

const std::string kAgentCore = VMWP_BINARY_DIR "/tools/agent-core/agent-core";

namespace ts = testsupport;
using std::chrono::seconds;

class AgentCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vmwp-agentcore-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Two hosts with different fields set: the first has credentials and target addresses, the
    // second a registration id and a vCenter address, so absent fields are decoded as well.
    std::ofstream(dir_ + "/hosts.json")
        << R"([{"address":"10.0.0.1","username":"root","password":"s3cret","uuid":"u1",)"
        << R"("guid":"g1","targetIPs":["10.0.0.2"],"KeyName":"k1"},)"
        << R"({"regID":"9","address":"10.0.0.3","uuid":"u2","vcenterIP":"10.0.0.9"}])";
    webfunctionService settings;
    settings.Dir = dir_ + "/";
    svc_ = NewWebFunctionService(settings);
  }
  void TearDown() override {
    // The child is stopped first, so that it no longer uses the folder when it is removed.
    core_.reset();
    std::filesystem::remove_all(dir_);
  }
  void StartCore(std::vector<std::string> faults = {}, const std::vector<std::string>& env = {},
                 const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv = {kAgentCore,         "serve",
                                     "--hosts",          dir_ + "/hosts.json",
                                     "--plugin-to-core", dir_ + "/core.sock",
                                     "--decipher-dir",   dir_,
                                     "--record",         dir_ + "/requests.jsonl"};
    // Each fault is passed as its own option pair, for example "--fault" "decipher=500".
    for (const auto& f : faults) {
      argv.push_back("--fault");
      argv.push_back(f);
    }
    argv.insert(argv.end(), options.begin(), options.end());
    core_ = ts::ChildProcess::Start(argv, env);
    ASSERT_NE(core_, nullptr);
    // Waiting for this line keeps the first request from racing the creation of the sockets.
    ASSERT_TRUE(core_->WaitForLine("agent-core ready", seconds(20))) << "agent-core did not start";
  }
  // One attempt of the hosts service: web function, decipher, decode.
  Result<std::vector<model::Host>> FetchHosts() {
    // A new client is made for each call, and the error of the first failing step is returned as
    // it is. The transaction "tx-int" matters to callers: one test looks for it in the record,
    // another relies on it to mark real-time changes.
    ClientImpl client(dir_ + "/core.sock");
    config::Config cfg;
    auto text = svc_->GetHostsDetails("tx-int", client, cfg);
    if (!text) return text.error();
    auto value = svc_->DecryptData("tx-int", *text);
    if (!value) return value.error();
    return svc_->UnmarshalHostsData(*value);
  }

  std::string dir_;
  WebFunctionServicePtr svc_;
  std::unique_ptr<ts::ChildProcess> core_;
};

TEST_F(AgentCoreTest, HostListArrivesThroughWebFunctionAndDecipherService) {
  StartCore();
  auto hosts = FetchHosts();
  ASSERT_TRUE(hosts) << ErrorText(hosts.error());
  ASSERT_EQ(hosts->size(), 2u);
  EXPECT_EQ((*hosts)[0].Address, "10.0.0.1");
  EXPECT_EQ((*hosts)[0].Password, "s3cret");
  EXPECT_EQ((*hosts)[0].TargetIPs, std::vector<std::string>{"10.0.0.2"});
  EXPECT_EQ((*hosts)[1].RegID, "9");
  EXPECT_EQ((*hosts)[1].VCenterIP, "10.0.0.9");

  core_.reset();  // stops and flushes the record
  std::ifstream rec(dir_ + "/requests.jsonl");
  std::stringstream ss;
  ss << rec.rdbuf();
  // The record is searched as raw text, so the fragments below depend on its exact JSON spelling,
  // without spaces after the colons.
  const std::string lines = ss.str();
  EXPECT_NE(lines.find(R"("path":"/vmware/webfunction")"), std::string::npos);
  EXPECT_NE(lines.find(R"("Tallowmir-Plugin-Web-Function-Name":["GetVmwareHosts"])"),
            std::string::npos);
  EXPECT_NE(lines.find(R"("path":"/handshake")"), std::string::npos);
  EXPECT_NE(lines.find(R"("X-Request-Id":["tx-int"])"), std::string::npos);
  // The password reached the plug-in, as checked above, but must not appear in clear text in the
  // recorded requests.
  EXPECT_EQ(lines.find("s3cret"), std::string::npos);
}

// VmSize of a process in KiB; -1 when unreadable.
long VmSizeKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // Matches at the start of the line only. The 7 skips "VmSize:", and atol then passes over
    // blanks and stops at the unit, so "VmSize:   51200 kB" gives 51200.
    if (line.rfind("VmSize:", 0) == 0) return std::atol(line.c_str() + 7);
  }
  return -1;
}

// Every connection is served by a thread of its own; one that ended must not keep its stack
// (8 MiB of address space each) for the rest of a long run.
TEST_F(AgentCoreTest, EndedConnectionsKeepNoThreadStacks) {
  // One allocator arena: the arenas that overlapping connections would otherwise create reserve
  // 64 MiB of address space each, which a loaded machine could mistake for kept stacks.
  StartCore({}, {"MALLOC_ARENA_MAX=1"});
  // One fetch before the first measurement keeps what the child sets up on first use out of the
  // difference.
  ASSERT_TRUE(FetchHosts());
  const long before = VmSizeKiB(core_->pid());
  // Rules out the -1 of an unreadable status file, which would make the difference below
  // meaningless.
  ASSERT_GT(before, 0);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(FetchHosts()) << i;
  // Without joining, 100 fetches of three connections each would add over 2 GiB.
  EXPECT_LT(VmSizeKiB(core_->pid()) - before, 256 * 1024);
}

// The same fetch ends differently by failing step. A refused handshake gives a successful but
// empty host list, a failing decipher service gives an error, and a failing web function gives a
// successful empty text.
TEST_F(AgentCoreTest, Faults) {
  {
    StartCore({"handshake=403"});
    auto hosts = FetchHosts();
    ASSERT_TRUE(hosts) << ErrorText(hosts.error());
    EXPECT_TRUE(hosts->empty());
  }
  {
    StartCore({"decipher=500"});
    auto hosts = FetchHosts();
    ASSERT_FALSE(hosts);
    EXPECT_EQ(ErrorText(hosts.error()), "decryption failed");
  }
  {
    // Calls the first step alone, because the empty text it returns on this fault is what is being
    // checked.
    StartCore({"webfunction=500"});
    ClientImpl client(dir_ + "/core.sock");
    auto text = svc_->GetHostsDetails("tx", client, config::Config{});
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "");
  }
  core_.reset();
  // With the child stopped and the socket file gone, connecting itself must fail, so the error
  // comes from the dial and not from an answer.
  std::filesystem::remove(dir_ + "/decipher-service-channel");
  auto v = svc_->DecryptData("tx", "AC1:00");
  ASSERT_FALSE(v);
  EXPECT_NE(ErrorText(v.error()).find("dial unix"), std::string::npos);
}

// With --require-kinds, serving ends with exit status 1 while a kind of the plug-in's messages
// is missing and 0 once every one arrived, the kinds told apart by the configuration's broker
// paths and the real-time changes by the transaction of the host-list fetch.
TEST_F(AgentCoreTest, RequireKindsEndsWithFailureWhileAKindIsMissing) {
  const std::string example = VMWP_SOURCE_DIR "/examples/vmware_agent_plugin_cfg.json";
  auto cfg = config::Load(example);
  ASSERT_TRUE(cfg) << ErrorText(cfg.error());
  const config::BrokerPath& broker = (*cfg)->BrokerPath;
  namespace h = header;
  // The first round leaves out the real-time changes and must end with 1; the second sends them
  // too and must end with 0. Everything else is the same, so the status depends on those messages
  // alone.
  for (const bool changes : {false, true}) {
    StartCore({}, {}, {"--require-kinds", "--config", example});
    ASSERT_TRUE(FetchHosts());  // its transaction "tx-int" stands for the plug-in's start
    ClientImpl client(dir_ + "/core.sock");
    auto send = [&](const std::string& path, const ExtraHeaders& headers) {
      // The body is an empty object in each message, so the kinds differ only by path and headers.
      auto resp = client.SendJSONWithExtraHeader("", path, JsonBody(std::string("{}")), headers);
      ASSERT_TRUE(resp) << ErrorText(resp.error());
      EXPECT_EQ(resp->Status, 200) << path;
    };
    const ExtraHeaders host = {{std::string(h::kEsxiHostID), "u2"},
                               {std::string(h::kIPAddress), "10.0.0.3"}};
    auto data = [&](const std::string& brokerPath, const std::string& tx) {
      // Starts from a copy of the host headers, so the broker path and transaction of one message
      // do not leak into the next.
      ExtraHeaders headers = host;
      headers[std::string(h::kBrokerPath)] = brokerPath;
      headers[std::string(h::kRequestID)] = tx;
      send("/vmware/data", headers);
    };
    send("/vmware/data", host);                                  // hostsInfo
    send("/vmware/data", {{std::string(h::kVcenterID), "u1"}});  // vcenterInfo
    send("/vmware/heartbeat", host);
    for (const std::string* path :
         {&broker.Performance, &broker.Service, &broker.Event, &broker.Sensor, &broker.Datastore,
          &broker.Asset, &broker.Systemstate, &broker.HostsInventory, &broker.Relations,
          &broker.HostsPerformance, &broker.GenericPerfBroker}) {
      // Sent under a transaction other than the fetch's "tx-int", so the relations and host
      // inventory messages here do not count as real-time changes.
      data(*path, "tx-pass");
    }
    if (changes) {
      // The same two broker paths as in the loop above; only the transaction, now that of the
      // host-list fetch, makes them real-time changes.
      data(broker.Relations, "tx-int");
      data(broker.HostsInventory, "tx-int");
    }
    // The kinds are judged when serving ends, so the signal comes after the last message and the
    // exit status carries the verdict.
    core_->Signal(SIGINT);
    EXPECT_EQ(core_->Wait(seconds(30)), changes ? 0 : 1)
        << (changes ? "every kind arrived" : "the real-time changes are missing");
  }
}

TEST_F(AgentCoreTest, PluginServerRefusesPeersOfOtherUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer under another user";
  // mkdtemp makes the folder accessible to its owner only. Others need search permission to reach
  // the socket at all; without it the folder would refuse them and the socket's own checks would
  // go untested.
  ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
  const std::string sock = dir_ + "/core-to-plugin";
  auto listener = ListenPipe(sock);
  ASSERT_TRUE(listener);
  auto server = NewPluginServer(config::PluginPath{});
  server->RegisterRoute(RouteKey::Hosts, [](const Request&) -> Result<Response> {
    return Response{{}, "hosts", 200, {}};
  });
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Process blocks until the context is cancelled, so it runs on its own thread. The lambda owns
  // the listener and is mutable so that it can move it on.
  auto done = std::async(std::launch::async, [&, fd = std::move(*listener)]() mutable {
    return server->Process(ctx, std::move(fd), "tx");
  });
  const std::vector<std::string> call = {kAgentCore, "call", "/vmware/hosts", "--socket", sock};
  // Wraps the same call in setpriv, which switches to user and group 65534 and drops the
  // supplementary groups, so root's groups cannot grant access.
  std::vector<std::string> as_nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                        "--clear-groups"};
  as_nobody.insert(as_nobody.end(), call.begin(), call.end());

  auto own = ts::ChildProcess::Start(call);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->Wait(seconds(60)), 0) << "the plug-in's own user is served";

  auto blocked = ts::ChildProcess::Start(as_nobody);  // mode 0600 keeps other users out
  ASSERT_NE(blocked, nullptr);
  EXPECT_EQ(blocked->Wait(seconds(60)), 2);

  // Even with the socket opened up, the peer-credential check refuses the other user.
  ASSERT_EQ(::chmod(sock.c_str(), 0666), 0);
  auto refused = ts::ChildProcess::Start(as_nobody);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->Wait(seconds(60)), 2);

  // Cancelling has to come before get(), which would otherwise wait forever; a null result means
  // the server ended without an error.
  cancel();
  EXPECT_EQ(done.get(), nullptr);
}

// `agent-core call NAME --config CFG` posts to the route the configuration names and prints the
// answer's status and body; its exit status tells 200 from another status and from a failure.
TEST_F(AgentCoreTest, CallByRouteNameFromConfiguration) {
  const std::string sock = dir_ + "/core-to-plugin";
  const std::string cfg = dir_ + "/plugin.json";
  // Must name the same paths as `paths` below: the child resolves route names through this file,
  // while the server registers its handlers under `paths`.
  std::ofstream(cfg) << R"({"pluginPath":{"action":"/custom/action",)"
                     << R"("validateConnection":"/custom/validate"}})";
  auto listener = ListenPipe(sock);
  ASSERT_TRUE(listener);
  config::PluginPath paths;
  paths.Action = "/custom/action";
  paths.ValidateConnection = "/custom/validate";
  auto server = NewPluginServer(paths);
  server->RegisterRoute(RouteKey::Action, [](const Request& r) -> Result<Response> {
    // Echoing the body shows that it arrived unchanged, and the 400 gives the child an answer that
    // is not a success.
    return Response{{}, "refused " + r.Body, 400, {}};
  });
  server->RegisterRoute(RouteKey::ValidateConnection, [](const Request& r) -> Result<Response> {
    return Response{{}, "valid " + r.Body, 200, {}};
  });
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto done = std::async(std::launch::async, [&, fd = std::move(*listener)]() mutable {
    return server->Process(ctx, std::move(fd), "tx");
  });

  struct Case {
    std::vector<std::string> args;
    int exit_status;
    // The expected output lines, status first and body second; empty when the call fails before
    // there is an answer.
    std::vector<std::string> lines;
  };
  const std::string action = R"({"instanceId":"vm-1","actionType":"START-VM"})";
  const std::string credential = R"({"address":"10.0.0.1","username":"root","password":"pw"})";
  // Exit status 0 stands for an answer of 200, 1 for another status and 2 for no answer. "action"
  // with the configuration is answered 400 and so gives 1, while without it the name cannot be
  // resolved and gives 2. "/custom/validate" is already a path and needs no configuration.
  const std::vector<Case> cases = {
      {{"action", "--config", cfg, "--body", action}, 1, {"400", "refused " + action}},
      {{"validateConnection", "--config", cfg, "--body", credential},
       0,
       {"200", "valid " + credential}},
      {{"/custom/validate", "--body", "{}"}, 0, {"200", "valid {}"}},
      {{"nosuchroute", "--config", cfg}, 2, {}},
      {{"action"}, 2, {}},  // a name needs the configuration
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {kAgentCore, "call"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The socket is given in the failing cases as well, so their status 2 comes from the route
    // name and not from a missing socket.
    argv.insert(argv.end(), {"--socket", sock});
    auto call = ts::ChildProcess::Start(argv);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->Wait(seconds(60)), c.exit_status) << c.args[0];
    EXPECT_EQ(call->Lines(), c.lines) << c.args[0];
  }

  cancel();
  EXPECT_EQ(done.get(), nullptr);
}

}  // namespace
}  // namespace vmwp::agent
