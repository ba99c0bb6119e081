#pragma once
// The stateless inventory services shared by the host inventory and the guest inventory: the
// datastores of a list of references, the virtual switches of one host, the cluster of one host.
#include <memory>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "model/inventory.h"
#include "vsphere/client.h"
#include "vsphere/records.h"

namespace vmwp::collectors::inventory {

namespace mi = model::inventory;

class DatastoreService {
 public:
  virtual ~DatastoreService() = default;
  // One record per reference, in reference order; any failed read fails the whole call.
  virtual Result<std::vector<mi::Datastore>> CollectDatastoreInfo(
      const Context& ctx, const vsphere::GovClient& conn,
      const std::vector<vsphere::ManagedObjectReference>& refs) = 0;
};
using DatastoreServicePtr = std::shared_ptr<DatastoreService>;
DatastoreServicePtr NewDatastoreService();

// The switches read, with the error that cut the read short: even with an error the list may
// hold the standard switches.
struct VirtualSwitches {
  std::vector<mi::VirtualSwitch> Switches;
  Error Err;
};

class VirtualSwitchService {
 public:
  virtual ~VirtualSwitchService() = default;
  // Standard switches (from config.network) followed by distributed switches.
  virtual VirtualSwitches CollectVirtualSwitchInfo(const Context& ctx,
                                                   const vsphere::GovClient& conn,
                                                   const vsphere::HostSystem& host) = 0;
};
using VirtualSwitchServicePtr = std::shared_ptr<VirtualSwitchService>;
VirtualSwitchServicePtr NewVirtualSwitchService();

// The cluster read, with the error that cut the read short; the record is never absent.
struct ClusterInfo {
  mi::Cluster Cluster;
  Error Err;
};

class ClustersDataService {
 public:
  virtual ~ClustersDataService() = default;
  virtual ClusterInfo CollectClusterInfo(const Context& ctx, const vsphere::GovClient& conn,
                                         const vsphere::HostSystem& host) = 0;
};
using ClustersDataServicePtr = std::shared_ptr<ClustersDataService>;
ClustersDataServicePtr NewClustersDataService();

}  // namespace vmwp::collectors::inventory
