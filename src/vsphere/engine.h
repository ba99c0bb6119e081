#pragma once
// The one owner of every HTTP exchange with vSphere: a libcurl multi handle driven by one
// event-loop thread. Callers submit a request with its settings, its deadline and their context
// and get a completion; nobody else waits in a socket. Connections are reused per server through
// the multi handle's own pool (one thread owns it, so no locking around it), and a cap on
// transfers in flight per server (host:port) keeps a vCenter from being flooded: beyond it
// requests queue in the order they came.
//
// A request that times out or never gets an answer holds only its own transfer: the others run
// on. Cancelling the caller's context removes the transfer at once, whether queued or in flight.
//
// Completions run on the engine's thread: they must not block and should hand the result on
// (set a promise, post a job); decoding belongs to the thread that takes the result.
#include <atomic>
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
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "vsphere/http_client.h"

namespace vmwp::vsphere {

inline constexpr std::size_t kDefaultMaxInFlightPerServer = 16;

// Transfers of one server: started and not yet finished, and waiting for a free place.
struct ServerLoad {
  std::string server;  // "host:port"
  std::size_t in_flight = 0;
  std::size_t queued = 0;
  friend bool operator==(const ServerLoad&, const ServerLoad&) = default;
};

// Called once with the outcome of a request.
using HttpCompletion = std::function<void(Result<HttpResponse>)>;

class Engine {
 public:
  explicit Engine(std::size_t max_in_flight_per_server = kDefaultMaxInFlightPerServer);
  // Stop().
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Starts `req` with `settings` under `ctx` and returns at once. `done` is called exactly once:
  // on the engine's thread, or on this thread when the request ends before it is queued (context
  // already cancelled, deadline passed, engine stopped). User information in the URL is never
  // sent as credentials.
  void Submit(HttpRequest req, const HttpSettings& settings, const Context& ctx,
              HttpCompletion done);
  // Submits and waits for the outcome; ends at once when `ctx` is cancelled. Not from a
  // completion (it would wait for its own thread): that fails at once.
  [[nodiscard]] Result<HttpResponse> Do(HttpRequest req, const HttpSettings& settings,
                                        const Context& ctx = Context::Background());

  // The cap on transfers in flight per server (at least 1); a lower cap lets the transfers in
  // flight finish and starts no more until they are under it.
  void SetMaxInFlightPerServer(std::size_t n);
  [[nodiscard]] std::size_t MaxInFlightPerServer() const;
  // Servers with transfers in flight or queued, by name.
  [[nodiscard]] std::vector<ServerLoad> Loads() const;

  // Closes the pooled connections once no transfer is in flight (a client whose owner is done
  // leaves no idle connection behind at its server).
  void CloseIdleConnections();
  // Cancels every request queued or in flight now ("context canceled"); later ones run.
  void CancelAll();
  // The process is ending: CancelAll(), and every later request ends by `deadline` at the latest
  // (logouts still run, but nothing waits past the exit budget).
  void BeginExit(std::chrono::steady_clock::time_point deadline);
  // Cancels everything, fails every later request and ends the engine's thread. Idempotent.
  void Stop();

  // "host:port" of a URL (default port by scheme, host in lower case): the key of the cap.
  static std::string ServerOf(std::string_view url);

 private:
  struct Transfer;
  struct Server;
  void Loop();
  void Wake();
  void TakeWork(std::vector<std::unique_ptr<Transfer>>& start,
                std::vector<std::unique_ptr<Transfer>>& ended);
  bool Start(Transfer& t);
  std::unique_ptr<Transfer> Remove(std::uint64_t id);
  void Release(const Transfer& t);
  void Finish(std::unique_ptr<Transfer> t, Result<HttpResponse> outcome);
  int PollTimeoutMs();
  // A multi handle whose sockets and timer this engine's loop watches.
  void NewMulti();
  // Waits for socket events, the curl timer or a wake-up and hands each to curl.
  void WaitAndDrive();
  static int OnSocket(void* easy, int fd, int what, void* engine, void* socket_data);
  static int OnTimer(void* multi, long timeout_ms, void* engine);

  void* multi_ = nullptr;         // CURLM*, touched by the engine's thread only
  std::vector<void*> idle_easy_;  // reusable CURL* handles, engine's thread only
  std::map<std::uint64_t, std::unique_ptr<Transfer>> active_;  // engine's thread only

  mutable std::mutex mu_;  // guards the members below
  std::map<std::string, Server, std::less<>> servers_;
  std::vector<std::unique_ptr<Transfer>> long_polls_;  // submitted, to start at once
  std::size_t cap_;
  std::uint64_t next_id_ = 1;
  bool stopping_ = false;
  std::uint64_t cancel_all_below_ = 0;  // requests with a smaller id are to be cancelled
  std::chrono::steady_clock::time_point exit_deadline_ =
      std::chrono::steady_clock::time_point::max();

  // The sockets curl asks to watch and a wake-up counter, in one epoll set; the loop hands curl
  // only the sockets that are ready, so an event costs the same however many transfers wait.
  int epoll_fd_ = -1;
  int wake_fd_ = -1;       // eventfd, written by Wake from any thread
  std::set<int> watched_;  // engine's thread only
  // When curl wants its timeout handling (curl's timer callback); none when unset.
  std::optional<std::chrono::steady_clock::time_point> curl_due_;  // engine's thread only
  std::atomic<bool> close_idle_{false};
  std::atomic<bool> recheck_{false};  // a context was cancelled: look for cancelled transfers
  std::thread thread_;
  std::thread::id loop_id_;  // set once at construction
};

// The process's engine, made on first use and stopped at exit.
Engine& DefaultEngine();

}  // namespace vmwp::vsphere
