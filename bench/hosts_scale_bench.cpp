// Resident memory and thread count of the hosts service with many targets: the real service
// and real heartbeats over in-process vSphere clients (healthy, powered on) and an agent core
// that accepts every heartbeat. Prints the figures once all targets are initialised and every
// target has sent a heartbeat, then the highest figures sampled over a few more turns, and
// whether they stay within the bounds (64 threads, 60 MB resident); exits with 2 when not.
//
//   hosts_scale_bench [TARGETS] [SECONDS]   (defaults 1000 and 5)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "hosts/service.h"

namespace {

using namespace vmwp;
using namespace std::chrono_literals;

constexpr long kMaxThreads = 64;
// In kB, the unit VmRSS is reported in: 60 * 1024 = 61,440.
constexpr long kMaxResidentKB = 60 * 1024;

// Returns the text after the colon of the first line that starts with name, without leading
// blanks: "VmRSS:", a tab and "51200 kB" gives "51200 kB". When the file can't be read or no line
// matches, the result is "?".
std::string StatusField(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name, 0) == 0) {
      auto v = line.substr(line.find(':') + 1);
      return v.substr(v.find_first_not_of(" \t"));
    }
  }
  return "?";
}

// A number field of /proc/self/status ("VmRSS", "Threads"); -1 when missing.
long StatusNumber(const char* name) {
  const std::string v = StatusField(name);
  // atol stops at the first non-digit, so "51200 kB" becomes 51200.
  return v == "?" ? -1 : std::atol(v.c_str());
}

// Answers from memory with empty inventories and a powered-on state, without opening a connection,
// so the figures reflect the hosts service and not vSphere sessions.
class HealthyClient : public vsphere::Client {
 public:
  explicit HealthyClient(std::string address) : address_(std::move(address)) {}
  Result<model::Server> BuildHostGuestMapping() const override { return model::Server{}; }
  vsphere::GovClientPtr GOVClient() const override { return nullptr; }
  Error Logout(const Context&) const override { return nullptr; }
  Result<std::vector<vsphere::HostSystem>> GetHostInfo(
      const std::vector<std::string>&, const std::vector<std::string>&) const override {
    return std::vector<vsphere::HostSystem>{};
  }
  Result<std::vector<model::VirtualMachine>> GetVirtualMachines() const override {
    return std::vector<model::VirtualMachine>{};
  }
  vsphere::HealthCheck Health() const override {
    model::HostStatus s;
    s.State = "poweredOn";
    return {s, nullptr};
  }
  std::string Host() const override { return address_; }
  bool IsVC() const override { return false; }
  vsphere::HealthCheck VCManagedHostHealth(const std::string&) const override { return Health(); }

 private:
  std::string address_;
};

// Never fails and gives a new client on each call, so reconnection cycles can rebuild clients
// freely.
class Clients : public vsphere::NewClientService {
 public:
  Result<vsphere::ClientPtr> NewClient(const Context&, const model::Host& host,
                                       vsphere::ResetSignalPtr) override {
    return vsphere::ClientPtr(std::make_shared<HealthyClient>(host.Address));
  }
};

// Stands in for the path that fetches, decrypts and parses the host list. The first two steps
// return placeholders, and UnmarshalHostsData ignores its input and returns a copy of the list
// built in the constructor.
class HostListSource : public agent::WebFunctionService {
 public:
  explicit HostListSource(int n) {
    for (int i = 0; i < n; ++i) {
      model::Host h;
      h.UUID = "uuid-" + std::to_string(i);
      // The last octet runs from 1 to 250 and the third counts blocks of 250: i = 999 gives 3 and
      // 250. Addresses stay valid and distinct up to 64,000 targets.
      h.Address = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
      h.Username = "root";
      h.Password = "pw";
      h.KeyName = "key-" + std::to_string(i);
      hosts_.push_back(std::move(h));
    }
  }
  Result<std::string> GetHostsDetails(std::string_view, agent::Client&,
                                      const config::Config&) override {
    return std::string("x");
  }
  Result<boost::json::value> DecryptData(std::string_view, std::string_view) override {
    return boost::json::value();
  }
  Result<std::vector<model::Host>> UnmarshalHostsData(const boost::json::value&) override {
    return hosts_;
  }

 private:
  std::vector<model::Host> hosts_;
};

