#pragma once
// The "hostsInfo" broadcaster (the host–guest mapping of every ESXi host, change-detected under
// "VMWareHostInfo") and the "vcenterInfo" broadcaster (product information of every vCenter
// connection, each cycle). Both send straight through the agent client of their loop.
#include <memory>
#include <string>

#include "broadcast/broadcaster.h"
#include "checksum/checksum.h"
#include "core/clock.h"
#include "hosts/manager.h"
#include "hosts/vcenter.h"

namespace vmwp::broadcast {

BroadcasterPtr NewHostsInfoBroadcaster(hosts::ManagerPtr hm, std::string dataPath,
                                       checksum::ChecksumServPtr checksumSrv,
                                       std::shared_ptr<Clock> clockObj);

BroadcasterPtr NewVCenterInfoBroadcaster(hosts::ManagerPtr hm, std::string dataPath,
                                         hosts::VCenterManagerPtr vcenterManager);

}  // namespace vmwp::broadcast
