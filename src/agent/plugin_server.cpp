/*
 * Accepts connections on a listening socket and answers the HTTP requests on them from a table of
 * handlers keyed by path. Process polls the listener, checks each peer and starts one Serve task
 * per connection; Serve reads requests in a loop, passes each to Dispatch and writes the response.
 * They share one wake-up pipe: a cancelled context, the shutdown path or a fatal accept error
 * leads to its signal, which ends the accept loop and the sessions' waits. Process joins the
 * sessions before it returns, since they use a pipe that lives on its stack.
 */
#include "agent/plugin_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>

#include "agent/http.h"
#include "core/task.h"
#include "log/shared_log.h"

namespace vmwp::agent {
namespace {

constexpr const char* kServerErr = "PluginServerErr";

// A pipe whose read end becomes readable once, when the server is told to stop.
class WakePipe {
 public:
  WakePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      read_.Reset(fds[0]);
      write_.Reset(fds[1]);
    }
  }
  [[nodiscard]] bool valid() const { return read_.valid(); }
  [[nodiscard]] int fd() const { return read_.get(); }
  // Writes at most one byte, however often it is called. Nothing in this class reads the byte
  // back, so the pipe can wake several pollers, including one that starts waiting later. fired_ is
  // set before the write, so whoever the pipe wakes finds Fired() true.
  void Signal() {
    if (!fired_.exchange(true)) {
      char b = 1;
      (void)!::write(write_.get(), &b, 1);
    }
  }
  [[nodiscard]] bool Fired() const { return fired_.load(); }

 private:
  UniqueFd read_, write_;
  std::atomic<bool> fired_{false};
};

// While the process or the system is out of descriptors (or socket memory) accept fails but the
// listener stays readable, so retrying at once would spin. The pause before the next attempt
// starts at 5 ms and doubles up to 1 s; an episode is logged when it starts and when it ends.
class AcceptPause {
 public:
  static bool Applies(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
  }
  // Waits after a failed accept; the wake-up pipe cuts the wait short.
  void After(int err, int wake_fd, log::Log& log, const std::string& tx) {
    if (pause_.count() == 0) {
      log.Error(tx, kServerErr,
                "Cannot accept connections on the agent core socket: %s; retrying with pauses of "
                "up to %d ms",
                std::string(std::strerror(err)), kLongest.count());
      pause_ = kFirst;
    } else {
      // After the first 5 ms the pauses run 10, 20, 40, 80, 160, 320, 640 and then 1000, since
      // 1280 is above the cap.
      pause_ = std::min(pause_ * 2, kLongest);
    }
    pollfd fds{wake_fd, POLLIN, 0};
    while (::poll(&fds, 1, static_cast<int>(pause_.count())) < 0 && errno == EINTR) {
    }
  }
  // An accept succeeded: ends an episode.
  void Succeeded(log::Log& log, const std::string& tx) {
    if (pause_.count() == 0) return;
    pause_ = std::chrono::milliseconds(0);
    log.Info(tx, "Accepting connections on the agent core socket again");
  }

 private:
  static constexpr std::chrono::milliseconds kFirst{5};
  static constexpr std::chrono::milliseconds kLongest{1000};
  // Zero outside an episode, which is how After and Succeeded know when to log.
  std::chrono::milliseconds pause_{0};
};

Response NotFound(const Request& req) {
  Response r;
  r.TransactionID = req.TransactionID;
  r.Body = "404 page not found\n";
  r.Status = 404;
  r.Headers.SetKeyValue(header::kContentType, "text/plain; charset=utf-8");
  return r;
}

class pluginServer final : public PluginServer {
 public:
  pluginServer(config::PluginPath paths, PluginServerOptions options)
      : paths_(std::move(paths)), options_(options) {}

  // The table is keyed by path, so two keys configured with the same path share one slot and the
  // later registration wins.
  void RegisterRoute(RouteKey key, HandleRoute handler) override {
    const std::string& path = RoutePath(paths_, key);
    if (path.empty()) return;  // an empty route is not served
    std::lock_guard lock(mu_);
    auto route = std::make_shared<Route>(Route{path, std::move(handler)});
    routes_[path] = Entry{key, std::move(route)};
  }

  Error Process(const Context& ctx, UniqueFd listener, std::string_view tx) override;

 private:
  struct Entry {
    RouteKey key;
    std::shared_ptr<const Route> route;
  };
  void Serve(UniqueFd fd, std::string tx, const Context& ctx);
  Response Dispatch(Request& req, bool& shutdown);

