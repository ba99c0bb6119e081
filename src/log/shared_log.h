#pragma once
// The process-wide logger through which every subsystem logs.
#include "core/error.h"
#include "log/log.h"

namespace vmwp::log {

// The shared logger; before start-up sets one, a logger that discards everything.
Log& SharedLog();
// Installs the shared logger (start-up, once; a null pointer restores the discarding one).
// Loggers installed once stay alive for the rest of the process.
void SetSharedLog(LogPtr log);

// Writes an ERROR record with the error's text through SharedLog (empty transaction ID and
// error code); does nothing for a null error.
void OnError(const vmwp::Error& err, std::source_location loc = std::source_location::current());

}  // namespace vmwp::log
