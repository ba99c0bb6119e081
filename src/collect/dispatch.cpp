/*
 * Runs one monitoring worker over the current host list and gathers the records of the hosts that
 * answered. Each public operation passes fanOut a Kind, which pairs a worker with its texts;
 * fanOut reads the list once, lends the worker the shared clients through a WorkerEnv and appends
 * what it returns. The operations share only members fixed at construction, so they can overlap.
 * LogoutSession ends the sessions when the options name no closer.
 */
#include "collect/dispatch.h"

#include <utility>

#include "collect/workers.h"
#include "core/context.h"
#include "log/shared_log.h"

namespace vmwp::collect {

// A background context is used so that the logout does not depend on the context of the
// collection, which may have been cancelled by then.
void LogoutSession(const vsphere::GovClient& conn) {
  if (Error err = conn.Logout(Context::Background())) {
    log::SharedLog().Debug("", "Logout of the collection session failed: %v", err);
  }
}

namespace {

// One monitoring kind: the texts of its fan-out and its worker.
struct Kind {
  const char* emptyListText;
  // Takes the host address first and the error second, the order in which fanOut passes them.
  log::Format failText;
  Result<Records> (*worker)(const WorkerEnv&, std::string_view, const model::Host&);
};

// Adapter to the common worker signature: it drops the transaction ID, which servicesByHost does
// not take. eventsByHost does take it and so goes into its Kind directly.
Result<Records> services(const WorkerEnv& env, std::string_view, const model::Host& host) {
  return servicesByHost(env, host);
}
Result<Records> performance(const WorkerEnv& env, std::string_view, const model::Host& host) {
  return performanceByHost(env, host);
}
Result<Records> datastores(const WorkerEnv& env, std::string_view, const model::Host& host) {
  return datastoresByHost(env, host);
}
Result<Records> sensors(const WorkerEnv& env, std::string_view, const model::Host& host) {
  return sensorsByHost(env, host);
}

// Holds no per-call state: the kinds run in different loops at the same time.
class metrics final : public Metrics {
 public:
  // A missing host list reader is not replaced: fanOut treats it like an empty list, so the
  // operations then return their empty-list error.
  metrics(std::shared_ptr<vsphere::Metrics> vm, broadcast::ChecksumServPtr checksum,
          std::shared_ptr<Clock> clock, MetricsOptions options)
      : vm_(std::move(vm)),
        checksumSrv_(std::move(checksum)),
        clockObj_(std::move(clock)),
        hostList_(std::move(options.hostList)),
        closeSession_(options.closeSession ? std::move(options.closeSession)
                                           : SessionCloser(LogoutSession)) {}

  Result<MetricsResult> Datastores(std::string_view transactionID) override {
    return fanOut(transactionID,
                  {"no hosts found for monitoring datastores broadcaster",
                   "Unable to fetch Datastores Data for host with IP %s,error : %v", datastores});
  }
  Result<MetricsResult> Events(std::string_view transactionID) override {
    return fanOut(transactionID,
                  {"no hosts found for monitoring events broadcaster",
                   "Unable to fetch Events Data for host with IP %s,error : %v", eventsByHost});
  }
  Result<MetricsResult> HostServices(std::string_view transactionID) override {
    return fanOut(transactionID,
                  {"no hosts found for monitoring service broadcaster",
                   "Unable to fetch Services Data for host with IP %s,error : %v", services});
  }
  Result<MetricsResult> Performance(std::string_view transactionID) override {
    return fanOut(transactionID,
                  {"no hosts found for monitoring performance broadcaster",
                   "Unable to fetch Performance Data for host with IP %s,error : %v", performance});
  }
  Result<MetricsResult> Sensors(std::string_view transactionID) override {
    return fanOut(transactionID,
                  {"no hosts found for monitoring sensors broadcaster",
                   "Unable to fetch Sensors Data for host with IP %s,error : %v", sensors});
  }

 private:
  // Runs the kind's worker for every host of the list, one after another; a failing host is
  // logged and left out.
  Result<MetricsResult> fanOut(std::string_view transactionID, const Kind& kind) {
    const hosts::HostList list = hostList_ ? hostList_() : nullptr;
    // Only a missing or empty list fails the call. When every host fails, the result is still a
    // success, with empty Data.
    if (!list || list->empty()) return MakeError(kind.emptyListText);
    // The pointers are dereferenced here, so NewMetrics must be given a non-null vm, checksum and
    // clock.
    const WorkerEnv env{*vm_, *checksumSrv_, *clockObj_, closeSession_};
    MetricsResult result;
    for (const model::Host& host : *list) {
      auto records = kind.worker(env, transactionID, host);
      if (!records) {
        log::SharedLog().Error(transactionID, "DataNotRetrivedErr", kind.failText, host.Address,
                               records.error());
        continue;
      }
      // Records keep list order: if three hosts give 2 records, an error and 1 record, Data ends
      // with 3, the first host's two in front.
      for (auto& rec : *records) result.Data.push_back(std::move(rec));
    }
    return result;
  }

  const std::shared_ptr<vsphere::Metrics> vm_;
  const broadcast::ChecksumServPtr checksumSrv_;
  const std::shared_ptr<Clock> clockObj_;
  const HostListReader hostList_;
  const SessionCloser closeSession_;
};

}  // namespace

MetricsPtr NewMetrics(std::shared_ptr<vsphere::Metrics> vm, broadcast::ChecksumServPtr checksum,
                      std::shared_ptr<Clock> clock, MetricsOptions options) {
  return std::make_shared<metrics>(std::move(vm), std::move(checksum), std::move(clock),
                                   std::move(options));
}

}  // namespace vmwp::collect
