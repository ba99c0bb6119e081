#pragma once
// A wait that doubles with each failed attempt up to a bound.
#include <chrono>
#include <cstdint>

namespace vmwp {

// base * 2^attempts, at most `max`; never negative. Exact for any count of attempts: the doubling
// stops at the bound, so no product overflows. A negative count counts as 0.
[[nodiscard]] std::chrono::nanoseconds DoublingBackoff(std::chrono::nanoseconds base,
                                                       std::int64_t attempts,
                                                       std::chrono::nanoseconds max);

}  // namespace vmwp
