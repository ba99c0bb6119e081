#pragma once
// Local (Unix-domain) stream sockets between the plug-in and the agent core: dialling with a
// time-out, listening with owner-only permissions, peer-credential checks and buffered reads
// that give up after a time-out or when a wake-up descriptor becomes readable.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace vmwp::agent {

// Owns a file descriptor and closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) Reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  void Reset(int fd = -1);
  // Closes the descriptor and reports a failure of close.
  Error Close();

 private:
  int fd_ = -1;
};

// The socket path of a pipe name: "\\.\pipe\NAME" becomes "/tmp/NAME"; any other name is the
// path itself.
std::string PipePath(std::string_view name);

// The peer's user must be root or this process's own user.
Error CheckPeerCredentials(int fd);

// No time limit for dialling and for Connection reads and writes.
inline constexpr std::chrono::milliseconds kNoTimeout{-1};

// A point in time after which an operation gives up; Deadline::max() is none.
using Deadline = std::chrono::steady_clock::time_point;
// Now plus timeout; no deadline for a negative timeout.
Deadline DeadlineAfter(std::chrono::milliseconds timeout);
// The time left until the deadline, rounded up to whole milliseconds; zero once it has passed,
// kNoTimeout when there is no deadline.
std::chrono::milliseconds TimeLeft(Deadline deadline);

// Connects to the socket of the pipe `name` and checks the peer's credentials. While the
// listener's backlog is full the dial waits for it to accept, until `timeout` has passed.
Result<UniqueFd> DialPipe(std::string_view name, std::chrono::milliseconds timeout);

// Binds and listens on the socket of the pipe `name` with mode 0600; a stale socket file is
// replaced.
Result<UniqueFd> ListenPipe(std::string_view name, int backlog = 64);

// A connected stream with a read buffer. A read waits at most the given time-out, a write of
// all the data takes at most the given time-out; both stop early when `wake_fd` (if set) becomes
// readable.
class Connection {
 public:
  explicit Connection(UniqueFd fd, int wake_fd = -1) : fd_(std::move(fd)), wake_fd_(wake_fd) {}

  // Appends the next bytes of the stream to buffer(); returns their count, 0 at end of stream.
  Result<std::size_t> Fill(std::chrono::milliseconds timeout = kNoTimeout);
  // Writes all of data with one write where the socket takes it.
  Error WriteAll(std::string_view data, std::chrono::milliseconds timeout = kNoTimeout);

  [[nodiscard]] std::string& buffer() { return buffer_; }
  [[nodiscard]] int fd() const { return fd_.get(); }
  Error Close() { return fd_.Close(); }

 private:
  UniqueFd fd_;
  int wake_fd_ = -1;
  std::string buffer_;
};

}  // namespace vmwp::agent