  const config::PluginPath paths_;
  const PluginServerOptions options_;
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> routes_;
  // Points to a local of Process and is null when that is not running. Sessions read it, so they
  // must be joined before it is cleared, and two overlapping Process calls on one object would
  // overwrite it.
  WakePipe* wake_ = nullptr;
};

// The shutdown path is answered even without a handler, then with an empty 200. Handler errors and
// exceptions become 500 responses, so they do not by themselves end the connection, and a failing
// shutdown handler still sets shutdown.
Response pluginServer::Dispatch(Request& req, bool& shutdown) {
  std::shared_ptr<const Route> route;
  bool is_shutdown = !paths_.Shutdown.empty() && req.Path == paths_.Shutdown;
  {
    // The lock covers only the lookup, so handlers of different connections can run at the same
    // time. The copied shared_ptr keeps the route alive if RegisterRoute replaces it meanwhile.
    std::lock_guard lock(mu_);
    if (auto it = routes_.find(req.Path); it != routes_.end()) route = it->second.route;
  }
  if (!route && !is_shutdown) return NotFound(req);
  Response resp;
  resp.Status = 200;
  if (route) {
    req.Route = route.get();
    try {
      Result<Response> r = route->Handle(req);
      if (r) {
        resp = std::move(*r);
        if (resp.Status == 0) resp.Status = 200;
      } else {
        resp.SetError(500, r.error());
      }
    } catch (const std::exception& e) {
      resp.SetError(500, MakeError(std::string("handler failed: ") + e.what()));
    } catch (...) {
      resp.SetError(500, MakeError("handler failed"));
    }
    // The request outlives the reference that keeps the route alive, so the raw pointer must not
    // stay behind.
    req.Route = nullptr;
  }
  if (resp.TransactionID.empty()) resp.TransactionID = req.TransactionID;
  // Echoes the request's ID unless the handler chose another, in TransactionID or directly as a
  // header.
  if (!resp.TransactionID.empty() && !resp.Headers.Has(header::kRequestID)) {
    resp.Headers.SetKeyValue(header::kRequestID, resp.TransactionID);
  }
  shutdown = is_shutdown;
  return resp;
}

// `ctx` is the session's context: every request read on the connection carries it.
void pluginServer::Serve(UniqueFd fd, std::string tx, const Context& ctx) {
  auto& log = log::SharedLog();
  try {
    Connection conn(std::move(fd), wake_->fd());
    for (;;) {
      auto received = ReceiveRequest(conn, options_.request_timeout, options_.max_request_body);
      if (!received) {
        // A read that fails after the stop signal is expected and ends quietly. Otherwise the peer
        // gets a 400 and the connection closes, since the start of a next request cannot be found
        // reliably in a broken stream.
        if (!wake_->Fired()) {
          log.Error(tx, kServerErr, "Error reading request from agent core: %v", received.error());
          Response bad;
          bad.SetError(400, received.error());
          (void)conn.WriteAll(CreateHTTPResponse(bad, false), options_.write_timeout);
        }
        return;
      }
      if (!*received) return;  // peer closed or stayed idle
      ReceivedRequest& in = **received;
      in.request.Ctx = ctx;
      const std::string req_tx = in.request.TransactionID.empty() ? tx : in.request.TransactionID;
      log.Debug(req_tx, "Request from agent core: %s %s", in.method, in.request.Path);
      bool shutdown = false;
      Response resp = Dispatch(in.request, shutdown);
      // Settled before the response is built, because its text must announce the close.
      const bool keep_alive = in.keep_alive && !shutdown && !wake_->Fired();
      if (Error err = conn.WriteAll(CreateHTTPResponse(resp, keep_alive), options_.write_timeout)) {
        log.Error(req_tx, kServerErr, "Error writing response to agent core: %v", err);
        return;
      }
      if (shutdown) {
        log.Info(req_tx, "Shutdown requested by agent core");
        // Signalled only after the reply is written, as the signal ends the waits of every
        // session, this one included.
        wake_->Signal();
      }
      if (!keep_alive) return;
    }
  } catch (const std::exception& e) {
    log.Error(tx, kServerErr, "Connection task failed: %v", e);
  } catch (...) {
    log.Error(tx, kServerErr, "Connection task failed");
  }
}

