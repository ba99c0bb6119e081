/*
 * Keeps one entry per broadcast kind under a single mutex and renders the entries, together with
 * per-server figures, as one JSON text. Enable creates an entry, Record only updates an existing
 * one, and Retain removes entries and limits which ones Enable may create later. A loop therefore
 * has to be enabled before its passes count.
 */
#include "broadcast/pass_board.h"

#include <utility>

#include "json/writer.h"

namespace vmwp::broadcast {

void PassBoard::Enable(const std::string& kind, Time firstStart) {
  std::lock_guard lock(mu_);
  if (retained_ && !retained_->contains(kind)) return;
  Kind& k = kinds_[kind];
  // Enabling a kind that is already listed forgets its old pass, so the status shows only its next
  // start until the new loop records one.
  k.last.reset();
  k.nextStart = firstStart;
}

void PassBoard::Record(const std::string& kind, const PassRecord& pass) {
  std::lock_guard lock(mu_);
  const auto it = kinds_.find(kind);
  // Looked up with find, since operator[] would list a dropped kind again.
  if (it == kinds_.end()) return;
  it->second.last = pass;
  it->second.nextStart = pass.nextStart;
}

void PassBoard::Retain(const std::set<std::string>& kinds) {
  std::lock_guard lock(mu_);
  std::erase_if(kinds_, [&](const auto& entry) { return !kinds.contains(entry.first); });
  // An empty set shuts out every kind, unlike the unset optional.
  retained_ = kinds;
}

void PassBoard::SetSessions(SessionsSource sessions) {
  std::lock_guard lock(mu_);
  sessions_ = std::move(sessions);
}

void PassBoard::SetServerLoads(ServerLoadSource loads) {
  std::lock_guard lock(mu_);
  loads_ = std::move(loads);
}

std::string PassBoard::StatusJson() const {
  std::map<std::string, Kind> kinds;
  SessionsSource sessions;
  ServerLoadSource loads;
  {
    std::lock_guard lock(mu_);
    kinds = kinds_;
    sessions = sessions_;
    loads = loads_;
  }
  // The sources are called outside the lock: they take locks of their own.
  struct Server {
    std::size_t kept = 0, inFlight = 0, queued = 0;
  };
  std::map<std::string, Server> servers;
  if (sessions) {
    // A server named by just one source still gets a row: 2 sessions and no load entry give
    // sessionsKept 2, inFlight 0, queued 0.
    for (const auto& [address, n] : sessions()) servers[address].kept = n;
  }
  if (loads) {
    for (const ServerLoad& l : loads()) {
      Server& s = servers[l.server];
      s.inFlight = l.inFlight;
      s.queued = l.queued;
    }
  }

  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("kinds");
  w.BeginArray();
  for (const auto& [name, k] : kinds) {
    w.BeginObject();
    w.Field("kind", name);
    if (k.last) {
      w.Field("lastStart", k.last->start.UTC().FormatRFC3339Nano());
      w.Field("durationSeconds", std::chrono::duration<double>(k.last->duration).count());
      w.Field("collected", static_cast<std::uint64_t>(k.last->collected));
      w.Field("failed", static_cast<std::uint64_t>(k.last->failed));
      w.Field("soapRequests", k.last->soapRequests);
    }
    w.Field("nextStart", k.nextStart.UTC().FormatRFC3339Nano());
    w.EndObject();
  }
  w.EndArray();
  w.Key("servers");
  w.BeginArray();
  for (const auto& [address, s] : servers) {
    w.BeginObject();
    w.Field("server", address);
    w.Field("sessionsKept", static_cast<std::uint64_t>(s.kept));
    w.Field("inFlight", static_cast<std::uint64_t>(s.inFlight));
    w.Field("queued", static_cast<std::uint64_t>(s.queued));
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return out;
}

}  // namespace vmwp::broadcast
