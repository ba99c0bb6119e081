#pragma once
// Fakes of the collaborators of the per-host dispatch and the metric broadcasters.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "broadcast/broadcaster.h"
#include "checksum/checksum.h"
#include "collectors/collector.h"
#include "core/clock.h"
#include "log/log.h"
#include "log/shared_log.h"
#include "support/log_capture.h"
#include "vsphere/metrics.h"

namespace vmwp::collect::testing {

// A configured target with its address, credentials and identity derived from the address.
inline model::Host ConfiguredHost(const std::string& address) {
  model::Host h;
  h.Address = address;
  h.Username = "root";
  h.Password = "s3cret-pw";
  h.UUID = "uuid-" + address;
  h.RegID = "reg-" + address;
  return h;
}

// A sender that records every message handed to it and answers `accept`.
class RecordingSender : public broadcast::BroadcasterSer {
 public:
  struct Call {
    std::string group, dataPath;
    agent::ExtraHeaders headers;
    std::string body;
    bool validate;
  };
  std::vector<Call> calls;
  bool accept = true;

  bool BroadcastToAgentCore(const std::string& group, const std::string& dataPath,
                            const agent::ExtraHeaders& headers, const agent::JsonBody& body,
                            bool validate) override {
    calls.push_back({group, dataPath, headers, body.text(), validate});
    return accept;
  }
};

// A host system whose virtual NICs carry `ips`.
inline vsphere::HostSystem System(std::string moref, std::vector<std::string> ips) {
  vsphere::HostSystem hs;
  hs.self = {"HostSystem", std::move(moref)};
  auto& config = hs.config.emplace();
  auto& net = config.network.emplace();
  int n = 0;
  for (auto& ip : ips) {
    vsphere::HostVirtualNic nic;
    nic.device = "vmk" + std::to_string(n++);
    nic.portgroup = "Management Network";
    nic.ip_address = std::move(ip);
    net.vnic.push_back(std::move(nic));
  }
  return hs;
}

// A clock on which time passes between any two readings: every Now() and every UTC() moves it on
// by `step` first, as a real clock moves while a collection runs.
class SteppingClock : public Clock {
 public:
  SteppingClock(Time start, std::chrono::nanoseconds step) : t_(start), step_(step) {}
  Time Now() override {
    std::lock_guard lock(mu_);
    t_ = t_.Add(step_);
    return t_;
  }
  Time UTC() override { return Now().UTC(); }

 private:
  std::mutex mu_;
  Time t_;
  const std::chrono::nanoseconds step_;
};

// A vSphere layer answering from canned data per configured address; records the calls. Safe for
// concurrent collections once set up.
class FakeVSphere : public vsphere::Metrics {
 public:
  std::map<std::string, std::string> versions;  // address -> API version; default "6.7"
  std::map<std::string, Error> versionErr, connectErr, systemsErr;
  std::map<std::string, std::vector<vsphere::HostSystem>> systems;  // address -> host systems
  std::string apiType = "HostAgent";
  // Answered to every EntitiesMetrics call; empty: one result without series per host system.
  // When its entries name their entity, a call gets those of the host systems it asks for, in
  // their order, as a server answers.
  std::vector<vsphere::EntityMetric> perf;
  Error perfErr;
  Error perfBatchErr;                    // the answer to a call for more than one host system
  std::vector<std::size_t> perfQueries;  // host systems per EntitiesMetrics call
  std::vector<model::serverMonitoring::Event> events;
  // When not empty, CollectEvents answers those of its events created after the filter's begin
  // and up to its end instead of `events`: windows that meet share no event.
  std::vector<model::serverMonitoring::Event> timeline;
  Error eventsErr;
  std::map<std::string, std::vector<vsphere::Datastore>> datastores;  // host moref -> stores
  Error datastoresErr;
  // Answered to DatastoreSummaries by datastore moref; set: the batch read fails with it.
  std::map<std::string, vsphere::Datastore> summaries;
  Error summariesErr;

  // Runs first in every HostSystems call, outside the lock, with the caller's context; an error
  // it returns is the call's answer.
  std::function<Error(const Context&, const model::Host&)> onHostSystems;

  // Observed calls.
  std::vector<std::vector<std::string>> props;
  std::vector<vsphere::EventFilterSpec> filters;
  std::vector<double> mapVersions;
  std::vector<std::size_t> summaryReads;  // references per DatastoreSummaries call
  int ownDatastoreReads = 0;              // CollectDatastores calls
  int sessions = 0;
  int probes = 0;  // APIVersion calls
  // Set: NewClient hands the targets of one server and user one session, as shared logins do.
  bool sharedLogins = false;

