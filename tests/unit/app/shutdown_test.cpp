// Stopping and reloading the plug-in while work is stuck: a route held by a host that does not
// answer, or a host-list update nobody takes, does not hold up an interrupt or the shutdown route;
// a collection held in the old broadcaster table does not hold up a reload, and a reload still
// joining its old table does not hold up the next one.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>

#include "agent/client.h"
#include "app/plugin_handler.h"
#include "broadcast/loop.h"
#include "broadcast/metric_broadcasters.h"
#include "core/signal.h"
#include "unit/broadcast/fakes.h"
#include "unit/collect/fakes.h"

namespace vmwp::app {
namespace {

using namespace std::chrono_literals;
using agent::RouteKey;

constexpr auto kBound = 10s;  // generous: every stop below takes milliseconds when it works

// A condition the test waits for, set from another thread.
class Flag {
 public:
  void Set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool Await(std::chrono::nanoseconds d = kBound) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// The plug-in server, with every handler reporting when it has started.
class WatchedServer final : public agent::PluginServer {
 public:
  explicit WatchedServer(agent::PluginServerPtr inner) : inner_(std::move(inner)) {}
  void RegisterRoute(RouteKey key, agent::HandleRoute handler) override {
    inner_->RegisterRoute(key, [this, key, handler = std::move(handler)](const agent::Request& r) {
      Entered(key).Set();
      return handler(r);
    });
  }
  Error Process(const Context& ctx, agent::UniqueFd listener, std::string_view tx) override {
    return inner_->Process(ctx, std::move(listener), tx);
  }
  bool AwaitEntered(RouteKey key) { return Entered(key).Await(); }

 private:
  // The flag of a route, made on first use; map nodes stay put, so the reference outlives the lock.
  Flag& Entered(RouteKey key) {
    std::lock_guard lock(mu_);
    return entered_[key];
  }

