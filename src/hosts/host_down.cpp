/*
 * Relays host statuses from a channel to the agent core, one send at a time on the thread that
 * calls Handle. A failed send is logged and the loop moves on to the next status without a retry.
 * When the channel closes or the context ends, Handle counts itself off the optional wait group,
 * so an owner that called Add beforehand can wait for the loop to finish.
 */
#include "hosts/host_down.h"

#include <optional>
#include <utility>

#include "log/log.h"
#include "log/shared_log.h"
#include "model/provisioning.h"

namespace vmwp::hosts {

void WaitGroup::Add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
}

void WaitGroup::Done() {
  std::lock_guard lock(mu_);
  // A surplus call leaves the count at 0, since Wait would never return on a negative one. From 2,
  // the first call wakes nobody and the second wakes every waiter.
  if (count_ > 0 && --count_ == 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  // Returns at once while the count is 0, so Add must come before the task starts.
  cv_.wait(lock, [this] { return count_ == 0; });
}

namespace {

class HostDownProcessor final : public HostDownProcessorIface {
 public:
  HostDownProcessor(config::AgentPath paths, agent::Client& client, WaitGroup* wg)
      : paths_(std::move(paths)), client_(client), wg_(wg) {}

  void Handle(const Context& ctx, StatusChannel ch, std::string transactionID) override {
    auto& log = log::SharedLog();
    log.Info(transactionID, "host-down-processor: started");
    for (;;) {
      std::optional<model::HostStatus> status = ch.Receive(ctx);
      if (!status) {
        // An empty result means either cause; a cancelled context is the one logged when both
        // hold.
        if (ctx.Cancelled()) {
          log.Debug(transactionID, "host-down-processor: context is dead, processor stopped");
        } else {
          log.Debug(transactionID, "host-down-processor: channel closed, processor stopped");
        }
        break;
      }
      log.Info(transactionID, "host-down-processor: received status changed for host %q",
               status->Address);
      if (Error err = Submit(transactionID, *status)) {
        log.Error(transactionID, "",
                  "host-down-processor: failed to submit status changed for host %q - %s",
                  status->Address, err);
      }
    }
    if (wg_) wg_->Done();
  }

 private:
  Error Submit(const std::string& tx, const model::HostStatus& status) {
    log::SharedLog().Debug(tx, "host-down-processor: sending event to '%s'", paths_.Data);
    auto resp = client_.SendJSON(tx, paths_.Data, agent::JsonBody(model::BroadcastData{status}));
    if (!resp) return resp.error();
    // Other success codes, such as 204, count as failures too.
    if (resp->Status != 200)
      return MakeError(log::Sprintf("server response code %d", resp->Status));
    return nullptr;
  }

  config::AgentPath paths_;
  // Borrowed: must outlive the processor.
  agent::Client& client_;
  WaitGroup* wg_;
};

}  // namespace

HostDownProcessorPtr NewHostDownProcessor(std::string data, std::string registration,
                                          std::string heartbeat, std::string webFunction,
                                          agent::Client& client, WaitGroup* wg) {
  config::AgentPath paths{std::move(data), std::move(registration), std::move(heartbeat),
                          std::move(webFunction)};
  return std::make_unique<HostDownProcessor>(std::move(paths), client, wg);
}

}  // namespace vmwp::hosts
