#include "core/context.h"

#include <pthread.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace vmwp {

namespace {
// Cancels the child when the parent is cancelled.
struct Propagate {
  std::stop_source child;
  void operator()() const noexcept { child.request_stop(); }
};

using Clock = std::chrono::steady_clock;

// The one thread that cancels contexts whose deadline has passed, earliest first. A context
// removes its entry when it is cancelled or dropped, so only pending deadlines are held.
class DeadlineTimer {
 public:
  using Key = std::pair<Clock::time_point, std::uint64_t>;

  DeadlineTimer() : thread_([this] { Loop(); }) {}
  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;
  ~DeadlineTimer() { Shutdown(); }

  // The process-wide timer. Its thread starts on first use and is joined at exit; entries that
  // outlive it are still removed safely, they just never fire.
  static std::shared_ptr<DeadlineTimer> Shared() {
    struct Owner {
      std::shared_ptr<DeadlineTimer> timer = std::make_shared<DeadlineTimer>();
      ~Owner() { timer->Shutdown(); }
    };
    static Owner owner;
    return owner.timer;
  }

  Key Add(Clock::time_point when, std::stop_source source) {
    std::lock_guard lock(mu_);
    const Key key{when, next_++};
    auto it = pending_.emplace(key, std::move(source)).first;
    if (it == pending_.begin()) cv_.notify_one();  // an earlier wake-up than before
    return key;
  }

  void Remove(const Key& key) {
    std::lock_guard lock(mu_);
    pending_.erase(key);
  }

  void Shutdown() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Loop() {
    pthread_setname_np(pthread_self(), "ctx-deadlines");
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (pending_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = pending_.begin();
      // A copy: the entry may be removed while this thread waits.
      const Clock::time_point when = first->first.first;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      std::stop_source due = std::move(first->second);
      pending_.erase(first);
      lock.unlock();  // cancel callbacks may remove entries
      due.request_stop();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::stop_source> pending_;
  std::uint64_t next_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

// A context's timer entry: removed when the context is cancelled first or its node is dropped.
class DeadlineEntry {
 public:
  DeadlineEntry(std::shared_ptr<DeadlineTimer> timer, Clock::time_point when,
                const std::stop_source& source)
      : timer_(std::move(timer)),
        key_(timer_->Add(when, source)),
        on_cancel_(source.get_token(), Remover{timer_.get(), key_}) {}
  DeadlineEntry(const DeadlineEntry&) = delete;
  DeadlineEntry& operator=(const DeadlineEntry&) = delete;
  ~DeadlineEntry() { timer_->Remove(key_); }

 private:
  struct Remover {
    DeadlineTimer* timer;
    DeadlineTimer::Key key;
    void operator()() const noexcept { timer->Remove(key); }
  };
  std::shared_ptr<DeadlineTimer> timer_;
  DeadlineTimer::Key key_;
  std::stop_callback<Remover> on_cancel_;
};
}  // namespace

// One cancellable context: its stop state, the link from its parent and its deadline, if any. A
// node keeps its ancestors' nodes (and so their links) alive; destroying it (last Context handle
// gone) unregisters its link and its deadline, so neither a parent nor the timer keeps it.
struct Context::Node {
  Node(std::shared_ptr<const Node> up, const std::stop_token& parent_token, std::stop_source src)
      : parent(std::move(up)), source(std::move(src)), link(parent_token, Propagate{source}) {}
  std::shared_ptr<const Node> parent;
  std::stop_source source;
  std::stop_callback<Propagate> link;
  std::optional<DeadlineEntry> deadline;
};

Context::Context() = default;

Context::Context(std::shared_ptr<const Node> node)
    : node_(std::move(node)), token_(node_->source.get_token()) {}

CancelRegistration Context::OnCancel(std::function<void()> cb) const {
  if (!token_.stop_possible()) return CancelRegistration();  // never fires
  return CancelRegistration(std::make_unique<CancelRegistration::Callback>(token_, std::move(cb)));
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  std::stop_source source;
  auto node = std::make_shared<const Context::Node>(parent.node_, parent.Token(), source);
  return {Context(std::move(node)), CancelFunc(std::move(source))};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point when) {
  std::stop_source source;
  auto node = std::make_shared<Context::Node>(parent.node_, parent.Token(), source);
  if (when <= Clock::now()) {
    source.request_stop();
  } else if (when != Clock::time_point::max() && !source.stop_requested()) {
    node->deadline.emplace(DeadlineTimer::Shared(), when, source);
  }
  return {Context(std::move(node)), CancelFunc(std::move(source))};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           std::chrono::nanoseconds timeout) {
  const auto now = Clock::now();
  const auto room = Clock::time_point::max() - now;  // saturate instead of overflowing
  const auto when = timeout >= room ? Clock::time_point::max()
                                    : now + std::chrono::duration_cast<Clock::duration>(timeout);
  return WithDeadline(parent, when);
}

void DoneSignal::Wait() const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, token_, [] { return false; });
}

bool DoneSignal::WaitFor(std::chrono::nanoseconds d) const {
  return WaitUntil(std::chrono::steady_clock::now() + d);
}

bool DoneSignal::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_until(lock, token_, deadline, [] { return false; });
  return token_.stop_requested();
}

bool Sleep(const Context& ctx, std::chrono::nanoseconds d) { return !ctx.Done().WaitFor(d); }

}  // namespace vmwp
