#pragma once
// A timer queue served by a small fixed pool of worker threads: work that spends most of its
// life waiting (one heartbeat per managed target) is a chain of callbacks run at points in time
// instead of a thread each.
//
//   Scheduler sched;                                   // Scheduler::kDefaultWorkers workers
//   Scheduler::TimerID id = sched.After(10s, [] { Check(); });
//   sched.Cancel(id);                                  // true: removed before it started
//   sched.Shutdown();                                  // or let the destructor do it
//
// Due callbacks start in order of due time (equal times in the order they were scheduled), each
// on one worker. A callback may schedule and cancel others. A callback that blocks holds its
// worker, so each one must be bounded (by the time-outs of the calls it makes); work that takes
// several blocking calls is split into one callback per call, so other due work gets its turn in
// between. An exception escaping a callback is reported to the error handler; the worker goes on.
//
// Time comes from a TimerClock: the steady clock, or in tests a ManualTimerClock that only moves
// when told to, so timing is checked without sleeping.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vmwp {

// The time of a Scheduler.
class TimerClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~TimerClock() = default;
  [[nodiscard]] virtual time_point Now() const = 0;
  // Waits on `cv` (`lock` holds its mutex) until the clock reaches `when` at the latest; may
  // return earlier (notification, spurious wake-up): the caller looks at Now() again.
  virtual void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         time_point when) const = 0;
  // Calls `moved` after every change of the time that is not its passing by itself (the steady
  // clock never does). The id removes it again; Unwatch waits for a call under way.
  virtual std::uint64_t Watch(std::function<void()> moved) = 0;
  virtual void Unwatch(std::uint64_t id) = 0;
};

// std::chrono::steady_clock. Shared, stateless.
TimerClock& SteadyTimerClock();

// A clock for tests: stands still until moved.
class ManualTimerClock final : public TimerClock {
 public:
  explicit ManualTimerClock(time_point start = time_point{}) : now_(start) {}
  [[nodiscard]] time_point Now() const override;
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 time_point when) const override;
  std::uint64_t Watch(std::function<void()> moved) override;
  void Unwatch(std::uint64_t id) override;
  // Moves the time forward (never back) and wakes the watchers.
  void Advance(std::chrono::nanoseconds d);
  void AdvanceTo(time_point t);

 private:
  mutable std::mutex timeMu_;
  time_point now_;
  std::mutex watchMu_;  // held while the watchers are called, so Unwatch waits for them
  std::map<std::uint64_t, std::function<void()>> watchers_;
  std::uint64_t nextWatch_ = 1;
};

class Scheduler {
 public:
  using time_point = TimerClock::time_point;
  using Callback = std::function<void()>;
  using TimerID = std::uint64_t;  // 0: not scheduled
  // Called on the worker with the text of an exception that escaped a callback ("unknown
  // exception" for one not derived from std::exception).
  using ErrorHandler = std::function<void(std::string_view what)>;

  static constexpr std::size_t kDefaultWorkers = 8;

  struct Options {
    std::size_t workers = kDefaultWorkers;  // at least 1
    TimerClock* clock = nullptr;            // borrowed, outlives the scheduler; null: steady
    ErrorHandler onError;                   // null: a line on standard error
    std::string name = "sched";             // worker thread names (for debuggers)
  };

  Scheduler() : Scheduler(Options{}) {}
  // Starts the workers; throws std::system_error when a thread cannot be created.
  explicit Scheduler(Options options);
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;
  // Shutdown().
  ~Scheduler();

  // Runs `cb` on a worker once the clock reaches `due` (at once when that has passed). 0 (and
  // `cb` dropped) once the scheduler is shutting down.
  TimerID At(time_point due, Callback cb);
  // At(Now() + delay).
  TimerID After(std::chrono::nanoseconds delay, Callback cb);
  // Removes a callback that has not started; false when it started or ran already, was
  // cancelled, or is unknown. Does not wait for a callback that is running.
  bool Cancel(TimerID id);
  // Refuses new callbacks, drops the pending ones, waits for the running ones to return and
  // joins the workers. Idempotent. Not from inside a callback.
  void Shutdown();

  [[nodiscard]] time_point Now() const { return clock_.Now(); }
  // Callbacks scheduled and not started.
  [[nodiscard]] std::size_t Pending() const;
  // Callbacks running now.
  [[nodiscard]] std::size_t Running() const;
  [[nodiscard]] std::size_t Workers() const { return workers_.size(); }
  // The due time of the earliest pending callback.
  [[nodiscard]] std::optional<time_point> NextDue() const;
  // Waits until no callback runs and none is due. Not from inside a callback.
  void WaitIdle();

 private:
  using Key = std::pair<time_point, TimerID>;

  void Work();
  void Run(Callback& cb);
  [[nodiscard]] bool IdleLocked() const;

  TimerClock& clock_;
  ErrorHandler onError_;
  std::uint64_t watch_ = 0;

  mutable std::mutex mu_;
  std::condition_variable cv_;      // workers wait here for due work
  std::condition_variable idleCv_;  // WaitIdle waits here
  std::map<Key, Callback> queue_;
  std::unordered_map<TimerID, time_point> due_;  // the key of each pending id
  TimerID nextID_ = 1;
  std::size_t running_ = 0;
  bool stopping_ = false;

  std::vector<std::thread> workers_;
  std::once_flag joined_;
};

}  // namespace vmwp
