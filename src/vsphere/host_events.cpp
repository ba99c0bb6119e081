#include "vsphere/host_events.h"

#include <algorithm>
#include <limits>

namespace vmwp::vsphere {
namespace {

constexpr const char* kLatestPage = "latestPage";

// The objects made for one follow, destroyed in reverse order of making.
struct FollowObjects {
  ManagedObjectReference event_collector, property_collector, filter;

  void Destroy(const Vim& vim, std::chrono::milliseconds timeout, bool wait_in_flight) const {
    auto [ctx, cancel] = WithTimeout(Context::Background(), timeout);
    if (!property_collector.empty()) {
      // A wait aborted on this side may still run on the server until its time-out.
      if (wait_in_flight) (void)vim.CancelWaitForUpdates(ctx, property_collector);
      if (!filter.empty()) (void)vim.DestroyPropertyFilter(ctx, filter);
      (void)vim.DestroyPropertyCollector(ctx, property_collector);
    }
    if (!event_collector.empty()) (void)vim.DestroyCollector(ctx, event_collector);
    cancel();
  }
};

}  // namespace

std::vector<EventRecord> NewEvents(std::vector<EventRecord> page, std::int64_t& last_key) {
  std::erase_if(page, [&](const EventRecord& e) { return e.key <= last_key; });
  std::sort(page.begin(), page.end(),
            [](const EventRecord& a, const EventRecord& b) { return a.key < b.key; });
  if (!page.empty()) last_key = page.back().key;
  return page;
}

Error FollowHostEvents(const Context& ctx, const Vim& vim, const ServiceContent& sc,
                       const ManagedObjectReference& host, const EventPageHandler& handler,
                       const FollowOptions& options) {
  FollowObjects objs;
  bool wait_in_flight = false;
  struct Cleanup {
    const FollowObjects& objs;
    const Vim& vim;
    const FollowOptions& options;
    const bool& wait_in_flight;
    ~Cleanup() { objs.Destroy(vim, options.cleanup_timeout, wait_in_flight); }
  } cleanup{objs, vim, options, wait_in_flight};

  EventFilterSpec by_host;
  by_host.entity = host;
  by_host.recursion = options.recursion;
  auto collector = vim.CreateCollectorForEvents(ctx, sc, by_host);
  if (!collector) return ctx.Cancelled() ? nullptr : collector.error();
  objs.event_collector = *collector;
  if (Error err = vim.SetCollectorPageSize(ctx, objs.event_collector, 1)) {
    return ctx.Cancelled() ? nullptr : err;
  }
  auto pc = vim.CreatePropertyCollector(ctx, sc);
  if (!pc) return ctx.Cancelled() ? nullptr : pc.error();
  objs.property_collector = *pc;
  auto filter = vim.CreateFilter(ctx, objs.property_collector, objs.event_collector, {kLatestPage});
  if (!filter) return ctx.Cancelled() ? nullptr : filter.error();
  objs.filter = *filter;

  // Events up to this key were published before the follow started or handed over already.
  std::int64_t last_key = std::numeric_limits<std::int64_t>::min();
  std::string version;
  while (!ctx.Cancelled()) {
    wait_in_flight = true;
    auto set = vim.WaitForUpdatesEx(ctx, objs.property_collector, version,
                                    version.empty() ? 0 : options.max_wait_seconds);
    if (!set) return ctx.Cancelled() ? nullptr : set.error();
    wait_in_flight = false;
    const bool initial = version.empty();
    version = set->version;
    for (const ObjectUpdate& u : set->updates) {
      if (u.obj != objs.event_collector) continue;
      for (const PropertyChange& change : u.changes) {
        if (change.name != kLatestPage) continue;
        std::vector<EventRecord> page = NewEvents(DecodeEvents(change.val, "Event"), last_key);
        if (!page.empty() && !initial) handler(page);
      }
    }
    if (initial && options.on_following) options.on_following();
  }
  return nullptr;
}

}  // namespace vmwp::vsphere
