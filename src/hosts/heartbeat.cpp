#include "hosts/heartbeat.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "agent/protocol.h"
#include "core/backoff.h"
#include "log/log.h"
#include "log/shared_log.h"

namespace vmwp::hosts {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr nanoseconds kBaseExtraWait = milliseconds(100);

// The smaller of 100 ms * 2^attempts and `max`, without overflowing for large counts.
nanoseconds ExtraWait(std::int64_t attempts, nanoseconds max) {
  return DoublingBackoff(kBaseExtraWait, attempts, max);
}

class hostHeartbeat final : public HeartBeat, public std::enable_shared_from_this<hostHeartbeat> {
 public:
  explicit hostHeartbeat(HeartbeatParams p) : p_(std::move(p)) {}
  ~hostHeartbeat() override {
    onCancel_.Reset();  // waits for a cancellation callback under way on another thread
    Halt();
  }
  hostHeartbeat(const hostHeartbeat&) = delete;
  hostHeartbeat& operator=(const hostHeartbeat&) = delete;

  bool StartHearBeat(const Context& ctx, std::string transactionID) override {
    {
      std::lock_guard lock(mu_);
      if (started_ || p_.scheduler == nullptr || ctx.Cancelled()) {
        stopped_ = true;
        return false;
      }
      started_ = true;
      ctx_ = ctx;
      tx_ = std::move(transactionID);
    }
    log::SharedLog().Debug(tx_, "Started Heartbeat Service for IP %v",
                           p_.hostInformation.HostIPAddress);
    // Runs at once when ctx has just ended; then nothing is scheduled below.
    onCancel_ = ctx.OnCancel([this] { Abort(); });
    if (!Next(p_.pingInterval, &hostHeartbeat::AfterPause)) return false;
    return true;
  }

  void Halt() override {
    std::unique_lock lock(mu_);
    AbortLocked();
    idle_.wait(lock, [this] { return running_ == 0; });
  }

  [[nodiscard]] bool Ended() const override {
    std::lock_guard lock(mu_);
    return stopped_ && pending_.empty() && running_ == 0;
  }

 private:
  using Step = void (hostHeartbeat::*)();

  // ---- the steps of one turn: pause, extra wait, probe, report, send ----

  // The pause of `pingInterval` is over: the extra wait, which grows with failed probes.
  void AfterPause() {
    (void)Next(ExtraWait(p_.attempts, p_.maxAttemptInterval), &hostHeartbeat::ProbeStep);
  }

  void ProbeStep() {
    auto& log = log::SharedLog();
    const std::string& ip = p_.hostInformation.HostIPAddress;
    auto [status, err] = Probe(ip);
    probePassed_ = err == nullptr;
    if (!probePassed_) {
      log.Error(tx_, "HostNotActiveError", "Host with IP %q is not active Error : %v", ip, err);
      ++p_.attempts;
    } else {
      log.Debug(tx_, "connection succesfull");
      state_ = std::string(status.State);
    }
    (void)Next(std::chrono::nanoseconds::zero(), &hostHeartbeat::ReportStep);
  }

  // Waits for the hosts service's listener to take the outcome (or for ctx to end).
  void ReportStep() {
    (void)p_.reconnect.Send(ctx_, !probePassed_);
    if (!probePassed_) return EndOfTurn();
    if (state_ == "poweredOn") {
      (void)Next(std::chrono::nanoseconds::zero(), &hostHeartbeat::SendStep);
      return;
    }
    log::SharedLog().Error(tx_, "HostNotActiveError",
                           "Host with IP %q is not running host status %v",
                           p_.hostInformation.HostIPAddress, state_);
    EndOfTurn();
  }

