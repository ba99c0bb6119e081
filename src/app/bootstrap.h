#pragma once
// The service wiring called at the end of start-up. It builds and starts the services and returns
// only when the plugin server has stopped serving. Held in a replaceable function value so that
// the wiring (and tests) can install their own.
#include <functional>
#include <string>

#include "config/config.h"
#include "core/context.h"
#include "core/error.h"

namespace vmwp::app {

using BootstrapFunc = std::function<Error(
    const Context& main_ctx, const config::Config& cfg, const CancelFunc& main_cancel,
    Context& reload_ctx, CancelFunc& reload_cancel, const std::string& transaction_id)>;

// The built-in value wires the services and serves the agent core until the plug-in server stops.
extern BootstrapFunc Bootstrap;

// Runs body; a fatal program error (an exception) raised inside becomes the error
// "fatal error: <what>".
Error RecoverFatal(const std::function<Error()>& body);

}  // namespace vmwp::app
