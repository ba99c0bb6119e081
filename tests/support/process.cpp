/*
 * Starts programs with posix_spawn and collects their standard output through a pipe. A reader
 * thread cuts the output into lines kept under mu_, and WaitForLine follows them through cv_; Wait
 * reaps the child, remembers its status and joins the reader. Simulator builds on this: it
 * launches vcsim, takes its addresses from the printed lines, and makes control calls by running
 * curl as another child. The remaining functions are small helpers for files and polling.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <boost/json/parse.hpp>

extern char** environ;

namespace vmwp::testsupport {

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::vector<std::string>& argv,
                                                  const std::vector<std::string>& env) {
  std::unique_ptr<ChildProcess> p(new ChildProcess());
  int fds[2];
  // Close-on-exec keeps both ends out of other children, which could otherwise hold the write end
  // open and delay end of file. The copy made on descriptor 1 does not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  std::vector<char*> args;
  // The pointers refer to argv's strings, which outlive the spawn. argv must not be empty, because
  // args[0] names the program.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The child's environment: ours, with env's names replaced or added.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    vars[kv.substr(0, kv.find('='))] = kv;
  }
  // Runs after the inherited entries, so a given "A=2" replaces an inherited "A=1" under the key
  // "A".
  for (const auto& kv : env) vars[kv.substr(0, kv.find('='))] = kv;
  // Filled completely before any pointer is taken, because growing the vector would move the
  // strings.
  std::vector<std::string> storage;
  for (auto& [k, kv] : vars) storage.push_back(kv);
  std::vector<char*> envp;
  for (auto& kv : storage) envp.push_back(kv.data());
  envp.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // An empty mask, since the child would otherwise inherit the signals blocked in the calling
  // thread and might not react to Signal().
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  // Makes no PATH search, and returns the error number itself instead of setting errno.
  const int rc = posix_spawn(&p->pid_, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  // The parent's write end is closed next; while it stayed open, the reader would never see end of
  // file.
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    std::fprintf(stderr, "cannot start %s: %s\n", args[0], std::strerror(rc));
    return nullptr;
  }
  // The thread uses the object by raw pointer, so it has to be joined before the object goes; Wait
  // and the destructor see to that.
  p->reader_ = std::thread([raw = p.get(), fd = fds[0]] { raw->ReadOutput(fd); });
  return p;
}

// Lines do not depend on how reads split the data: "ab\ncd" followed by "e\n" gives "ab" and
// "cde".
void ChildProcess::ReadOutput(int fd) {
  std::string pending;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::lock_guard lock(mu_);
      lines_.push_back(pending.substr(0, nl));
      pending.erase(0, nl + 1);
      cv_.notify_all();
    }
  }
  ::close(fd);
  std::lock_guard lock(mu_);
  // Keeps a last line that has no newline; Control needs this, as curl's status code ends that
  // way.
  if (!pending.empty()) lines_.push_back(pending);
  eof_ = true;
  cv_.notify_all();
}

std::optional<std::string> ChildProcess::WaitForLine(std::string_view prefix,
                                                     std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Marks how far this call has looked, so wakeups do not rescan. Each call starts at 0 and
  // therefore also finds lines printed earlier.
  std::size_t seen = 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (; seen < lines_.size(); ++seen) {
      if (lines_[seen].starts_with(prefix)) return lines_[seen];
    }
    if (eof_) return std::nullopt;
    // If lines came in just as the deadline passed, the loop goes round once more to look at them.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && seen == lines_.size()) {
      return std::nullopt;
    }
  }
}

std::vector<std::string> ChildProcess::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

void ChildProcess::Signal(int sig) const {
  // Once the child is reaped its pid may belong to another process, so nothing is sent after
  // status_ is set.
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

// Polls every 20 ms and checks at least once, even with a zero timeout. The status is kept, since
// a child can be reaped only once.
std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // An exit code of 3 gives 3; a death by SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      if (reader_.joinable()) reader_.join();  // all output is in lines_ from here on
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    (void)Wait(std::chrono::seconds(30));
  }
  if (reader_.joinable()) reader_.join();
}

std::unique_ptr<Simulator> Simulator::Start(std::vector<std::string> flags,
                                            const std::string& dir) {
  auto sim = std::unique_ptr<Simulator>(new Simulator());
  sim->ca_file_ = dir + "/vcsim-ca.pem";
  std::vector<std::string> argv{std::string(VMWP_SOURCE_DIR) + "/tools/vcsim/bin/vcsim"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.push_back("-ca-file");
  argv.push_back(sim->ca_file_);
  sim->process_ = ChildProcess::Start(argv);
  if (!sim->process_) return nullptr;
  auto url = sim->process_->WaitForLine("VCSIM_URL=", std::chrono::seconds(60));
  // Returning here destroys sim, and with it the ChildProcess, which kills the simulator.
  if (!url) return nullptr;
  // 10 is the length of "VCSIM_URL="; the 11 below is that of "VCSIM_HOST=".
  sim->url_ = url->substr(10);
  // Works on a snapshot: host lines that arrive after this point are not picked up.
  for (const auto& line : sim->process_->Lines()) {
    if (!line.starts_with("VCSIM_HOST=")) continue;
    std::istringstream in(line.substr(11));
    SimulatedHost h;
    in >> h.address >> h.uuid >> h.name;
    sim->hosts_.push_back(h);
  }
  return sim;
}

Simulator::ControlResult Simulator::Control(const std::string& address,
                                            const std::string& path_and_query,
                                            const std::string& method) const {
  ControlResult r;
  // The -w format puts the HTTP code on a line of its own after the body: a body of "{}" gives the
  // lines "{}" and "200", hence status 200 and body "{}\n".
  auto curl = ChildProcess::Start({"/usr/bin/curl", "-s", "-w", "\n%{http_code}", "--cacert",
                                   ca_file_, "-X", method, "https://" + address + path_and_query});
  if (!curl) return r;
  auto status = curl->Wait(std::chrono::seconds(30));
  auto lines = curl->Lines();
  // Status stays -1 when curl fails or times out. An HTTP error such as 500 still lets curl exit
  // with 0, so it is reported as a status.
  if (!status || *status != 0 || lines.empty()) return r;
  r.status = std::atoi(lines.back().c_str());
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) r.body += lines[i] + "\n";
  return r;
}

std::string MakeTempDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  // Fills in the X's in place. Failure gives an empty string, which RemoveTree ignores.
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

void RemoveTree(const std::string& dir) {
  std::error_code ec;
  if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<boost::json::object> ReadJsonLines(const std::string& path) {
  std::vector<boost::json::object> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    // Lines that do not parse, such as one still being written, are skipped.
    if (!ec && v.is_object()) out.push_back(std::move(v.as_object()));
  }
  return out;
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
               std::chrono::milliseconds every) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    // Asks once more at the deadline, so a condition that came true during the last sleep still
    // counts.
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(every);
  }
}

}  // namespace vmwp::testsupport
