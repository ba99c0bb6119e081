#pragma once
// What the broadcast loops report about themselves, for the status route: per kind the last
// pass (start, duration, hosts collected and failed, SOAP requests) and the next start; per
// vSphere server the sessions kept and the requests in flight and queued.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/time.h"

namespace vmwp::broadcast {

struct PassRecord {
  Time start;
  std::chrono::nanoseconds duration{0};
  std::size_t collected = 0;
  std::size_t failed = 0;
  std::uint64_t soapRequests = 0;
  Time nextStart;
};

// The requests of one vSphere server in the HTTP engine.
struct ServerLoad {
  std::string server;
  std::size_t inFlight = 0;
  std::size_t queued = 0;
};
using ServerLoadSource = std::function<std::vector<ServerLoad>()>;
// Sessions kept, by server address.
using SessionsSource = std::function<std::map<std::string, std::size_t>()>;

// Safe for concurrent use: every loop records on its own thread while a route reads.
class PassBoard {
 public:
  // A loop of `kind` started: listed from now on, with no pass until its first one ends.
  void Enable(const std::string& kind, Time firstStart);
  // A pass of an enabled kind ended; ignored for a kind no longer listed.
  void Record(const std::string& kind, const PassRecord& pass);
  // The kinds of the table now configured: every other kind is dropped, and a loop of an older
  // table that ends later (or starts late) lists none of them again.
  void Retain(const std::set<std::string>& kinds);
  // The sources of the per-server part; either may be empty (nothing from it).
  void SetSessions(SessionsSource sessions);
  void SetServerLoads(ServerLoadSource loads);

  // {"kinds":[{"kind","lastStart","durationSeconds","collected","failed","soapRequests",
  // "nextStart"}...], "servers":[{"server","sessionsKept","inFlight","queued"}...]}; a kind
  // without a pass yet has only "kind" and "nextStart".
  [[nodiscard]] std::string StatusJson() const;

 private:
  struct Kind {
    std::optional<PassRecord> last;
    Time nextStart;
  };
  mutable std::mutex mu_;
  std::map<std::string, Kind> kinds_;
  std::optional<std::set<std::string>> retained_;  // unset: every kind is welcome
  SessionsSource sessions_;
  ServerLoadSource loads_;
};
using PassBoardPtr = std::shared_ptr<PassBoard>;

}  // namespace vmwp::broadcast
