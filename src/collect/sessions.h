#pragma once
// The collection sessions: one logged-in session per server address and user, kept across kinds
// and cycles, so that a collection does not log in, read the service content and build its views
// and counter catalogue again on every call. A vCenter's managed targets that log in with the
// same user share the vCenter's session; a target's API version is checked once per session.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "model/host.h"
#include "vsphere/client.h"
#include "vsphere/metrics.h"

namespace vmwp::collect {

// Ends a collection session on the server.
using SessionCloser = std::function<void(const vsphere::GovClient&)>;

// Logs the session out on the server, giving up after `kLogoutLimit` or at the process's exit
// deadline (errors are logged at debug level and dropped; a session whose server did not answer
// in time is abandoned with one line): an unreachable server must not hold up the end of the
// process.
inline constexpr std::chrono::seconds kLogoutLimit{2};
void LogoutSession(const vsphere::GovClient& conn);

inline constexpr const char* kWrongVersion = "error_wrong_esxi_version";

// The major API version: the first two characters of the version text read as a decimal number
// ("6.7" -> 6, "10.0" -> 10); only 5 to 9 are supported.
Result<int> ParseAPIVersion(std::string_view text);

// Logs the one line of a pass that the cancellation cut short after `done` of `targets` targets
// (the targets left are not logged one by one); nothing when every target was done.
void LogCancelledPass(std::string_view transactionID, std::string_view kind, std::size_t done,
                      std::size_t targets);

// Whether an answer means the session, or what it kept on the server (its inventory view), is
// gone: not authenticated, or the object no longer exists (a restarted server).
bool SessionLost(const Error& err);

// Which session serves a target: the server it logs in to (its vCenter for a managed target)
// and the user. Two targets of one key may share what the session reads.
struct SessionKey {
  std::string address;
  std::string user;
  auto operator<=>(const SessionKey&) const = default;
};
SessionKey SessionKeyOf(const model::Host& host);

// A logged-in session handed out by the pool, with the target's checked API version.
struct PooledSession {
  vsphere::GovClientPtr conn;
  int version = 0;
};

// How long a failed version probe of an address is remembered: callers in that time get its
// error without probing again, so an unreachable target costs one probe time-out, not one per
// kind and pass.
inline constexpr std::chrono::seconds kProbeFailureMemory{30};

// Safe for concurrent use: the kinds run in different loops at the same time. Sessions of
// different keys log in independently; two callers of one key wait for one login. No lock is held
// across a probe or a login: a caller whose session and version are known never waits for them.
class SessionPool {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  // `close` ends a session (null: LogoutSession); `now` reads the time (null: the steady clock).
  // Several sessions ending at once (Retain, EndAll) are closed side by side with LogoutSession,
  // or with `close` when `parallel_close` says it is safe for concurrent calls; otherwise one
  // after another.
  SessionPool(std::shared_ptr<vsphere::Metrics> vm, SessionCloser close = {}, Now now = {},
              bool parallel_close = false);
  // EndAll().
  ~SessionPool();
  SessionPool(const SessionPool&) = delete;
  SessionPool& operator=(const SessionPool&) = delete;

  // The session of the target's key with the target's API version: the version is probed (and
  // must be 5 to 9) the first time the target asks while the session lives; the session logs in
  // when there is none, or when the password of the key changed. Errors are those of the probe
  // and the login, which run under `ctx` (a caller waiting for another caller's login gives up
  // when `ctx` ends); a failed probe is answered again for kProbeFailureMemory, and callers of
  // one address at the same time share one probe.
  Result<PooledSession> Acquire(const Context& ctx, const model::Host& host);
  // Probes, all at once and without a thread each, the addresses of `hosts` whose version is not
  // known yet, and keeps what each answers for kProbeFailureMemory: a pass's workers, a few at a
  // time, then find every version answered instead of probing their targets one after another.
  void ProbeAhead(const Context& ctx, const std::vector<model::Host>& hosts);
  // `conn` is lost (SessionLost): it is logged out (a server that still knows it ends it) and
  // the next Acquire of the key logs in again and checks the versions again. Nothing when the
  // key already has another session.
  void Invalidate(const model::Host& host, const vsphere::GovClientPtr& conn);
  // Logs out the sessions of keys that no target of `list` has.
  void Retain(const std::vector<model::Host>& list);
  // Logs out every session; later Acquire calls log in anew.
  void EndAll();
  // Sessions logged in and not yet ended.
  [[nodiscard]] std::size_t Open() const;
  // The same, by server address; a session being logged in at the moment is not counted.
  [[nodiscard]] std::map<std::string, std::size_t> KeptByServer() const;

 private:
  struct Entry {
    std::mutex mu;  // never held across a call to a server
    std::condition_variable_any loggedIn;
    bool loggingIn = false;  // one caller logs in; the others of the key wait for it
    vsphere::GovClientPtr conn;
    std::string password;
    std::map<std::string, int> versions;  // by target address
  };
  std::shared_ptr<Entry> EntryOf(const SessionKey& key);
  void Close(const vsphere::GovClientPtr& conn) const;
  void CloseAll(const std::vector<vsphere::GovClientPtr>& conns) const;

  Result<int> Probe(const Context& ctx, const model::Host& host);
  struct ProbeInFlight;
  // Ends a probe of `address` this caller made: a failure is remembered unless the caller cut it
  // short, and those who waited for it get `out`.
  void EndProbe(const std::string& address, const std::shared_ptr<ProbeInFlight>& flight,
                bool cancelled, const Result<int>& out);
  void ForgetProbedAhead(const SessionKey& key);

  std::shared_ptr<vsphere::Metrics> vm_;
  bool parallel_close_;  // before close_: set from whether a closer was given
  SessionCloser close_;
  Now now_;
  mutable std::mutex mu_;
  std::map<SessionKey, std::shared_ptr<Entry>> entries_;
  struct ProbeFailure {
    Error err;
    std::chrono::steady_clock::time_point until;
    vsphere::TransportSettings settings;  // a reload that changes them forgets the failure
  };
  std::map<std::string, ProbeFailure> probeFailures_;  // by target address
  // Versions probed ahead of a pass, by target address, until the time and under the settings.
  struct ProbedAhead {
    int version = 0;
    std::chrono::steady_clock::time_point until;
    vsphere::TransportSettings settings;
    SessionKey key;  // a session of the key that ends or is replaced takes them along
  };
  std::map<std::string, ProbedAhead> probedAhead_;
  std::set<std::string> aheadClaimed_;  // addresses a ProbeAhead is probing now
  // A probe under way: callers of the same address at the same time (the kinds' first passes)
  // wait for its outcome instead of probing again.
  struct ProbeInFlight {
    std::mutex mu;
    std::condition_variable_any done;
    std::optional<Result<int>> result;
    bool cancelled = false;  // cut short by its caller: says nothing about the target
  };
  std::map<std::string, std::shared_ptr<ProbeInFlight>> probing_;  // by target address
};
using SessionPoolPtr = std::shared_ptr<SessionPool>;

}  // namespace vmwp::collect
