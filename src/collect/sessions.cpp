#include "collect/sessions.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "core/signal.h"

#include "log/shared_log.h"
#include "vsphere/soap.h"

namespace vmwp::collect {

void LogoutSession(const vsphere::GovClient& conn) {
  auto [ctx, cancel] = WithExitBound(kLogoutLimit);
  Error err = conn.Logout(ctx);
  const bool late = ctx.Cancelled() || std::chrono::steady_clock::now() >= ExitDeadline();
  cancel();
  if (err && late) {
    log::SharedLog().Info("", "Collection session on %q abandoned: no answer to its logout in time",
                          std::string(conn.URL().encoded_host_and_port()));
  } else if (err) {
    log::SharedLog().Debug("", "Logout of the collection session failed: %v", err);
  }
}

void LogCancelledPass(std::string_view transactionID, std::string_view kind, std::size_t done,
                      std::size_t targets) {
  if (done >= targets) return;
  log::SharedLog().Info(transactionID, "%s collection cancelled after %d of %d hosts", kind, done,
                        targets);
}

SessionKey SessionKeyOf(const model::Host& host) {
  return {host.VCenterIP.empty() ? host.Address : host.VCenterIP, host.Username};
}

SessionPool::SessionPool(std::shared_ptr<vsphere::Metrics> vm, SessionCloser close, Now now,
                         bool parallel_close)
    : vm_(std::move(vm)),
      parallel_close_(parallel_close || !close),
      close_(close ? std::move(close) : SessionCloser(LogoutSession)),
      now_(now ? std::move(now) : Now([] { return std::chrono::steady_clock::now(); })) {}

SessionPool::~SessionPool() { EndAll(); }

std::shared_ptr<SessionPool::Entry> SessionPool::EntryOf(const SessionKey& key) {
  std::lock_guard lock(mu_);
  auto& e = entries_[key];
  if (!e) e = std::make_shared<Entry>();
  return e;
}

void SessionPool::Close(const vsphere::GovClientPtr& conn) const {
  if (conn) close_(*conn);
}

namespace {

// The answer `memory` keeps for `address` while it is valid (in time, under the current
// transport settings); an outdated one is dropped. Called under the pool's lock.
template <class Memory>
const typename Memory::mapped_type* Remembered(Memory& memory, const std::string& address,
                                               const std::chrono::steady_clock::time_point now) {
  auto it = memory.find(address);
  if (it == memory.end()) return nullptr;
  if (now < it->second.until && it->second.settings == vsphere::GetTransportSettings()) {
    return &it->second;
  }
  memory.erase(it);
  return nullptr;
}

}  // namespace

Result<int> SessionPool::Probe(const Context& ctx, const model::Host& host) {
  std::shared_ptr<ProbeInFlight> flight;
  bool mine = false;
  {
    std::lock_guard lock(mu_);
    if (const auto* kept = Remembered(probedAhead_, host.Address, now_())) return kept->version;
    if (const auto* failed = Remembered(probeFailures_, host.Address, now_())) return failed->err;
    auto& f = probing_[host.Address];
    if (!f) {
      f = std::make_shared<ProbeInFlight>();
      mine = true;
    }
    flight = f;
  }
  if (!mine) {
    std::unique_lock lock(flight->mu);
    if (!Wait(ctx, flight->done, lock, [&] { return flight->result.has_value(); })) {
      return MakeError("cancelled while waiting for the version probe of " + host.Address);
    }
    // A probe its caller cut short is made again by this caller.
    if (!flight->cancelled) return *flight->result;
    lock.unlock();
    return Probe(ctx, host);
  }
  Result<int> out = [&]() -> Result<int> {
    auto text = vm_->APIVersion(ctx, host);
    if (!text) return text.error();
    return ParseAPIVersion(*text);
  }();
  EndProbe(host.Address, flight, ctx.Cancelled(), out);
  return out;
}

void SessionPool::EndProbe(const std::string& address, const std::shared_ptr<ProbeInFlight>& flight,
                           bool cancelled, const Result<int>& out) {
  {
    std::lock_guard lock(mu_);
    // A probe cut short by the caller says nothing about the target.
    if (!out && !cancelled) {
      probeFailures_[address] = {out.error(), now_() + kProbeFailureMemory,
                                 vsphere::GetTransportSettings()};
    }
    probing_.erase(address);
  }
  {
    std::lock_guard lock(flight->mu);
    flight->cancelled = cancelled;
    flight->result = out;
  }
  flight->done.notify_all();
}

void SessionPool::ProbeAhead(const Context& ctx, const std::vector<model::Host>& hosts) {
  std::vector<const model::Host*> todo;
  std::set<std::string> seen;
  for (const model::Host& h : hosts) {
    if (!seen.insert(h.Address).second) continue;
    {
      const std::shared_ptr<Entry> e = EntryOf(SessionKeyOf(h));
      std::lock_guard lock(e->mu);
      if (e->conn && e->versions.contains(h.Address)) continue;
    }
    todo.push_back(&h);
  }
  if (todo.size() < 2) return;  // nothing gained over the worker's own probe
  // Each address is a server of its own, so the engine carries them all at once. An address
  // another pass probes ahead, or a worker probes now, is left to it; one whose answer is kept
  // needs none.
  struct Started {
    const model::Host* host;
    std::shared_ptr<ProbeInFlight> flight;
  };
  std::vector<Started> mine;
  {
    std::lock_guard lock(mu_);
    for (const model::Host* h : todo) {
      if (Remembered(probedAhead_, h->Address, now_()) ||
          Remembered(probeFailures_, h->Address, now_()) || probing_.contains(h->Address) ||
          !aheadClaimed_.insert(h->Address).second) {
        continue;
      }
      auto flight = std::make_shared<ProbeInFlight>();
      probing_[h->Address] = flight;
      mine.push_back({h, std::move(flight)});
    }
  }
  std::mutex mu;
  std::condition_variable cv;
  std::size_t left = mine.size();
  for (const Started& s : mine) {
    vm_->StartAPIVersion(
        ctx, *s.host,
        [this, &mu, &cv, &left, ctx, address = s.host->Address, key = SessionKeyOf(*s.host),
         flight = s.flight](Result<std::string> text) {
          Result<int> version = text ? ParseAPIVersion(*text) : Result<int>(text.error());
          {
            // Kept before the flight ends: a caller that finds no flight finds the answer.
            std::lock_guard lock(mu_);
            aheadClaimed_.erase(address);
            if (version) {
              probedAhead_[address] = {*version, now_() + kProbeFailureMemory,
                                       vsphere::GetTransportSettings(), key};
            }
          }
          EndProbe(address, flight, ctx.Cancelled(), version);
          std::lock_guard lock(mu);
          if (--left == 0) cv.notify_all();
        });
  }
  // Every start answers (a cancelled one at once), so this returns once all have.
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return left == 0; });
}

