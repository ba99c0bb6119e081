#pragma once
// The plug-in server's host-list update route: asks the hosts service for a new host list.
#include "agent/protocol.h"
#include "core/context.h"
#include "hosts/manager.h"

namespace vmwp::hosts {

// Sends true on `event` (waiting for the hosts service to take it) and answers 200; when the
// request's context ends first (the server is stopping), answers 503 with an error.
agent::HandleRoute HostsUpdateHandler(BoolChannel event);

}  // namespace vmwp::hosts
