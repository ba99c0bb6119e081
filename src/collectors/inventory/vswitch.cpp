// The standard and distributed virtual switches of one host. Standard switches come from the
// host's config.network; the distributed port groups from the host's "network" references.
#include <unordered_map>

#include "collectors/inventory/services.h"
#include "vsphere/inventory.h"

namespace vmwp::collectors::inventory {
namespace {

constexpr const char* kDistributedPortgroup = "DistributedVirtualPortgroup";

struct pnicInfo {
  std::string Device;
  std::string Mac;
};

struct Tables {
  std::unordered_map<std::string, std::string> portgroups;  // key -> spec.name
  std::unordered_map<std::string, pnicInfo> pnics;          // key -> device, mac
};

Tables MakeTables(const vsphere::HostNetworkInfo& net) {
  Tables t;
  for (const vsphere::HostPortGroup& pg : net.portgroup) t.portgroups[pg.key] = pg.name;
  for (const vsphere::PhysicalNic& p : net.pnic) t.pnics[p.key] = {p.device, p.mac};
  return t;
}

// The adapters of the given keys; a key the host does not list gives empty texts.
std::vector<mi::PhysicalNIC> Adapters(const Tables& t, const std::vector<std::string>& keys) {
  std::vector<mi::PhysicalNIC> out;
  for (const std::string& key : keys) {
    mi::PhysicalNIC nic;
    nic.Key = key;
    if (auto it = t.pnics.find(key); it != t.pnics.end()) {
      nic.Name = it->second.Device;
      nic.Mac = it->second.Mac;
    }
    out.push_back(std::move(nic));
  }
  return out;
}

std::vector<mi::VirtualSwitch> getStandardVirtualSwitch(const vsphere::HostNetworkInfo& net,
                                                        const Tables& t) {
  std::vector<mi::VirtualSwitch> out;
  for (const vsphere::HostVirtualSwitch& sw : net.vswitch) {
    mi::VirtualSwitch vs;
    vs.Type = mi::kStandardVirtualSwitch;
    vs.Name = sw.name;
    for (const std::string& key : sw.portgroup) {
      auto it = t.portgroups.find(key);
      vs.PortGroups.push_back({key, it == t.portgroups.end() ? std::string() : it->second});
    }
    vs.PhysicalNICs = Adapters(t, sw.pnic);
    out.push_back(std::move(vs));
  }
  return out;
}

struct DistributedPortGroups {
  std::vector<mi::PortGroup> portGroups;
  std::vector<mi::UplinkPortGroup> uplinks;
};

bool IsUplink(const vsphere::DistributedPortgroup& pg) {
  for (const std::string& key : pg.tag_keys) {
    if (key.find("UPLINK") != std::string::npos) return true;
  }
  return false;
}

// Reads the host's networks (any failure fails the step), then the details of its distributed
// port groups (one whose details cannot be read is left out, also when it fails the read of
// them all). Each read names the objects (a list view of them only when the server refuses
// that), so that hosts with the same networks send the same requests.
Result<DistributedPortGroups> getDistributedPortGroups(
    const Context& ctx, const vsphere::GovClient& conn,
    const std::vector<vsphere::ManagedObjectReference>& refs) {
  auto networks = vsphere::RetrieveListed<vsphere::NetworkBrief>(
      ctx, conn, refs, "Network", {"summary", "host", "name"}, vsphere::DecodeNetworkBrief);
  if (!networks) return networks.error();
  std::vector<vsphere::ManagedObjectReference> dvpgs;
  for (const auto& n : *networks) {
    if (!n) return n.error();
    if (n->self.type == kDistributedPortgroup) dvpgs.push_back(n->self);
  }
  DistributedPortGroups out;
  if (dvpgs.empty()) return out;
  const std::vector<std::string> props = {"summary", "host", "name", "config", "key", "tag"};
  auto details = vsphere::RetrieveListed<vsphere::DistributedPortgroup>(
      ctx, conn, dvpgs, kDistributedPortgroup, props, vsphere::DecodeDistributedPortgroup);
  if (!details && !ctx.Cancelled()) {
    // One port group that cannot be read fails the whole read: each is read on its own then,
    // so only the unreadable ones are left out.
    std::vector<Result<vsphere::DistributedPortgroup>> each;
    for (const auto& ref : dvpgs) {
      each.push_back(vsphere::RetrieveOne<vsphere::DistributedPortgroup>(
          ctx, conn, ref, kDistributedPortgroup, props, vsphere::DecodeDistributedPortgroup));
    }
    details = std::move(each);
  }
  if (!details) return out;
  for (const auto& pg : *details) {
    if (!pg) continue;
    if (IsUplink(*pg)) {
      out.uplinks.push_back({pg->name, {}});
    } else {
      out.portGroups.push_back({pg->key, pg->name});
    }
  }
  return out;
}

std::vector<mi::VirtualSwitch> getDistributedVirtualswitch(const vsphere::HostNetworkInfo& net,
                                                           const Tables& t,
                                                           const DistributedPortGroups& pgs) {
  std::vector<mi::VirtualSwitch> out;
  for (const vsphere::HostProxySwitch& ps : net.proxy_switch) {
    mi::VirtualSwitch vs;
    vs.Type = mi::kDistributedVirtualSwitch;
    vs.Name = ps.dvs_name;
    vs.PhysicalNICs = Adapters(t, ps.pnic);
    vs.PortGroups = pgs.portGroups;
    std::vector<mi::Uplink> uplinks;
    for (const vsphere::KeyValue& kv : ps.uplink_port) uplinks.push_back({kv.key, kv.value});
    for (const mi::UplinkPortGroup& u : pgs.uplinks) {
      vs.UplinkPortGroups.push_back({u.Name, uplinks});
    }
    out.push_back(std::move(vs));
  }
  return out;
}

class virtualSwitch final : public VirtualSwitchService {
 public:
  VirtualSwitches CollectVirtualSwitchInfo(const Context& ctx, const vsphere::GovClient& conn,
                                           const vsphere::HostSystem& host) override {
    static const vsphere::HostNetworkInfo kNoNetwork;
    const vsphere::HostNetworkInfo& net =
        host.config && host.config->network ? *host.config->network : kNoNetwork;
    const Tables tables = MakeTables(net);
    VirtualSwitches out;
    out.Switches = getStandardVirtualSwitch(net, tables);
    auto pgs = getDistributedPortGroups(ctx, conn, host.network);
    if (!pgs) {
      out.Err = pgs.error();
      return out;
    }
    for (mi::VirtualSwitch& vs : getDistributedVirtualswitch(net, tables, *pgs)) {
      out.Switches.push_back(std::move(vs));
    }
    return out;
  }
};

}  // namespace

VirtualSwitchServicePtr NewVirtualSwitchService() { return std::make_shared<virtualSwitch>(); }

}  // namespace vmwp::collectors::inventory
