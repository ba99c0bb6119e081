#include "collect/event_window.h"

#include <chrono>
#include <utility>

namespace vmwp::collect {
namespace {

constexpr std::chrono::seconds kFirstWindow{1200};

}  // namespace

EventWindows::EventWindows(checksum::ChecksumServPtr store, std::shared_ptr<Clock> clock)
    : store_(std::move(store)), clock_(std::move(clock)) {}

Error EventWindows::Collect(std::string_view transactionID, std::string_view address,
                            EventWindowUse use, const Query& query, Time end) {
  if (!store_ || !clock_) return MakeError("no store for the events window");
  if (use == EventWindowUse::kReadOnly) return query(next(transactionID, address, end));

  // Read, query and store under the host's lock: a second collection of the host starts where
  // this one ends, never at the same start.
  std::lock_guard lock(hostLock(address));
  const EventWindow window = next(transactionID, address, end);
  if (Error err = query(window)) return err;
  // A failed store only makes the next window start earlier.
  (void)store_->SetChecksumData(transactionID, "", window.end.UTC(), checksum::kGroupEvent,
                                address);
  return nullptr;
}

EventWindow EventWindows::next(std::string_view transactionID, std::string_view address, Time end) {
  const auto stored = store_->GetChecksumData(transactionID, checksum::kGroupEvent, address);
  const Time last = stored ? stored->LastSnapshotSentAt : Time();
  // The one reading of the clock for this window: the end queried is the end stored. A given end
  // that a later collection of the host has passed already gives way to the clock, so that the
  // window never runs backwards.
  if (end.IsZero() || (!last.IsZero() && !last.Before(end))) end = clock_->Now();
  return {last.IsZero() ? end.Add(-kFirstWindow) : last, end};
}

std::mutex& EventWindows::hostLock(std::string_view address) {
  std::lock_guard lock(mu_);
  auto it = hosts_.find(address);
  if (it == hosts_.end()) {
    it = hosts_.emplace(std::string(address), std::make_unique<std::mutex>()).first;
  }
  return *it->second;
}

}  // namespace vmwp::collect
