#pragma once
// Source of the current time, injected into the components that read it so tests can fix it.
#include <chrono>
#include <memory>
#include <mutex>

#include "core/time.h"

namespace vmwp {

class Clock {
 public:
  virtual ~Clock() = default;
  // Takes a reading of the current time and returns it.
  virtual Time Now() = 0;
  // The last reading in UTC (a reading is taken first if there is none yet). Calling Now()
  // then UTC() yields one consistent instant.
  virtual Time UTC() = 0;
};

using ClockPtr = std::unique_ptr<Clock>;

// The system clock. Every component that needs a clock gets one of its own.
class realClock : public Clock {
 public:
  Time Now() override;
  Time UTC() override;

 private:
  std::mutex mu_;
  Time currTime;  // the last reading; zero until the first one
};

[[nodiscard]] ClockPtr NewRealClock();

// A clock for tests: shows the time it was set to.
class ManualClock : public Clock {
 public:
  explicit ManualClock(Time t = Time()) : t_(t) {}
  Time Now() override {
    std::lock_guard lock(mu_);
    return t_;
  }
  Time UTC() override { return Now().UTC(); }
  void Set(Time t) {
    std::lock_guard lock(mu_);
    t_ = t;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    t_ = t_.Add(d);
  }

 private:
  std::mutex mu_;
  Time t_;
};

}  // namespace vmwp
