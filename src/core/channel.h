#pragma once
// Go-style channels between tasks.
//
// `Channel<T>` is a cheap, copyable handle: copies refer to the same channel (capture it by value
// in task lambdas). Capacity 0 (the default) is a rendezvous: a send completes only when a
// receiver has taken the value. Capacity n buffers up to n values.
//
//   Channel<bool> reconnect;                      // unbuffered
//   Channel<int> stop(1);                          // room for one signal
//   reconnect.Send(ctx, true);                     // false: closed or cancelled
//   std::optional<bool> v = reconnect.Receive(ctx);  // nullopt: closed and drained, or cancelled
//
// Select waits for the first of several receives (channels of any types) or cancellation:
//
//   int which = Select(ctx,
//       Recv(events, [&](std::optional<bool> v) { ... }),   // v == nullopt: closed
//       Recv(status, [&](std::optional<HostStatus> s) { ... }));
//   // which: index of the case whose handler ran, or kSelectCancelled (-1).
//   SelectFor(ctx, 5s, ...) also returns kSelectTimeout (-2) when nothing fired in time.
//
// Exactly one case fires; its handler runs on the selecting thread after Select has detached
// from every channel. When several cases are ready at once the starting case rotates.
// Sending on a closed channel returns false (no panic); values still buffered at Close() are
// delivered before receives report the close. Senders blocked at Close() return false.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/context.h"

namespace vmwp {

namespace detail {

// The meeting point of one Select and the channels it waits on. The first channel to claim it
// (or the selecting thread itself, on cancellation) decides the outcome.
struct Selector {
  static constexpr int kNone = -100;  // below every Select result
  std::mutex mu;
  std::condition_variable_any cv;
  int fired = kNone;

  // Claims the selector for case `index` and runs `fill` under the claim; false when already
  // claimed. Callers hold the lock of the channel of case `index`.
  template <class Fill>
  bool TryFire(int index, Fill&& fill) {
    std::lock_guard lock(mu);
    if (fired != kNone) return false;
    fired = index;
    fill();
    cv.notify_all();
    return true;
  }
};

template <class T>
struct RecvWaiter {
  Selector* sel = nullptr;
  int index = 0;
  std::optional<T>* slot = nullptr;
};

template <class T>
struct SendWaiter {
  enum State { kWaiting, kTaken, kClosed };
  T* value;
  State state = kWaiting;
};

// All fields are guarded by `mu`.
template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t capacity) : cap(capacity) {}

  std::mutex mu;
  std::condition_variable_any send_cv;  // parked senders wait here
  const std::size_t cap;
  bool closed = false;
  std::deque<T> buf;
  std::deque<SendWaiter<T>*> senders;
  std::deque<RecvWaiter<T>*> receivers;

  // A receive would complete at once (with a value, or with the close).
  [[nodiscard]] bool ReceiveReady() const { return !buf.empty() || !senders.empty() || closed; }

  // Takes the value a receive would get now; leaves `out` empty when closed and drained.
  void TakeReady(std::optional<T>& out) {
    if (!buf.empty()) {
      out.emplace(std::move(buf.front()));
      buf.pop_front();
      if (!senders.empty()) {  // room again: move the first parked sender's value in
        buf.push_back(std::move(*TakeSender()));
      }
    } else if (!senders.empty()) {
      out.emplace(std::move(*TakeSender()));
    }
  }

  // Hands `v` straight to a parked receiver whose select has not fired yet.
  bool HandToReceiver(T& v) {
    while (!receivers.empty()) {
      RecvWaiter<T>* w = receivers.front();
      receivers.pop_front();
      if (w->sel->TryFire(w->index, [&] { w->slot->emplace(std::move(v)); })) return true;
    }
    return false;
  }

  // Completes a non-blocking send attempt; false when it would have to wait.
  bool SendNow(T& v) {
    if (HandToReceiver(v)) return true;
    if (buf.size() < cap) {
      buf.push_back(std::move(v));
      return true;
    }
    return false;
  }

