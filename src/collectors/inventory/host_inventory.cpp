/*
 * Assembles the Inventory message of one host from four services and returns it as a JSON body.
 * Attached makes the services, and GetData then uses them with the connection, context and host
 * record held by the base class, so Attached has to run before a GetData that has a connection.
 * Each part is read on its own: a failure is logged and the message still goes out with the other
 * parts.
 */
#include "collectors/inventory/host_inventory.h"

#include <utility>

#include "log/shared_log.h"
#include "model/parent_data.h"

namespace vmwp::collectors::inventory {
namespace {

constexpr std::string_view kDataNotRetrieved = "DataNotRetrivedErr";

class hostInventory final : public HostCollector {
 public:
  hostInventory(InventoryServicesFactory services, std::shared_ptr<Clock> clock)
      : make_(std::move(services)), clock_(std::move(clock)) {}

  // Replaces the earlier services, so those of a previous host are not used again.
  void Attached() override { services_ = make_(); }

  agent::JsonBody GetData(std::string_view tx) override {
    model::parentData<mi::Inventory> out;
    out.IsVCenter = IsVCenter(conn_);
    mi::Inventory& inv = out.Data;
    inv.HostType = mi::kHostTypeESXi;
    mi::Host& h = inv.Host.emplace();
    if (host_.summary) h.Name = host_.summary->name.value_or("");
    if (host_.hardware) h.UUID = host_.hardware->system_info.uuid;
    // `storage`, `h` and `inv` refer into `out`, so filling them later fills the message itself.
    mi::Storage& storage = h.Storage.emplace();
    if (conn_ == nullptr || ctx_ == nullptr) {
      // Only reached when GetData comes without SetAttribute: nothing can be read.
      clock_->Now();
      inv.CreateTimeUTC = clock_->UTC();
      return agent::JsonBody(out);
    }
    inv.Guests = services_.guest->GetGuests(*ctx_, tx, *conn_, host_);
    // On failure the storage record stays in the message with no datastores.
    if (auto stores = services_.datastore->CollectDatastoreInfo(*ctx_, *conn_, host_.datastore);
        !stores) {
      log::SharedLog().Error(tx, kDataNotRetrieved,
                             "Error in getting Datastore info %v for host %s", stores.error(), ip_);
    } else {
      storage.Datastores = std::move(*stores);
    }
    clock_->Now();
    // Stamped after guests and datastores but before the switch and cluster reads, so the time
    // does not cover those two.
    inv.CreateTimeUTC = clock_->UTC();
    VirtualSwitches switches =
        services_.virtualSwitch->CollectVirtualSwitchInfo(*ctx_, *conn_, host_);
    if (switches.Err) {
      log::SharedLog().Error(tx, kDataNotRetrieved,
                             "Error in getting Vitual Switch info %v for host %s", switches.Err,
                             ip_);
    }
    // Assigned even after an error, since the list may hold the switches read before it.
    h.VirtualSwitches = std::move(switches.Switches);
    // The empty host-system record (a vCenter target) belongs to no cluster: nothing to read.
    if (out.IsVCenter && !host_.self.empty()) {
      ClusterInfo cluster = services_.clusterSer->CollectClusterInfo(*ctx_, *conn_, host_);
      if (cluster.Err) {
        log::SharedLog().Error(tx, kDataNotRetrieved,
                               "Error in getting cluster info %v for host %s", cluster.Err, ip_);
      }
      h.Cluster = std::move(cluster.Cluster);
    }
    return agent::JsonBody(out);
  }

 private:
  InventoryServicesFactory make_;
  std::shared_ptr<Clock> clock_;
  InventoryServices services_;
};

}  // namespace

NonVirtualizationMetricsPtr NewHostInventoryCollector(InventoryServicesFactory services,
                                                      std::shared_ptr<Clock> clock) {
  return std::make_unique<hostInventory>(std::move(services), std::move(clock));
}

}  // namespace vmwp::collectors::inventory
