/*
 * Opens, accepts the set-up of and moves bytes over Unix-domain stream sockets under time limits.
 * DialPipe and ListenPipe both turn a pipe name into a checked address and hand back an owned
 * descriptor, which a Connection then takes over for reading and writing. Limits are turned into a
 * fixed point in time once and the remainder is recomputed before each wait, so retries do not
 * extend them. WaitFor is where a read or a stalled write notices the wake-up descriptor.
 */
#include "agent/socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace vmwp::agent {
namespace {

// Takes the error number by value, so the formatting here cannot change what is reported.
Error SysError(std::string_view what, int err) {
  return MakeError(fmt::format("{}: {}", what, std::strerror(err)));
}

Result<sockaddr_un> Address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must keep room for a terminating zero: with its 108 bytes on Linux, a path of 107
  // bytes passes and one of 108 is refused.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    return MakeError(fmt::format("invalid socket path \"{}\"", path));
  }
  // The terminator is not copied; it is already there because addr was zeroed above.
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// Waits for `events` on fd; false with an error text on time-out or wake-up.
Error WaitFor(int fd, short events, int wake_fd, std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
  // Without a wake-up descriptor poll sees just the first entry, so fds[1].revents must not be
  // consulted; the check of n below keeps to that.
  nfds_t n = wake_fd >= 0 ? 2 : 1;
  // poll takes an int: a negative limit becomes -1 (wait without end), a limit beyond INT_MAX is
  // cut to it, and 0 polls once without waiting.
  const int ms =
      timeout.count() < 0 ? -1 : static_cast<int>(std::min<std::int64_t>(timeout.count(), INT_MAX));
  for (;;) {
    int rc = ::poll(fds, n, ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return SysError("poll", errno);
    if (rc == 0) return MakeError("i/o timeout");
    // Checked before success is returned, so a shutdown wins even when fd is ready too. Errors or
    // a hang-up on fd count as ready; the recv or send that follows reports them.
    if (n == 2 && fds[1].revents != 0) return MakeError("connection closed by shutdown");
    return nullptr;
  }
}

// The send time-out of a socket, which also bounds a blocking connect; none for kNoTimeout.
Error SetSendTimeout(int fd, std::chrono::milliseconds timeout) {
  // A zeroed timeval means no time-out to the kernel, which is what kNoTimeout needs. 1500 ms
  // becomes 1 s and 500000 us. A limit of 0 would also mean none, so DialPipe gives up before
  // passing one.
  timeval tv{};
  if (timeout.count() > 0) {
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
    return SysError("setting the send time-out", errno);
  }
  return nullptr;
}

}  // namespace

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Error UniqueFd::Close() {
  if (fd_ < 0) return nullptr;
  // The member is set to -1 before the result is known, so the destructor cannot close the same
  // number a second time, even after a failed close.
  int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0) return SysError("close", errno);
  return nullptr;
}

std::string PipePath(std::string_view name) {
  constexpr std::string_view kPrefix = "\\\\.\\pipe\\";
  // The name must be longer than the prefix: "\\.\pipe\logger" becomes "/tmp/logger", while the
  // bare prefix is returned unchanged.
  if (name.size() > kPrefix.size() && name.substr(0, kPrefix.size()) == kPrefix) {
    return "/tmp/" + std::string(name.substr(kPrefix.size()));
  }
  return std::string(name);
}

Error CheckPeerCredentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return SysError("reading peer credentials", errno);
  }
  if (cred.uid != 0 && cred.uid != ::geteuid()) {
    return MakeError(
        fmt::format("peer of user {} (process {}) is not allowed", cred.uid, cred.pid));
  }
  return nullptr;
}

Deadline DeadlineAfter(std::chrono::milliseconds timeout) {
  if (timeout.count() < 0) return Deadline::max();
  const Deadline now = std::chrono::steady_clock::now();
  // Adding a very large timeout to now would overflow the clock's representation, so it is
  // compared with the room that is left first.
  if (timeout >= std::chrono::duration_cast<std::chrono::milliseconds>(Deadline::max() - now)) {
    return Deadline::max();  // too far to tell from none
  }
  return now + timeout;
}

