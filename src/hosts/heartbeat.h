#pragma once
// The heartbeat of one managed target: probes it at a fixed interval with a growing extra wait
// after failures, reports each probe's outcome on the reconnect channel, and sends a heartbeat
// to the agent core while the target is powered on (registering it again on 401).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent/client.h"
#include "config/config.h"
#include "core/channel.h"
#include "core/context.h"
#include "hosts/manager.h"
#include "hosts/registration.h"
#include "model/host.h"
#include "vsphere/client.h"

namespace vmwp::hosts {

using StopChannel = Channel<std::string>;  // made with capacity 1 by the hosts service

class HeartBeat {
 public:
  virtual ~HeartBeat() = default;
  // Runs the heartbeat loop in the calling task until `ctx` ends or a stop signal is taken.
  virtual void StartHearBeat(const Context& ctx, std::string transactionID) = 0;
};
using HeartBeatPtr = std::shared_ptr<HeartBeat>;

// Sleeps for the duration; false when ctx ended.
using SleepFunc = std::function<bool(const Context&, std::chrono::nanoseconds)>;

struct HeartbeatParams {
  std::chrono::nanoseconds pingInterval{};
  std::chrono::nanoseconds maxAttemptInterval{};
  vsphere::ClientPtr client;
  model::HostInformation hostInformation;
  config::Watchdog cfgWatchdog;
  agent::Client* agentClient = nullptr;  // borrowed, outlives the heartbeat
  std::string heartbeatPath;
  StopChannel stopHeartbeat;
  std::int64_t counter = 0;
  std::int64_t attempts = 0;
  RegisterationFactoryPtr registerFactory;
  std::string registrationPath;
  BoolChannel reconnect;
  // Empty: vmwp::Sleep(ctx, d). Tests inject a recorder so back-off is checked without waiting.
  SleepFunc sleep;
};

HeartBeatPtr NewHostHeartbeat(HeartbeatParams p);  // hostHeartbeat

// Heartbeat counter limit: a counter at or above it starts again from 0 before advancing.
inline constexpr std::int64_t kHeartbeatCounterLimit = 100000;

}  // namespace vmwp::hosts
