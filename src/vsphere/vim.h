#pragma once
// The vSphere Web Services calls the plug-in makes, on one SOAP connection.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "vsphere/property.h"
#include "vsphere/records.h"
#include "vsphere/soap.h"

namespace vmwp::vsphere {

struct AboutInfo {
  std::string name, full_name, vendor, version, build, locale_version, locale_build, os_type,
      product_line_id, api_type, api_version, instance_uuid, license_product_name,
      license_product_version;
};

struct ServiceContent {
  ManagedObjectReference root_folder, property_collector, view_manager, setting, user_directory,
      session_manager, authorization_manager, perf_manager, event_manager, task_manager,
      account_manager, diagnostic_manager, license_manager, search_index, file_manager,
      virtual_disk_manager;
  AboutInfo about;
};

ServiceContent DecodeServiceContent(pugi::xml_node returnval);

struct UserSession {
  std::string key, user_name;
};

// One property-collector request: objects of `type` with `paths`, reached from `root` (a view
// is traversed through its "view" property unless `traverse` is false; any other object is read
// itself), and the objects of `more`, each read itself.
struct PropertyQuery {
  ManagedObjectReference root;
  std::string type;
  std::vector<std::string> paths;
  std::vector<ManagedObjectReference> more = {};
  bool traverse = true;
};

struct PerfCounterInfo {
  std::int32_t key = 0;
  std::string group, name, rollup, unit;  // e.g. "mem", "active", "average", "kiloBytes"
  [[nodiscard]] std::string FullName() const { return group + "." + name + "." + rollup; }
};

// The server's counter catalogue, looked up by full name (group.name.rollup) or by key. It does
// not change during a session.
class PerfCatalogue {
 public:
  explicit PerfCatalogue(std::vector<PerfCounterInfo> counters);
  // Null when the server does not know the counter.
  [[nodiscard]] const PerfCounterInfo* Find(std::string_view full_name) const;
  [[nodiscard]] const PerfCounterInfo* FindKey(std::int32_t key) const;
  [[nodiscard]] const std::vector<PerfCounterInfo>& Counters() const { return counters_; }

