#pragma once
// Runs the items of a batch on a few threads at once, so that one slow item (a login to a server
// that does not answer) does not hold up the others:
//
//   RunBounded(hosts.size(), 8, [&](std::size_t i) { results[i] = Collect(hosts[i]); });
//
// Returns once every item has run. Items are taken in index order; the calling thread takes
// items too. Writing results by index keeps them in input order whatever the finishing order.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/pass_tally.h"

namespace vmwp {

// Calls fn(i) once for every i in [0, n), at most `limit` (at least 1) at the same time. The
// first exception thrown by fn is rethrown after every item has been run; items whose turn
// comes after it still run. When no thread can be started the caller runs every item itself.
// The helper threads count into the caller's pass tally.
template <class Fn>
void RunBounded(std::size_t n, std::size_t limit, Fn&& fn) {
  if (n == 0) return;
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::exception_ptr first;
  PassTally* const tally = CurrentPassTally();
  auto work = [&] {
    const ScopedPassTally counting(tally);
    for (std::size_t i; (i = next.fetch_add(1)) < n;) {
      try {
        fn(i);
      } catch (...) {
        std::lock_guard lock(mu);
        if (!first) first = std::current_exception();
      }
    }
  };
  const std::size_t helpers = std::min(std::max<std::size_t>(limit, 1), n) - 1;
  std::vector<std::jthread> threads;
  threads.reserve(helpers);
  for (std::size_t t = 0; t < helpers; ++t) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads: the ones started and the caller take every item
    }
  }
  work();
  threads.clear();  // joins
  if (first) std::rethrow_exception(first);
}

}  // namespace vmwp
