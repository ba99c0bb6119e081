/*
 * Replaces the agent and vSphere ends of a broadcaster with in-memory objects, so a test sets the
 * input, runs a pass and reads back what was sent and logged. Hosts go in through the manager's
 * public fields, and outgoing messages come back as copies of the client's recorded calls. Log
 * text passes through one logger and one buffer shared by the whole process, so two captures
 * cannot be alive at once without disturbing each other.
 */
#pragma once
// Fakes shared by the broadcast tests: agent client, hosts service, vCenter service, vSphere
// client, log capture and a temporary directory.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "agent/client.h"
#include "hosts/manager.h"
#include "hosts/vcenter.h"
#include "log/log.h"
#include "log/shared_log.h"
#include "log/writer.h"
#include "vsphere/client.h"

namespace vmwp::broadcast::testing {

// Records every SendJSONWithExtraHeader call; answers with `status` or `error`.
class FakeAgentClient final : public agent::Client {
 public:
  // Owns its strings, because the views passed to a send need not outlive the call.
  struct Call {
    std::string tx, path, body;
    agent::ExtraHeaders headers;
  };

  Result<agent::Response> SendJSONWithExtraHeader(std::string_view tx, std::string_view path,
                                                  const agent::JsonBody& body,
                                                  const agent::ExtraHeaders& headers) override {
    std::lock_guard lock(mu_);
    // Recorded before the error check, so a send that fails still counts as a call.
    calls_.push_back({std::string(tx), std::string(path), body.text(), headers});
    // A set error wins over the status, and both stay in force for later calls until changed.
    // SetError(nullptr) brings the status answer back.
    if (error_) return error_;
    agent::Response r;
    r.Status = status_;
    return r;
  }
  void SetStatus(int status) {
    std::lock_guard lock(mu_);
    status_ = status;
  }
  void SetError(Error err) {
    std::lock_guard lock(mu_);
    error_ = std::move(err);
  }
  // Returns a copy made under the lock, so a test can walk it while another thread is still
  // sending.
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Forgets the calls only; the configured status and error remain.
  void Clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

  Result<agent::Response> DataPersist(std::string_view, std::string_view, bool) override {
    return Unused();
  }
  Result<agent::Response> Send(std::string_view, std::string_view, std::string) override {
    return Unused();
  }
  Result<agent::Response> SendHeartBeatToAgentCore(std::string_view, std::string_view,
                                                   const agent::JsonBody&,
                                                   const agent::ExtraHeaders&) override {
    return Unused();
  }
  Result<agent::Response> SendJSON(std::string_view, std::string_view,
                                   const agent::JsonBody&) override {
    return Unused();
  }
  Result<agent::Response> SendRequest(std::string_view, std::string_view, agent::Request) override {
    return Unused();
  }
  void SetUserAgent(std::string) override {}

 private:
  // ADD_FAILURE marks the test as failed without ending it, so the caller still needs an answer
  // and gets an error.
  static Result<agent::Response> Unused() {
    ADD_FAILURE() << "unexpected agent client call";
    return MakeError("unexpected call");
  }
  // Guards the calls, the status and the error. It is mutable because Calls() is const and locks
  // too.
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  int status_ = 200;
  Error error_;
};

// A vSphere client that only answers IsVC.
class FakeVsphereClient final : public vsphere::Client {
 public:
  explicit FakeVsphereClient(bool vc) : vc_(vc) {}
  Result<model::Server> BuildHostGuestMapping() const override { return MakeError("unused"); }
  vsphere::GovClientPtr GOVClient() const override { return nullptr; }
  Error Logout(const Context&) const override { return nullptr; }
  Result<std::vector<vsphere::HostSystem>> GetHostInfo(
      const std::vector<std::string>&, const std::vector<std::string>&) const override {
    return MakeError("unused");
  }
  Result<std::vector<model::VirtualMachine>> GetVirtualMachines() const override {
    return MakeError("unused");
  }
  vsphere::HealthCheck Health() const override { return {{}, nullptr}; }
  std::string Host() const override { return "fake"; }
  bool IsVC() const override { return vc_; }
  vsphere::HealthCheck VCManagedHostHealth(const std::string&) const override {
    return {{}, nullptr};
  }