 private:
  std::vector<PerfCounterInfo> counters_;
  std::unordered_map<std::string, std::size_t> by_name_;
  std::unordered_map<std::int32_t, std::size_t> by_key_;
};
using PerfCataloguePtr = std::shared_ptr<const PerfCatalogue>;

struct PerfMetricId {
  std::int32_t counter_id = 0;
  std::string instance;
};

struct PerfQuerySpec {
  ManagedObjectReference entity;
  std::optional<Time> start_time, end_time;
  std::optional<std::int32_t> max_sample, interval_id;
  std::vector<PerfMetricId> metric_ids;
  std::string format = "normal";
};

struct PerfSampleInfo {
  Time timestamp;
  std::int32_t interval = 0;
};

struct PerfMetricSeries {
  PerfMetricId id;
  std::vector<std::int64_t> values;
};

struct PerfEntityMetric {
  ManagedObjectReference entity;
  std::vector<PerfSampleInfo> sample_info;
  std::vector<PerfMetricSeries> values;
};

struct EventFilterSpec {
  std::optional<ManagedObjectReference> entity;
  std::string recursion = "all";  // with entity: "self", "children", "all", ...
  std::optional<Time> begin_time, end_time;
  std::vector<std::string> event_type_ids;
  std::optional<std::int32_t> max_count;
};

struct EventRecord {
  std::string type;  // the event's XML schema type, e.g. "VmPoweredOnEvent"
  std::int64_t key = 0;
  std::int64_t chain_id = 0;
  Time created_time;
  std::string user_name;
  std::string full_formatted_message;
  std::optional<ManagedObjectReference> host, vm;
};

// Decoders, shared by the client and the tests.
std::vector<PerfCounterInfo> DecodePerfCounters(pugi::xml_node array);
std::vector<PerfEntityMetric> DecodePerfEntityMetrics(pugi::xml_node response);
// The events among the children of `parent` named `element`: the <returnval>s of a
// ReadNextEvents response, or the <Event>s of a "latestPage" value.
std::vector<EventRecord> DecodeEvents(pugi::xml_node parent,
                                      std::string_view element = "returnval");
// A RetrievePropertiesEx request for `q` in pages of at most `max_objects` objects.
std::string EncodePropertyQuery(const ManagedObjectReference& collector, const PropertyQuery& q,
                                std::int32_t max_objects);

// One property change of a WaitForUpdatesEx answer; `val` points into the answer's document.
struct PropertyChange {
  std::string name;  // property path, e.g. "latestPage"
  std::string op;    // "assign", "add", "remove", "indirectRemove"
  pugi::xml_node val;
};

struct ObjectUpdate {
  ManagedObjectReference obj;
  std::string kind;  // "enter", "modify", "leave"
  std::vector<PropertyChange> changes;
};

// A WaitForUpdatesEx answer: the version to pass to the next call and the updates of every
// filter, in the server's order. Holds the document the change values point into.
struct UpdateSet {
  std::string version;
  std::vector<ObjectUpdate> updates;
  bool truncated = false;
  std::shared_ptr<const Document> doc;
};

// Decodes the <returnval> (an UpdateSet) of a WaitForUpdatesEx response; an absent returnval
// (the wait ran out) keeps `version` and has no updates.
UpdateSet DecodeUpdateSet(pugi::xml_node returnval, std::string version);

// Result pages of one property retrieval at most: a server that keeps handing out continuation
// tokens ends with an error.
inline constexpr int kMaxRetrievePages = 100000;
// The bound of the call that drops the pages of a retrieval given up early.
inline constexpr std::chrono::seconds kCancelRetrieveLimit{1};
// Objects per page of a property retrieval unless the transport settings say otherwise. The
// server may answer smaller pages.
inline constexpr std::int32_t kDefaultRetrievePageSize = 500;

class Vim {
 public:
  // `page_size` (at least 1) is the maxObjects of every property retrieval.
  explicit Vim(std::shared_ptr<Connection> conn, std::int32_t page_size = kDefaultRetrievePageSize)
      : conn_(std::move(conn)), page_size_(page_size) {}
  // The maxObjects of every property retrieval.
  [[nodiscard]] std::int32_t PageSize() const { return page_size_; }

  [[nodiscard]] Connection& Conn() const { return *conn_; }

  Result<ServiceContent> RetrieveServiceContent(const Context& ctx) const;
  Result<UserSession> Login(const Context& ctx, const ServiceContent& sc, std::string_view user,
                            std::string_view password) const;
  Error Logout(const Context& ctx, const ServiceContent& sc) const;

  Result<ManagedObjectReference> CreateContainerView(const Context& ctx, const ServiceContent& sc,
                                                     const ManagedObjectReference& container,
                                                     const std::vector<std::string>& types,
                                                     bool recursive) const;
  Result<ManagedObjectReference> CreateListView(
      const Context& ctx, const ServiceContent& sc,
      const std::vector<ManagedObjectReference>& objs) const;
  Error DestroyView(const Context& ctx, const ManagedObjectReference& view) const;

  // RetrievePropertiesEx in pages of the page size, then ContinueRetrievePropertiesEx until the
  // last page; `fn` sees each object while its page is alive. One page's text and tree are held
  // at a time: a page is released before the next is asked for. A NotAuthenticated entry in
  // missingSet (servers that do not fault without a session) is turned into a NotAuthenticated
  // fault. Pages are parsed and decoded one at a time in the process, so `fn` must not retrieve
  // properties itself.
  // A retrieval given up before its last page (an error, `ctx` ended, the page cap) is cancelled
  // on the server (CancelRetrievePropertiesEx), so the server drops the pages left.
  // With `rest`, only the first page is read and the token of the pages after it (empty when
  // there are none) is put there: the caller cancels it (CancelRetrieve) or reads on.
  Error RetrieveProperties(const Context& ctx, const ServiceContent& sc, const PropertyQuery& q,
                           const std::function<void(const ObjectContent&)>& fn,
                           std::string* rest = nullptr) const;
  // Ends a retrieval whose pages the server still keeps, under a bound of its own.
  void CancelRetrieve(const ServiceContent& sc, const std::string& token) const;
  Result<std::vector<HostSystem>> RetrieveHosts(const Context& ctx, const ServiceContent& sc,
                                                const PropertyQuery& q) const;
  Result<std::vector<VirtualMachine>> RetrieveVirtualMachines(const Context& ctx,
                                                              const ServiceContent& sc,
                                                              const PropertyQuery& q) const;

