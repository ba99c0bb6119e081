#include "core/backoff.h"

#include <algorithm>

namespace vmwp {

std::chrono::nanoseconds DoublingBackoff(std::chrono::nanoseconds base, std::int64_t attempts,
                                         std::chrono::nanoseconds max) {
  using std::chrono::nanoseconds;
  max = std::max(max, nanoseconds(0));
  nanoseconds wait = std::clamp(base, nanoseconds(0), max);
  for (std::int64_t i = 0; i < attempts; ++i) {
    // wait <= max here, so max - wait does not overflow.
    if (wait > max - wait) return max;
    if (wait == nanoseconds(0)) break;
    wait *= 2;
  }
  return wait;
}

}  // namespace vmwp
