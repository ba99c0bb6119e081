#pragma once
// Process-wide settings that start-up makes first, for a process that lives long beside the agent
// core and holds every host's password and session cookie in its memory.
#include "core/error.h"

namespace vmwp::app {

// - SIGPIPE is ignored: writing to a closed standard output or peer fails with EPIPE instead of
//   ending the process.
// - No core dump: the process is not dumpable and its core size limit is 0, so no crash or
//   debugger request writes its memory to a file.
// - The soft limit of open descriptors is raised to the hard limit: the plug-in holds connections
//   to every host and serves the agent core at the same time.
// Every step is tried; the error names those that failed.
[[nodiscard]] Error HardenProcess();

}  // namespace vmwp::app