  Result<std::vector<PerfCounterInfo>> PerfCounters(const Context& ctx,
                                                    const ServiceContent& sc) const;
  Result<std::vector<PerfEntityMetric>> QueryPerf(const Context& ctx, const ServiceContent& sc,
                                                  const std::vector<PerfQuerySpec>& specs) const;

  Result<ManagedObjectReference> CreateCollectorForEvents(const Context& ctx,
                                                          const ServiceContent& sc,
                                                          const EventFilterSpec& filter) const;
  Error RewindCollector(const Context& ctx, const ManagedObjectReference& collector) const;
  Result<std::vector<EventRecord>> ReadNextEvents(const Context& ctx,
                                                  const ManagedObjectReference& collector,
                                                  std::int32_t max_count) const;
  Error DestroyCollector(const Context& ctx, const ManagedObjectReference& collector) const;
  // Number of events in the collector's "latestPage" (1 to 1000 on real servers).
  Error SetCollectorPageSize(const Context& ctx, const ManagedObjectReference& collector,
                             std::int32_t max_count) const;

  // A property collector of this session's own, so that its filters and waits concern only
  // its creator (the service content's collector is shared by every caller of the session).
  Result<ManagedObjectReference> CreatePropertyCollector(const Context& ctx,
                                                         const ServiceContent& sc) const;
  Error DestroyPropertyCollector(const Context& ctx, const ManagedObjectReference& collector) const;
  // A filter on `paths` of the one object `obj`, reported by WaitForUpdatesEx of `collector`.
  Result<ManagedObjectReference> CreateFilter(const Context& ctx,
                                              const ManagedObjectReference& collector,
                                              const ManagedObjectReference& obj,
                                              const std::vector<std::string>& paths) const;
  Error DestroyPropertyFilter(const Context& ctx, const ManagedObjectReference& filter) const;
  // Waits for changes after `version` ("" answers the current values at once) for at most
  // `max_wait_seconds` (0: no wait, only what has changed); an answer without changes keeps the
  // version. A cancelled `ctx` aborts the call in flight.
  Result<UpdateSet> WaitForUpdatesEx(const Context& ctx, const ManagedObjectReference& collector,
                                     const std::string& version,
                                     std::int32_t max_wait_seconds) const;
  // Makes a WaitForUpdatesEx of `collector` in progress answer the RequestCanceled fault.
  Error CancelWaitForUpdates(const Context& ctx, const ManagedObjectReference& collector) const;

  // Virtual-machine power operations. The *_Task calls answer the task that carries them out;
  // ShutdownGuest and RebootGuest only ask the guest and return at once.
  Result<ManagedObjectReference> PowerOnVM(const Context& ctx,
                                           const ManagedObjectReference& vm) const;
  Result<ManagedObjectReference> PowerOffVM(const Context& ctx,
                                            const ManagedObjectReference& vm) const;
  Result<ManagedObjectReference> SuspendVM(const Context& ctx,
                                           const ManagedObjectReference& vm) const;
  Error ShutdownGuest(const Context& ctx, const ManagedObjectReference& vm) const;
  Error RebootGuest(const Context& ctx, const ManagedObjectReference& vm) const;
  // The machine's "runtime.powerState": "poweredOn", "poweredOff" or "suspended".
  Result<std::string> PowerState(const Context& ctx, const ServiceContent& sc,
                                 const ManagedObjectReference& vm) const;
  // Reads the task's "info" every `poll` until it is "success" (null) or "error" (its fault's
  // message); a cancelled `ctx` ends the wait with an error.
  Error WaitForTask(const Context& ctx, const ServiceContent& sc,
                    const ManagedObjectReference& task,
                    std::chrono::milliseconds poll = std::chrono::milliseconds(250)) const;

 private:
  std::shared_ptr<Connection> conn_;
  std::int32_t page_size_;
};

}  // namespace vmwp::vsphere
