/*
 * Turns the property sets returned by the server into plain records, and reads many objects
 * through one list view. The decoders take absent text as an empty string, while flags are
 * optional so that absent differs from false. They do not report properties the server withheld;
 * MissingPropertiesError does, and the retrieval templates consult it before decoding. A list view
 * goes from Create through its Retrieve calls to Close, which the destructor also runs.
 */
#include "vsphere/inventory.h"

#include "vsphere/xml.h"

namespace vmwp::vsphere {
namespace {

using xml::Child;

std::optional<bool> OptBool(pugi::xml_node n) {
  if (!n) return std::nullopt;
  return xml::ParseBool(n.child_value());
}

std::int32_t Int32(pugi::xml_node n) { return static_cast<std::int32_t>(Int(n)); }

}  // namespace

DatastoreDetail DecodeDatastoreDetail(const ObjectContent& oc) {
  DatastoreDetail d;
  d.self = oc.obj;
  pugi::xml_node s = oc.Find("summary");
  d.name = Child(s, "name").child_value();
  d.type = Child(s, "type").child_value();
  d.capacity = Int(Child(s, "capacity"));
  d.uncommitted = Int(Child(s, "uncommitted"));
  d.multiple_host_access = OptBool(Child(s, "multipleHostAccess"));
  // Only the info of a VMFS datastore has a "vmfs" member.
  if (pugi::xml_node v = oc.Find("info.vmfs")) {
    // Emplaced before its members are read, so a VMFS datastore without extents still differs from
    // one of another type, whose vmfs stays nullopt.
    VmfsVolume& vol = d.vmfs.emplace();
    vol.uuid = Child(v, "uuid").child_value();
    ForEachElement(v, "extent", [&](pugi::xml_node e) {
      vol.extent.push_back({Child(e, "diskName").child_value(), Int32(Child(e, "partition"))});
    });
  }
  return d;
}

NetworkBrief DecodeNetworkBrief(const ObjectContent& oc) {
  return {oc.obj, std::string(oc.Text("name").value_or(""))};
}

DistributedPortgroup DecodeDistributedPortgroup(const ObjectContent& oc) {
  DistributedPortgroup pg;
  pg.self = oc.obj;
  pugi::xml_node config = oc.Find("config");
  pg.key = Child(config, "key").child_value();
  pg.name = Child(config, "name").child_value();
  ForEachElement(oc.Find("tag"), "Tag", [&](pugi::xml_node t) {
    pg.tag_keys.emplace_back(Child(t, "key").child_value());
  });
  return pg;
}

ClusterComputeResource DecodeClusterComputeResource(const ObjectContent& oc) {
  ClusterComputeResource c;
  c.self = oc.obj;
  if (pugi::xml_node p = oc.Find("parent")) c.parent = DecodeRef(p);
  c.name = std::string(oc.Text("name").value_or(""));
  pugi::xml_node das = oc.Find("configuration.dasConfig");
  c.das_enabled = OptBool(Child(das, "enabled"));
  c.host_monitoring = Child(das, "hostMonitoring").child_value();
  c.vm_monitoring = Child(das, "vmMonitoring").child_value();
  c.failover_level = Int32(Child(das, "failoverLevel"));
  if (pugi::xml_node s = oc.Find("summary")) {
    // The EVC key is tied to the summary's xsi:type: a cluster summary without a key gives an
    // empty string, any other summary leaves nullopt. The vMotion count below is read from either.
    if (xml::XsiType(s) == "ClusterComputeResourceSummary") {
      c.current_evc_mode_key = Child(s, "currentEVCModeKey").child_value();
    }
    c.num_vmotions = Int32(Child(s, "numVmotions"));
  }
  c.dpm_enabled = OptBool(Child(oc.Find("configurationEx.dpmConfigInfo"), "enabled"));
  pugi::xml_node drs = oc.Find("configurationEx.drsConfig");
  c.drs_enabled = OptBool(Child(drs, "enabled"));
  c.drs_default_vm_behavior = Child(drs, "defaultVmBehavior").child_value();
  c.drs_vmotion_rate = Int32(Child(drs, "vmotionRate"));
  if (pugi::xml_node hosts = oc.Find("host")) {
    ForEachElement(hosts, "ManagedObjectReference",
                   [&](pugi::xml_node n) { c.host.push_back(DecodeRef(n)); });
  }
  return c;
}

ClusterHost DecodeClusterHost(const ObjectContent& oc) {
  return {oc.obj, std::string(oc.Text("summary.config.name").value_or("")),
          std::string(oc.Text("runtime.connectionState").value_or(""))};
}

// Keep stores this error in place of the record. With "name" withheld by NoPermission on
// HostSystem host-12 it reads "cannot read name of HostSystem host-12: NoPermission"; further
// missing properties are not named.
Error MissingPropertiesError(const ObjectContent& oc) {
  if (oc.missing.empty()) return nullptr;
  const MissingProperty& m = oc.missing.front();
  return MakeError("cannot read " + std::string(m.path) + " of " + oc.obj.type + " " +
                   oc.obj.value + ": " + std::string(m.fault_type));
}

Result<ListView> ListView::Create(const Context& ctx, const GovClient& conn,
                                  const std::vector<ManagedObjectReference>& refs) {
  // Without a view, Retrieve and Close return null and call nothing. ctx and conn are kept as
  // pointers, so both must outlive the ListView.
  if (refs.empty()) return ListView(ctx, conn, std::nullopt);
  auto view = conn.GetVim().CreateListView(ctx, conn.Content(), refs);
  if (!view) return view.error();
  return ListView(ctx, conn, std::move(*view));
}

ListView::ListView(ListView&& other) noexcept
    : ctx_(other.ctx_), conn_(other.conn_), view_(std::move(other.view_)) {
  // A moved-from optional still holds a value; without the reset the destructor of `other` would
  // try to destroy a view that now belongs to this object.
  other.view_.reset();
}

ListView::~ListView() {
  if (Error err = Close()) {
    // The view ends with the session at the latest; a failed destruction changes no result.
  }
}

Error ListView::Retrieve(const std::string& type, const std::vector<std::string>& paths,
                         const std::function<void(const ObjectContent&)>& fn) const {
  if (!view_) return nullptr;
  return conn_->GetVim().RetrieveProperties(*ctx_, conn_->Content(),
                                            PropertyQuery{*view_, type, paths}, fn);
}

Error ListView::Close() {
  if (!view_) return nullptr;
  ManagedObjectReference view = std::move(*view_);
  // Cleared before the call, so even a failed destruction is tried once: a later Close, or the
  // destructor, finds no view and returns null.
  view_.reset();
  return conn_->GetVim().DestroyView(*ctx_, view);
}

}  // namespace vmwp::vsphere
