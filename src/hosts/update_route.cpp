/*
 * Turns a plug-in request into one signal on the event channel; the 200 reply means the signal was
 * taken, not that a new list was fetched.
 */
#include "hosts/update_route.h"

#include <utility>

namespace vmwp::hosts {

agent::HandleRoute HostsUpdateHandler(BoolChannel event) {
  return [event = std::move(event)](const agent::Request& req) mutable {
    agent::Response r;
    r.TransactionID = req.TransactionID;
    if (!event.Send(req.Ctx, true)) {
      r.SetError(503, MakeError("host list update not taken: the service is stopping"));
      return Result<agent::Response>(std::move(r));
    }
    r.Status = 200;
    return Result<agent::Response>(std::move(r));
  };
}

}  // namespace vmwp::hosts