  using vsphere::Metrics::APIVersion;
  using vsphere::Metrics::HostSystems;
  using vsphere::Metrics::ValidateCredential;
  Result<std::string> APIVersion(const Context&, const model::Host& host) override {
    {
      std::lock_guard lock(mu_);
      ++probes;
    }
    if (auto it = versionErr.find(host.Address); it != versionErr.end()) return it->second;
    auto it = versions.find(host.Address);
    return it == versions.end() ? std::string("6.7") : it->second;
  }
  Result<vsphere::GovClientPtr> NewClient(const Context&, const model::Host& host) override {
    if (auto it = connectErr.find(host.Address); it != connectErr.end()) return it->second;
    std::lock_guard lock(mu_);
    const std::string key =
        (host.VCenterIP.empty() ? host.Address : host.VCenterIP) + "\n" + host.Username;
    if (sharedLogins) {
      if (auto it = shared_.find(key); it != shared_.end()) return it->second;
    }
    ++sessions;
    vsphere::ServiceContent sc;
    sc.about.api_type = apiType;
    auto conn = std::make_shared<vsphere::Connection>("https://127.0.0.1:1/sdk", "8.0",
                                                      vsphere::HttpSettings{});
    auto client = std::make_shared<const vsphere::GovClient>(
        vsphere::Vim(conn), sc, boost::urls::url("https://127.0.0.1:1/sdk"));
    if (sharedLogins) shared_[key] = client;
    return client;
  }
  Result<std::vector<vsphere::Datastore>> CollectDatastores(
      const Context&, const vsphere::GovClient&, const vsphere::HostSystem& hs) override {
    if (datastoresErr) return datastoresErr;
    std::lock_guard lock(mu_);
    ++ownDatastoreReads;
    auto it = datastores.find(hs.self.value);
    return it == datastores.end() ? std::vector<vsphere::Datastore>{} : it->second;
  }
  Result<std::map<std::string, vsphere::Datastore>> DatastoreSummaries(
      const Context&, const vsphere::GovClient&,
      const std::vector<vsphere::ManagedObjectReference>& refs) override {
    std::lock_guard lock(mu_);
    summaryReads.push_back(refs.size());
    if (summariesErr) return summariesErr;
    std::map<std::string, vsphere::Datastore> out;
    for (const auto& ref : refs) {
      if (auto it = summaries.find(ref.value); it != summaries.end()) out.emplace(*it);
    }
    return out;
  }
  Result<std::vector<model::serverMonitoring::Event>> CollectEvents(
      const Context&, const vsphere::GovClient&, const vsphere::EventFilterSpec& f) override {
    std::lock_guard lock(mu_);
    filters.push_back(f);
    if (eventsErr) return eventsErr;
    if (timeline.empty()) return events;
    std::vector<model::serverMonitoring::Event> within;
    for (const auto& e : timeline) {
      if (e.CreatedTimeUTC.After(*f.begin_time) && !e.CreatedTimeUTC.After(*f.end_time)) {
        within.push_back(e);
      }
    }
    return within;
  }
  Result<std::vector<vsphere::EntityMetric>> EntitiesMetrics(
      const Context&, const vsphere::GovClient&,
      const std::vector<vsphere::HostSystem>& hosts) override {
    {
      std::lock_guard lock(mu_);
      perfQueries.push_back(hosts.size());
    }
    if (perfErr) return perfErr;
    if (perfBatchErr && hosts.size() > 1) return perfBatchErr;
    if (perf.empty()) return std::vector<vsphere::EntityMetric>(hosts.size());
    if (perf.front().Entity.value.empty()) return perf;
    std::vector<vsphere::EntityMetric> out;
    for (const auto& hs : hosts) {
      for (const auto& m : perf) {
        if (m.Entity.value == hs.self.value) out.push_back(m);
      }
    }
    return out;
  }
  Result<std::vector<vsphere::HostSystem>> HostSystems(const Context& ctx,
                                                       const vsphere::GovClient&,
                                                       const model::Host& host,
                                                       const std::vector<std::string>& p,
                                                       const std::vector<std::string>&) override {
    {
      std::lock_guard lock(mu_);
      props.push_back(p);
    }
    if (onHostSystems) {
      if (Error err = onHostSystems(ctx, host)) return err;
    }
    std::lock_guard lock(mu_);
    if (auto it = systemsErr.find(host.Address); it != systemsErr.end()) return it->second;
    return systems[host.Address];
  }
  std::map<std::string, vsphere::MetricSetter> PerformanceMetricsMap(double version) override {
    std::lock_guard lock(mu_);
    mapVersions.push_back(version);
    return real_.PerformanceMetricsMap(version);
  }
  Result<std::map<std::string, std::string>> ValidateCredential(
      const Context&, const vsphere::Credential&) override {
    return MakeError("not used");
  }

