#pragma once
// Names what the plug-in sends: every request the stand-in receives is labelled with the target
// it is about and its kind, the kinds being the plug-in's broadcaster keys (hostsInfo,
// vcenterInfo, performance, ..., genericperformancecounterinfo), its two real-time changes and
// its heartbeats.
#include <deque>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/protocol.h"
#include "config/config.h"

namespace vmwp::agentcore {

inline constexpr std::string_view kHeartbeatKind = "heartbeat";
inline constexpr std::string_view kDeregistrationKind = "deregistration";
inline constexpr std::string_view kRegistrationKind = "registration";
inline constexpr std::string_view kRealTimeRelationsKind = "real-time relations";
inline constexpr std::string_view kRealTimeInventoryKind = "real-time hostsInventory";

// What a plug-in with every broadcaster and real-time listening on sends: the thirteen
// broadcaster keys, both real-time changes and the heartbeat, in that order.
const std::vector<std::string>& AllKinds();

// The agent-core routes the plug-in calls.
struct AgentPaths {
  std::string data;
  std::string heartbeat;
  std::string registration;
  std::string webfunction;
};

class MessageKinds {
 public:
  // `broker`: the broker paths of the plug-in's configuration; `hostList`: the host list handed
  // to the plug-in (a JSON array of {"uuid","address",...}), whose addresses name the targets
  // that messages identify by UUID only.
  MessageKinds(AgentPaths paths, const config::BrokerPath& broker, std::string_view hostList);

  struct Label {
    std::string target;  // address of the target; empty when the request names none
    std::string kind;
  };

  // Labels one request of the plug-in:
  //  - the heartbeat route: "heartbeat", or "deregistration" for its DELETE;
  //  - the registration route: "registration";
  //  - the data route: "vcenterInfo" with a vCenter id; "hostsInfo" without a broker path
  //    header; else the kind whose configured broker path the header names. Relations and
  //    host inventory sent by the real-time listener carry the plug-in's start transaction, the
  //    one of its host-list fetch (no broadcaster pass uses it): they are the real-time changes.
  //    An unknown or shared broker path is named as "data <path>";
  //  - any other route: its path.
  // A host-list fetch (web function) is noted for the real-time changes that follow; it has no
  // target.
  Label Of(const agent::Request& req);

 private:
  AgentPaths paths_;
  std::map<std::string, std::string, std::less<>> brokerKinds_;  // broker path -> kind
  std::set<std::string, std::less<>> sharedBrokerPaths_;         // named by several kinds
  std::map<std::string, std::string, std::less<>> addressOf_;    // host UUID -> address
  std::deque<std::string> fetchTransactions_;                    // the latest few
};

// "kinds seen: a, b, ... (N of M); missing: x, y" over AllKinds(); "missing: none" when every
// one was seen.
std::string KindsLine(const std::set<std::string, std::less<>>& seen);

}  // namespace vmwp::agentcore
