#include "app/bootstrap.h"

namespace vmwp::app {

BootstrapFunc Bootstrap = [](const Context&, const config::Config&, const CancelFunc&, Context&,
                             CancelFunc&, const std::string&) -> Error {
  return MakeError("service wiring is not available in this build");
};

}  // namespace vmwp::app
