/*
 * Labels each request of the plug-in with a target and a kind, and reports which expected kinds
 * have arrived. The constructor builds two lookup tables, broker path to kind and host UUID to
 * address, which Of() then consults after sorting requests by route. Of() also changes state: it
 * remembers the transactions of recent host-list fetches, so a fetch must be labelled before the
 * relations or inventory sent under its transaction. Nothing here locks, so calls to Of() on one
 * object have to be serialized by the caller.
 */
#include "kinds.h"

#include <algorithm>
#include <boost/json.hpp>
#include <utility>

namespace vmwp::agentcore {
namespace {

// Host-list fetches remembered: the plug-in fetches at start and when told the list changed.
constexpr std::size_t kFetchesKept = 16;

std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out.empty() ? "none" : out;
}

}  // namespace

// Built once, on the first call, so the returned reference stays valid. The order here is the
// order of KindsLine() and of the summaries.
const std::vector<std::string>& AllKinds() {
  static const std::vector<std::string> kinds = [] {
    std::vector<std::string> k(std::begin(config::kBroadcasterNames),
                               std::end(config::kBroadcasterNames));
    k.emplace_back(kRealTimeRelationsKind);
    k.emplace_back(kRealTimeInventoryKind);
    k.emplace_back(kHeartbeatKind);
    return k;
  }();
  return kinds;
}

MessageKinds::MessageKinds(AgentPaths paths, const config::BrokerPath& broker,
                           std::string_view hostList)
    : paths_(std::move(paths)) {
  const std::pair<std::string_view, const std::string&> kinds[] = {
      {"performance", broker.Performance},
      {"services", broker.Service},
      {"events", broker.Event},
      {"sensors", broker.Sensor},
      {"datastores", broker.Datastore},
      {"asset", broker.Asset},
      {"systemstate", broker.Systemstate},
      {"hostsInventory", broker.HostsInventory},
      {"relations", broker.Relations},
      {"hostsPerformance", broker.HostsPerformance},
      {"genericperformancecounterinfo", broker.GenericPerfBroker},
  };
  // A path stays in brokerKinds_ until the loop ends, even once known to be shared. Erasing it at
  // the second kind would let a third kind claim it as its own.
  for (const auto& [kind, path] : kinds) {
    if (path.empty()) continue;  // sent with an empty header: not told apart
    if (!brokerKinds_.emplace(path, kind).second) sharedBrokerPaths_.insert(path);
  }
  for (const auto& path : sharedBrokerPaths_) brokerKinds_.erase(path);

  boost::system::error_code ec;
  const boost::json::value list = boost::json::parse(hostList, ec);
  // An unusable host list is no error: the table stays empty and targets are shown by UUID.
  if (ec || !list.is_array()) return;
  for (const auto& host : list.get_array()) {
    if (!host.is_object()) continue;
    const auto* uuid = host.get_object().if_contains("uuid");
    const auto* address = host.get_object().if_contains("address");
    if (uuid && address && uuid->is_string() && address->is_string()) {
      addressOf_[std::string(uuid->get_string())] = std::string(address->get_string());
    }
  }
}

MessageKinds::Label MessageKinds::Of(const agent::Request& req) {
  namespace h = agent::header;
  const agent::Headers& headers = req.Headers;
  auto addressOf = [&](const std::string& uuid) {
    const auto it = addressOf_.find(uuid);
    // An unlisted UUID is returned as it is, and so is an empty one, which leaves the target
    // empty.
    return it == addressOf_.end() ? uuid : it->second;
  };
  Label label;
  label.target = headers.GetKeyValue(h::kIPAddress);
  if (label.target.empty()) label.target = addressOf(headers.GetKeyValue(h::kEsxiHostID));

  if (req.Path == paths_.webfunction) {
    const std::string tx = headers.GetKeyValue(h::kRequestID);
    // An empty transaction is not stored, so a later request without one cannot match as a
    // real-time change.
    if (!tx.empty() && std::find(fetchTransactions_.begin(), fetchTransactions_.end(), tx) ==
                           fetchTransactions_.end()) {
      fetchTransactions_.push_back(tx);
      // The oldest goes first: a 17th distinct transaction pushes out the 1st.
      if (fetchTransactions_.size() > kFetchesKept) fetchTransactions_.pop_front();
    }
    return {"", req.Path};
  }
  if (req.Path == paths_.heartbeat) {
    label.kind = headers.GetKeyValue(h::kCommunicationMethod) == "DELETE" ? kDeregistrationKind
                                                                          : kHeartbeatKind;
    return label;
  }
  if (req.Path == paths_.registration) {
    label.kind = kRegistrationKind;
    return label;
  }
  if (req.Path != paths_.data) {
    label.kind = req.Path;
    return label;
  }
  // Checked before the broker path, so a request with both headers is vcenterInfo. The vCenter's
  // own id replaces the target found above.
  if (const std::string vcenter = headers.GetKeyValue(h::kVcenterID); !vcenter.empty()) {
    return {addressOf(vcenter), "vcenterInfo"};
  }
  // An absent header means hostsInfo; a present but empty one falls through to "data without
  // broker path", as the constructor stores no empty path.
  if (!headers.Has(h::kBrokerPath)) {
    label.kind = "hostsInfo";
    return label;
  }
  const std::string broker = headers.GetKeyValue(h::kBrokerPath);
  const auto known = brokerKinds_.find(broker);
  if (known == brokerKinds_.end()) {
    label.kind = "data " + (broker.empty() ? std::string("without broker path") : broker);
    return label;
  }
  label.kind = known->second;
  if (label.kind == "relations" || label.kind == "hostsInventory") {
    const std::string tx = headers.GetKeyValue(h::kRequestID);
    if (std::find(fetchTransactions_.begin(), fetchTransactions_.end(), tx) !=
        fetchTransactions_.end()) {
      label.kind = label.kind == "relations" ? kRealTimeRelationsKind : kRealTimeInventoryKind;
    }
  }
  return label;
}

std::string KindsLine(const std::set<std::string, std::less<>>& seen) {
  std::vector<std::string> found, missing;
  // Kinds outside AllKinds(), such as "registration", are ignored, so found and missing together
  // make up AllKinds().
  for (const auto& kind : AllKinds()) (seen.contains(kind) ? found : missing).push_back(kind);
  return "kinds seen: " + Joined(found) + " (" + std::to_string(found.size()) + " of " +
         std::to_string(AllKinds().size()) + "); missing: " + Joined(missing);
}

}  // namespace vmwp::agentcore