// Returns no error after a cancel or shutdown, and one when setup, poll or accept fails for good.
// Failures inside the loop break instead of returning, so that the sessions are still stopped and
// joined.
Error pluginServer::Process(const Context& ctx, UniqueFd listener, std::string_view tx_view) {
  auto& log = log::SharedLog();
  const std::string tx(tx_view);
  if (!listener.valid()) return MakeError("plugin server: no listening socket");
  WakePipe wake;
  if (!wake.valid()) return MakeError("plugin server: cannot create wake-up pipe");
  wake_ = &wake;
  CancelRegistration on_cancel = ctx.OnCancel([&wake] { wake.Signal(); });
  // One task per connection; finished ones are joined as new ones start. Serve reports its own
  // failures, so the handler only hears of a session that could not be started.
  TaskGroup sessions(ctx, [&log, &tx](std::string_view, std::string_view what) {
    log.Error(tx, kServerErr, "Refused connection: %v", what);
  });
  Error result;
  AcceptPause pause;
  log.Info(tx, "Plugin server serving agent core requests");
  while (!wake.Fired()) {
    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) {
      result = MakeError(std::string("plugin server: poll: ") + std::strerror(errno));
      break;
    }
    // Tested before accepting, so a stop wins over a connection that is already waiting.
    if (fds[1].revents != 0) break;
    UniqueFd conn(options_.accept ? options_.accept(listener.get())
                                  : ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) {
      // Saved before later calls can change errno; a custom accept must set it as accept(2) does.
      const int err = errno;
      if (err == EINTR || err == EAGAIN || err == ECONNABORTED) continue;
      if (AcceptPause::Applies(err)) {
        pause.After(err, wake.fd(), log, tx);
        continue;
      }
      result = MakeError(std::string("plugin server: accept: ") + std::strerror(err));
      break;
    }
    // Comes before the peer checks, since even a peer refused below shows that accept works again.
    pause.Succeeded(log, tx);
    if (Error err = CheckPeerCredentials(conn.get())) {
      log.Error(tx, kServerErr, "Refused connection on the agent core socket: %v", err);
      continue;  // closing the descriptor refuses the peer
    }
    // A refused peer gets no HTTP reply; conn just closes at the end of the iteration. With a
    // limit of 32, a peer arriving while 32 sessions run is refused.
    if (const std::size_t open = sessions.Running(); open >= options_.max_connections) {
      log.Error(tx, kServerErr, "Refused connection: %d connections are open", open);
      continue;
    }
    // Task functions are copyable: the descriptor is shared and moved out when the session runs.
    auto fd = std::make_shared<UniqueFd>(std::move(conn));
    sessions.Start("session",
                   [this, fd, tx](const Context& session) { Serve(std::move(*fd), tx, session); });
  }
  // Matters after a poll or accept error, when nothing may have signalled yet; otherwise it has no
  // further effect.
  wake.Signal();  // ends every session's wait
  // Cancels the sessions' context, which every request carries, so that the handlers still
  // running return; then joins them.
  sessions.Stop();
  // The callback refers to the local wake, so it is removed before wake is destroyed. wake_ is
  // cleared only now because sessions used it until Stop joined them.
  on_cancel.Reset();
  wake_ = nullptr;
  log.Info(tx, "Plugin server stopped");
  return result;
}

}  // namespace

// Returns a reference into p, which must outlive it. A value outside the enum reaches the static
// empty string, so the reference is valid there too. Without a default label, compilers that check
// switches can report an enumerator that has no case.
const std::string& RoutePath(const config::PluginPath& p, RouteKey key) {
  switch (key) {
    case RouteKey::Hosts:
      return p.Hosts;
    case RouteKey::Shutdown:
      return p.Shutdown;
    case RouteKey::Performance:
      return p.Performance;
    case RouteKey::HostServices:
      return p.HostServices;
    case RouteKey::Events:
      return p.Events;
    case RouteKey::Datastores:
      return p.Datastores;
    case RouteKey::Sensors:
      return p.Sensors;
    case RouteKey::ReloadConfig:
      return p.ReloadConfig;
    case RouteKey::ValidateConnection:
      return p.ValidateConnection;
    case RouteKey::Asset:
      return p.Asset;
    case RouteKey::Systemstate:
      return p.Systemstate;
    case RouteKey::HostsInventory:
      return p.HostsInventory;
    case RouteKey::Relations:
      return p.Relations;
    case RouteKey::HostsPerformance:
      return p.HostsPerformance;
    case RouteKey::Action:
      return p.Action;
    case RouteKey::HostsUpdate:
      return p.HostsUpdate;
    case RouteKey::GenericPerf:
      return p.GenericPerf;
    case RouteKey::Status:
      return p.Status;
  }
  static const std::string kNone;
  return kNone;
}

// The server keeps its own paths and options, so later changes to the caller's configuration do
// not reach it.
PluginServerPtr NewPluginServer(config::PluginPath paths, PluginServerOptions options) {
  return std::make_unique<pluginServer>(std::move(paths), options);
}

}  // namespace vmwp::agent
