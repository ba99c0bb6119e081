#pragma once
// Child processes for integration tests: start a program with extra environment, follow its
// standard output line by line, signal it and wait for it with deadlines; the vSphere simulator
// on top of that; small file helpers.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>

namespace vmwp::testsupport {

class ChildProcess {
 public:
  // Starts argv[0] with argv; env entries ("NAME=value") are added to this process's environment.
  // Standard output is collected; standard error is passed through.
  static std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& argv,
                                             const std::vector<std::string>& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The first line starting with prefix, waiting up to timeout; nullopt on timeout or end.
  std::optional<std::string> WaitForLine(std::string_view prefix,
                                         std::chrono::milliseconds timeout);
  std::vector<std::string> Lines() const;
  void Signal(int sig) const;
  // Exit status (128 + signal when killed), or nullopt when still running after timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  ChildProcess() = default;
  void ReadOutput(int fd);

  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
  std::thread reader_;
};

struct SimulatedHost {
  std::string address;  // management address
  std::string uuid;     // hardware system UUID
  std::string name;
};

// tools/vcsim with the given flags; the CA file is written into dir.
class Simulator {
 public:
  static std::unique_ptr<Simulator> Start(std::vector<std::string> flags, const std::string& dir);
  [[nodiscard]] const std::string& url() const { return url_; }
  [[nodiscard]] const std::string& ca_file() const { return ca_file_; }
  [[nodiscard]] const std::vector<SimulatedHost>& hosts() const { return hosts_; }
  struct ControlResult {
    int status = -1;
    std::string body;
  };
  // Calls a control endpoint (e.g. "/control/health?fail=1") at address ("ip:port"), by default
  // with POST.
  ControlResult Control(const std::string& address, const std::string& path_and_query,
                        const std::string& method = "POST") const;
  ChildProcess& process() { return *process_; }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::string url_;
  std::string ca_file_;
  std::vector<SimulatedHost> hosts_;
};

std::string MakeTempDir(const std::string& prefix);
void RemoveTree(const std::string& dir);
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, std::string_view text);
// Every line of a JSON-lines file that parses as an object.
std::vector<boost::json::object> ReadJsonLines(const std::string& path);
// Polls pred every `every` until it holds or the timeout passes; returns its last value.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
               std::chrono::milliseconds every = std::chrono::milliseconds(50));

}  // namespace vmwp::testsupport