std::chrono::milliseconds TimeLeft(Deadline deadline) {
  if (deadline == Deadline::max()) return kNoTimeout;
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= left.zero()) return std::chrono::milliseconds(0);
  // Rounding down would turn the last 0.4 ms into 0, which callers take as expired; rounded up it
  // is 1 ms.
  return std::chrono::ceil<std::chrono::milliseconds>(left);
}

Result<UniqueFd> DialPipe(std::string_view name, std::chrono::milliseconds timeout) {
  const std::string path = PipePath(name);
  const std::string what = fmt::format("dial unix {}", path);
  auto addr = Address(path);
  if (!addr) return addr.error();
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return SysError("socket", errno);
  // On a Unix socket only a full backlog makes connect wait. A blocking connect waits for the
  // listener to accept, up to the socket's send time-out, and then fails with EAGAIN.
  const Deadline deadline = DeadlineAfter(timeout);
  for (;;) {
    const std::chrono::milliseconds left = TimeLeft(deadline);
    // A timeout of 0 ends here before the first connect.
    if (left.count() == 0) {
      return MakeError(fmt::format("{}: timed out after {}ms: the listener's backlog is full", what,
                                   timeout.count()));
    }
    // Set anew for each attempt, so that a connect repeated after a signal gets the remaining time
    // and not the full timeout.
    if (Error err = SetSendTimeout(fd.get(), left)) return Wrap(err, what);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) == 0) {
      break;
    }
    if (errno != EINTR && errno != EAGAIN) return SysError(what, errno);
  }
  // The option stays on the socket after connecting, so it is cleared; later writes keep their own
  // deadline.
  if (Error err = SetSendTimeout(fd.get(), kNoTimeout)) return Wrap(err, what);
  // Runs before the descriptor is handed out, so nothing has been sent yet to a listener of
  // another user.
  if (Error err = CheckPeerCredentials(fd.get())) return Wrap(err, what);
  return fd;
}

Result<UniqueFd> ListenPipe(std::string_view name, int backlog) {
  const std::string path = PipePath(name);
  auto addr = Address(path);
  if (!addr) return addr.error();
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return SysError("socket", errno);
  struct stat st {};
  // Closing a listening socket leaves its file behind, and bind fails while the path exists. lstat
  // looks at a link itself and not its target, so a symbolic link is refused like a regular file.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return MakeError(fmt::format("listen unix {}: a file that is no socket is in the way", path));
    }
    ::unlink(path.c_str());
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0) {
    return SysError(fmt::format("listen unix {}", path), errno);
  }
  // No peer can connect before listen(), so restricting the mode here leaves no window.
  if (::chmod(path.c_str(), 0600) != 0) return SysError(fmt::format("chmod {}", path), errno);
  if (::listen(fd.get(), backlog) != 0) return SysError(fmt::format("listen unix {}", path), errno);
  return fd;
}

Result<std::size_t> Connection::Fill(std::chrono::milliseconds timeout) {
  // The wait comes first because the recv below has no limit of its own. The timeout covers this
  // one call; a caller that loops over Fill starts a new one each time.
  if (Error err = WaitFor(fd_.get(), POLLIN, wake_fd_, timeout)) return Wrap(err, "read");
  char chunk[4096];
  for (;;) {
    ssize_t n = ::recv(fd_.get(), chunk, sizeof(chunk), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("read", errno);
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return static_cast<std::size_t>(n);
  }
}

Error Connection::WriteAll(std::string_view data, std::chrono::milliseconds timeout) {
  const Deadline deadline = DeadlineAfter(timeout);
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end the
    // process. MSG_DONTWAIT makes a full socket return EAGAIN, so the waiting happens in WaitFor,
    // where the deadline and the wake-up descriptor apply.
    ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Error err = WaitFor(fd_.get(), POLLOUT, wake_fd_, TimeLeft(deadline))) {
        return Wrap(err, "write");
      }
      continue;
    }
    if (n < 0) return SysError("write", errno);
    // send may take less than was offered: if 3000 of 10000 bytes went out, the loop goes on with
    // the other 7000.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return nullptr;
}

}  // namespace vmwp::agent
