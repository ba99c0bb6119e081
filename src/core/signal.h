#pragma once
// Interrupt (SIGINT) and termination (SIGTERM) handling for start-up, and the bound of the work
// done on the way out.
//
// Each CancelHandler() call returns a context that the first SIGINT or SIGTERM after the call
// cancels. Every handler registered when that signal arrives receives it. Once all registered
// handlers have fired, the system's default action for both signals applies again, so a second
// one ends the process. While no handler is registered, both have their default action.
//
// A signal handler only writes a byte to a pipe; one watcher thread, started on first use and
// joined at process exit, reads it and cancels the contexts. No signal mask has to be set up.
#include <chrono>
#include <utility>

#include "core/context.h"

namespace vmwp {

// A context (child of the background context) cancelled by the next SIGINT, with its own cancel.
[[nodiscard]] std::pair<Context, CancelFunc> CancelHandler();

// The time by which the process's closing work (logouts) must be over: none (max) until the
// process begins to end; a later call never moves it later.
void SetExitDeadline(std::chrono::steady_clock::time_point deadline);
[[nodiscard]] std::chrono::steady_clock::time_point ExitDeadline();
// A context that ends after `limit`, or at the exit deadline if that comes first.
[[nodiscard]] std::pair<Context, CancelFunc> WithExitBound(std::chrono::nanoseconds limit);

}  // namespace vmwp
