#pragma once
// The events window of each configured host: a collection of events covers the time from where
// the previous one ended (or the last 20 minutes) up to now. The end is kept per host address in
// the checksum store, so the window survives restarts.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "checksum/checksum.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/time.h"

namespace vmwp::collect {

struct EventWindow {
  Time start;
  Time end;
};

// What a collection does with the host's stored window.
enum class EventWindowUse {
  // Moves it on to the end of the window collected: the events broadcaster, which must deliver
  // every event once.
  kAdvance,
  // Only reads it: the plug-in server's route answers the events since the broadcaster's last
  // window and leaves them to the broadcaster as well.
  kReadOnly,
};

class EventWindows {
 public:
  // Collects the events of a window; an error leaves the stored window as it was.
  using Query = std::function<Error(const EventWindow&)>;

  EventWindows(checksum::ChecksumServPtr store, std::shared_ptr<Clock> clock);

  // Runs `query` over the host's next window: from the stored end (or 20 minutes back) to one
  // reading of the clock. With kAdvance the host's windows are taken one at a time (other hosts
  // do not wait) and a query that succeeds stores exactly the end it covered, so the next window
  // starts there. With kReadOnly nothing is stored and nothing waits. A non-zero `end` ends the
  // window instead of the clock (one reading for every host of a pass), unless the host's stored
  // end is already at or past it (a later collection of the host came first).
  Error Collect(std::string_view transactionID, std::string_view address, EventWindowUse use,
                const Query& query, Time end = Time());

 private:
  EventWindow next(std::string_view transactionID, std::string_view address, Time end);
  std::mutex& hostLock(std::string_view address);

  const checksum::ChecksumServPtr store_;
  const std::shared_ptr<Clock> clock_;
  std::mutex mu_;  // guards hosts_
  // One lock per host address seen, kept for the life of the store.
  std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> hosts_;
};

}  // namespace vmwp::collect
