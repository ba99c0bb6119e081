#include "collect/sessions.h"

#include <set>
#include <utility>

#include "log/shared_log.h"
#include "vsphere/soap.h"

namespace vmwp::collect {

void LogoutSession(const vsphere::GovClient& conn) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kLogoutLimit);
  Error err = conn.Logout(ctx);
  cancel();
  if (err) log::SharedLog().Debug("", "Logout of the collection session failed: %v", err);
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

SessionPool::SessionPool(std::shared_ptr<vsphere::Metrics> vm, SessionCloser close)
    : vm_(std::move(vm)), close_(close ? std::move(close) : SessionCloser(LogoutSession)) {}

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

Result<PooledSession> SessionPool::Acquire(const Context& ctx, const model::Host& host) {
  const std::shared_ptr<Entry> e = EntryOf(SessionKeyOf(host));
  std::unique_lock lock(e->mu);
  vsphere::GovClientPtr stale;
  if (e->conn && (e->password != host.Password || e->conn->Outdated())) {
    // Changed credentials or transport settings (a reload): the old session goes, a new one
    // logs in under the current ones (and is checked).
    stale = std::exchange(e->conn, nullptr);
    e->versions.clear();
  }
  if (stale) Close(stale);

  PooledSession out;
  if (auto it = e->versions.find(host.Address); it != e->versions.end() && e->conn) {
    out.version = it->second;
  } else {
    // Checked before any login, so a target of the wrong version opens no session.
    auto text = vm_->APIVersion(host);
    if (!text) return text.error();
    auto version = ParseAPIVersion(*text);
    if (!version) return version.error();
    out.version = *version;
  }
  if (!e->conn) {
    auto conn = vm_->NewClient(ctx, host);
    if (!conn) return conn.error();
    if (!*conn) return MakeError("no vSphere session for host " + host.Address);
    e->conn = std::move(*conn);
    e->password = host.Password;
    e->versions.clear();
  }
  e->versions[host.Address] = out.version;
  out.conn = e->conn;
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
  // A server that lost only the session's view still holds the session.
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
  for (const auto& e : gone) {
    vsphere::GovClientPtr conn;
    {
      std::lock_guard lock(e->mu);
      conn = std::exchange(e->conn, nullptr);
      e->versions.clear();
    }
    Close(conn);
  }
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
