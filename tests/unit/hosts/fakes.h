/*
 * Lets the hosts tests run without a network. Tests script the fakes through public fields, the
 * code under test calls them from its worker threads, and the tests then read back counts,
 * arguments and log text. Each fake guards its records with a mutex; the scripted fields are not
 * all guarded, so set them before the work starts. Interface methods that these tests do not
 * script return the error "unused".
 */
#pragma once
// Test doubles shared by the hosts unit tests: a vSphere client, an agent-core client that
// records its calls, and a capture of the shared log.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "agent/client.h"
#include "log/log.h"
#include "log/shared_log.h"
#include "vsphere/client.h"

namespace vmwp::hosts::testing {

class FakeVsphereClient : public vsphere::Client {
 public:
  using Probe = std::function<vsphere::HealthCheck()>;

  bool vc = false;
  // Must be set before a probe runs: calling an empty std::function throws std::bad_function_call.
  Probe health;  // used by both probes
  // Succeeds with no hosts unless a test replaces it.
  Result<std::vector<vsphere::HostSystem>> hosts = std::vector<vsphere::HostSystem>{};
  vsphere::GovClientPtr gov;

  // Public so that a test can lock it to read the counters while workers still run; mutable
  // because the interface's methods are const.
  mutable std::mutex mu;
  mutable int healthCalls = 0;
  mutable int vcHealthCalls = 0;
  mutable std::vector<std::string> vcHealthAddresses;

  Result<model::Server> BuildHostGuestMapping() const override { return MakeError("unused"); }
  [[nodiscard]] vsphere::GovClientPtr GOVClient() const override { return gov; }
  Error Logout(const Context&) const override { return nullptr; }
  std::function<void()> onGetHostInfo;  // runs first in every GetHostInfo, outside the lock
  Result<std::vector<vsphere::HostSystem>> GetHostInfo(
      const std::vector<std::string>& types, const std::vector<std::string>& props) const override {
    // A hook may block or lock mu itself, as the mutex is not yet held.
    if (onGetHostInfo) onGetHostInfo();
    std::lock_guard lock(mu);
    lastTypes = types;
    lastProps = props;
    return hosts;
  }
  Result<std::vector<model::VirtualMachine>> GetVirtualMachines() const override {
    return MakeError("unused");
  }
  vsphere::HealthCheck Health() const override {
    {
      std::lock_guard lock(mu);
      // Counted before the probe runs, so a probe that blocks or throws is counted too. The lock
      // is released first, which lets a test read the count while the probe hangs.
      ++healthCalls;
    }
    return health();
  }
  [[nodiscard]] std::string Host() const override { return "fake"; }
  [[nodiscard]] bool IsVC() const override { return vc; }
  vsphere::HealthCheck VCManagedHostHealth(const std::string& address) const override {
    {
      std::lock_guard lock(mu);
      ++vcHealthCalls;
      // One address per call, in call order, so a test can check which host was asked for.
      vcHealthAddresses.push_back(address);
    }
    return health();
  }

  // The arguments of the latest GetHostInfo only, written under mu.
  mutable std::vector<std::string> lastTypes, lastProps;
};

// One call to the agent core.
struct AgentCall {
  // Owned copies, because the string views passed to the client may not outlive the call.
  std::string method;
  std::string tx;
  std::string path;
  std::string body;
  agent::ExtraHeaders headers;
};

class RecordingAgentClient : public agent::Client {
 public:
  // Answers each call in turn; the last answer repeats. Empty: status 200.
  std::vector<Result<agent::Response>> answers;

  // Returns a snapshot, so the caller can walk it while other threads add calls.
  std::vector<AgentCall> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  Result<agent::Response> DataPersist(std::string_view, std::string_view, bool) override {
    return MakeError("unused");
  }
  Result<agent::Response> Send(std::string_view, std::string_view, std::string) override {
    return MakeError("unused");
  }
  Result<agent::Response> SendHeartBeatToAgentCore(std::string_view tx, std::string_view path,
                                                   const agent::JsonBody& body,
                                                   const agent::ExtraHeaders& h) override {
    return Record("SendHeartBeatToAgentCore", tx, path, body, h);
  }
  Result<agent::Response> SendJSON(std::string_view tx, std::string_view path,
                                   const agent::JsonBody& body) override {
    // Recorded with no headers, so looking one up with at() on such a call throws.
    return Record("SendJSON", tx, path, body, {});
  }
  Result<agent::Response> SendJSONWithExtraHeader(std::string_view tx, std::string_view path,
                                                  const agent::JsonBody& body,
                                                  const agent::ExtraHeaders& h) override {
    return Record("SendJSONWithExtraHeader", tx, path, body, h);
  }
  Result<agent::Response> SendRequest(std::string_view, std::string_view, agent::Request) override {
    return MakeError("unused");
  }
  void SetUserAgent(std::string) override {}

 private:
  Result<agent::Response> Record(std::string method, std::string_view tx, std::string_view path,
                                 const agent::JsonBody& body, const agent::ExtraHeaders& h) {
    // Held over both the record and the choice of answer, so concurrent calls each get the answer
    // for their own position.
    std::lock_guard lock(mu_);
    calls_.push_back({std::move(method), std::string(tx), std::string(path), body.text(), h});
    if (answers.empty()) return agent::Response{{}, "", 200, {}};
    // The call is already recorded, so the size is at least 1 and the index at least 0. With two
    // answers, calls 1, 2 and 3 take indexes 0, 1 and min(3, 2) - 1 = 1.
    return answers[std::min(calls_.size(), answers.size()) - 1];
  }

  mutable std::mutex mu_;
  std::vector<AgentCall> calls_;
};

// Builds a successful Result even for 401 or 500: the call went through and only the status tells
// of the refusal.
inline Result<agent::Response> Status(int status) { return agent::Response{{}, "", status, {}}; }

// Installs a DEBUG-level shared logger writing into a string for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    // Created once and shared by every capture, so keep one capture alive at a time: a second
    // would redirect the logger, and whichever ends first removes the shared log for both.
    static log::LogPtr logger = [] {
      log::Config c;
      c.Name = "hosts-unit-tests";
      c.LogLevel = log::kLevelDebug;
      c.Destination = log::kDestMemory;
      c.ServiceName = "VMWARE-PLUGIN";
      return log::Create(c).Logger;
    }();
    // A new writer for each capture, set before the logger is installed, so Text() starts empty
    // for each test.
    out_ = std::make_shared<log::StringWriter>();
    logger->SetWriter(out_);
    log::SetSharedLog(logger);
  }
  ~LogCapture() { log::SetSharedLog(nullptr); }
  // A copy's destructor would remove the shared log while the first object still captures.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  [[nodiscard]] std::string Text() const { return out_->Contents(); }

 private:
  std::shared_ptr<log::StringWriter> out_;
};

}  // namespace vmwp::hosts::testing
