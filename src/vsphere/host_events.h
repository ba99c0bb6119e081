#pragma once
// Following the event streams of host systems: an event history collector per host with a page
// of one event, all of one session watched through one property collector and one waiting
// WaitForUpdatesEx, so that each new event is handed over as the server publishes it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "vsphere/vim.h"

namespace vmwp::vsphere {

struct FollowOptions {
  // "self" or "all": the host's own events; "all" also takes those of its child entities.
  std::string recursion = "all";
  // Longest wait of one WaitForUpdatesEx; kept well below the SOAP stall time-out, since the
  // server sends nothing while it waits.
  std::int32_t max_wait_seconds = 10;
  // Bound of the clean-up calls (destroying the filter and the collectors) after the follow ends.
  std::chrono::milliseconds cleanup_timeout{5000};
  // Called once the collector is in place and the events before the follow are read: every
  // event published after this call is handed over.
  std::function<void()> on_following;
};

// Receives one page of new events, oldest first.
using EventPageHandler = std::function<void(const std::vector<EventRecord>&)>;

// The events of `page` newer than `last_key`, oldest first; `last_key` becomes the newest key
// handed over. A page lists the newest event first and may repeat events already seen.
std::vector<EventRecord> NewEvents(std::vector<EventRecord> page, std::int64_t& last_key);

// The one property collector and waiting call of a session's followers (EventHub::Follow): a
// thread of its own waits for the changes of every follower's collector and hands each its own
// pages. Made for the first follower; the wait and the property collector end with the hub
// (bounded by the options' clean-up time). A failed wait fails every follower of the hub and the
// hub (Failed): a new follow then needs a new hub.
class EventHub {
 public:
  EventHub(Vim vim, ServiceContent sc, FollowOptions options = {});
  ~EventHub();
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // FollowHostEvents through this hub: the same pages, order and results.
  Error Follow(const Context& ctx, const ManagedObjectReference& host,
               const EventPageHandler& handler);

  [[nodiscard]] bool Failed() const;

 private:
  struct Follower;
  // Makes the property collector, has the server answer a first wait and starts the waiting
  // thread, once.
  Error Start(const Context& ctx);
  // The waiting thread: waits from `version` on until the hub ends or a wait fails.
  void Wait(std::string version);
  void FailAll(const Error& err);

  const Vim vim_;
  const ServiceContent sc_;
  const FollowOptions options_;
  std::mutex start_mu_;  // held while the property collector is made
  mutable std::mutex mu_;
  ManagedObjectReference collector_;                            // the property collector
  std::map<std::string, std::shared_ptr<Follower>> followers_;  // by event collector
  Error failed_;
  bool waiting_ = false;  // a WaitForUpdatesEx is under way or was abandoned
  CancelFunc stop_;
  Context ctx_;  // the waiting thread's
  std::thread thread_;
};

// Follows the events of `host` and calls `handler` for every page of new events, in the order
// the server published them; the events already in the collector's page when the follow starts
// are not handed over, and an event is handed over once even when a page repeats it. Returns an
// error when following fails (creating the collector or its filter, a failed wait) and no error
// once `ctx` is cancelled: the call in flight is aborted, so that happens within about a second.
// The collector, the property collector and the filter are destroyed on the way out, best
// effort, within `cleanup_timeout`. The handler runs on the calling thread.
Error FollowHostEvents(const Context& ctx, const Vim& vim, const ServiceContent& sc,
                       const ManagedObjectReference& host, const EventPageHandler& handler,
                       const FollowOptions& options = {});

}  // namespace vmwp::vsphere
