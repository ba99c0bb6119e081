// The datastores of a list of references, read in one retrieval over a list view.
#include "collectors/inventory/services.h"
#include "vsphere/inventory.h"

namespace vmwp::collectors::inventory {
namespace {

mi::Datastore ToRecord(const vsphere::DatastoreDetail& d) {
  mi::Datastore out;
  out.Name = d.name;
  out.Type = d.type;
  out.CapacityInBytes = static_cast<std::uint64_t>(d.capacity);
  out.UncommittedBytes = static_cast<std::uint64_t>(d.uncommitted);
  // An unset flag is reported as false, the same as a datastore known to have a single host.
  out.MultipleHostAccess = d.multiple_host_access.value_or(false);
  // The GUID and LUNs come from VMFS details only; other kinds of datastore leave both at their
  // defaults.
  if (d.vmfs) {
    out.GUID = d.vmfs->uuid;
    // One entry per extent, so a datastore spanning two disks lists two.
    for (const vsphere::VmfsExtent& e : d.vmfs->extent) {
      out.LUNs.push_back({e.disk_name, e.partition});
    }
  }
  return out;
}

class datastore final : public DatastoreService {
 public:
  Result<std::vector<mi::Datastore>> CollectDatastoreInfo(
      const Context& ctx, const vsphere::GovClient& conn,
      const std::vector<vsphere::ManagedObjectReference>& refs) override {
    auto read = vsphere::RetrieveListed<vsphere::DatastoreDetail>(
        ctx, conn, refs, "Datastore", {"summary", "info"}, vsphere::DecodeDatastoreDetail);
    if (!read) return read.error();
    std::vector<mi::Datastore> out;
    out.reserve(read->size());
    for (const auto& d : *read) {
      // Each object carries its own result. The first failure ends the call and discards the
      // records already built, so a caller gets either a record for every object read or an error.
      if (!d) return d.error();
      out.push_back(ToRecord(*d));
    }
    return out;
  }
};

}  // namespace

DatastoreServicePtr NewDatastoreService() { return std::make_shared<datastore>(); }

}  // namespace vmwp::collectors::inventory
