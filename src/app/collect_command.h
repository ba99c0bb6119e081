#pragma once
// The `Collect` command: one collection of the chosen kinds for one or more targets, printed
// instead of sent. It builds the broadcasters of the running plug-in through the same factories
// and table (bootstrap.h), hands them an agent client that writes every message as a JSON line,
// and keeps change detection in memory, so no checksum file is read or written.
//
//   platform-vmware-plugin Collect --url https://HOST/sdk --user NAME [--vcenter]
//                                  [--kind KIND]... [--config FILE]
//   platform-vmware-plugin Collect --hosts FILE [--kind KIND]... [--config FILE]
//
// With --url the password comes from VMWP_PASSWORD or the first line of standard input.
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "app/bootstrap.h"

namespace vmwp::app {

inline constexpr int kCollectOk = 0;
inline constexpr int kCollectFailed = 1;
inline constexpr int kCollectUsage = 2;

struct CollectIO {
  std::istream& in;                     // the password when VMWP_PASSWORD is not set
  std::ostream& out;                    // one JSON line per message
  std::ostream& err;                    // one summary line per target and kind, and usage errors
  std::optional<std::string> password;  // VMWP_PASSWORD, when set
};

// Runs the command on its arguments (those after "Collect"); programDir holds the counter file.
// Returns 0 when every target and kind succeeded, 1 otherwise, 2 on a usage error.
[[nodiscard]] int RunCollect(const std::vector<std::string>& args, const std::string& programDir,
                             CollectIO io, const Factories& factories);

}  // namespace vmwp::app
