#pragma once
// Cancellation tree for tasks.
//
// A `Context` is a cheap, copyable handle. `Background()` is never cancelled. `WithCancel(parent)`
// makes a child that is cancelled by its own `CancelFunc` or when any ancestor is cancelled; a
// child of an already cancelled parent starts cancelled. Cancelling is idempotent and never
// blocks on waiters. A child unlinks itself from its parent when its last handle is dropped, so
// long-lived parents do not accumulate dead children. `WithTimeout` / `WithDeadline` make a child
// that is also cancelled when its time passes; one shared timer thread fires the deadlines.
//
// Waiting: `Done().Wait()`, `Sleep(ctx, d)`, `Wait(ctx, cv, lock, pred)` for a condition
// variable that also wakes on cancellation, and `Channel` operations (core/channel.h).
//
// Usage:
//   auto [ctx, cancel] = vmwp::WithCancel(parent);
//   while (vmwp::Sleep(ctx, interval)) { RunOnce(); }
//   ...elsewhere: cancel();
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <stop_token>
#include <utility>

namespace vmwp {

class CancelFunc;
class CancelRegistration;

// Something to wait on until a context is cancelled.
class DoneSignal {
 public:
  explicit DoneSignal(std::stop_token token) : token_(std::move(token)) {}
  [[nodiscard]] bool IsDone() const { return token_.stop_requested(); }
  // Blocks until cancelled (forever for the background context).
  void Wait() const;
  // True when cancelled before the time ran out.
  bool WaitFor(std::chrono::nanoseconds d) const;
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;

 private:
  std::stop_token token_;
};

class Context {
 public:
  // The background context: never cancelled.
  Context();
  [[nodiscard]] static Context Background() { return Context(); }

  [[nodiscard]] bool Cancelled() const { return token_.stop_requested(); }
  [[nodiscard]] DoneSignal Done() const { return DoneSignal(token_); }
  // The underlying token, for std::condition_variable_any waits and std::jthread-style code.
  [[nodiscard]] const std::stop_token& Token() const { return token_; }

  // Runs `cb` once when the context is cancelled: on the cancelling thread, or at once on this
  // thread if already cancelled. Destroying the returned registration removes the callback; if
  // the callback is running on another thread at that moment, destruction waits for it to end.
  // The callback must not block and must not throw.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> cb) const;

 private:
  struct Node;
  friend class CancelFunc;
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                                     std::chrono::steady_clock::time_point when);
  explicit Context(std::shared_ptr<const Node> node);

  std::shared_ptr<const Node> node_;  // keeps the link to the parent alive; null for background
  std::stop_token token_;
};

// Cancels one context (and so its descendants). Copyable; calling it again does nothing; a
// default-constructed CancelFunc does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const { source_.request_stop(); }

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                                     std::chrono::steady_clock::time_point when);
  explicit CancelFunc(std::stop_source source) : source_(std::move(source)) {}
  std::stop_source source_{std::nostopstate};
};

// A child context of `parent` and the function that cancels it.
[[nodiscard]] std::pair<Context, CancelFunc> WithCancel(const Context& parent);

// A child context of `parent` that is also cancelled once the steady clock reaches `when` (at
// once when that has passed). Dropping the context or cancelling it releases its timer entry.
[[nodiscard]] std::pair<Context, CancelFunc> WithDeadline(
    const Context& parent, std::chrono::steady_clock::time_point when);
// WithDeadline(parent, now + timeout).
[[nodiscard]] std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                                         std::chrono::nanoseconds timeout);

// The handle of an `OnCancel` callback; removes the callback when destroyed or reset.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept = default;
  CancelRegistration& operator=(CancelRegistration&&) noexcept = default;
  ~CancelRegistration() = default;
  void Reset() { cb_.reset(); }

 private:
  friend class Context;
  using Callback = std::stop_callback<std::function<void()>>;
  explicit CancelRegistration(std::unique_ptr<Callback> cb) : cb_(std::move(cb)) {}
  std::unique_ptr<Callback> cb_;
};

// Sleeps for `d`. True when the full duration passed, false when the context was cancelled
// (before or during the sleep); wakes at once on cancellation.
bool Sleep(const Context& ctx, std::chrono::nanoseconds d);

// Waits on `cv` until `pred()` holds or `ctx` is cancelled; `lock` is held on entry and on
// return. Returns pred() as of the end of the wait (false means cancelled first). The notifier
// must change the state under the same mutex and then notify `cv`.
template <class Lock, class Pred>
bool Wait(const Context& ctx, std::condition_variable_any& cv, Lock& lock, Pred pred) {
  return cv.wait(lock, ctx.Token(), std::move(pred));
}

// As above with a time limit: false when cancelled or timed out with `pred()` still false.
template <class Lock, class Pred>
bool WaitFor(const Context& ctx, std::condition_variable_any& cv, Lock& lock,
             std::chrono::nanoseconds d, Pred pred) {
  return cv.wait_until(lock, ctx.Token(), std::chrono::steady_clock::now() + d, std::move(pred));
}

}  // namespace vmwp
