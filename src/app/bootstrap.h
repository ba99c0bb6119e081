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

// The built-in value returns "service wiring is not available in this build".
extern BootstrapFunc Bootstrap;

}  // namespace vmwp::app