 private:
  std::mutex mu_;
  vsphere::metrics real_;
  std::map<std::string, vsphere::GovClientPtr> shared_;  // by server and user (sharedLogins)
};

// A host that does not answer: its HostSystems calls are held until the caller's context is
// cancelled and then fail as a cancelled request does. A held call gives up after `limit`, so
// that a caller which never cancels shows as a failed test rather than a hung one.
class StuckHost {
 public:
  explicit StuckHost(std::string address, std::chrono::seconds limit = std::chrono::seconds(30))
      : address_(std::move(address)), limit_(limit) {}
  // For FakeVSphere::onHostSystems; the StuckHost must outlive the calls.
  std::function<Error(const Context&, const model::Host&)> Hook() {
    return [this](const Context& ctx, const model::Host& host) -> Error {
      if (host.Address != address_) return nullptr;
      {
        std::lock_guard lock(mu_);
        ++held_;
        cv_.notify_all();
      }
      if (!ctx.Done().WaitFor(limit_)) return MakeError("no answer from " + address_);
      return MakeError("request cancelled");
    };
  }
  // True once a call is being held (false after `d` without one).
  bool AwaitHeld(std::chrono::nanoseconds d = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return held_ > 0; });
  }

 private:
  const std::string address_;
  const std::chrono::seconds limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
};

// A resource collector that records what the frame hands it and answers the chosen host
// system's reference as the body.
class FakeCollector : public collectors::NonVirtualizationMetrics {
 public:
  struct Seen {
    std::string address, hostSystem;
    std::size_t counters;
  };
  std::shared_ptr<std::vector<Seen>> seen = std::make_shared<std::vector<Seen>>();

  agent::JsonBody GetData(std::string_view) override {
    return agent::JsonBody::Raw("\"" + last_ + "\"");
  }
  void SetAttribute(const Context&, const vsphere::GovClient&, const model::Host& host,
                    const vsphere::HostSystem& hs,
                    const model::PerformanceCounterConfig& counters) override {
    last_ = hs.self.value;
    seen->push_back({host.Address, hs.self.value, counters.PerformancePaths.size()});
  }

 private:
  std::string last_;
};

// A checksum store in memory that records the stores; safe for concurrent use.
class FakeChecksum : public checksum::ChecksumServ {
 public:
  struct Stored {
    std::string checksum;
    Time at;
    std::string group, address;
  };
  std::vector<Stored> stores;
  std::map<std::pair<std::string, std::string>, checksum::ChecksumConfig> data;
  Error getErr;

  Result<checksum::ChecksumConfig> GetChecksumData(std::string_view, std::string_view group,
                                                   std::string_view address) override {
    std::lock_guard lock(mu_);
    if (getErr) return getErr;
    auto it = data.find({std::string(group), std::string(address)});
    return it == data.end() ? checksum::ChecksumConfig{} : it->second;
  }
  Result<std::string> GetMD5OnData(const agent::JsonBody&) override { return std::string(); }
  Error SetChecksumData(std::string_view, std::string_view checksum, Time at,
                        std::string_view group, std::string_view address) override {
    std::lock_guard lock(mu_);
    stores.push_back({std::string(checksum), at, std::string(group), std::string(address)});
    data[{std::string(group), std::string(address)}] = {at, std::string(checksum)};
    return nullptr;
  }
  bool ValidateChange(std::string_view, std::string_view, std::string_view,
                      std::string_view) override {
    return true;
  }

 private:
  std::mutex mu_;
};

using LogCapture = ::testsupport::LogCapture;

// A connection of the given API type to a server that never answers: for collectors whose calls
// are faked or must fail.
inline vsphere::GovClient OfflineConnection(const std::string& apiType) {
  vsphere::ServiceContent sc;
  sc.about.api_type = apiType;
  auto conn = std::make_shared<vsphere::Connection>("https://127.0.0.1:1/sdk", "8.0",
                                                    vsphere::HttpSettings{});
  return vsphere::GovClient(vsphere::Vim(conn), sc, boost::urls::url("https://127.0.0.1:1/sdk"));
}

}  // namespace vmwp::collect::testing