void SessionPool::ForgetProbedAhead(const SessionKey& key) {
  std::lock_guard lock(mu_);
  std::erase_if(probedAhead_, [&](const auto& entry) { return entry.second.key == key; });
}

Result<PooledSession> SessionPool::Acquire(const Context& ctx, const model::Host& host) {
  const std::shared_ptr<Entry> e = EntryOf(SessionKeyOf(host));
  std::unique_lock lock(e->mu);
  vsphere::GovClientPtr stale;
  if (e->conn && (e->password != host.Password || e->conn->Outdated()) && !e->loggingIn) {
    // Changed credentials or transport settings (a reload): the old session goes, a new one
    // logs in under the current ones (and is checked).
    stale = std::exchange(e->conn, nullptr);
    e->versions.clear();
  }
  std::optional<int> known;
  if (auto it = e->versions.find(host.Address); it != e->versions.end() && e->conn) {
    known = it->second;
  }
  lock.unlock();
  if (stale) {
    ForgetProbedAhead(SessionKeyOf(host));
    Close(std::exchange(stale, nullptr));
  }

  PooledSession out;
  if (known) {
    out.version = *known;
  } else {
    // Checked before any login, so a target of the wrong version opens no session.
    auto version = Probe(ctx, host);
    if (!version) return version.error();
    out.version = *version;
  }

  lock.lock();
  // One caller of the key logs in; the others wait for its outcome (or their context's end).
  if (!Wait(ctx, e->loggedIn, lock, [&] { return !e->loggingIn; })) {
    return MakeError("cancelled while waiting for the login to " + SessionKeyOf(host).address);
  }
  if (!e->conn || e->password != host.Password || e->conn->Outdated()) {
    e->loggingIn = true;
    lock.unlock();
    auto conn = vm_->NewClient(ctx, host);
    lock.lock();
    e->loggingIn = false;
    e->loggedIn.notify_all();
    if (!conn) return conn.error();
    if (!*conn) return MakeError("no vSphere session for host " + host.Address);
    stale = std::exchange(e->conn, std::move(*conn));
    e->password = host.Password;
    e->versions.clear();
  }
  e->versions[host.Address] = out.version;
  out.conn = e->conn;
  lock.unlock();
  if (stale) Close(stale);
  return out;
}

