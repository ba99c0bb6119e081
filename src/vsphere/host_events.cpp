#include "vsphere/host_events.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <limits>
#include <system_error>
#include <tuple>
#include <utility>

#include "core/signal.h"

namespace vmwp::vsphere {
namespace {

constexpr const char* kLatestPage = "latestPage";

// On the way out the sessions' logouts end the collectors and filters with them: no closing call
// is made then, so that hundreds of followers ending together leave the exit's budget to the
// logouts.
bool Exiting() { return ExitDeadline() != std::chrono::steady_clock::time_point::max(); }

}  // namespace

std::vector<EventRecord> NewEvents(std::vector<EventRecord> page, std::int64_t& last_key) {
  std::erase_if(page, [&](const EventRecord& e) { return e.key <= last_key; });
  std::sort(page.begin(), page.end(),
            [](const EventRecord& a, const EventRecord& b) { return a.key < b.key; });
  page.erase(std::unique(page.begin(), page.end(),
                         [](const EventRecord& a, const EventRecord& b) { return a.key == b.key; }),
             page.end());
  if (!page.empty()) last_key = page.back().key;
  return page;
}

struct EventHub::Follower {
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<std::vector<EventRecord>> pages;  // as the server reported them
  Error failed;
};

EventHub::EventHub(Vim vim, ServiceContent sc, FollowOptions options)
    : vim_(std::move(vim)), sc_(std::move(sc)), options_(std::move(options)) {
  std::tie(ctx_, stop_) = WithCancel(Context::Background());
}

EventHub::~EventHub() {
  stop_();
  if (thread_.joinable()) thread_.join();
  ManagedObjectReference collector;
  bool waiting = false;
  {
    std::lock_guard lock(mu_);
    collector = collector_;
    waiting = waiting_;
  }
  if (collector.empty()) return;
  auto [ctx, cancel] = WithTimeout(Context::Background(), options_.cleanup_timeout);
  // A wait aborted on this side may still run on the server until its time-out.
  if (waiting && !Exiting()) (void)vim_.CancelWaitForUpdates(ctx, collector);
  if (!Exiting()) (void)vim_.DestroyPropertyCollector(ctx, collector);
  cancel();
}

bool EventHub::Failed() const {
  std::lock_guard lock(mu_);
  return failed_ != nullptr;
}

Error EventHub::Start(const Context& ctx) {
  std::lock_guard starting(start_mu_);
  ManagedObjectReference collector;
  {
    std::lock_guard lock(mu_);
    if (failed_) return failed_;
    if (thread_.joinable()) return nullptr;
    collector = collector_;
  }
  if (collector.empty()) {
    auto pc = vim_.CreatePropertyCollector(ctx, sc_);
    if (!pc) return pc.error();
    collector = *pc;
    std::lock_guard lock(mu_);
    collector_ = collector;
  }
  // The first wait answers at once with the current state and has the server record every later
  // change for the next one. It is answered before any follower's filter exists: a change made
  // between a filter and a late first wait would never be reported.
  auto first = vim_.WaitForUpdatesEx(ctx, collector, "", 0);
  if (!first) return first.error();
  std::lock_guard lock(mu_);
  try {
    thread_ = std::thread([this, version = first->version] { Wait(version); });
  } catch (const std::system_error& e) {
    failed_ = MakeError(std::string("event wait not started: ") + e.what());
    return failed_;
  }
  return nullptr;
}

void EventHub::Wait(std::string version) {
  ManagedObjectReference collector;
  {
    std::lock_guard lock(mu_);
    collector = collector_;
  }
  while (!ctx_.Cancelled()) {
    {
      std::lock_guard lock(mu_);
      waiting_ = true;
    }
    auto set = vim_.WaitForUpdatesEx(ctx_, collector, version, options_.max_wait_seconds);
    if (!set) {
      if (!ctx_.Cancelled()) FailAll(set.error());
      return;
    }
    {
      std::lock_guard lock(mu_);
      waiting_ = false;
    }
    version = set->version;
    // Each follower's events of this answer as one page: a filter made during a wait reports
    // its collector's current page ("enter") before the changes that led to it.
    std::map<std::shared_ptr<Follower>, std::vector<EventRecord>> pages;
    for (const ObjectUpdate& u : set->updates) {
      std::shared_ptr<Follower> f;
      {
        std::lock_guard lock(mu_);
        if (auto it = followers_.find(u.obj.value); it != followers_.end()) f = it->second;
      }
      if (!f) continue;  // a follower that has left, or one not yet registered
      for (const PropertyChange& change : u.changes) {
        if (change.name != kLatestPage) continue;
        std::vector<EventRecord> page = DecodeEvents(change.val, "Event");
        auto& into = pages[f];
        into.insert(into.end(), std::make_move_iterator(page.begin()),
                    std::make_move_iterator(page.end()));
      }
    }
    for (auto& [f, page] : pages) {
      {
        std::lock_guard lock(f->mu);
        f->pages.push_back(std::move(page));
      }
      f->cv.notify_all();
    }
  }
}

void EventHub::FailAll(const Error& err) {
  std::vector<std::shared_ptr<Follower>> all;
  {
    std::lock_guard lock(mu_);
    failed_ = err;
    for (const auto& [key, f] : followers_) all.push_back(f);
  }
  for (const auto& f : all) {
    {
      std::lock_guard lock(f->mu);
      f->failed = err;
    }
    f->cv.notify_all();
  }
}

Error EventHub::Follow(const Context& ctx, const ManagedObjectReference& host,
                       const EventPageHandler& handler) {
  if (Error err = Start(ctx)) return ctx.Cancelled() ? nullptr : err;
  ManagedObjectReference collector;
  {
    std::lock_guard lock(mu_);
    collector = collector_;
  }
  // The follower's own objects, destroyed in reverse order of making on the way out.
  ManagedObjectReference events;
  ManagedObjectReference filter;
  auto follower = std::make_shared<Follower>();
  struct Cleanup {
    EventHub& hub;
    const ManagedObjectReference& events;
    const ManagedObjectReference& filter;
    ~Cleanup() {
      if (!events.empty()) {
        std::lock_guard lock(hub.mu_);
        hub.followers_.erase(events.value);
      }
      auto [ctx, cancel] = WithTimeout(Context::Background(), hub.options_.cleanup_timeout);
      // Checked before each call: the way out may begin between them (a call under way then
      // is cancelled with the others).
      if (!filter.empty() && !Exiting()) (void)hub.vim_.DestroyPropertyFilter(ctx, filter);
      if (!events.empty() && !Exiting()) (void)hub.vim_.DestroyCollector(ctx, events);
      cancel();
    }
  } cleanup{*this, events, filter};

  EventFilterSpec by_host;
  by_host.entity = host;
  by_host.recursion = options_.recursion;
  auto made = vim_.CreateCollectorForEvents(ctx, sc_, by_host);
  if (!made) return ctx.Cancelled() ? nullptr : made.error();
  events = *made;
  if (Error err = vim_.SetCollectorPageSize(ctx, events, 1)) {
    return ctx.Cancelled() ? nullptr : err;
  }
  {
    // Registered before the filter exists: no change of the collector is missed.
    std::lock_guard lock(mu_);
    if (failed_) return failed_;
    followers_[events.value] = follower;
  }
  auto f = vim_.CreateFilter(ctx, collector, events, {kLatestPage});
  if (!f) return ctx.Cancelled() ? nullptr : f.error();
  filter = *f;
  // Events up to this key were published before the follow started or handed over already.
  std::int64_t last_key = std::numeric_limits<std::int64_t>::min();
  std::vector<EventRecord> current;
  const PropertyQuery latest{events, "EventHistoryCollector", {kLatestPage}};
  if (Error err = vim_.RetrieveProperties(ctx, sc_, latest, [&](const ObjectContent& oc) {
        current = DecodeEvents(oc.Find(kLatestPage), "Event");
      })) {
    return ctx.Cancelled() ? nullptr : err;
  }
  (void)NewEvents(std::move(current), last_key);
  if (options_.on_following) options_.on_following();

  for (;;) {
    std::vector<EventRecord> page;
    {
      std::unique_lock lock(follower->mu);
      if (!vmwp::Wait(ctx, follower->cv, lock,
                      [&] { return !follower->pages.empty() || follower->failed != nullptr; })) {
        return nullptr;  // cancelled
      }
      if (follower->pages.empty()) return follower->failed;
      page = std::move(follower->pages.front());
      follower->pages.pop_front();
    }
    page = NewEvents(std::move(page), last_key);
    if (!page.empty()) handler(page);
  }
}

Error FollowHostEvents(const Context& ctx, const Vim& vim, const ServiceContent& sc,
                       const ManagedObjectReference& host, const EventPageHandler& handler,
                       const FollowOptions& options) {
  EventHub hub(vim, sc, options);
  return hub.Follow(ctx, host, handler);
}

}  // namespace vmwp::vsphere
