#pragma once
#include <string>

namespace vmwp {

// A random version-4 UUID in its 36-character lower-case text form, drawn from the system's
// cryptographic random source. A failure of that source aborts the process with a message on
// standard error (it cannot be reported to the caller).
[[nodiscard]] std::string GetTransactionID();

}  // namespace vmwp