// Accepts every heartbeat and remembers which targets sent one.
class AcceptingCore : public agent::Client {
 public:
  Result<agent::Response> DataPersist(std::string_view, std::string_view, bool) override {
    return Ok();
  }
  Result<agent::Response> Send(std::string_view, std::string_view, std::string) override {
    return Ok();
  }
  Result<agent::Response> SendHeartBeatToAgentCore(std::string_view, std::string_view,
                                                   const agent::JsonBody&,
                                                   const agent::ExtraHeaders& h) override {
    // Heartbeats can arrive from several service threads while main polls the counts, so both
    // members are touched only under the lock.
    std::lock_guard lock(mu_);
    // The set holds distinct host ids, so repeated heartbeats do not raise Seen(). sent_ counts
    // every call, even one without the header.
    if (auto it = h.find("Tallowmir-Esxi-Host-Id"); it != h.end()) seen_.insert(it->second);
    ++sent_;
    return Ok();
  }
  Result<agent::Response> SendJSON(std::string_view, std::string_view,
                                   const agent::JsonBody&) override {
    return Ok();
  }
  Result<agent::Response> SendJSONWithExtraHeader(std::string_view, std::string_view,
                                                  const agent::JsonBody&,
                                                  const agent::ExtraHeaders&) override {
    return Ok();
  }
  Result<agent::Response> SendRequest(std::string_view, std::string_view, agent::Request) override {
    return Ok();
  }
  void SetUserAgent(std::string) override {}
  std::size_t Seen() {
    std::lock_guard lock(mu_);
    return seen_.size();
  }
  std::size_t Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  static agent::Response Ok() {
    agent::Response r;
    r.Status = 200;
    return r;
  }
  std::mutex mu_;
  std::set<std::string> seen_;
  std::size_t sent_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int targets = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  std::printf("before:  VmRSS %s  Threads %s\n", StatusField("VmRSS").c_str(),
              StatusField("Threads").c_str());

  config::Config cfg;
  // A one-second interval gives several heartbeats per target within the short sampling window. It
  // must be set before cfg is copied into deps.
  cfg.Watchdog.PingInterval = "1s";
  hosts::ServiceDeps deps;
  deps.cfg = std::make_shared<const config::Config>(cfg);
  deps.clientFactory = std::make_shared<Clients>();
  // The source, the core and the channels are declared before the service that is given them, so
  // they are destroyed after it.
  HostListSource web(targets);
  AcceptingCore core;
  hosts::BoolChannel reload, reconnect, event;
  const auto start = std::chrono::steady_clock::now();
  auto m = hosts::NewServiceWith(Context::Background(), core, "tx-bench", web, reload, reconnect,
                                 event, deps);
  if (!m.ok()) {
    std::fprintf(stderr, "service: %s\n", ErrorText(m.error()).c_str());
    return 1;
  }
  const auto built = std::chrono::steady_clock::now();
  // Every target initialised and heard from (after the first reconnection cycle's rebuilds).
  while (core.Seen() < static_cast<std::size_t>(targets)) std::this_thread::sleep_for(50ms);
  // Seen() is polled every 50 ms, so this time can be late by about that much.
  const auto beating = std::chrono::steady_clock::now();
  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::printf("targets %d: table %zu, built in %lld ms, all heartbeating after %lld ms\n", targets,
              (*m)->GetAllHosts().size(), static_cast<long long>(ms(built - start)),
              static_cast<long long>(ms(beating - start)));
  std::printf("service: VmRSS %s  Threads %s\n", StatusField("VmRSS").c_str(),
              StatusField("Threads").c_str());
  // A few more turns (pingInterval 1 s): the highest figures while every target heartbeats.
  long maxRSS = StatusNumber("VmRSS");
  // Both maxima start from a current reading, so they hold real figures even when the sampling
  // loop does not run.
  long maxThreads = StatusNumber("Threads");
  // Taken as a baseline so that heartbeats from the start-up phase are left out. With 1,000
  // targets, 5,000 new heartbeats print as 5.0 per target.
  const std::size_t sentBefore = core.Sent();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // Samples about every 100 ms, roughly 50 times in the default 5 seconds. A peak that falls
  // between two samples is not seen.
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
    maxRSS = std::max(maxRSS, StatusNumber("VmRSS"));
    maxThreads = std::max(maxThreads, StatusNumber("Threads"));
  }
  const std::size_t sent = core.Sent() - sentBefore;
  std::printf("over %d s: %zu heartbeats (%.1f per target), max VmRSS %ld kB, max Threads %ld\n",
              seconds, sent, static_cast<double>(sent) / targets, maxRSS, maxThreads);
  // Both limits are inclusive: 64 threads pass and 65 do not. The verdict is fixed here, before
  // the service is released, so the figures after teardown do not affect it.
  const bool within = maxThreads <= kMaxThreads && maxRSS <= kMaxResidentKB;
  std::printf("bounds (Threads <= %ld, VmRSS <= %ld kB): %s\n", kMaxThreads, kMaxResidentKB,
              within ? "met" : "exceeded");
  m = MakeError("released");  // destroys the service: cancels and joins every task
  std::printf("after:   VmRSS %s  Threads %s\n", StatusField("VmRSS").c_str(),
              StatusField("Threads").c_str());
  // Exit code 1 is used above for a service that could not be built, which keeps it distinct from
  // an exceeded bound.
  return within ? 0 : 2;
}