  agent::PluginServerPtr inner_;
  std::mutex mu_;  // guards entered_: handlers and the test look flags up from their own threads
  std::map<RouteKey, Flag> entered_;
};

config::PluginPath Paths() {
  config::PluginPath p;
  p.ReloadConfig = "/vmware/reloadConfig";
  return p;
}

// The plug-in's server over a socket in a fresh directory, with the routes' dispatch reading a
// host that does not answer, and a host-list update channel that nobody reads.
class Plugin {
 public:
  Plugin() {
    char dir[] = "/tmp/vmwp-shutdown-XXXXXX";
    if (::mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = dir;
    socket_ = dir_ + "/core-to-plugin.sock";
    vm->systems["10.0.0.1"] = {collect::testing::System("host-1", {"10.0.0.1"})};
    vm->onHostSystems = stuck.Hook();

    auto watched = std::make_unique<WatchedServer>(agent::NewPluginServer(Paths()));
    routes = watched.get();
    server.Server = std::move(watched);
    server.Cfg.PluginPath = Paths();
    server.Cfg.BroadcastInterval["sensors"] = "10ms";
    server.Event = hosts::BoolChannel(0);
    server.Dispatch = collect::NewMonitoringDispatch(Deps());
    server.CtxReloadCfg = &reload_ctx;
    server.CancelReload = &reload_cancel;
  }
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  ~Plugin() {
    cancel_server();
    // A stop that failed leaves work stuck: release what the test can, so that it ends.
    if (done.valid()) {
      for (int i = 0; i < 600 && done.wait_for(100ms) != std::future_status::ready; ++i) {
        (void)server.Event.TryReceive();
      }
    }
    for (auto& call : calls_) call.wait();
    server.Table.reset();
    std::filesystem::remove_all(dir_);
  }

  collect::DispatchDeps Deps() {
    return {vm, std::make_shared<collect::testing::FakeChecksum>(), NewRealClock(),
            [] {
              return std::make_shared<const std::vector<model::Host>>(
                  std::vector<model::Host>{collect::testing::ConfiguredHost("10.0.0.1")});
            },
            [](const vsphere::GovClient&) {}};
  }

  // Starts the table and serves the socket under `ctx`, as the wiring does; `cancel` ends it.
  void Start(const Context& ctx, CancelFunc cancel) {
    cancel_server = std::move(cancel);
    auto [reload, cancel_reload] = WithCancel(ctx);
    reload_ctx = reload;
    reload_cancel = cancel_reload;
    server.Ctx = ctx;
    if (server.StartTable) server.Table = server.StartTable(reload_ctx, server.Cfg);
    auto listener = agent::ListenPipe(socket_);
    if (!listener) throw std::runtime_error(ErrorText(listener.error()));
    done = std::async(std::launch::async, [this, ctx, fd = std::move(*listener)]() mutable {
      return server.Process(ctx, std::move(fd), "tx-server");
    });
  }

  // Calls `path` on a connection of its own; the answer comes through the returned future.
  std::shared_future<Result<agent::Response>> Call(const std::string& path) {
    agent::Request req;
    req.Path = path;
    req.Headers.SetKeyValue(agent::header::kRequestID, "tx-call");
    calls_.push_back(std::async(std::launch::async, [this, req] {
                       return agent::ExchangeOnce(socket_, req, 60s, 60s);
                     }).share());
    return calls_.back();
  }

  std::shared_ptr<collect::testing::FakeVSphere> vm =
      std::make_shared<collect::testing::FakeVSphere>();
  collect::testing::StuckHost stuck{"10.0.0.1"};
  broadcast::testing::FakeAgentClient agent_client;
  Context reload_ctx;
  CancelFunc reload_cancel;
  WatchedServer* routes = nullptr;
  PluginServerImpl server;
  std::future<Error> done;  // of Process

 private:
  std::string dir_, socket_;
  CancelFunc cancel_server;
  std::vector<std::shared_future<Result<agent::Response>>> calls_;
};

TEST(Shutdown, InterruptOrShutdownRouteEndsTheServerWhileARouteIsStuck) {
  collect::testing::LogCapture logs{"shutdown-test"};
  struct Stuck {
    const char* name;
    std::string path;
    RouteKey key;
  };
  const Stuck stuck_routes[] = {
      {"sensors route held by its host", Paths().Sensors, RouteKey::Sensors},
      {"host-list update nobody takes", Paths().HostsUpdate, RouteKey::HostsUpdate},
  };
  for (const bool interrupt : {true, false}) {
    for (const Stuck& s : stuck_routes) {
      SCOPED_TRACE(std::string(s.name) + (interrupt ? ", interrupt" : ", shutdown route"));
      Plugin p;
      auto [ctx, cancel] = interrupt ? CancelHandler() : WithCancel(Context::Background());
      p.Start(ctx, cancel);
      auto held = p.Call(s.path);
      ASSERT_TRUE(p.routes->AwaitEntered(s.key));

      if (interrupt) {
        ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
      } else {
        auto bye = p.Call(Paths().Shutdown);
        ASSERT_EQ(bye.wait_for(kBound), std::future_status::ready);
        ASSERT_TRUE(bye.get()) << ErrorText(bye.get().error());
        EXPECT_EQ(bye.get()->Status, 200);
      }
      const bool stopped = p.done.wait_for(kBound) == std::future_status::ready;
      EXPECT_TRUE(stopped) << "the server waited for the stuck handler";
      if (!stopped) continue;  // the next case still runs
      EXPECT_EQ(p.done.get(), nullptr);
      EXPECT_EQ(held.wait_for(kBound), std::future_status::ready);
    }
  }
}

TEST(Reload, EndsACollectionHeldInTheOldTable) {
  collect::testing::LogCapture logs{"reload-test"};
  Plugin p;
  p.server.StartTable = [&p](const Context& reload, const config::Config& cfg) {
    broadcast::StartOptions options;
    options.cfg = std::make_shared<const config::Config>(cfg);
    options.table["sensors"] = broadcast::NewMetricBroadcaster(
        collect::MonitoringKindOf("sensors"), collect::NewMonitoringDispatch(p.Deps()),
        "/vmware/data", "/vmware/sensor", std::make_shared<collect::testing::RecordingSender>());
    return std::shared_ptr<void>(broadcast::StartBroadcasters(p.server.Ctx, p.agent_client, reload,
                                                              "tx-table", hosts::BoolChannel(0),
                                                              std::move(options)));
  };
  auto [ctx, cancel] = WithCancel(Context::Background());
  p.Start(ctx, cancel);
  ASSERT_TRUE(p.stuck.AwaitHeld());  // the sensors loop waits on its host

  auto reload = p.Call(Paths().ReloadConfig);
  ASSERT_EQ(reload.wait_for(kBound), std::future_status::ready)
      << "the reload waited for the old table's collection";
  ASSERT_TRUE(reload.get()) << ErrorText(reload.get().error());
  EXPECT_EQ(reload.get()->Status, 200);
  EXPECT_EQ(reload.get()->Body, R"({"status":"reloaded"})");
}

TEST(Reload, OneJoiningItsOldTableDoesNotHoldUpTheNext) {
  collect::testing::LogCapture logs{"reload-test"};
  // The first table ends only when the test lets it; the later ones at once.
  Flag joining, release;
  int tables = 0;
  Plugin p;
  p.server.StartTable = [&](const Context&, const config::Config&) -> std::shared_ptr<void> {
    if (tables++ > 0) return std::make_shared<int>(0);
    return std::shared_ptr<void>(new int(0), [&](int* v) {
      joining.Set();
      release.Await(60s);
      delete v;
    });
  };
  auto [ctx, cancel] = WithCancel(Context::Background());
  p.Start(ctx, cancel);

  auto first = p.Call(Paths().ReloadConfig);
  ASSERT_TRUE(joining.Await());
  const Context first_reload_ctx = p.reload_ctx;
  auto second = p.Call(Paths().ReloadConfig);
  const bool second_done = second.wait_for(kBound) == std::future_status::ready;
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  release.Set();
  ASSERT_TRUE(second_done) << "the second reload waited for the first one's old table";
  ASSERT_TRUE(second.get());
  EXPECT_EQ(second.get()->Status, 200);
  ASSERT_EQ(first.wait_for(kBound), std::future_status::ready);
  ASSERT_TRUE(first.get());
  EXPECT_EQ(first.get()->Status, 200);
  EXPECT_EQ(tables, 3);
  // The second reload cancelled the table that the first one started.
  EXPECT_TRUE(first_reload_ctx.Cancelled());
}

}  // namespace
}  // namespace vmwp::app