void SessionPool::Invalidate(const model::Host& host, const vsphere::GovClientPtr& conn) {
  const std::shared_ptr<Entry> e = EntryOf(SessionKeyOf(host));
  {
    std::lock_guard lock(e->mu);
    if (e->conn != conn) return;
    e->conn = nullptr;
    e->versions.clear();
  }
  ForgetProbedAhead(SessionKeyOf(host));  // a new session checks the versions again
  // Its other holders log in anew too. A server that lost only the session's view still holds
  // the session.
  conn->MarkLost();
  Close(conn);
}

bool SessionLost(const Error& err) {
  if (!err) return false;
  if (vsphere::IsNotAuthenticated(err)) return true;
  const auto* fault = ErrorAs<vsphere::SoapFault>(err);
  return (fault != nullptr && fault->FaultType() == "ManagedObjectNotFound") ||
         ErrorText(err).find("has already been deleted") != std::string::npos;
}

void SessionPool::Retain(const std::vector<model::Host>& list) {
  std::set<SessionKey> keep;
  for (const model::Host& h : list) keep.insert(SessionKeyOf(h));
  std::vector<std::shared_ptr<Entry>> gone;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, e] : entries_) {
      if (!keep.contains(key)) gone.push_back(e);
    }
  }
  if (gone.empty()) return;
  std::vector<vsphere::GovClientPtr> conns;
  for (const auto& e : gone) {
    std::lock_guard lock(e->mu);
    if (e->conn) conns.push_back(std::exchange(e->conn, nullptr));
    e->versions.clear();
  }
  CloseAll(conns);
  gone.clear();
  // An entry a caller still holds stays: the session it may log in on is ended by a later
  // Retain or EndAll.
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const auto& kv) {
    if (keep.contains(kv.first) || kv.second.use_count() > 1) return false;
    std::lock_guard entry(kv.second->mu);
    return kv.second->conn == nullptr;
  });
}

// Side by side, each within its own bound: a server that does not answer costs that bound once.
void SessionPool::CloseAll(const std::vector<vsphere::GovClientPtr>& conns) const {
  if (conns.size() == 1 || !parallel_close_) {
    for (const auto& c : conns) Close(c);
    return;
  }
  std::vector<std::thread> threads;
  threads.reserve(conns.size());
  for (const auto& c : conns) threads.emplace_back([this, &c] { Close(c); });
  for (auto& t : threads) t.join();
}

void SessionPool::EndAll() { Retain({}); }

std::map<std::string, std::size_t> SessionPool::KeptByServer() const {
  std::vector<std::pair<std::string, std::shared_ptr<Entry>>> all;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, e] : entries_) all.emplace_back(key.address, e);
  }
  std::map<std::string, std::size_t> out;
  for (const auto& [address, e] : all) {
    // An entry busy logging in is skipped rather than waited for: a status read must not wait
    // for a slow server.
    std::unique_lock lock(e->mu, std::try_to_lock);
    if (lock.owns_lock() && e->conn) ++out[address];
  }
  return out;
}

std::size_t SessionPool::Open() const {
  std::vector<std::shared_ptr<Entry>> all;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, e] : entries_) all.push_back(e);
  }
  std::size_t n = 0;
  for (const auto& e : all) {
    std::lock_guard lock(e->mu);
    if (e->conn) ++n;
  }
  return n;
}

}  // namespace vmwp::collect