  void Close() {
    if (closed) return;
    closed = true;
    for (SendWaiter<T>* s : senders) s->state = SendWaiter<T>::kClosed;
    senders.clear();
    send_cv.notify_all();
    for (RecvWaiter<T>* w : receivers) w->sel->TryFire(w->index, [] {});
    receivers.clear();
  }

 private:
  T* TakeSender() {
    SendWaiter<T>* s = senders.front();
    senders.pop_front();
    s->state = SendWaiter<T>::kTaken;
    send_cv.notify_all();
    return s->value;
  }
};

}  // namespace detail

template <class T, class F>
class RecvCase;

template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity = 0)
      : s_(std::make_shared<detail::ChannelState<T>>(capacity)) {}

  [[nodiscard]] std::size_t Capacity() const { return s_->cap; }
  // Number of buffered values.
  [[nodiscard]] std::size_t Size() const {
    std::lock_guard lock(s_->mu);
    return s_->buf.size();
  }
  [[nodiscard]] bool Closed() const {
    std::lock_guard lock(s_->mu);
    return s_->closed;
  }
  // Wakes every waiting sender (they return false) and receiver. Idempotent.
  void Close() {
    std::lock_guard lock(s_->mu);
    s_->Close();
  }

  // Blocks until a receiver took `v` (unbuffered) or it is buffered. False when the channel is
  // or becomes closed, or `ctx` is cancelled, before that; the value is then dropped.
  bool Send(const Context& ctx, T v) {
    auto& s = *s_;
    std::unique_lock lock(s.mu);
    if (s.closed) return false;
    if (s.SendNow(v)) return true;
    if (ctx.Cancelled()) return false;
    detail::SendWaiter<T> w{&v};
    s.senders.push_back(&w);
    s.send_cv.wait(lock, ctx.Token(), [&] { return w.state != detail::SendWaiter<T>::kWaiting; });
    if (w.state == detail::SendWaiter<T>::kWaiting) {  // cancelled
      s.senders.erase(std::find(s.senders.begin(), s.senders.end(), &w));
      return false;
    }
    return w.state == detail::SendWaiter<T>::kTaken;
  }
  bool Send(T v) { return Send(Context::Background(), std::move(v)); }

  // Sends only if that needs no waiting (a receiver is waiting, or there is buffer room).
  bool TrySend(T v) {
    std::lock_guard lock(s_->mu);
    return !s_->closed && s_->SendNow(v);
  }

  // The next value; nullopt when the channel is closed and drained, or `ctx` was cancelled
  // first (tell them apart with ctx.Cancelled()).
  std::optional<T> Receive(const Context& ctx);
  std::optional<T> Receive() { return Receive(Context::Background()); }

  // A value that is ready now (buffered or from a waiting sender), else nullopt.
  std::optional<T> TryReceive() {
    std::optional<T> out;
    std::lock_guard lock(s_->mu);
    s_->TakeReady(out);
    return out;
  }

  // True when both handles refer to the same channel.
  friend bool operator==(const Channel& a, const Channel& b) { return a.s_ == b.s_; }

 private:
  template <class U, class F>
  friend class RecvCase;
  std::shared_ptr<detail::ChannelState<T>> s_;
};

// One receive case of Select; make it with Recv().
template <class T, class F>
class RecvCase {
 public:
  RecvCase(Channel<T> ch, F fn) : ch_(std::move(ch)), fn_(std::move(fn)) {}
  RecvCase(RecvCase&&) = default;
  RecvCase(const RecvCase&) = delete;

  // Completes at once if the channel is ready, else parks a waiter on it. True when the
  // selector has fired (by this case or an earlier one), so no further case needs arming.
  bool Arm(detail::Selector& sel, int index) {
    auto& s = *ch_.s_;
    std::lock_guard lock(s.mu);
    if (s.ReceiveReady()) {
      sel.TryFire(index, [&] { s.TakeReady(slot_); });
      return true;
    }
    waiter_ = {&sel, index, &slot_};
    s.receivers.push_back(&waiter_);
    armed_ = true;
    return false;
  }
  void Disarm() {
    if (!armed_) return;
    auto& s = *ch_.s_;
    std::lock_guard lock(s.mu);
    auto it = std::find(s.receivers.begin(), s.receivers.end(), &waiter_);
    if (it != s.receivers.end()) s.receivers.erase(it);
    armed_ = false;
  }
  void Deliver() { fn_(std::move(slot_)); }