  void SendStep() {
    auto& log = log::SharedLog();
    const std::string& ip = p_.hostInformation.HostIPAddress;
    if (Error sendErr = SendHeartbeat()) {
      log.Error(tx_, "Response Not OK", "Unable to send heartbeat for : %q - and the error is %v",
                ip, sendErr);
    } else {
      log.Debug(tx_, "Successfully send heartbeat for: %q", ip);
    }
    p_.attempts = 0;
    EndOfTurn();
  }

  // Without waiting: an ended context ends the heartbeat without a log line, a waiting stop
  // signal ends it with one, otherwise the next turn's pause begins.
  void EndOfTurn() {
    if (ctx_.Cancelled()) return Stop();
    // A closed stop channel also stops the heartbeat: no signal can come any more.
    if (p_.stopHeartbeat.TryReceive() || p_.stopHeartbeat.Closed()) {
      log::SharedLog().Debug(tx_, "Heartbeat Service for IP %v stopped",
                             p_.hostInformation.HostIPAddress);
      return Stop();
    }
    (void)Next(p_.pingInterval, &hostHeartbeat::AfterPause);
  }

  vsphere::HealthCheck Probe(const std::string& ip) const {
    if (!p_.client) return {model::HostStatus{}, MakeError("no client connection")};
    return p_.client->IsVC() ? p_.client->VCManagedHostHealth(ip) : p_.client->Health();
  }

  Error SendHeartbeat() {
    namespace h = agent::header;
    const model::HostInformation& info = p_.hostInformation;
    if (!p_.agentClient) return MakeError("no agent-core client");
    agent::ExtraHeaders headers{
        {std::string(h::kEsxiHostID), info.UUID},
        {std::string(h::kRegID), info.RegID},
        {std::string(h::kIPAddress), info.HostIPAddress},
        {std::string(h::kRequestID), tx_},
        {std::string(h::kForceSend), "true"},
        {std::string(h::kCommunicationMethod), "POST"},
        {std::string(h::kHeartbeatCounter), std::to_string(p_.counter)},
    };
    auto resp = p_.agentClient->SendHeartBeatToAgentCore(tx_, p_.heartbeatPath,
                                                         agent::JsonBody(std::string()), headers);
    if (!resp) {
      return MakeError(log::Sprintf("Unable to send heartbeat for host %q and the error is %v",
                                    info.HostIPAddress, resp.error()));
    }
    if (resp->Status == 401) StartRegistration();
    if (resp->Status != 200) {
      return MakeError(
          log::Sprintf("Unable to send heartbeat for host %q and the response status is %d",
                       info.HostIPAddress, resp->Status));
    }
    if (p_.counter < 0 || p_.counter >= kHeartbeatCounterLimit) p_.counter = 0;
    ++p_.counter;
    return nullptr;
  }

  // Registers this target again as a job of its own, so the turn does not wait for it. One
  // registration of a target at a time: a 401 while one is under way starts no other, so a
  // target whose registration hangs holds one worker, not one more per turn.
  void StartRegistration() {
    if (!p_.registerFactory) return;
    {
      std::lock_guard lock(mu_);
      if (registering_) {
        log::SharedLog().Debug(tx_, "Re-registration of host %s still under way",
                               p_.hostInformation.UUID);
        return;
      }
      registering_ = true;
    }
    HostDataMap hosts{{p_.hostInformation.UUID, vsphere::HostData{p_.hostInformation, p_.client}}};
    auto job = [factory = p_.registerFactory, agentClient = p_.agentClient, tx = tx_,
                hosts = std::move(hosts), path = p_.registrationPath,
                uuid = p_.hostInformation.UUID](hostHeartbeat& self) {
      Register(*factory, *agentClient, tx, hosts, path, uuid);
      std::lock_guard lock(self.mu_);
      self.registering_ = false;
    };
    if (!Post(std::chrono::nanoseconds::zero(), std::move(job))) {
      std::lock_guard lock(mu_);
      registering_ = false;
    }
  }

