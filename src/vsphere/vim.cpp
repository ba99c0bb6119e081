/*
 * Writes the arguments of vSphere API calls as XML, sends them through the connection and decodes
 * the answers into plain structures. Most methods are one call; property reads instead go through
 * RetrieveProperties, which fetches page after page and hands each object to a callback. Hosts,
 * virtual machines, counters, power states and task states are all read on that path. Its pages
 * are parsed one at a time in the whole process, under a gate shared by all threads. References
 * returned by the service content, views, collectors and tasks are the targets of later calls, so
 * RetrieveServiceContent has to come first.
 */
#include "vsphere/vim.h"

#include <condition_variable>
#include <mutex>

#include "log/shared_log.h"
#include "vsphere/xml.h"

namespace vmwp::vsphere {
namespace {

using xml::Child;

ManagedObjectReference Ref(pugi::xml_node n) { return DecodeRef(n); }

// For calls whose answer carries nothing of use. The response has still been parsed by then, so a
// SOAP fault comes back as the error.
Error Discard(Result<std::unique_ptr<Document>> r) { return r.ok() ? nullptr : r.error(); }

// Bounds how many retrieved pages are parsed and decoded at once in the whole process: one. The
// broadcasters' passes run side by side, and a page's tree is a few times the size of its text
// (tens of megabytes for a page of virtual machines or host configurations); without a bound
// every pass in flight held its own. Only the parse and decode are gated, never a wait on a
// server, so a slow server does not hold back the others.
class DecodeGate {
 public:
  static constexpr int kSlots = 1;

  // True once a slot is held; false when `ctx` was cancelled first.
  bool Acquire(const Context& ctx) {
    std::unique_lock lock(mu_);
    // The test of used_ and its increment happen under one lock, so two threads cannot both see
    // the slot free. A cancelled wait leaves the count as it was.
    if (!Wait(ctx, cv_, lock, [&] { return used_ < kSlots; })) return false;
    ++used_;
    return true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      --used_;
    }
    // Notified after the lock is dropped, so the woken thread does not run straight into a mutex
    // that is still held.
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int used_ = 0;
};

DecodeGate& PageDecodeGate() {
  // A function-local static is built once, on first use, even when several threads arrive
  // together; all connections share it.
  static DecodeGate gate;
  return gate;
}

// One held slot of the gate; released when it goes out of scope.
class DecodeSlot {
 public:
  explicit DecodeSlot(const Context& ctx) : held_(PageDecodeGate().Acquire(ctx)) {}
  ~DecodeSlot() {
    // A wait that was cancelled took no slot and must not give one back: used_ would fall to -1,
    // and two pages could then be decoded at once.
    if (held_) PageDecodeGate().Release();
  }
  DecodeSlot(const DecodeSlot&) = delete;
  DecodeSlot& operator=(const DecodeSlot&) = delete;
  explicit operator bool() const { return held_; }

