#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/harden.h"

namespace vmwp::app {
namespace {

// Hardens the process from a low descriptor limit and returns the settings that do not hold
// afterwards, one a line.
std::string HardenAndCheck() {
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_max = std::min<rlim_t>(nofile.rlim_max, 4096);
  nofile.rlim_cur = std::min<rlim_t>(nofile.rlim_max, 64);
  if (::setrlimit(RLIMIT_NOFILE, &nofile) != 0) return "cannot lower the descriptor limit\n";

  std::string failed;
  if (Error err = HardenProcess()) failed += "error: " + ErrorText(err) + "\n";
  struct sigaction pipe_action {};
  ::sigaction(SIGPIPE, nullptr, &pipe_action);
  if (pipe_action.sa_handler != SIG_IGN) failed += "SIGPIPE is not ignored\n";
  if (::prctl(PR_GET_DUMPABLE) != 0) failed += "the process is dumpable\n";
  rlimit core{};
  ::getrlimit(RLIMIT_CORE, &core);
  if (core.rlim_cur != 0 || core.rlim_max != 0) failed += "core dumps are allowed\n";
  rlimit raised{};
  ::getrlimit(RLIMIT_NOFILE, &raised);
  if (raised.rlim_cur != nofile.rlim_max) failed += "the descriptor limit is not raised\n";
  return failed;
}

TEST(HardenProcess, IgnoresSigpipeForbidsCoreDumpsAndRaisesTheDescriptorLimit) {
  // In a child process, so this one keeps its settings.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string failed = HardenAndCheck();
        std::fputs(failed.c_str(), stderr);
        std::_Exit(failed.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vmwp::app