  static void Register(RegisterationFactory& factory, agent::Client& agentClient,
                       const std::string& tx, const HostDataMap& hosts, const std::string& path,
                       const std::string& uuid) {
    auto& log = log::SharedLog();
    try {
      if (Error err = factory.RegisterHost(tx, hosts, agentClient, path, uuid)) {
        log.Error(tx, "RegistrationError", "Re-registration of host %s failed: %v", uuid, err);
      }
    } catch (const std::exception& e) {
      log.Error("", "RegistrationError", "Re-registration task failed: %v", e.what());
    } catch (...) {
      log.Error("", "RegistrationError", "Re-registration task failed");
    }
  }

  // ---- scheduling ----

  // Schedules `step` after `delay`; when it cannot be (halted, scheduler shutting down) the
  // heartbeat stops. A step that throws is reported by the scheduler; the heartbeat carries on
  // with the next turn rather than fall silent.
  bool Next(std::chrono::nanoseconds delay, Step step) {
    const bool posted = Post(delay, [step](hostHeartbeat& self) {
      try {
        (self.*step)();
      } catch (...) {
        (void)self.Next(self.p_.pingInterval, &hostHeartbeat::AfterPause);
        throw;
      }
    });
    if (!posted) Stop();
    return posted;
  }

  // Schedules `job` (called with this heartbeat) unless the heartbeat was halted. The scheduler
  // holds only a weak reference: a heartbeat whose last handle is gone runs nothing more.
  template <class Job>
  bool Post(std::chrono::nanoseconds delay, Job job) {
    std::lock_guard lock(mu_);
    if (halted_) return false;
    const std::uint64_t seq = nextSeq_++;
    const Scheduler::TimerID id =
        p_.scheduler->After(delay, [weak = weak_from_this(), seq, job = std::move(job)] {
          const std::shared_ptr<hostHeartbeat> self = weak.lock();
          if (!self || !self->Begin(seq)) return;
          struct Finish {
            hostHeartbeat& hb;
            ~Finish() { hb.Finished(); }
          } finish{*self};
          job(*self);
        });
    if (id == 0) return false;
    pending_.emplace(seq, id);
    return true;
  }

  // A scheduled job starts: false when it was dropped in the meantime.
  bool Begin(std::uint64_t seq) {
    std::lock_guard lock(mu_);
    if (pending_.erase(seq) == 0 || halted_) return false;
    ++running_;
    return true;
  }

  void Finished() {
    std::lock_guard lock(mu_);
    --running_;
    idle_.notify_all();
  }

  // No further turn. The client goes at once: a replaced target's session is logged out when
  // its last user lets it go, not when this heartbeat's last handle does.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    p_.client.reset();  // only steps use it, and this is the last one
  }

  // Nothing more at all: drops every scheduled job. Does not wait (ctx's cancellation callback).
  void Abort() {
    std::lock_guard lock(mu_);
    AbortLocked();
  }

  void AbortLocked() {
    halted_ = true;
    stopped_ = true;
    for (const auto& [seq, id] : pending_) (void)p_.scheduler->Cancel(id);
    pending_.clear();
  }

  HeartbeatParams p_;
  Context ctx_;
  std::string tx_;
  CancelRegistration onCancel_;
  // The outcome of this turn's probe, for the steps after it.
  bool probePassed_ = false;
  std::string state_;

  mutable std::mutex mu_;  // guards the members below
  std::condition_variable idle_;
  bool started_ = false;
  bool stopped_ = false;  // no further turn
  bool halted_ = false;   // nothing more is scheduled or started
  bool registering_ = false;
  std::map<std::uint64_t, Scheduler::TimerID> pending_;  // scheduled jobs by sequence number
  std::uint64_t nextSeq_ = 1;
  int running_ = 0;
};

}  // namespace

HeartBeatPtr NewHostHeartbeat(HeartbeatParams p) {
  return std::make_shared<hostHeartbeat>(std::move(p));
}

}  // namespace vmwp::hosts
