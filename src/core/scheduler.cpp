#include "core/scheduler.h"

#include <pthread.h>

#include <cstdio>
#include <exception>

namespace vmwp {

namespace {

class steadyTimerClock final : public TimerClock {
 public:
  [[nodiscard]] time_point Now() const override { return std::chrono::steady_clock::now(); }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 time_point when) const override {
    cv.wait_until(lock, when);
  }
  std::uint64_t Watch(std::function<void()> /*moved*/) override { return 0; }
  void Unwatch(std::uint64_t /*id*/) override {}
};

}  // namespace

TimerClock& SteadyTimerClock() {
  static steadyTimerClock clock;
  return clock;
}

// ---- ManualTimerClock ----

TimerClock::time_point ManualTimerClock::Now() const {
  std::lock_guard lock(timeMu_);
  return now_;
}

void ManualTimerClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                                 time_point /*when*/) const {
  cv.wait(lock);  // the watcher notifies after every move
}

std::uint64_t ManualTimerClock::Watch(std::function<void()> moved) {
  std::lock_guard lock(watchMu_);
  const std::uint64_t id = nextWatch_++;
  watchers_.emplace(id, std::move(moved));
  return id;
}

void ManualTimerClock::Unwatch(std::uint64_t id) {
  std::lock_guard lock(watchMu_);
  watchers_.erase(id);
}

void ManualTimerClock::Advance(std::chrono::nanoseconds d) {
  if (d < std::chrono::nanoseconds::zero()) return;
  {
    std::lock_guard lock(timeMu_);
    now_ += std::chrono::duration_cast<time_point::duration>(d);
  }
  std::lock_guard lock(watchMu_);
  for (auto& [id, moved] : watchers_) moved();
}

void ManualTimerClock::AdvanceTo(time_point t) {
  std::chrono::nanoseconds d;
  {
    std::lock_guard lock(timeMu_);
    d = t - now_;
  }
  Advance(d);
}

// ---- Scheduler ----

Scheduler::Scheduler(Options options)
    : clock_(options.clock != nullptr ? *options.clock : SteadyTimerClock()),
      onError_(std::move(options.onError)) {
  // A move of a manual clock wakes the workers, which then look at the queue again. Taking the
  // lock first means no worker is between reading the time and starting to wait.
  watch_ = clock_.Watch([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
    idleCv_.notify_all();
  });
  const std::size_t n = options.workers == 0 ? 1 : options.workers;
  workers_.reserve(n);
  try {
    for (std::size_t i = 0; i < n; ++i) {
      workers_.emplace_back([this, name = options.name + "-" + std::to_string(i)] {
        // Thread names are limited to 15 characters; they only help debuggers.
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        Work();
      });
    }
  } catch (...) {
    Shutdown();
    throw;
  }
}

Scheduler::~Scheduler() { Shutdown(); }

Scheduler::TimerID Scheduler::At(time_point due, Callback cb) {
  std::unique_lock lock(mu_);
  if (stopping_) {
    lock.unlock();  // `cb` may own things whose destruction takes locks of their own
    return 0;
  }
  const TimerID id = nextID_++;
  auto it = queue_.emplace(Key{due, id}, std::move(cb)).first;
  due_.emplace(id, due);
  // A new earliest entry: waiting workers wait for a later time, so they look again. An entry
  // behind the first needs no wake-up: the workers wake for the first and then see it.
  if (it == queue_.begin()) cv_.notify_all();
  return id;
}

Scheduler::TimerID Scheduler::After(std::chrono::nanoseconds delay, Callback cb) {
  if (delay < std::chrono::nanoseconds::zero()) delay = std::chrono::nanoseconds::zero();
  const time_point now = Now();
  const auto room = time_point::max() - now;  // saturate instead of overflowing
  const time_point due = delay >= room
                             ? time_point::max()
                             : now + std::chrono::duration_cast<time_point::duration>(delay);
  return At(due, std::move(cb));
}

bool Scheduler::Cancel(TimerID id) {
  Callback dropped;  // destroyed after the lock is released
  std::lock_guard lock(mu_);
  auto d = due_.find(id);
  if (d == due_.end()) return false;
  auto it = queue_.find(Key{d->second, id});
  dropped = std::move(it->second);
  queue_.erase(it);
  due_.erase(d);
  idleCv_.notify_all();
  return true;
}

void Scheduler::Shutdown() {
  std::map<Key, Callback> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    due_.clear();
    cv_.notify_all();
    idleCv_.notify_all();
  }
  dropped.clear();
  std::call_once(joined_, [this] {
    for (auto& w : workers_) {
      if (w.joinable()) w.join();
    }
    clock_.Unwatch(watch_);
  });
}

void Scheduler::Work() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (queue_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = queue_.begin();
    const time_point due = first->first.first;
    if (clock_.Now() < due) {
      clock_.WaitUntil(cv_, lock, due);
      continue;
    }
    Callback cb = std::move(first->second);
    due_.erase(first->first.second);
    queue_.erase(first);
    ++running_;
    lock.unlock();
    Run(cb);
    lock.lock();
    --running_;
    idleCv_.notify_all();
  }
}

void Scheduler::Run(Callback& cb) {
  const char* what = nullptr;
  std::string text;
  try {
    cb();
  } catch (const std::exception& e) {
    text = e.what();
    what = text.c_str();
  } catch (...) {
    what = "unknown exception";
  }
  cb = nullptr;  // the callback's captures go before the worker takes the lock again
  if (what == nullptr) return;
  try {
    if (onError_) {
      onError_(what);
    } else {
      std::fprintf(stderr, "scheduled callback failed: %s\n", what);
    }
  } catch (...) {  // the reporter failing must not end the worker
  }
}

std::size_t Scheduler::Pending() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

std::size_t Scheduler::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::optional<Scheduler::time_point> Scheduler::NextDue() const {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return std::nullopt;
  return queue_.begin()->first.first;
}

bool Scheduler::IdleLocked() const {
  if (running_ != 0) return false;
  return stopping_ || queue_.empty() || clock_.Now() < queue_.begin()->first.first;
}

void Scheduler::WaitIdle() {
  // Due work that no worker has taken yet is taken at once; every callback that returns and
  // every cancellation notifies.
  std::unique_lock lock(mu_);
  idleCv_.wait(lock, [this] { return IdleLocked(); });
}

}  // namespace vmwp