 private:
  const bool held_;
};

}  // namespace

ServiceContent DecodeServiceContent(pugi::xml_node rv) {
  ServiceContent sc;
  sc.root_folder = Ref(Child(rv, "rootFolder"));
  sc.property_collector = Ref(Child(rv, "propertyCollector"));
  sc.view_manager = Ref(Child(rv, "viewManager"));
  sc.setting = Ref(Child(rv, "setting"));
  sc.user_directory = Ref(Child(rv, "userDirectory"));
  sc.session_manager = Ref(Child(rv, "sessionManager"));
  sc.authorization_manager = Ref(Child(rv, "authorizationManager"));
  sc.perf_manager = Ref(Child(rv, "perfManager"));
  sc.event_manager = Ref(Child(rv, "eventManager"));
  sc.task_manager = Ref(Child(rv, "taskManager"));
  sc.account_manager = Ref(Child(rv, "accountManager"));
  sc.diagnostic_manager = Ref(Child(rv, "diagnosticManager"));
  sc.license_manager = Ref(Child(rv, "licenseManager"));
  sc.search_index = Ref(Child(rv, "searchIndex"));
  sc.file_manager = Ref(Child(rv, "fileManager"));
  sc.virtual_disk_manager = Ref(Child(rv, "virtualDiskManager"));
  // In pugixml child_value() of an absent element is an empty string, so whatever a server leaves
  // out of "about" comes out empty rather than as an error.
  pugi::xml_node a = Child(rv, "about");
  AboutInfo& ab = sc.about;
  ab.name = Child(a, "name").child_value();
  ab.full_name = Child(a, "fullName").child_value();
  ab.vendor = Child(a, "vendor").child_value();
  ab.version = Child(a, "version").child_value();
  ab.build = Child(a, "build").child_value();
  ab.locale_version = Child(a, "localeVersion").child_value();
  ab.locale_build = Child(a, "localeBuild").child_value();
  ab.os_type = Child(a, "osType").child_value();
  ab.product_line_id = Child(a, "productLineId").child_value();
  ab.api_type = Child(a, "apiType").child_value();
  ab.api_version = Child(a, "apiVersion").child_value();
  ab.instance_uuid = Child(a, "instanceUuid").child_value();
  ab.license_product_name = Child(a, "licenseProductName").child_value();
  ab.license_product_version = Child(a, "licenseProductVersion").child_value();
  return sc;
}

std::string EncodePropertyQuery(const ManagedObjectReference& collector, const PropertyQuery& q,
                                std::int32_t max_objects) {
  std::string inner;
  xml::Writer w(inner);
  // One propSet says which type and paths to read, and the objectSets that follow say where to
  // start. The API's types are XML sequences, so the elements have to be written in schema order.
  w.Open("specSet").Open("propSet").Element("type", q.type);
  for (const std::string& p : q.paths) w.Element("pathSet", p);
  w.Close("propSet").Open("objectSet").Ref("obj", q.root.type, q.root.value);
  // A view is only a way to its members. With a ContainerView as root and VirtualMachine as type,
  // skip is true for the view itself and the traversal follows its "view" property to the
  // machines, which are read because skip is false there. Any other root is read directly.
  bool view = q.traverse && (q.root.type == "ContainerView" || q.root.type == "ListView");
  w.Element("skip", view);
  if (view) {
    w.OpenTyped("selectSet", "TraversalSpec")
        .Element("name", "traverseView")
        .Element("type", q.root.type)
        .Element("path", "view")
        .Element("skip", false)
        .Close("selectSet");
  }
  w.Close("objectSet");
  // Further starting objects share the propSet above but are read directly, never traversed, even
  // when they are views.
  for (const ManagedObjectReference& o : q.more) {
    w.Open("objectSet").Ref("obj", o.type, o.value).Element("skip", false).Close("objectSet");
  }
  w.Close("specSet")
      .Open("options")
      .Element("maxObjects", std::int64_t{max_objects})
      .Close("options");
  return BuildEnvelope("RetrievePropertiesEx", collector, inner);
}

Result<ServiceContent> Vim::RetrieveServiceContent(const Context& ctx) const {
  // ServiceInstance is the fixed entry point of the API, with the same name as type and id. It can
  // be asked before a login, and its answer holds the references the other calls need.
  auto doc = conn_->Call(ctx, "RetrieveServiceContent", {"ServiceInstance", "ServiceInstance"}, "");
  if (!doc) return doc.error();
  return DecodeServiceContent((*doc)->ReturnVal());
}

Result<UserSession> Vim::Login(const Context& ctx, const ServiceContent& sc, std::string_view user,
                               std::string_view password) const {
  std::string inner;
  xml::Writer(inner).Element("userName", user).Element("password", password);
  // The session itself lives in the cookie, which the connection keeps when this answer arrives;
  // later calls on the same connection are then authenticated. The returned key and name only
  // describe it.
  auto doc = conn_->Call(ctx, "Login", sc.session_manager, inner);
  if (!doc) return doc.error();
  pugi::xml_node rv = (*doc)->ReturnVal();
  return UserSession{Child(rv, "key").child_value(), Child(rv, "userName").child_value()};
}

Error Vim::Logout(const Context& ctx, const ServiceContent& sc) const {
  return Discard(conn_->Call(ctx, "Logout", sc.session_manager, ""));
}

Result<ManagedObjectReference> Vim::CreateContainerView(const Context& ctx,
                                                        const ServiceContent& sc,
                                                        const ManagedObjectReference& container,
                                                        const std::vector<std::string>& types,
                                                        bool recursive) const {
  std::string inner;
  xml::Writer w(inner);
  // The view is an object on the server: it lasts until DestroyView or the end of the session, so
  // the caller has to destroy it when done.
  w.Ref("container", container.type, container.value);
  for (const std::string& t : types) w.Element("type", t);
  w.Element("recursive", recursive);
  auto doc = conn_->Call(ctx, "CreateContainerView", sc.view_manager, inner);
  if (!doc) return doc.error();
  return Ref((*doc)->ReturnVal());
}

Result<ManagedObjectReference> Vim::CreateListView(
    const Context& ctx, const ServiceContent& sc,
    const std::vector<ManagedObjectReference>& objs) const {
  std::string inner;
  xml::Writer w(inner);
  for (const auto& o : objs) w.Ref("obj", o.type, o.value);
  auto doc = conn_->Call(ctx, "CreateListView", sc.view_manager, inner);
  if (!doc) return doc.error();
  return Ref((*doc)->ReturnVal());
}

Error Vim::DestroyView(const Context& ctx, const ManagedObjectReference& view) const {
  return Discard(conn_->Call(ctx, "DestroyView", view, ""));
}

Error Vim::RetrieveProperties(const Context& ctx, const ServiceContent& sc, const PropertyQuery& q,
                              const std::function<void(const ObjectContent&)>& fn,
                              std::string* rest) const {
  // Asks for one page at a time and calls fn for each object as its page arrives. A later page can
  // still fail, so on an error fn may already have seen part of the result, and callers must drop
  // what they collected.
  std::string request = EncodePropertyQuery(sc.property_collector, q, page_size_);
  std::string_view method = "RetrievePropertiesEx";
  // The token of the pages the server still keeps for this retrieval: a retrieval given up
  // before its last page cancels them, else they stay on the server for the session's life.
  std::string pending;
  auto abandon = [&](Error err) {
    if (!pending.empty()) CancelRetrieve(sc, pending);
    return err;
  };
  for (int pages = 1;; ++pages) {
    // The request is moved out here and built anew at the end of the loop; a page is never asked
    // for twice.
    auto resp = conn_->Post(ctx, std::move(request));
    if (!resp) return abandon(resp.error());  // the server may not have taken the token
    pending.clear();                          // an answer: the token is used up
    std::string token;
    {
      // The page's text and tree live only in this scope: freed before the next page is asked for.
      const DecodeSlot slot(ctx);
      if (!slot) return MakeError(std::string(method) + ": context canceled");
      auto doc = Document::Parse(std::move(resp->body), method, resp->status);
      // Releases whatever the move left behind: resp lives until the end of this turn of the loop,
      // which is longer than the tree.
      resp->body = std::string();
      if (!doc) return doc.error();
      std::vector<ObjectContent> objects;
      token = DecodeObjects((*doc)->ReturnVal(), objects);
      // A session can be lost without a SOAP fault: the answer is a normal one with HTTP status
      // 200, and the properties are listed as missing. It is raised here as the same SoapFault a
      // real fault would give, so IsNotAuthenticated recognises both.
      for (const ObjectContent& oc : objects) {
        for (const MissingProperty& m : oc.missing) {
          if (m.fault_type == "NotAuthenticated") {
            // The session is gone, and its pages with it.
            return Error(
                std::make_shared<SoapFault>("ServerFaultCode", "", "NotAuthenticated", 200));
          }
        }
        // Runs while the decode slot is held. With a single slot, fn must not start another
        // retrieval, which would wait for the slot its own thread holds until the context ends.
        // Nodes reached through oc die with the page, so fn has to copy what it wants to keep.
        fn(oc);
      }
    }
    // A caller that passes rest wants one page only. It receives the token, empty if this was the
    // last page, and with it the duty to continue or cancel the retrieval.
    if (rest != nullptr) {
      *rest = std::move(token);
      return nullptr;
    }
    if (token.empty()) return nullptr;
    pending = token;
    // Checked only when a token promises more, so a result of exactly kMaxRetrievePages pages
    // succeeds. With a limit of 3, a third page without a token returns normally above, and one
    // with a token is given up here.
    if (pages >= kMaxRetrievePages) {
      return abandon(MakeError("RetrievePropertiesEx: more than " +
                               std::to_string(kMaxRetrievePages) + " result pages"));
    }
    std::string inner;
    xml::Writer(inner).Element("token", token);
    request = BuildEnvelope("ContinueRetrievePropertiesEx", sc.property_collector, inner);
    // Must change along with the request: Parse looks for the method's own response element, here
    // ContinueRetrievePropertiesExResponse.
    method = "ContinueRetrievePropertiesEx";
  }
}

void Vim::CancelRetrieve(const ServiceContent& sc, const std::string& token) const {
  // Under a bound of its own: the caller's context may be what ended the retrieval.
  auto [bounded, cancel] = WithTimeout(Context::Background(), kCancelRetrieveLimit);
  std::string inner;
  xml::Writer(inner).Element("token", token);
  // A failure is only logged, as the caller already has the error that ended the retrieval, and
  // that is the one to report.
  if (Error err = Discard(
          conn_->Call(bounded, "CancelRetrievePropertiesEx", sc.property_collector, inner))) {
    log::SharedLog().Debug("", "CancelRetrievePropertiesEx failed: %v", err);
  }
  cancel();
}

namespace {

// The parts of a host's "config" and "summary" that DecodeHostSystem reads. The whole
// configuration is many times their size (storage devices, options, file systems); the whole
// summary carries the host's runtime again, its sensors among it. Most kinds read one or both
// every pass.
const std::vector<std::string> kHostConfigParts = {"config.product", "config.network",
                                                   "config.dateTimeInfo", "config.service"};
// These lists and DecodeHostSystem have to change together: a part it begins to read but that is
// not named here would not be fetched when a caller asks for the whole "summary" or "config".
const std::vector<std::string> kHostSummaryParts = {
    "summary.config.name", "summary.config.product", "summary.runtime.powerState",
    "summary.hardware",    "summary.quickStats",     "summary.managementServerIp"};

// `q` with a host's "config" and "summary" read as the parts DecodeHostSystem uses (it decodes
// them alike).
PropertyQuery NarrowHostQuery(const PropertyQuery& q) {
  // Everything but the paths is kept as it was. For example the paths name and config become five:
  // name, config.product, config.network, config.dateTimeInfo and config.service.
  PropertyQuery out = q;
  out.paths.clear();
  for (const std::string& p : q.paths) {
    // Only the exact names are replaced. A path that is already narrower, such as config.product,
    // goes through unchanged.
    const std::vector<std::string>* parts = p == "config"    ? &kHostConfigParts
                                            : p == "summary" ? &kHostSummaryParts
                                                             : nullptr;
    if (parts == nullptr) {
      out.paths.push_back(p);
    } else {
      out.paths.insert(out.paths.end(), parts->begin(), parts->end());
    }
  }
  return out;
}

}  // namespace

Result<std::vector<HostSystem>> Vim::RetrieveHosts(const Context& ctx, const ServiceContent& sc,
                                                   const PropertyQuery& q) const {
  std::vector<HostSystem> out;
  // Each host is decoded inside the callback, while its page's tree still exists. If a later page
  // fails, the hosts gathered so far are dropped and only the error is returned.
  if (Error err = RetrieveProperties(ctx, sc, NarrowHostQuery(q), [&](const ObjectContent& oc) {
        out.push_back(DecodeHostSystem(oc));
      })) {
    return err;
  }
  return out;
}

Result<std::vector<VirtualMachine>> Vim::RetrieveVirtualMachines(const Context& ctx,
                                                                 const ServiceContent& sc,
                                                                 const PropertyQuery& q) const {
  std::vector<VirtualMachine> out;
  if (Error err = RetrieveProperties(
          ctx, sc, q, [&](const ObjectContent& oc) { out.push_back(DecodeVirtualMachine(oc)); })) {
    return err;
  }
  return out;
}

std::vector<PerfCounterInfo> DecodePerfCounters(pugi::xml_node array) {
  std::vector<PerfCounterInfo> out;
  ForEachElement(array, "PerfCounterInfo", [&](pugi::xml_node n) {
    PerfCounterInfo c;
    c.key = static_cast<std::int32_t>(Int(Child(n, "key")));
    // Group, name and unit are descriptions with a key, a label and a summary. The key is taken
    // because it stays the same in every language, while label and summary are meant for display.
    c.group = Child(Child(n, "groupInfo"), "key").child_value();
    c.name = Child(Child(n, "nameInfo"), "key").child_value();
    c.rollup = Child(n, "rollupType").child_value();
    c.unit = Child(Child(n, "unitInfo"), "key").child_value();
    out.push_back(std::move(c));
  });
  return out;
}

PerfCatalogue::PerfCatalogue(std::vector<PerfCounterInfo> counters)
    : counters_(std::move(counters)) {
  // Reads counters_, since the parameter has been moved from by now. The indexes hold positions in
  // the vector, so its order must not change after this.
  for (std::size_t i = 0; i < counters_.size(); ++i) {
    by_name_.emplace(counters_[i].FullName(), i);
    by_key_.emplace(counters_[i].key, i);
  }
}

const PerfCounterInfo* PerfCatalogue::Find(std::string_view full_name) const {
  auto it = by_name_.find(std::string(full_name));
  // The result points into the catalogue's own vector, so it must not be used after the catalogue
  // is gone. An unknown name gives null.
  return it == by_name_.end() ? nullptr : &counters_[it->second];
}

const PerfCounterInfo* PerfCatalogue::FindKey(std::int32_t key) const {
  auto it = by_key_.find(key);
  return it == by_key_.end() ? nullptr : &counters_[it->second];
}

Result<std::vector<PerfCounterInfo>> Vim::PerfCounters(const Context& ctx,
                                                       const ServiceContent& sc) const {
  std::vector<PerfCounterInfo> out;
  PropertyQuery q{sc.perf_manager, "PerformanceManager", {"perfCounter"}};
  if (Error err = RetrieveProperties(ctx, sc, q, [&](const ObjectContent& oc) {
        // If the server leaves the property out, the list stays empty and the call still succeeds.
        if (pugi::xml_node v = oc.Find("perfCounter")) out = DecodePerfCounters(v);
      })) {
    return err;
  }
  return out;
}

std::vector<PerfEntityMetric> DecodePerfEntityMetrics(pugi::xml_node response) {
  std::vector<PerfEntityMetric> out;
  // Takes the whole response rather than ReturnVal(), because QueryPerf answers with one returnval
  // for each entity and ReturnVal() would give just the first.
  ForEachElement(response, "returnval", [&](pugi::xml_node rv) {
    PerfEntityMetric m;
    m.entity = Ref(Child(rv, "entity"));
    ForEachElement(rv, "sampleInfo", [&](pugi::xml_node s) {
      // A timestamp that cannot be read becomes a default Time instead of being skipped: the n-th
      // sample belongs to the n-th number of each series, and a gap would shift the rest.
      m.sample_info.push_back({xml::ParseTime(Child(s, "timestamp").child_value()).value_or(Time()),
                               static_cast<std::int32_t>(Int(Child(s, "interval")))});
    });
    ForEachElement(rv, "value", [&](pugi::xml_node v) {
      PerfMetricSeries series;
      pugi::xml_node id = Child(v, "id");
      series.id.counter_id = static_cast<std::int32_t>(Int(Child(id, "counterId")));
      series.id.instance = Child(id, "instance").child_value();
      // The name "value" occurs on two levels: the outer element is one series with its id, the
      // inner ones are that series' numbers.
      ForEachElement(v, "value", [&](pugi::xml_node x) { series.values.push_back(Int(x)); });
      m.values.push_back(std::move(series));
    });
    out.push_back(std::move(m));
  });
  return out;
}

Result<std::vector<PerfEntityMetric>> Vim::QueryPerf(
    const Context& ctx, const ServiceContent& sc, const std::vector<PerfQuerySpec>& specs) const {
  std::string inner;
  xml::Writer w(inner);
  // Several specs travel in one request. Optional fields that are not set are left out altogether,
  // so that the server applies its own defaults instead of reading an empty value.
  for (const PerfQuerySpec& s : specs) {
    w.Open("querySpec").Ref("entity", s.entity.type, s.entity.value);
    if (s.start_time) w.Element("startTime", s.start_time->FormatRFC3339Nano());
    if (s.end_time) w.Element("endTime", s.end_time->FormatRFC3339Nano());
    if (s.max_sample) w.Element("maxSample", static_cast<std::int64_t>(*s.max_sample));
    for (const PerfMetricId& id : s.metric_ids) {
      w.Open("metricId")
          .Element("counterId", static_cast<std::int64_t>(id.counter_id))
          .Element("instance", id.instance)
          .Close("metricId");
    }
    if (s.interval_id) w.Element("intervalId", static_cast<std::int64_t>(*s.interval_id));
    if (!s.format.empty()) w.Element("format", s.format);
    w.Close("querySpec");
  }
  auto doc = conn_->Call(ctx, "QueryPerf", sc.perf_manager, inner);
  if (!doc) return doc.error();
  return DecodePerfEntityMetrics((*doc)->Response());
}

Result<ManagedObjectReference> Vim::CreateCollectorForEvents(const Context& ctx,
                                                             const ServiceContent& sc,
                                                             const EventFilterSpec& f) const {
  std::string inner;
  xml::Writer w(inner);
  w.Open("filter");
  // The outer entity element is the filter's condition, and the inner one is the reference it
  // applies to, next to how far to descend from it.
  if (f.entity) {
    w.Open("entity")
        .Ref("entity", f.entity->type, f.entity->value)
        .Element("recursion", f.recursion)
        .Close("entity");
  }
  // The time element is opened only when there is a bound to put in it. One bound alone gives a
  // range open at the other end.
  if (f.begin_time || f.end_time) {
    w.Open("time");
    if (f.begin_time) w.Element("beginTime", f.begin_time->FormatRFC3339Nano());
    if (f.end_time) w.Element("endTime", f.end_time->FormatRFC3339Nano());
    w.Close("time");
  }
  for (const std::string& t : f.event_type_ids) w.Element("eventTypeId", t);
  if (f.max_count) w.Element("maxCount", static_cast<std::int64_t>(*f.max_count));
  w.Close("filter");
  auto doc = conn_->Call(ctx, "CreateCollectorForEvents", sc.event_manager, inner);
  if (!doc) return doc.error();
  return Ref((*doc)->ReturnVal());
}

Error Vim::RewindCollector(const Context& ctx, const ManagedObjectReference& c) const {
  return Discard(conn_->Call(ctx, "RewindCollector", c, ""));
}

std::vector<EventRecord> DecodeEvents(pugi::xml_node parent, std::string_view element) {
  std::vector<EventRecord> out;
  ForEachElement(parent, element, [&](pugi::xml_node rv) {
    EventRecord e;
    // The xsi:type tells which kind of event this is, as the element name is the same for all of
    // them.
    e.type = std::string(xml::XsiType(rv));
    e.key = Int(Child(rv, "key"));
    e.chain_id = Int(Child(rv, "chainId"));
    e.created_time = xml::ParseTime(Child(rv, "createdTime").child_value()).value_or(Time());
    e.user_name = Child(rv, "userName").child_value();
    e.full_formatted_message = Child(rv, "fullFormattedMessage").child_value();
    // An event's host is an argument holding a name and the reference, hence the two steps down;
    // the machine below is built the same way. Events without one leave the field at its default.
    if (pugi::xml_node h = Child(Child(rv, "host"), "host")) e.host = Ref(h);
    if (pugi::xml_node v = Child(Child(rv, "vm"), "vm")) e.vm = Ref(v);
    out.push_back(std::move(e));
  });
  return out;
}

Result<std::vector<EventRecord>> Vim::ReadNextEvents(const Context& ctx,
                                                     const ManagedObjectReference& c,
                                                     std::int32_t max_count) const {
  std::string inner;
  xml::Writer(inner).Element("maxCount", static_cast<std::int64_t>(max_count));
  auto doc = conn_->Call(ctx, "ReadNextEvents", c, inner);
  if (!doc) return doc.error();
  // Once the collector has no further events the response has no returnval, which gives an empty
  // vector and not an error. That is how a reader notices the end.
  return DecodeEvents((*doc)->Response());
}

Error Vim::DestroyCollector(const Context& ctx, const ManagedObjectReference& c) const {
  return Discard(conn_->Call(ctx, "DestroyCollector", c, ""));
}

Error Vim::SetCollectorPageSize(const Context& ctx, const ManagedObjectReference& c,
                                std::int32_t max_count) const {
  std::string inner;
  xml::Writer(inner).Element("maxCount", static_cast<std::int64_t>(max_count));
  return Discard(conn_->Call(ctx, "SetCollectorPageSize", c, inner));
}

Result<ManagedObjectReference> Vim::CreatePropertyCollector(const Context& ctx,
                                                            const ServiceContent& sc) const {
  // Asked of the session's default collector, the new one has filters and update versions of its
  // own, so waiting on it or cancelling that wait does not disturb other users of the session.
  auto doc = conn_->Call(ctx, "CreatePropertyCollector", sc.property_collector, "");
  if (!doc) return doc.error();
  return Ref((*doc)->ReturnVal());
}

Error Vim::DestroyPropertyCollector(const Context& ctx, const ManagedObjectReference& c) const {
  return Discard(conn_->Call(ctx, "DestroyPropertyCollector", c, ""));
}

Result<ManagedObjectReference> Vim::CreateFilter(const Context& ctx,
                                                 const ManagedObjectReference& collector,
                                                 const ManagedObjectReference& obj,
                                                 const std::vector<std::string>& paths) const {
  std::string inner;
  xml::Writer w(inner);
  w.Open("spec").Open("propSet").Element("type", obj.type);
  for (const std::string& p : paths) w.Element("pathSet", p);
  w.Close("propSet")
      .Open("objectSet")
      .Ref("obj", obj.type, obj.value)
      .Element("skip", false)
      .Close("objectSet")
      .Close("spec")
      .Element("partialUpdates", false);
  auto doc = conn_->Call(ctx, "CreateFilter", collector, inner);
  if (!doc) return doc.error();
  return Ref((*doc)->ReturnVal());
}

Error Vim::DestroyPropertyFilter(const Context& ctx, const ManagedObjectReference& f) const {
  return Discard(conn_->Call(ctx, "DestroyPropertyFilter", f, ""));
}

UpdateSet DecodeUpdateSet(pugi::xml_node rv, std::string version) {
  UpdateSet set;
  set.version = std::move(version);
  // A wait that times out without changes answers with no returnval. The caller's version is kept
  // then, so the next wait continues from the same point instead of starting over.
  if (!rv) return set;
  set.version = Child(rv, "version").child_value();
  set.truncated = Bool(Child(rv, "truncated"));
  // The updates of all filters end up in one list, so which filter reported an object is not
  // recorded.
  ForEachElement(rv, "filterSet", [&](pugi::xml_node fs) {
    ForEachElement(fs, "objectSet", [&](pugi::xml_node os) {
      ObjectUpdate u;
      u.obj = Ref(Child(os, "obj"));
      u.kind = Child(os, "kind").child_value();
      ForEachElement(os, "changeSet", [&](pugi::xml_node cs) {
        u.changes.push_back(
            {Child(cs, "name").child_value(), Child(cs, "op").child_value(), Child(cs, "val")});
      });
      set.updates.push_back(std::move(u));
    });
  });
  return set;
}

Result<UpdateSet> Vim::WaitForUpdatesEx(const Context& ctx, const ManagedObjectReference& c,
                                        const std::string& version,
                                        std::int32_t max_wait_seconds) const {
  std::string inner;
  xml::Writer w(inner);
  // The first wait has no version to send. Without one the server reports the full current state
  // of the filtered objects, and later waits only what changed since the version given.
  if (!version.empty()) w.Element("version", version);
  w.Open("options")
      .Element("maxWaitSeconds", static_cast<std::int64_t>(max_wait_seconds))
      .Close("options");
  auto doc = conn_->Call(ctx, "WaitForUpdatesEx", c, inner);
  if (!doc) return doc.error();
  std::shared_ptr<const Document> owned = std::move(*doc);
  UpdateSet set = DecodeUpdateSet(owned->ReturnVal(), version);
  // The changes hold nodes of the response's tree, so the set takes the document along and keeps
  // them valid. Moving the pointer leaves the document where it is; the decode has to come first,
  // as owned is null afterwards.
  set.doc = std::move(owned);
  return set;
}

Error Vim::CancelWaitForUpdates(const Context& ctx, const ManagedObjectReference& c) const {
  return Discard(conn_->Call(ctx, "CancelWaitForUpdates", c, ""));
}

Result<ManagedObjectReference> Vim::PowerOnVM(const Context& ctx,
                                              const ManagedObjectReference& vm) const {
  // The answer is a reference to a task, so success here means only that the server accepted the
  // order. WaitForTask tells how it ended; power off and suspend work alike.
  auto doc = conn_->Call(ctx, "PowerOnVM_Task", vm, "");
  if (!doc) return doc.error();
  return Ref((*doc)->ReturnVal());
}

Result<ManagedObjectReference> Vim::PowerOffVM(const Context& ctx,
                                               const ManagedObjectReference& vm) const {
  auto doc = conn_->Call(ctx, "PowerOffVM_Task", vm, "");
  if (!doc) return doc.error();
  return Ref((*doc)->ReturnVal());
}

Result<ManagedObjectReference> Vim::SuspendVM(const Context& ctx,
                                              const ManagedObjectReference& vm) const {
  auto doc = conn_->Call(ctx, "SuspendVM_Task", vm, "");
  if (!doc) return doc.error();
  return Ref((*doc)->ReturnVal());
}

Error Vim::ShutdownGuest(const Context& ctx, const ManagedObjectReference& vm) const {
  // Unlike the power calls this gives no task: it returns once the request has been passed to the
  // guest, which may take its time. The outcome shows only in PowerState.
  return Discard(conn_->Call(ctx, "ShutdownGuest", vm, ""));
}

Error Vim::RebootGuest(const Context& ctx, const ManagedObjectReference& vm) const {
  return Discard(conn_->Call(ctx, "RebootGuest", vm, ""));
}

Result<std::string> Vim::PowerState(const Context& ctx, const ServiceContent& sc,
                                    const ManagedObjectReference& vm) const {
  // Stays unset if the machine is not in the answer or its state was not readable, so both cases
  // end in the error below instead of an empty state.
  std::optional<std::string> state;
  if (Error err = RetrieveProperties(ctx, sc, {vm, "VirtualMachine", {"runtime.powerState"}},
                                     [&](const ObjectContent& oc) {
                                       if (oc.obj == vm) {
                                         if (auto text = oc.Text("runtime.powerState"))
                                           state = std::string(*text);
                                       }
                                     })) {
    return err;
  }
  if (!state) return MakeError("no power state for virtual machine " + vm.value);
  return *state;
}

Error Vim::WaitForTask(const Context& ctx, const ServiceContent& sc,
                       const ManagedObjectReference& task, std::chrono::milliseconds poll) const {
  for (;;) {
    // Declared inside the loop, so each round starts empty: an answer without the task's info
    // leaves state empty and leads to another poll.
    std::string state, fault;
    if (Error err =
            RetrieveProperties(ctx, sc, {task, "Task", {"info"}}, [&](const ObjectContent& oc) {
              pugi::xml_node info = oc.Find("info");
              state = Child(info, "state").child_value();
              pugi::xml_node error = Child(info, "error");
              fault = Child(error, "localizedMessage").child_value();
              // The server's message is preferred; without one the type of the fault is reported,
              // and if that is missing too, the general text with the task's id.
              if (fault.empty()) fault = std::string(xml::XsiType(Child(error, "fault")));
            })) {
      return err;
    }
    if (state == "success") return nullptr;
    if (state == "error") {
      return MakeError(fault.empty() ? "task " + task.value + " failed" : fault);
    }
    // States other than success and error, such as queued or running, come here. The first check
    // is made before any sleep, so a finished task returns at once. There is no limit on the
    // number of rounds: a task that never ends is waited for until the context does.
    if (!Sleep(ctx, poll)) return MakeError("waiting for task " + task.value + " cancelled");
  }
}

}  // namespace vmwp::vsphere
