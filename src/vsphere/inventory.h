#pragma once
// Typed records of the datastore, network, distributed port group and cluster properties the host
// inventory reads, their decoders, and reads of a list of objects through one list view.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "vsphere/client.h"
#include "vsphere/property.h"

namespace vmwp::vsphere {

// info.vmfs.extent[]
struct VmfsExtent {
  std::string disk_name;
  std::int32_t partition = 0;
};

// info.vmfs: present only on VMFS datastores.
struct VmfsVolume {
  std::string uuid;
  std::vector<VmfsExtent> extent;
};

// A datastore's "summary" and "info".
struct DatastoreDetail {
  ManagedObjectReference self;
  std::string name;  // summary.name
  std::string type;  // summary.type
  std::int64_t capacity = 0;
  std::int64_t uncommitted = 0;
  std::optional<bool> multiple_host_access;
  std::optional<VmfsVolume> vmfs;
};

// A network's "name" (its "summary" and "host" are read only to check that it is readable).
struct NetworkBrief {
  ManagedObjectReference self;
  std::string name;
};

// A distributed port group's "config" and "tag".
struct DistributedPortgroup {
  ManagedObjectReference self;
  std::string key;                    // config.key
  std::string name;                   // config.name
  std::vector<std::string> tag_keys;  // tag[].key
};

// A cluster's "parent", "name", "summary", "configuration", "configurationEx" and "host".
struct ClusterComputeResource {
  ManagedObjectReference self;
  ManagedObjectReference parent;
  std::string name;
  std::optional<bool> das_enabled;  // configuration.dasConfig.enabled
  std::string host_monitoring;      // configuration.dasConfig.hostMonitoring
  std::string vm_monitoring;        // configuration.dasConfig.vmMonitoring
  std::int32_t failover_level = 0;  // configuration.dasConfig.failoverLevel
  // summary.currentEVCModeKey; nullopt when the summary is not a cluster summary.
  std::optional<std::string> current_evc_mode_key;
  std::int32_t num_vmotions = 0;    // summary.numVmotions
  std::optional<bool> dpm_enabled;  // configurationEx.dpmConfigInfo.enabled
  std::optional<bool> drs_enabled;  // configurationEx.drsConfig.enabled
  std::string drs_default_vm_behavior;
  std::int32_t drs_vmotion_rate = 0;
  std::vector<ManagedObjectReference> host;
};

// A cluster member's summary.config.name and runtime.connectionState.
struct ClusterHost {
  ManagedObjectReference self;
  std::string name;
  std::string connection_state;
};

DatastoreDetail DecodeDatastoreDetail(const ObjectContent& oc);
NetworkBrief DecodeNetworkBrief(const ObjectContent& oc);
DistributedPortgroup DecodeDistributedPortgroup(const ObjectContent& oc);
ClusterComputeResource DecodeClusterComputeResource(const ObjectContent& oc);
ClusterHost DecodeClusterHost(const ObjectContent& oc);

// An error naming the first property the server reported missing for the object, or null.
Error MissingPropertiesError(const ObjectContent& oc);

// A list view over a list of references on the server. Destroyed by Close(), or when it goes out
// of scope without one (that outcome is ignored). An empty list creates no view: its reads
// answer nothing.
class ListView {
 public:
  static Result<ListView> Create(const Context& ctx, const GovClient& conn,
                                 const std::vector<ManagedObjectReference>& refs);
  ListView(ListView&& other) noexcept;
  ListView& operator=(ListView&&) = delete;
  ~ListView();

  // Calls fn for every object the server returns for `paths` of the view's objects of `type` or
  // a subtype, in one retrieval.
  Error Retrieve(const std::string& type, const std::vector<std::string>& paths,
                 const std::function<void(const ObjectContent&)>& fn) const;
  // Destroys the view on the server.
  Error Close();

