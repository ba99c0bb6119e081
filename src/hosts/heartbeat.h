#pragma once
// The heartbeat of one managed target: probes it at a fixed interval with a growing extra wait
// after failures, reports each probe's outcome on the reconnect channel, and sends a heartbeat
// to the agent core while the target is powered on (registering it again on 401).
//
// A heartbeat holds no thread: each turn is a chain of steps on a Scheduler (the pause, the
// extra wait, the probe, the report, the send), so a small pool of workers carries every
// target's heartbeat. The probe holds no worker: its step starts the request and the turn goes on
// in a step of its own once the answer (or the time-out) comes, so a target that never answers
// delays only its own turns. The steps that still block (report, the agent-core send,
// registration) hold one worker for at most their call's time-out; a target has one step at a
// time and one registration at a time, so a slow target holds at most two workers.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent/client.h"
#include "config/config.h"
#include "core/channel.h"
#include "core/context.h"
#include "core/scheduler.h"
#include "hosts/manager.h"
#include "hosts/registration.h"
#include "model/host.h"
#include "vsphere/client.h"

namespace vmwp::hosts {

using StopChannel = Channel<std::string>;  // made with capacity 1 by the hosts service

class HeartBeat {
 public:
  // Halt().
  virtual ~HeartBeat() = default;
  // Schedules the first turn and returns at once. The heartbeat then runs on its scheduler until
  // `ctx` ends, a stop signal is taken or Halt() is called, and only while a handle to it is
  // held. False (nothing scheduled) when `ctx` has ended or the scheduler is shutting down.
  virtual bool StartHearBeat(const Context& ctx, std::string transactionID) = 0;
  // Ends the heartbeat now: drops its scheduled steps and waits for a step under way. Nothing of
  // it runs afterwards. Not from inside one of its own steps.
  virtual void Halt() = 0;
  // True once nothing of the heartbeat is scheduled or running any more.
  [[nodiscard]] virtual bool Ended() const = 0;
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
  // When set, takes each probe's outcome (true: failed) in place of the reconnect channel; called
  // on a scheduler worker, so it must not block.
  std::function<void(bool failed)> onProbe;
  Scheduler* scheduler = nullptr;  // borrowed, outlives the heartbeat; runs its steps
};

HeartBeatPtr NewHostHeartbeat(HeartbeatParams p);  // hostHeartbeat

// Heartbeat counter limit: a counter at or above it starts again from 0 before advancing.
inline constexpr std::int64_t kHeartbeatCounterLimit = 100000;

}  // namespace vmwp::hosts
