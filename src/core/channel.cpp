#include "core/channel.h"

namespace vmwp::detail {

// Rotates the first case a Select tries, so a busy channel cannot starve the others.
unsigned NextSelectStart() {
  thread_local unsigned next = 0;
  return next++;
}

}  // namespace vmwp::detail
