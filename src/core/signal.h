#pragma once
// Interrupt (SIGINT) handling for start-up.
//
// Each CancelHandler() call returns a context that the first SIGINT after the call cancels.
// Every handler registered when that signal arrives receives it. Once all registered handlers
// have fired, the system's default action for SIGINT applies again, so a second interrupt ends
// the process. While no handler is registered, SIGINT has its default action.
//
// A signal handler only writes a byte to a pipe; one watcher thread, started on first use and
// joined at process exit, reads it and cancels the contexts. No signal mask has to be set up.
#include <utility>

#include "core/context.h"

namespace vmwp {

// A context (child of the background context) cancelled by the next SIGINT, with its own cancel.
[[nodiscard]] std::pair<Context, CancelFunc> CancelHandler();

}  // namespace vmwp
