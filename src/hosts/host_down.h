#pragma once
// Forwards host status events from the hosts service's status stream to the agent core's data
// path, one message per event.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "agent/client.h"
#include "core/context.h"
#include "hosts/manager.h"

namespace vmwp::hosts {

// A counter of running tasks; Done() takes one off, Wait() blocks until it is zero.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

class HostDownProcessorIface {
 public:
  virtual ~HostDownProcessorIface() = default;
  // Forwards statuses from `ch` until it is closed or `ctx` ends.
  virtual void Handle(const Context& ctx, StatusChannel ch, std::string transactionID) = 0;
};
using HostDownProcessorPtr = std::unique_ptr<HostDownProcessorIface>;

// wg: optional; Done() is called once when Handle ends.
using NewHostDownProcessorFunc = std::function<HostDownProcessorPtr(
    std::string data, std::string registration, std::string heartbeat, std::string webFunction,
    agent::Client& client, WaitGroup* wg)>;
// The production NewHostDownProcessorFunc.
HostDownProcessorPtr NewHostDownProcessor(std::string data, std::string registration,
                                          std::string heartbeat, std::string webFunction,
                                          agent::Client& client, WaitGroup* wg);

}  // namespace vmwp::hosts
