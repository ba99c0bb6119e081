#pragma once
// The agent-core stand-in: serves the plug-in's calls (web function, data, registration,
// heartbeat) and the decipher service, answers 200 or injected faults, records every request
// as a JSON line and keeps a summary of what arrived, per target and kind (kinds.h). The faults
// can be replaced while it runs with a POST to kFaultsRoute on the plug-in's socket.
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/plugin_server.h"
#include "agent/protocol.h"
#include "agent/socket.h"
#include "config/config.h"
#include "core/error.h"
#include "kinds.h"

namespace vmwp::agentcore {

struct Options {
  std::string hosts_file;  // clear host list (JSON array)
  std::string plugin_to_core = "\\\\.\\pipe\\plugin-to-core";
  std::string decipher_dir = "/tmp/";  // the decipher socket is this + "decipher-service-channel"
  std::string record_file;             // JSON lines of every request; empty: none
  std::map<std::string, int> faults;   // kind -> status
  std::chrono::milliseconds delay{0};
  std::string data_path = "/vmware/data";
  std::string registration_path = "/vmware/registration";
  std::string heartbeat_path = "/vmware/heartbeat";
  std::string webfunction_path = "/vmware/webfunction";
  config::BrokerPath broker;  // the plug-in's, to name the kinds of its messages
};

// Replaces the injected faults at run time: the body is the new set as "KIND=STATUS" entries
// separated by spaces or commas; an empty body clears them. Not recorded.
inline constexpr std::string_view kFaultsRoute = "/control/faults";

// "heartbeat=500 data=500" (or comma-separated) -> {heartbeat: 500, data: 500}.
Result<std::map<std::string, int>> ParseFaults(std::string_view text);

// The path `agent-core call` posts to: a path ("/...") as given, else the route of that name in
// a plug-in configuration's "pluginPath" (e.g. "action", "validateConnection"). An unknown name
// or a route the configuration leaves empty is an error.
Result<std::string> ResolveRoute(std::string_view route, const config::PluginPath& paths);

// The stand-in's reversible encoding of the host list.
std::string Encipher(std::string_view clear);
Result<std::string> Decipher(std::string_view enciphered);

class StandIn {
 public:
  explicit StandIn(Options options);
  ~StandIn();

  // Reads the host list, opens both sockets and starts serving.
  Error Start();
  // Stops serving and joins every task.
  void Stop();
  // Messages per path, per kind and per target and kind, last heartbeat counter per host, and
  // last the line of the kinds seen and missing (KindsLine).
  [[nodiscard]] std::string Summary() const;
  // Whether every kind of AllKinds() arrived.
  [[nodiscard]] bool AllKindsSeen() const;

 private:
  struct Server;
  // The host list file as it is now (the one read at Start when it cannot be read).
  std::string CurrentHosts() const;
  agent::Response Handle(const std::string& socket, const agent::Request& req);
  agent::Response Fault(const std::string& kind, int ok_status = 200) const;
  agent::Response SetFaults(const std::string& body);
  void Record(const std::string& socket, const agent::Request& req);
  void AcceptLoop(std::stop_token st, Server& server);
  void ServeConnection(std::stop_token st, agent::UniqueFd fd, const std::string& socket);

  Options options_;
  std::string clear_hosts_;
  mutable std::mutex mu_;
  std::map<std::string, int> faults_;  // options_.faults, then what kFaultsRoute set
  std::map<std::string, int> per_path_;
  std::optional<MessageKinds> kinds_;  // from Start
  std::map<std::string, int> per_kind_;
  std::map<std::string, std::map<std::string, int>> per_target_kind_;  // target -> kind -> count
  std::map<std::string, std::string> heartbeat_counter_;
  std::FILE* record_ = nullptr;
  std::vector<std::unique_ptr<Server>> servers_;
};

}  // namespace vmwp::agentcore