 private:
  ListView(const Context& ctx, const GovClient& conn, std::optional<ManagedObjectReference> view)
      : ctx_(&ctx), conn_(&conn), view_(std::move(view)) {}
  const Context* ctx_;
  const GovClient* conn_;
  std::optional<ManagedObjectReference> view_;
};

namespace detail {
template <class T>
using Answers = std::unordered_map<std::string, Result<T>>;

inline std::string Id(const ManagedObjectReference& r) { return r.type + '\n' + r.value; }

// Keeps each object the server returns under its reference: its record, or the error of its
// missing properties.
template <class T>
std::function<void(const ObjectContent&)> Keep(
    Answers<T>& got, const std::function<T(const ObjectContent&)>& decode) {
  return [&got, &decode](const ObjectContent& oc) {
    Error missing = MissingPropertiesError(oc);
    got.insert_or_assign(Id(oc.obj), missing ? Result<T>(missing) : Result<T>(decode(oc)));
  };
}

// Per reference the object answered for it, or an error when the server did not return it.
template <class T>
std::vector<Result<T>> InRefOrder(const std::vector<ManagedObjectReference>& refs,
                                  const Answers<T>& got) {
  std::vector<Result<T>> out;
  out.reserve(refs.size());
  for (const ManagedObjectReference& r : refs) {
    auto it = got.find(Id(r));
    if (it != got.end()) {
      out.push_back(it->second);
    } else {
      out.push_back(MakeError(r.type + " " + r.value + " was not returned by the server"));
    }
  }
  return out;
}
}  // namespace detail

// One retrieval over `view`, decoded and answered in the order of `refs`: per reference the
// record, or the error that kept the server from returning that object or its properties. A
// failed retrieval is the answer.
template <class T>
Result<std::vector<Result<T>>> RetrieveInOrder(
    const ListView& view, const std::vector<ManagedObjectReference>& refs, const std::string& type,
    const std::vector<std::string>& paths, const std::function<T(const ObjectContent&)>& decode) {
  detail::Answers<T> got;
  if (Error err = view.Retrieve(type, paths, detail::Keep(got, decode))) return err;
  return detail::InRefOrder(refs, got);
}

// `paths` of the objects `refs` (of `type` or a subtype) in one retrieval that names each object,
// answered in reference order like RetrieveInOrder. An empty list makes no call.
template <class T>
Result<std::vector<Result<T>>> RetrieveObjects(
    const Context& ctx, const GovClient& conn, const std::vector<ManagedObjectReference>& refs,
    const std::string& type, const std::vector<std::string>& paths,
    const std::function<T(const ObjectContent&)>& decode) {
  if (refs.empty()) return std::vector<Result<T>>{};
  PropertyQuery q{refs.front(), type, paths};
  q.more.assign(refs.begin() + 1, refs.end());
  detail::Answers<T> got;
  if (Error err =
          conn.GetVim().RetrieveProperties(ctx, conn.Content(), q, detail::Keep(got, decode))) {
    return err;
  }
  return detail::InRefOrder(refs, got);
}

// `paths` of the objects `refs` (of exactly `type`), answered in reference order like
// RetrieveInOrder: first in one retrieval that names each object, which makes no view on the
// server; when the server refuses it (a fault other than a lost session: an object among them no
// longer exists), over a list view of them, which leaves out what no longer exists, as reads over a
// list view do.
template <class T>
Result<std::vector<Result<T>>> RetrieveListed(
    const Context& ctx, const GovClient& conn, const std::vector<ManagedObjectReference>& refs,
    const std::string& type, const std::vector<std::string>& paths,
    const std::function<T(const ObjectContent&)>& decode) {
  auto direct = RetrieveObjects<T>(ctx, conn, refs, type, paths, decode);
  if (direct || ctx.Cancelled() || ErrorAs<SoapFault>(direct.error()) == nullptr ||
      IsNotAuthenticated(direct.error())) {
    return direct;  // a lost session reads nothing over a view either
  }
  auto view = ListView::Create(ctx, conn, refs);
  if (!view) return view.error();
  auto read = RetrieveInOrder<T>(*view, refs, type, paths, decode);
  Error closed = view->Close();
  if (!read) return read.error();
  if (closed) return closed;
  return read;
}

// One object's `paths`: its record, or why it could not be read.
template <class T>
Result<T> RetrieveOne(const Context& ctx, const GovClient& conn, const ManagedObjectReference& ref,
                      const std::string& type, const std::vector<std::string>& paths,
                      const std::function<T(const ObjectContent&)>& decode) {
  auto read = RetrieveObjects<T>(ctx, conn, {ref}, type, paths, decode);
  if (!read) return read.error();
  return read->front();
}

}  // namespace vmwp::vsphere
