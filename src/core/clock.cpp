/*
 * Reads the system time and keeps the last reading under a lock, so UTC() can convert the instant
 * Now() took.
 */
#include "core/clock.h"

namespace vmwp {

Time realClock::Now() {
  std::lock_guard lock(mu_);
  currTime = Time::Now();
  return currTime;
}

Time realClock::UTC() {
  std::lock_guard lock(mu_);
  if (currTime.IsZero()) currTime = Time::Now();
  return currTime.UTC();
}

ClockPtr NewRealClock() { return std::make_unique<realClock>(); }

}  // namespace vmwp
