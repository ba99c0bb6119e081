#pragma once
// The set of monitored targets as the rest of the plug-in sees it: the hosts service's read
// interface, its constructor, and the process-wide host list.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/client.h"
#include "agent/web_function.h"
#include "config/config.h"
#include "core/channel.h"
#include "core/context.h"
#include "core/error.h"
#include "model/host.h"
#include "model/host_model.h"
#include "vsphere/client.h"

namespace vmwp::hosts {

// Configured UUID -> identity and live client of a managed target.
using HostDataMap = std::map<std::string, vsphere::HostData>;
using StatusChannel = Channel<model::HostStatus>;
using HostListChannel = Channel<std::vector<model::Host>>;
using BoolChannel = Channel<bool>;

class Manager {
 public:
  virtual ~Manager() = default;
  // The status channel of the current build pass; closed when that pass is replaced.
  virtual StatusChannel Disconnected() = 0;
  // A copy of the table: one entry per managed target.
  virtual HostDataMap GetAllHosts() = 0;
  // The host–guest mapping of every target whose mapping could be built.
  virtual Result<std::vector<model::Server>> GetHostsInformation(
      std::string_view transactionID) = 0;
  // The same, ending early (with the targets done so far) when `ctx` ends between targets.
  virtual Result<std::vector<model::Server>> HostsInformationUntil(const Context& ctx,
                                                                   std::string_view transactionID) {
    (void)ctx;
    return GetHostsInformation(transactionID);
  }
  // A new channel on which updated host lists arrive.
  virtual HostListChannel Hosts(std::string_view transactionID) = 0;
};
using ManagerPtr = std::shared_ptr<Manager>;

// The process-wide host list: replaced as a whole, read as an immutable snapshot.
using HostList = std::shared_ptr<const std::vector<model::Host>>;
HostList CurrentHostList();
void ReplaceHostList(std::vector<model::Host> list);

// Builds the hosts service (a member of start-up's factories, so tests can put in their own).
// The agent client and the web-function service are borrowed and must outlive the service; the
// three channels are unbuffered and made by start-up: reload (sent true after each rebuild),
// reconnect (heartbeat outcomes), event (host-list update requests from the plug-in server).
using NewServiceFunc = std::function<Result<ManagerPtr>(
    const Context& ctx, const config::Config& cfg, agent::Client& agentClient,
    std::string transactionID, agent::WebFunctionService& webFunction, BoolChannel reload,
    BoolChannel reconnect, BoolChannel event)>;

}  // namespace vmwp::hosts
