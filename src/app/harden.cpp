/*
 * Adjusts the signal handling, dumpability and resource limits of the calling process, one step
 * after another. A failed step adds its name and errno text to one string, and the next step still
 * runs. If that string is empty at the end, the result is a null error.
 */
#include "app/harden.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vmwp::app {
namespace {

// Reads errno, so call it straight after the failed system call.
void Failed(std::string& failures, std::string_view what) {
  if (!failures.empty()) failures += "; ";
  failures += fmt::format("{}: {}", what, std::strerror(errno));
}

// The most descriptors a process may have (fs.nr_open): a soft limit above it is refused.
rlim_t MaxOpenFiles() {
  std::ifstream in("/proc/sys/fs/nr_open");
  unsigned long long n = 0;
  if (in >> n && n > 0) return static_cast<rlim_t>(n);
  return 1024 * 1024;  // the kernel's default
}

}  // namespace

Error HardenProcess() {
  std::string failures;

  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  if (::sigaction(SIGPIPE, &ignore, nullptr) != 0) Failed(failures, "ignoring SIGPIPE");

  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) Failed(failures, "turning core dumps off");
  const rlimit no_core{0, 0};
  if (::setrlimit(RLIMIT_CORE, &no_core) != 0) Failed(failures, "setting the core size limit");

  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) {
    Failed(failures, "reading the open files limit");
  } else {
    const rlim_t most = files.rlim_max == RLIM_INFINITY ? MaxOpenFiles() : files.rlim_max;
    // A soft limit already at the ceiling is left alone; one of 1024 under a hard limit of 4096
    // becomes 4096.
    if (files.rlim_cur < most) {
      files.rlim_cur = most;
      if (::setrlimit(RLIMIT_NOFILE, &files) != 0) Failed(failures, "raising the open files limit");
    }
  }

  if (failures.empty()) return nullptr;
  return MakeError("hardening the process: " + failures);
}

}  // namespace vmwp::app