 private:
  Channel<T> ch_;
  F fn_;
  std::optional<T> slot_;
  detail::RecvWaiter<T> waiter_;
  bool armed_ = false;
};

template <class T, class F>
[[nodiscard]] RecvCase<T, std::decay_t<F>> Recv(const Channel<T>& ch, F&& fn) {
  return RecvCase<T, std::decay_t<F>>(ch, std::forward<F>(fn));
}

namespace detail {
template <class Tuple, class Fn, std::size_t... I>
void VisitAt(Tuple& t, std::size_t i, Fn&& fn, std::index_sequence<I...>) {
  ((I == i ? (fn(std::get<I>(t)), 0) : 0), ...);
}
unsigned NextSelectStart();
}  // namespace detail

// Results of Select other than a case index.
inline constexpr int kSelectCancelled = -1;
inline constexpr int kSelectTimeout = -2;

// Waits until one case can receive (value or close) and runs its handler, until `ctx` is
// cancelled, or until `deadline`. Returns the index of the case that fired, kSelectCancelled or
// kSelectTimeout. A deadline in the past makes a non-blocking select (Go's `default:`).
template <class... Cases>
int SelectUntil(const Context& ctx, std::chrono::steady_clock::time_point deadline,
                Cases&&... cases) {
  static_assert(sizeof...(Cases) > 0, "Select needs at least one case");
  constexpr std::size_t n = sizeof...(Cases);
  std::tuple<Cases&...> all(cases...);
  auto seq = std::index_sequence_for<Cases...>{};
  detail::Selector sel;

  const std::size_t start = detail::NextSelectStart() % n;
  for (std::size_t k = 0; k < n; ++k) {
    bool done = false;
    detail::VisitAt(
        all, (start + k) % n,
        [&](auto& c) { done = c.Arm(sel, static_cast<int>((start + k) % n)); }, seq);
    if (done) break;
  }
  int outcome;
  {
    std::unique_lock lock(sel.mu);
    auto fired = [&] { return sel.fired != detail::Selector::kNone; };
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      sel.cv.wait(lock, ctx.Token(), fired);
    } else {
      sel.cv.wait_until(lock, ctx.Token(), deadline, fired);
    }
    // Still holding the selector: no channel can fire it any more once it is marked.
    if (!fired()) sel.fired = ctx.Cancelled() ? kSelectCancelled : kSelectTimeout;
    outcome = sel.fired;
  }
  std::apply([](auto&... c) { (c.Disarm(), ...); }, all);
  // From here no channel refers to `sel`.
  if (outcome >= 0) {
    detail::VisitAt(
        all, static_cast<std::size_t>(outcome), [](auto& c) { c.Deliver(); }, seq);
  }
  return outcome;
}

// SelectUntil without a time limit: returns a case index or kSelectCancelled.
template <class... Cases>
int Select(const Context& ctx, Cases&&... cases) {
  return SelectUntil(ctx, std::chrono::steady_clock::time_point::max(),
                     std::forward<Cases>(cases)...);
}

// SelectUntil with a relative time limit.
template <class... Cases>
int SelectFor(const Context& ctx, std::chrono::nanoseconds timeout, Cases&&... cases) {
  return SelectUntil(ctx, std::chrono::steady_clock::now() + timeout,
                     std::forward<Cases>(cases)...);
}

template <class T>
std::optional<T> Channel<T>::Receive(const Context& ctx) {
  std::optional<T> out;
  Select(ctx, Recv(*this, [&](std::optional<T> v) { out = std::move(v); }));
  return out;
}

}  // namespace vmwp
