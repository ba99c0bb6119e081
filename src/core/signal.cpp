/*
 * Turns SIGINT and SIGTERM into context cancellation, and holds the process-wide limit for closing
 * work. The signal handler writes to a pipe; a watcher thread polls it, takes the whole list of
 * registered cancel functions and calls them. The list and the installed signal action change
 * together under one mutex: the handler is in place while the list has entries, the default action
 * while it is empty.
 */
#include "core/signal.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace vmwp {

namespace {

int g_signal_pipe_write = -1;  // written by the signal handler only

extern "C" void OnInterrupt(int) {
  // The signal may land between a failed call and the check of its errno, so the write must not
  // leave its own value behind.
  const int saved = errno;
  const char byte = 1;
  // A full pipe already holds a pending wake-up; losing this byte is harmless.
  [[maybe_unused]] ssize_t n = write(g_signal_pipe_write, &byte, 1);
  errno = saved;
}

[[noreturn]] void Fatal(const char* what) {
  std::perror(what);
  std::abort();
}

class InterruptDispatcher {
 public:
  InterruptDispatcher() {
    // Non-blocking at both ends: the handler's write cannot stall on a full pipe, and the
    // watcher's drain loop ends once the pipe is empty.
    if (pipe2(signal_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) Fatal("interrupt pipe");
    if (pipe2(quit_pipe_, O_CLOEXEC) != 0) Fatal("interrupt pipe");
    // Set before any Register() can install the handler, which reads it.
    g_signal_pipe_write = signal_pipe_[1];
    thread_ = std::thread([this] { Watch(); });
  }

  ~InterruptDispatcher() {
    {
      std::lock_guard lock(mu_);
      if (!pending_.empty()) Restore();
    }
    const char byte = 0;
    [[maybe_unused]] ssize_t n = write(quit_pipe_[1], &byte, 1);
    thread_.join();
    // The handler is no longer installed, so the signal pipe can go.
    for (int fd : {signal_pipe_[0], signal_pipe_[1], quit_pipe_[0], quit_pipe_[1]}) close(fd);
  }

  void Register(CancelFunc cancel) {
    std::lock_guard lock(mu_);
    if (pending_.empty()) Install();
    pending_.push_back(std::move(cancel));
  }

 private:
  void Install() {
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    // Interrupted calls such as read() resume in other threads. poll() is not resumed, hence the
    // EINTR check in Watch().
    sa.sa_flags = SA_RESTART;
    if (sigaction(SIGINT, &sa, nullptr) != 0) Fatal("sigaction(SIGINT)");
    if (sigaction(SIGTERM, &sa, nullptr) != 0) Fatal("sigaction(SIGTERM)");
  }
  static void Restore() {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
  }

  void Watch() {
    pollfd fds[2] = {{signal_pipe_[0], POLLIN, 0}, {quit_pipe_[0], POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        Fatal("poll(interrupt pipe)");
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      char buf[64];
      // Emptying the pipe folds several quick signals into one round.
      while (read(signal_pipe_[0], buf, sizeof buf) > 0) {
      }
      std::vector<CancelFunc> fire;
      {
        std::lock_guard lock(mu_);
        fire.swap(pending_);
        // Every registered handler is served by this signal: the next one is the system's.
        if (!fire.empty()) Restore();
      }
      // Called without mu_, so code run by a cancellation can register a new handler without
      // deadlocking.
      for (const auto& cancel : fire) cancel();
    }
  }

  int signal_pipe_[2] = {-1, -1};
  int quit_pipe_[2] = {-1, -1};
  std::mutex mu_;
  std::vector<CancelFunc> pending_;
  std::thread thread_;
};

InterruptDispatcher& Dispatcher() {
  static InterruptDispatcher d;
  return d;
}

}  // namespace

namespace {
std::mutex g_exit_mu;
std::chrono::steady_clock::time_point g_exit_deadline =
    std::chrono::steady_clock::time_point::max();
}  // namespace

void SetExitDeadline(std::chrono::steady_clock::time_point deadline) {
  std::lock_guard lock(g_exit_mu);
  // The earliest deadline wins: after one 10 s away, setting one 30 s away changes nothing.
  g_exit_deadline = std::min(g_exit_deadline, deadline);
}

std::chrono::steady_clock::time_point ExitDeadline() {
  std::lock_guard lock(g_exit_mu);
  return g_exit_deadline;
}

std::pair<Context, CancelFunc> WithExitBound(std::chrono::nanoseconds limit) {
  const auto now = std::chrono::steady_clock::now();
  // Comparing with the room left before max() avoids overflow in now + limit; a huge limit leaves
  // just the exit deadline.
  const auto own =
      limit >= std::chrono::steady_clock::time_point::max() - now
          ? std::chrono::steady_clock::time_point::max()
          : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
  return WithDeadline(Context::Background(), std::min(own, ExitDeadline()));
}

std::pair<Context, CancelFunc> CancelHandler() {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Dispatcher().Register(cancel);
  return {ctx, cancel};
}

}  // namespace vmwp
