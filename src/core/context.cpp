#include "core/context.h"

#include <mutex>
#include <optional>

namespace vmwp {

namespace {
// Cancels the child when the parent is cancelled.
struct Propagate {
  std::stop_source child;
  void operator()() const noexcept { child.request_stop(); }
};
}  // namespace

// One cancellable context: its stop state and the link from its parent. A node keeps its
// ancestors' nodes (and so their links) alive; destroying it (last Context handle gone)
// unregisters its link, so a parent keeps no dead children.
struct Context::Node {
  Node(std::shared_ptr<const Node> up, const std::stop_token& parent_token, std::stop_source src)
      : parent(std::move(up)), source(std::move(src)), link(parent_token, Propagate{source}) {}
  std::shared_ptr<const Node> parent;
  std::stop_source source;
  std::stop_callback<Propagate> link;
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
