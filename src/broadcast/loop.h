#pragma once
// The broadcaster table and its loops: one task per broadcaster with an interval, each waiting
// one interval after the end of its previous broadcast, until the process is cancelled or the
// configuration is reloaded. With real-time events on, a restart task restarts the real-time
// listener after every host-list update.
#include <chrono>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/client.h"
#include "broadcast/broadcaster.h"
#include "broadcast/pass_board.h"
#include "config/config.h"
#include "core/context.h"
#include "core/task.h"
#include "hosts/manager.h"

namespace vmwp::broadcast {

// The wait between two broadcasts; replaceable so tests decide when a tick comes.
class Timer {
 public:
  virtual ~Timer() = default;
  // Waits `d`; true when it elapsed, false when `stop` was cancelled first.
  virtual bool Wait(const Context& stop, std::chrono::nanoseconds d) = 0;
};
using TimerPtr = std::shared_ptr<Timer>;

// Waits on the steady clock.
TimerPtr NewRealTimer();

// One started loop.
struct broadcastContext {
  std::string name;                 // the table key
  BroadcasterPtr b;                 // what the loop runs
  agent::Client* client = nullptr;  // handed to Broadcast
  std::string interval;             // duration text; 600 s when it does not parse
  PassBoard* board = nullptr;       // told of the loop and of every pass; may be null
};

inline constexpr std::chrono::seconds kFallbackBroadcastInterval{600};

// Runs one loop until `ctx` or `reloadCtx` ends; counts `done` down once when it ends (if
// given). Each cycle waits the interval, makes a transaction ID and calls Broadcast with a token
// that ends with either context; after each pass one info line tells the hosts collected and
// failed, the duration and the SOAP requests made (and the board, when there is one).
void startBroadcaster(const Context& ctx, const Context& reloadCtx, const broadcastContext& bc,
                      std::latch* done, std::string_view transactionID, Timer& timer);

// Table key -> broadcaster.
using BroadcasterTable = std::map<std::string, BroadcasterPtr>;

// Starts the real-time listener; runs until `listenerCtx` ends.
using ListenerStart = std::function<void(const Context& listenerCtx, std::string_view transactionID,
                                         const config::BrokerPath& brokerPath)>;

// The running loops and the real-time restart task. Destroying it (or Stop) cancels and joins
// them all.
class RunningLoops {
 public:
  virtual ~RunningLoops() = default;
  virtual void Stop() = 0;
  // Keys of the loops that were started.
  [[nodiscard]] virtual std::vector<std::string> Started() const = 0;
};
using RunningLoopsPtr = std::unique_ptr<RunningLoops>;

struct StartOptions {
  // The configuration of this table: intervals and the real-time switch; null: built-in values.
  std::shared_ptr<const config::Config> cfg;
  // Key -> broadcaster; a key of the thirteen without an entry is "not available in this build".
  BroadcasterTable table;
  // Null means the steady clock.
  TimerPtr timer;
  // Starts the real-time listener (run on a task of its own); empty starts nothing.
  ListenerStart startListener;
  // Makes the group that runs the loops; null: a plain TaskGroup. Tests put in one whose
  // threads fail to start.
  std::function<std::unique_ptr<TaskGroup>(const Context& parent, TaskGroup::ErrorHandler)>
      newTasks;
  // Told of every loop started and of every pass; kept alive by the loops. Null: none.
  PassBoardPtr board;
};

// Starts one loop per broadcaster of the table with an interval and, with real-time events on,
// the listener and its restart task; returns at once. A key of the thirteen without an interval
// is disabled with a warning; a loop whose thread cannot be started is logged as an error and
// left out of Started().
RunningLoopsPtr StartBroadcasters(const Context& ctx, agent::Client& client,
                                  const Context& reloadCtx, std::string transactionID,
                                  hosts::BoolChannel reloadEvent, StartOptions options);

// StartBroadcasters as a member of start-up's factories.
using StartBroadcastersFunc = std::function<RunningLoopsPtr(
    const Context& ctx, agent::Client& client, const Context& reloadCtx, std::string transactionID,
    hosts::BoolChannel reloadEvent, StartOptions options)>;

}  // namespace vmwp::broadcast
