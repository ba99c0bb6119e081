#pragma once
// The counts of the collection pass running on this thread: hosts collected and failed, SOAP
// requests made. A broadcast loop opens a tally around each pass; the fan-outs and the SOAP
// connection add to the tally of their thread, and nothing is counted outside a pass (a route
// collecting on a server thread, for example).
#include <cstddef>
#include <cstdint>

namespace vmwp {

struct PassTally {
  std::size_t collected = 0;
  std::size_t failed = 0;
  std::uint64_t soapRequests = 0;
};

// The tally of this thread's pass; null outside a pass.
PassTally* CurrentPassTally();

// Makes `tally` this thread's tally while it lives.
class ScopedPassTally {
 public:
  explicit ScopedPassTally(PassTally& tally);
  ~ScopedPassTally();
  ScopedPassTally(const ScopedPassTally&) = delete;
  ScopedPassTally& operator=(const ScopedPassTally&) = delete;

 private:
  PassTally* previous_;
};

inline void CountHost(bool collected) {
  if (PassTally* t = CurrentPassTally()) ++(collected ? t->collected : t->failed);
}
inline void CountSoapRequest() {
  if (PassTally* t = CurrentPassTally()) ++t->soapRequests;
}

}  // namespace vmwp
