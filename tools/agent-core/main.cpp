// agent-core: a local stand-in for the agent core.
//
//   agent-core serve --hosts hosts.json [--plugin-to-core PIPE] [--decipher-dir DIR]
//                    [--record requests.jsonl] [--fault heartbeat=401 ...] [--delay 200]
//                    [--summary-interval 10] [--require-kinds] [--plugin BIN --config CFG
//                     --log LOG --core-to-plugin PIPE --logger-pipe PIPE]
//   agent-core call /vmware/hostsUpdate [--socket PIPE] [--body JSON]
//   agent-core call action --config CFG [--socket PIPE] --body '{"instanceId":...}'
//   agent-core call validateConnection --config CFG [--socket PIPE] --body '{"address":...}'
// A route given by name is looked up in the configuration's "pluginPath"; the answer's status
// and body are printed (exit status 0 for 200, 1 for another status, 2 when the call failed).
//
// Summaries name the kinds of the plug-in's messages per target (kinds.h), by the broker paths
// of the configuration given with --config. They end with the line of the kinds seen and
// missing; with --require-kinds, serving ends with exit status 1 when a kind is missing.
//
// While serving, the faults can be replaced on the plug-in's socket (an empty body clears them):
//   agent-core call /control/faults --socket PLUGIN_TO_CORE --body "heartbeat=500 data=500"
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "agent/client.h"
#include "config/config.h"
#include "stand_in.h"

extern char** environ;

namespace {

using vmwp::agentcore::Options;

int Call(const std::string& socket, const std::string& route, const std::string& body) {
  vmwp::agent::Request req;
  req.Path = route;
  req.Body = body;
  auto resp =
      vmwp::agent::ExchangeOnce(socket, req, std::chrono::seconds(10), std::chrono::seconds(120));
  if (!resp) {
    std::fprintf(stderr, "agent-core call: %s\n", vmwp::ErrorText(resp.error()).c_str());
    return 2;
  }
  std::printf("%d\n%s\n", resp->Status, resp->Body.c_str());
  return resp->Status == 200 ? 0 : 1;
}

pid_t StartPlugin(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);  // the child gets the signals the parent blocks
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "agent-core: cannot start %s: %s\n", args[0], std::strerror(rc));
    return -1;
  }
  return pid;
}

