// The cluster of one host reached through a vCenter: the cluster's settings, its data centre and
// its member hosts. Each object is read with a request of its own, except the member hosts,
// which are read together; the number of calls depends on the folder depth, not on the number
// of virtual machines or hosts.
#include <algorithm>
#include <cctype>

#include "collectors/inventory/services.h"
#include "vsphere/inventory.h"

namespace vmwp::collectors::inventory {
namespace {

constexpr const char* kCluster = "ClusterComputeResource";
constexpr const char* kDatacenter = "Datacenter";
// Folders between a cluster and its data centre climbed at most; a deeper chain is taken as a
// loop in the server's answers.
constexpr int kMaxFolderDepth = 64;

vsphere::ManagedObjectReference DecodeParent(const vsphere::ObjectContent& oc) {
  vsphere::ManagedObjectReference ref;
  if (pugi::xml_node p = oc.Find("parent")) ref = vsphere::DecodeRef(p);
  return ref;
}

std::string DecodeName(const vsphere::ObjectContent& oc) {
  return std::string(oc.Text("name").value_or(""));
}

Result<vsphere::ManagedObjectReference> ParentOf(const Context& ctx, const vsphere::GovClient& conn,
                                                 const vsphere::ManagedObjectReference& ref) {
  auto parent = vsphere::RetrieveOne<vsphere::ManagedObjectReference>(ctx, conn, ref, ref.type,
                                                                      {"parent"}, DecodeParent);
  if (!parent) return parent.error();
  if (parent->empty()) return MakeError(ref.type + " " + ref.value + " has no parent");
  return parent;
}

std::string Trim(std::string_view s) {
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

void populateClusterInfo(const vsphere::ClusterComputeResource& c, mi::Cluster& out) {
  out.Name = c.name;
  out.HostMonitoring = c.host_monitoring;
  out.VMMonitoring = c.vm_monitoring;
  out.FailOverLevel = c.failover_level;
  out.HaEnabled = c.das_enabled;
  if (c.current_evc_mode_key) {
    std::string mode = Trim(*c.current_evc_mode_key);
    out.EVCMode = mode.empty() ? "Disabled" : mode;
  }
  out.TotalVmotions = c.num_vmotions;
  // populateComputeResourceConfig
  out.DpmEnabled = c.dpm_enabled;
  out.DrsEnabled = c.drs_enabled;
  out.DrsBehaviour = c.drs_default_vm_behavior;
  out.VMotionRate = c.drs_vmotion_rate;
}

// The data centre above the cluster: climbs from the cluster's folder until a folder whose parent
// is a data centre, then reads that data centre's name.
Result<std::string> getFolderTypeDC(const Context& ctx, const vsphere::GovClient& conn,
                                    const vsphere::ManagedObjectReference& folder) {
  vsphere::ManagedObjectReference at = folder;
  for (int depth = 0; depth < kMaxFolderDepth; ++depth) {
    auto parent = ParentOf(ctx, conn, at);
    if (!parent) return parent.error();
    if (parent->type == kDatacenter) {
      return vsphere::RetrieveOne<std::string>(ctx, conn, *parent, kDatacenter, {"name"},
                                               DecodeName);
    }
    at = *parent;
  }
  return MakeError("no data centre within " + std::to_string(kMaxFolderDepth) + " folders of " +
                   folder.type + " " + folder.value);
}

Result<std::vector<mi::ClusterNode>> getClusterConnectedHosts(
    const Context& ctx, const vsphere::GovClient& conn,
    const std::vector<vsphere::ManagedObjectReference>& hosts) {
  auto read = vsphere::RetrieveObjects<vsphere::ClusterHost>(
      ctx, conn, hosts, "HostSystem", {"summary.config.name", "runtime.connectionState"},
      vsphere::DecodeClusterHost);
  if (!read) return read.error();
  std::vector<mi::ClusterNode> nodes;
  for (const auto& h : *read) {
    if (!h) return h.error();
    nodes.push_back({h->name, h->connection_state});
  }
  return nodes;
}

class cluster final : public ClustersDataService {
 public:
  ClusterInfo CollectClusterInfo(const Context& ctx, const vsphere::GovClient& conn,
                                 const vsphere::HostSystem& host) override {
    ClusterInfo out;
    // Read with the host system when its read asked for it; else read here.
    auto parent = host.parent && !host.parent->empty()
                      ? Result<vsphere::ManagedObjectReference>(*host.parent)
                      : ParentOf(ctx, conn, host.self);
    if (!parent) {
      out.Err = parent.error();
      return out;
    }
    if (parent->type != kCluster) {
      out.Err = MakeError("host " + host.self.value + " is not in a cluster: its parent is " +
                          parent->type + " " + parent->value);
      return out;
    }
    auto c = vsphere::RetrieveOne<vsphere::ClusterComputeResource>(
        ctx, conn, *parent, kCluster,
        {"parent", "name", "summary", "configuration", "configurationEx", "host"},
        vsphere::DecodeClusterComputeResource);
    if (!c) {
      out.Err = c.error();
      return out;
    }
    populateClusterInfo(*c, out.Cluster);
    auto dc = getFolderTypeDC(ctx, conn, c->parent);
    if (!dc) {
      out.Err = dc.error();
      return out;
    }
    out.Cluster.DataCenterName = *dc;
    auto nodes = getClusterConnectedHosts(ctx, conn, c->host);
    if (!nodes) {
      out.Err = nodes.error();
      return out;
    }
    out.Cluster.Nodes = std::move(*nodes);
    return out;
  }
};

}  // namespace

ClustersDataServicePtr NewClustersDataService() { return std::make_shared<cluster>(); }

}  // namespace vmwp::collectors::inventory