 private:
  bool vc_;
};

// The host list and the lookup table are separate fields, so a test can list a host that the table
// does not know. No lock guards them: set them before the pass starts.
class FakeManager final : public hosts::Manager {
 public:
  hosts::StatusChannel Disconnected() override { return hosts::StatusChannel(); }
  hosts::HostDataMap GetAllHosts() override { return table; }
  Result<std::vector<model::Server>> GetHostsInformation(std::string_view) override {
    if (infoError) return infoError;
    return servers;
  }
  hosts::HostListChannel Hosts(std::string_view) override { return hosts::HostListChannel(); }

  hosts::HostDataMap table;
  std::vector<model::Server> servers;
  Error infoError;
};

class FakeVCenterManager final : public hosts::VCenterManager {
 public:
  model::VCenterInfo GetVCenterInfo(std::string_view, const vsphere::Client& client) override {
    model::VCenterInfo info;
    info.Name = "VMware vCenter Server";
    // The name comes from the client, not from the table key: with FakeVsphereClient every vCenter
    // gets "vc-of-fake".
    info.UUID = "vc-of-" + client.Host();
    return info;
  }
};

// Installs a debug-level logger writing into memory as the shared logger for one test.
class LogCapture {
 public:
  LogCapture() {
    out_ = Writer();
    // The buffer still holds what earlier tests logged, and counts would include it.
    out_->Clear();
    log::SetSharedLog(Logger());
  }
  // Sets null rather than the previous logger, so a nested capture would leave the outer one
  // without its logger.
  ~LogCapture() { log::SetSharedLog(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const { return out_->Contents(); }
  // Lines that contain `needle`.
  std::vector<std::string> Lines(std::string_view needle) const {
    std::vector<std::string> out;
    std::istringstream in(Text());
    for (std::string line; std::getline(in, line);) {
      if (line.find(needle) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  // Counts lines, not occurrences: a line holding the text twice adds one.
  std::size_t Count(std::string_view needle) const { return Lines(needle).size(); }
  // Lines that carry transaction ID `tx` and contain `needle`.
  std::size_t CountWith(std::string_view tx, std::string_view needle) const {
    std::size_t n = 0;
    // The ID must stand before the text. If it is absent, find returns npos, which is not less
    // than any position, and the line adds 0. The spaces around the ID keep "tx-1" from matching
    // "tx-12".
    for (const auto& line : Lines(needle))
      n += line.find(" " + std::string(tx) + " ") < line.find(needle);
    return n;
  }

 private:
  static std::shared_ptr<log::StringWriter> Writer() {
    // One buffer for the process, because the logger below is built once and is given its writer
    // only then; a buffer made per test would receive nothing.
    static auto w = std::make_shared<log::StringWriter>();
    return w;
  }
  static log::LogPtr Logger() {
    static log::LogPtr logger = [] {
      log::Config c;
      c.Name = "broadcast-tests";
      c.LogLevel = log::kLevelDebug;
      c.Destination = log::kDestMemory;
      c.ServiceName = "VMWARE-PLUGIN";
      auto [l, err] = log::Create(c);
      l->SetWriter(Writer());
      return l;
    }();
    return logger;
  }
  std::shared_ptr<log::StringWriter> out_;
};

// A fresh directory removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string and not a
    // literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "vmwp-broadcast-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  [[nodiscard]] std::string File(std::string_view name) const {
    return (std::filesystem::path(path_) / name).string();
  }
  [[nodiscard]] const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// A file that cannot be opened reads as empty text, the same as an empty file.
inline std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces earlier content. The stream is a temporary, so the file is closed before the function
// returns.
inline void WriteText(const std::string& path, std::string_view text) {
  std::ofstream(path) << text;
}

}  // namespace vmwp::broadcast::testing