int Serve(Options options, const std::vector<std::string>& plugin_argv, int summary_seconds,
          bool require_kinds) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

  vmwp::agentcore::StandIn stand_in(std::move(options));
  if (vmwp::Error err = stand_in.Start()) {
    std::fprintf(stderr, "agent-core: %s\n", vmwp::ErrorText(err).c_str());
    return 1;
  }
  std::printf("agent-core ready\n");
  std::fflush(stdout);
  pid_t child = plugin_argv.empty() ? -1 : StartPlugin(plugin_argv);
  int status = 0;
  for (;;) {
    timespec ts{summary_seconds > 0 ? summary_seconds : 3600, 0};
    int sig = sigtimedwait(&set, nullptr, &ts);
    if (sig < 0) {
      if (summary_seconds > 0) std::fprintf(stderr, "%s", stand_in.Summary().c_str());
      continue;
    }
    if (sig == SIGCHLD) {
      if (child > 0 && waitpid(child, &status, WNOHANG) == child) {
        std::fprintf(stderr, "agent-core: plug-in exited with status %d\n",
                     WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        child = -1;
        break;
      }
      continue;
    }
    break;  // SIGINT or SIGTERM
  }
  if (child > 0) {
    kill(child, SIGINT);
    waitpid(child, &status, 0);
  }
  stand_in.Stop();
  std::fprintf(stderr, "%s", stand_in.Summary().c_str());
  return require_kinds && !stand_in.AllKindsSeen() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"agent-core: a local stand-in for the agent core"};
  app.require_subcommand(1);

  Options options;
  std::vector<std::string> faults;
  int delay_ms = 0;
  int summary_seconds = 0;
  bool require_kinds = false;
  std::string plugin, config, log = "plugin.log", core_to_plugin = "\\\\.\\pipe\\core-to-plugin",
                              logger_pipe = "\\\\.\\pipe\\plugin-logger";
  auto* serve = app.add_subcommand("serve", "serve the plug-in's calls and the decipher service");
  serve->add_option("--hosts", options.hosts_file, "clear host list (JSON array)")->required();
  serve->add_option("--plugin-to-core", options.plugin_to_core, "socket the plug-in calls");
  serve->add_option("--decipher-dir", options.decipher_dir, "directory of the decipher socket");
  serve->add_option("--record", options.record_file, "append every request as a JSON line");
  serve->add_option("--fault", faults,
                    "KIND=STATUS; KIND: webfunction, handshake, decipher, data, registration, "
                    "heartbeat");
  serve->add_option("--delay", delay_ms, "milliseconds to wait before every answer");
  serve->add_option("--summary-interval", summary_seconds, "seconds between summaries");
  serve->add_flag("--require-kinds", require_kinds,
                  "exit status 1 when a kind of the plug-in's messages did not arrive");
  serve->add_option("--plugin", plugin, "plug-in executable to start as a child");
  serve->add_option("--config", config,
                    "plug-in argument 1: configuration file (its broker paths name the kinds)");
  serve->add_option("--log", log, "plug-in argument 2: log file");
  serve->add_option("--core-to-plugin", core_to_plugin, "plug-in argument 3");
  serve->add_option("--logger-pipe", logger_pipe, "plug-in argument 5");

  std::string socket = core_to_plugin, route, body, call_config;
  auto* call = app.add_subcommand("call", "call a route of the plug-in");
  call->add_option("route", route,
                   "route path (/vmware/hostsUpdate) or pluginPath name (action, "
                   "validateConnection, ...)")
      ->required();
  call->add_option("--socket", socket, "the plug-in's socket (core-to-plugin pipe)");
  call->add_option("--body", body, "request body");
  call->add_option("--config", call_config, "plug-in configuration file, for a route name");

  CLI11_PARSE(app, argc, argv);

  if (call->parsed()) {
    vmwp::config::PluginPath paths;
    if (!route.starts_with('/')) {
      if (call_config.empty()) {
        std::fprintf(stderr, "agent-core call: route %s needs --config\n", route.c_str());
        return 2;
      }
      auto cfg = vmwp::config::Load(call_config);
      if (!cfg) {
        std::fprintf(stderr, "agent-core call: %s\n", vmwp::ErrorText(cfg.error()).c_str());
        return 2;
      }
      paths = (*cfg)->PluginPath;
    }
    auto path = vmwp::agentcore::ResolveRoute(route, paths);
    if (!path) {
      std::fprintf(stderr, "agent-core call: %s\n", vmwp::ErrorText(path.error()).c_str());
      return 2;
    }
    return Call(socket, *path, body);
  }

  for (const auto& f : faults) {
    auto parsed = vmwp::agentcore::ParseFaults(f);
    if (!parsed) {
      std::fprintf(stderr, "agent-core: --fault %s\n", vmwp::ErrorText(parsed.error()).c_str());
      return 2;
    }
    for (const auto& [kind, status] : *parsed) options.faults[kind] = status;
  }
  options.delay = std::chrono::milliseconds(delay_ms);
  if (!options.decipher_dir.empty() && options.decipher_dir.back() != '/') {
    options.decipher_dir += '/';
  }
  if (!config.empty()) {
    // The plug-in refuses a configuration it cannot load; the summary then names broker paths.
    if (auto cfg = vmwp::config::Load(config)) {
      options.broker = (*cfg)->BrokerPath;
    } else {
      std::fprintf(stderr, "agent-core: kinds not named by broker path: %s\n",
                   vmwp::ErrorText(cfg.error()).c_str());
    }
  }
  std::vector<std::string> plugin_argv;
  if (!plugin.empty() && !options.decipher_dir.empty()) {
    // The plug-in looks for the decipher socket in this directory instead of /tmp.
    setenv("VMWP_DECIPHER_DIR", options.decipher_dir.c_str(), 1);
  }
  if (!plugin.empty()) {
    plugin_argv = {plugin, config, log, core_to_plugin, options.plugin_to_core, logger_pipe};
  }
  return Serve(std::move(options), plugin_argv, summary_seconds, require_kinds);
}
