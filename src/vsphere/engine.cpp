/*
 * Runs HTTP requests through libcurl's socket-action interface on a single thread that sleeps in
 * epoll. A submitted request becomes a heap-allocated transfer, waits in its server's queue under
 * the mutex, moves to the active map once curl has taken it, and ends by handing its outcome to
 * its completion. Other threads change only the mutex-guarded state and a few atomics, then write
 * to an eventfd so the loop looks again. Curl reports the sockets and the timer it wants through
 * two callbacks, which only record them; the wait step passes the resulting events back to curl.
 * Completions are called without the mutex held, so they may submit further requests.
 */
#include "vsphere/engine.h"

#include <curl/curl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <optional>
#include <system_error>
#include <utility>

namespace vmwp::vsphere {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Idle transfer handles kept for later requests (their options are reset; connections live in
// the multi handle's pool, not in them).
constexpr std::size_t kMaxIdleEasy = 64;
// The longest the loop sleeps without a reason to wake: queued deadlines are checked at least
// this often.
constexpr int kMaxPollMs = 1000;
// Connections the multi handle keeps open for reuse.
constexpr long kMaxConnections = 100;

// Shared by requests refused in Submit and those cancelled later in the loop, so the error text is
// the same wherever the cancellation is noticed.
constexpr const char* kCancelled = "context canceled";

// Curl's global setup must happen once per process, however many engines are built and on
// whichever threads.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Returns a view into the caller's buffer. The back also loses CR and LF, because curl passes
// header lines with their line ending.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\r' || s.back() == '\n' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// Matches case-insensitively on the line's side only, so `name` must be given in lower case and
// without the colon. The size check comes first and keeps the index of the colon in range.
bool HeaderIs(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  }
  return true;
}

}  // namespace

// One request from submission to completion. Curl and its callbacks hold raw pointers to this
// object and its buffers, so it stays at one heap address while its unique_ptr moves from queue to
// active map, and it may be destroyed only after Remove has detached the curl handle.
struct Engine::Transfer {
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (headers != nullptr) curl_slist_free_all(headers);
  }

  // Handed out in rising order under mu_, starting at 1; 0 means not yet queued. CancelAll relies
  // on the order.
  std::uint64_t id = 0;
  std::string url;  // without user information
  std::string server;
  HttpRequest req;
  HttpSettings settings;
  Context ctx;
  HttpCompletion done;
  CancelRegistration on_cancel;

  // Set only between a successful Start and Remove; the handle itself is borrowed from, and
  // returned to, the engine's idle list.
  CURL* easy = nullptr;
  // Curl keeps this pointer without copying the list, so it has to live until the handle is off
  // the multi handle.
  curl_slist* headers = nullptr;
  HttpResponse resp;
  // Tells a transfer that OnBody broke off apart from other write errors, so the loop can report
  // the size limit instead of curl's text.
  bool too_large = false;
  // Curl writes its detailed message here. A leading zero byte means there is none, and the loop
  // falls back to the generic text for the result code.
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  // Builds text such as: Post "<url>": context canceled. It reads `req` and `url`, so it must be
  // called before the transfer is handed to Finish.
  [[nodiscard]] Error Fail(std::string_view text) const {
    return Error(
        std::make_shared<TransportError>(std::string(req.method == "POST" ? "Post" : "Get") +
                                         " \"" + url + "\": " + std::string(text)));
  }
  // A default-constructed time point stands for no deadline. A deadline equal to `now` already
  // counts as expired.
  [[nodiscard]] bool Expired(SteadyClock::time_point now) const {
    return req.deadline != SteadyClock::time_point{} && req.deadline <= now;
  }

  static size_t OnBody(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t len = size * n;
    const std::size_t max = t->settings.max_body_bytes;
    // Subtracting the clamped size keeps the unsigned arithmetic from wrapping. With a limit of 10
    // and 8 bytes stored, 2 remain, so a chunk of 3 is refused whole and a chunk of 2 is appended.
    if (len > max - std::min(max, t->resp.body.size())) {
      t->too_large = true;
      return 0;  // curl ends the transfer with a write error
    }
    // Curl delivers a body in as many chunks as it likes, so each is appended; returning any count
    // other than `len` would abort the transfer.
    t->resp.body.append(data, len);
    return len;
  }

  // Curl calls this once per complete header line, including the status line and the blank line at
  // the end. Lines that are not kept must still return their full length, or curl fails the
  // transfer.
  static size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      // A new status line (redirect or 100 Continue): start the header set afresh.
      t->resp.set_cookies.clear();
      t->resp.content_type.clear();
      // Keeps what follows the protocol version: "HTTP/1.1 404 Not Found" becomes "404 Not Found".
      // A line without a space gives an empty text, which the loop replaces with the numeric
      // status.
      auto sp = line.find(' ');
      t->resp.status_text =
          sp == std::string_view::npos ? "" : std::string(Trim(line.substr(sp + 1)));
    } else if (HeaderIs(line, "set-cookie")) {
      // 11 is the length of "set-cookie" plus its colon. The header may repeat, so each value is
      // kept as its own entry.
      t->resp.set_cookies.emplace_back(Trim(line.substr(11)));
    } else if (HeaderIs(line, "content-type")) {
      // 13 is the length of "content-type" plus its colon; a repeated header overwrites the
      // earlier value.
      t->resp.content_type = std::string(Trim(line.substr(13)));
    }
    return size * n;
  }
};

// Queue and count for one "host:port". An entry exists only while it has something queued or in
// flight; TakeWork and Release erase it when both reach zero.
struct Engine::Server {
  std::deque<std::unique_ptr<Transfer>> queue;
  // Raised by TakeWork when a transfer leaves the queue, before curl has seen it, and lowered by
  // Release. A failed Start must therefore release its place too.
  std::size_t in_flight = 0;
};

// Spellings that mean the same server must give the same key, or each would get its own cap.
// Scheme HTTPS with authority "u@Host" gives "host:443", and "u@Host:8443" gives "host:8443".
std::string Engine::ServerOf(std::string_view url) {
  auto scheme_end = url.find("://");
  std::string scheme =
      scheme_end == std::string_view::npos ? "http" : std::string(url.substr(0, scheme_end));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view rest = scheme_end == std::string_view::npos ? url : url.substr(scheme_end + 3);
  // The authority ends at the first slash, question mark or hash; when there is none, npos makes
  // substr take everything.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last at sign is the separator, so one inside the user information does not end up in the
  // host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  // A bracketed IPv6 literal contains colons of its own, so a port is looked for only right after
  // the closing bracket. The brackets stay in the key.
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    host = authority.substr(0, close == std::string_view::npos ? authority.size() : close + 1);
    if (close != std::string_view::npos && close + 1 < authority.size() &&
        authority[close + 1] == ':') {
      port = authority.substr(close + 2);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  std::string out(host);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  out += ':';
  // An empty port, as in "host:", is treated like a missing one. Any scheme other than https gets
  // 80.
  out += port.empty() ? (scheme == "https" ? "443" : "80") : std::string(port);
  return out;
}

// A cap of 0 would let no queued request ever start, so it is raised to 1.
Engine::Engine(std::size_t max_in_flight_per_server)
    : cap_(std::max<std::size_t>(1, max_in_flight_per_server)) {
  GlobalInit();
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll_fd_ < 0 || wake_fd_ < 0) throw std::system_error(errno, std::generic_category());
  // The wake-up descriptor is registered for good, and level-triggered: it keeps reporting
  // readable until WaitAndDrive reads it.
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_fd_;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) {
    throw std::system_error(errno, std::generic_category());
  }
  // The multi handle and both descriptors must exist before the thread starts, since Loop uses
  // them from its first pass.
  NewMulti();
  thread_ = std::thread([this] { Loop(); });
  loop_id_ = thread_.get_id();
}

Engine::~Engine() {
  // Joins the loop thread first; after that nothing else touches the curl handles, and they can be
  // freed here without a lock.
  Stop();
  for (void* e : idle_easy_) curl_easy_cleanup(e);
  // Closing pooled connections can call OnSocket, which uses epoll_fd_, so the descriptors are
  // closed only afterwards.
  curl_multi_cleanup(multi_);
  close(wake_fd_);
  close(epoll_fd_);
}

// Both callbacks get the engine as their user pointer. They run inside curl calls made on this
// multi handle, so they need no lock for watched_ and curl_due_.
void Engine::NewMulti() {
  multi_ = curl_multi_init();
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxConnections);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::OnSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::OnTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
}

int Engine::OnSocket(void* /*easy*/, int fd, int what, void* engine, void* /*socket_data*/) {
  auto* e = static_cast<Engine*>(engine);
  // Curl is done with this socket. Its number may soon come back for another connection, so it
  // must leave watched_ as well.
  if (what == CURL_POLL_REMOVE) {
    // The socket may be closed already, which took it out of the set.
    (void)epoll_ctl(e->epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    e->watched_.erase(fd);
    return 0;
  }
  epoll_event ev{};
  // Curl's "in and out" value has both bits set, so it maps to EPOLLIN and EPOLLOUT together.
  ev.events =
      ((what & CURL_POLL_IN) != 0 ? EPOLLIN : 0U) | ((what & CURL_POLL_OUT) != 0 ? EPOLLOUT : 0U);
  ev.data.fd = fd;
  // watched_ chooses between adding and modifying; if the kernel disagrees, the other operation is
  // tried.
  const bool known = e->watched_.contains(fd);
  if (epoll_ctl(e->epoll_fd_, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0) {
    // A number reused for a new socket after the old one was closed unannounced, or the reverse.
    (void)epoll_ctl(e->epoll_fd_, known ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev);
  }
  e->watched_.insert(fd);
  return 0;
}

int Engine::OnTimer(void* /*multi*/, long timeout_ms, void* engine) {
  auto* e = static_cast<Engine*>(engine);
  // A negative timeout is curl's way of cancelling its timer. Zero means act as soon as possible:
  // curl_due_ becomes the present moment and the next wait returns at once.
  if (timeout_ms < 0) {
    e->curl_due_.reset();
  } else {
    e->curl_due_ = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
  }
  return 0;
}

// The eventfd adds writes together, so several wake-ups before the loop reads are answered by one
// pass.
void Engine::Wake() {
  const std::uint64_t one = 1;
  // A full counter already wakes the loop: nothing is lost when the write fails.
  (void)!write(wake_fd_, &one, sizeof one);
}

void Engine::CloseIdleConnections() {
  // The flag stays set until the loop finds nothing active and nothing to start, so a request made
  // during a transfer is carried out later.
  close_idle_ = true;
  std::lock_guard lock(mu_);
  if (!stopping_) Wake();
}

void Engine::Submit(HttpRequest req, const HttpSettings& settings, const Context& ctx,
                    HttpCompletion done) {
  auto t = std::make_unique<Transfer>();
  t->url = RedactURL(req.url);
  t->server = ServerOf(t->url);
  t->req = std::move(req);
  t->settings = settings;
  t->ctx = ctx;
  t->done = std::move(done);
  // Fails the request on the calling thread. The callback is moved out and the transfer destroyed
  // before the call, so nothing of the transfer is left when the caller's code runs.
  auto fail_now = [&t](std::string_view text) {
    Error err = t->Fail(text);
    HttpCompletion cb = std::move(t->done);
    t.reset();
    cb(std::move(err));
  };
  {
    std::lock_guard lock(mu_);
    // During exit a request with no deadline, or a later one, gets the exit deadline; an earlier
    // deadline of its own is kept.
    if (exit_deadline_ != SteadyClock::time_point::max() &&
        (t->req.deadline == SteadyClock::time_point{} || exit_deadline_ < t->req.deadline)) {
      t->req.deadline = exit_deadline_;
    }
  }
  if (ctx.Cancelled()) return fail_now(kCancelled);
  if (t->Expired(SteadyClock::now())) return fail_now("deadline exceeded");
  // The callback only flags and wakes: it may run on any thread, at once if ctx has just ended.
  t->on_cancel = ctx.OnCancel([this] {
    recheck_ = true;
    Wake();
  });
  std::unique_lock lock(mu_);
  if (stopping_) {
    // The completion may call back into the engine, and mu_ is not recursive, so the lock is
    // dropped first.
    lock.unlock();
    return fail_now("HTTP engine stopped");
  }
  t->id = next_id_++;
  // Long polls bypass the per-server queue, so one that stays open for a long time does not take a
  // place from ordinary requests.
  if (t->req.long_poll) {
    long_polls_.push_back(std::move(t));
  } else {
    servers_[t->server].queue.push_back(std::move(t));
  }
  Wake();  // under the lock: Stop() cannot have ended the loop in between
}

Result<HttpResponse> Engine::Do(HttpRequest req, const HttpSettings& settings, const Context& ctx) {
  // Only this thread can run completions, so waiting on it for one would never end.
  if (std::this_thread::get_id() == loop_id_) {
    return Error(std::make_shared<TransportError>("blocking HTTP call on the I/O thread"));
  }
  // Shared between the waiting caller and the completion, so its mutex and condition variable
  // outlive whichever of the two finishes last.
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<HttpResponse>> outcome;
  };
  auto w = std::make_shared<Waiter>();
  Submit(std::move(req), settings, ctx, [w](Result<HttpResponse> r) {
    std::lock_guard lock(w->mu);
    w->outcome.emplace(std::move(r));
    w->cv.notify_all();
  });
  // Cancellation removes the transfer at once and completes it, so this wait is bounded too.
  std::unique_lock lock(w->mu);
  // The predicate covers a completion that ran before the wait began, which happens when Submit
  // fails the request on this very thread.
  w->cv.wait(lock, [&] { return w->outcome.has_value(); });
  return std::move(*w->outcome);
}

void Engine::SetMaxInFlightPerServer(std::size_t n) {
  std::lock_guard lock(mu_);
  cap_ = std::max<std::size_t>(1, n);
  if (!stopping_) Wake();
}

std::size_t Engine::MaxInFlightPerServer() const {
  std::lock_guard lock(mu_);
  return cap_;
}

// Copies the figures under the lock, giving one consistent moment. Long polls are not counted
// here.
std::vector<ServerLoad> Engine::Loads() const {
  std::lock_guard lock(mu_);
  std::vector<ServerLoad> out;
  out.reserve(servers_.size());
  for (const auto& [name, s] : servers_) out.push_back({name, s.in_flight, s.queue.size()});
  return out;
}

void Engine::CancelAll() {
  std::lock_guard lock(mu_);
  // With ids 1 to 7 handed out, next_id_ is 8, so 1 to 7 are cancelled and the next request, 8,
  // runs. The mark can stay in place because ids only grow.
  cancel_all_below_ = next_id_;
  recheck_ = true;
  if (!stopping_) Wake();
}

void Engine::BeginExit(SteadyClock::time_point deadline) {
  std::lock_guard lock(mu_);
  // Repeated calls can only bring the exit deadline forward. The cancelling steps are written out
  // because calling CancelAll here would lock mu_ a second time.
  exit_deadline_ = std::min(exit_deadline_, deadline);
  cancel_all_below_ = next_id_;
  recheck_ = true;
  if (!stopping_) Wake();
}

void Engine::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    Wake();
  }
  // Joined without mu_, since the loop needs that lock to see stopping_. It must not be reached
  // from a completion: a thread cannot join itself.
  if (thread_.joinable()) thread_.join();
}

// Under mu_: takes cancelled and expired requests out of the queues and the requests that may
// start now under the cap.
void Engine::TakeWork(std::vector<std::unique_ptr<Transfer>>& start,
                      std::vector<std::unique_ptr<Transfer>>& ended) {
  // Looking at contexts and the cancel mark is done only when asked for; deadlines and stopping_
  // are checked on each call.
  const bool scan = recheck_.exchange(false);
  const auto now = SteadyClock::now();
  // Long polls start at once, outside the cap.
  for (auto& t : long_polls_) {
    // The transfers are only sorted here; their completions run after the caller has released mu_.
    const bool end =
        stopping_ || t->Expired(now) || (scan && (t->ctx.Cancelled() || t->id < cancel_all_below_));
    (end ? ended : start).push_back(std::move(t));
  }
  long_polls_.clear();
  for (auto it = servers_.begin(); it != servers_.end();) {
    Server& s = it->second;
    // Ended requests leave the whole queue before places are given out, so none of them uses up a
    // place under the cap.
    for (auto q = s.queue.begin(); q != s.queue.end();) {
      Transfer& t = **q;
      if (stopping_ || t.Expired(now) ||
          (scan && (t.ctx.Cancelled() || t.id < cancel_all_below_))) {
        ended.push_back(std::move(*q));
        q = s.queue.erase(q);
      } else {
        ++q;
      }
    }
    // With a cap of 16, 14 in flight and 5 queued, the first 2 start and 3 stay queued. After the
    // cap is lowered below in_flight, nothing starts until enough transfers finish.
    while (!stopping_ && s.in_flight < cap_ && !s.queue.empty()) {
      start.push_back(std::move(s.queue.front()));
      s.queue.pop_front();
      ++s.in_flight;
    }
    if (s.in_flight == 0 && s.queue.empty()) {
      it = servers_.erase(it);
    } else {
      ++it;
    }
  }
}

// Only queued requests need this: a started one has its deadline built into curl's own timeout by
// Start.
int Engine::PollTimeoutMs() {
  const auto now = SteadyClock::now();
  auto wake = now + std::chrono::milliseconds(kMaxPollMs);
  std::lock_guard lock(mu_);
  for (const auto& [name, s] : servers_) {
    for (const auto& t : s.queue) {
      if (t->req.deadline != SteadyClock::time_point{}) wake = std::min(wake, t->req.deadline);
    }
  }
  // Rounding up avoids waking just before a deadline and spinning: 0.4 ms left gives 1 ms. A
  // deadline already past gives a negative value, clamped to 0 so the loop does not sleep.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, kMaxPollMs));
}

bool Engine::Start(Transfer& t) {
  const auto now = SteadyClock::now();
  // Zero means no limit to curl, so the deadline replaces it rather than being compared with it. A
  // timeout of 30000 ms with 5000 ms left gives 5000, and so does a timeout of 0.
  long timeout_ms = static_cast<long>(t.settings.request_timeout.count());
  if (t.req.deadline != SteadyClock::time_point{}) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(t.req.deadline - now).count();
    // Checked before a handle is taken, and needed because passing 0 on would turn an expired
    // deadline into no limit.
    if (left <= 0) return false;
    timeout_ms = timeout_ms == 0 ? static_cast<long>(left) : std::min(timeout_ms, long(left));
  }
  CURL* c = nullptr;
  if (!idle_easy_.empty()) {
    c = idle_easy_.back();
    idle_easy_.pop_back();
    // Clears all options, including the pointers to the transfer that used this handle before.
    curl_easy_reset(c);
  } else {
    c = curl_easy_init();
    if (c == nullptr) return false;
  }
  t.easy = c;
  const HttpSettings& s = t.settings;
  // Lets the loop get from a finished curl handle back to its transfer.
  curl_easy_setopt(c, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(c, CURLOPT_URL, t.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // HTTP/1.1 carries one exchange at a time per connection, so transfers in flight to a server do
  // not share one.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // Keeps curl from using signals for timeouts, which would affect the whole multithreaded
  // process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t.errbuf.data());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  // Aborts a transfer that stays below 1 byte per second for this many seconds, even when the
  // overall timeout is long or absent.
  if (s.stall_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(s.stall_timeout.count()));
  }
  curl_easy_setopt(c, CURLOPT_EXPECT_100_TIMEOUT_MS,
                   static_cast<long>(s.expect_continue_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, static_cast<long>(s.keep_alive.count()));
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, static_cast<long>(s.keep_alive.count()));
  curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, static_cast<long>(s.idle_connection_timeout.count()));
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  // Proxy: curl reads http_proxy / https_proxy / no_proxy from the environment by default.
  if (s.tls.insecure_skip_verify) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 makes curl require that the certificate names the host, in addition to the chain
    // check above.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!s.tls.ca_bundle_path.empty()) {
      curl_easy_setopt(c, CURLOPT_CAINFO, s.tls.ca_bundle_path.c_str());
    }
  }
  for (const auto& [k, v] : t.req.headers) {
    t.headers = curl_slist_append(t.headers, (k + ": " + v).c_str());
  }
  t.headers = curl_slist_append(t.headers, "Expect:");  // small bodies: no 100-continue trip
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, t.headers);
  if (t.req.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // Curl does not copy the body here. It stays valid because the transfer owns it, and the
    // explicit size lets it contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, t.req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.req.body.size()));
  } else if (t.req.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, t.req.method.c_str());
  }
  // The request does not go out yet: adding the handle makes curl ask for an immediate timeout
  // through OnTimer, which WaitAndDrive then delivers.
  if (curl_multi_add_handle(multi_, c) != CURLM_OK) {
    t.easy = nullptr;
    curl_easy_cleanup(c);
    return false;
  }
  return true;
}

// Takes an active transfer off the multi handle and frees its place under the cap.
std::unique_ptr<Engine::Transfer> Engine::Remove(std::uint64_t id) {
  // Gives ownership back to the caller, or null for an id that is not active.
  auto it = active_.find(id);
  if (it == active_.end()) return nullptr;
  std::unique_ptr<Transfer> t = std::move(it->second);
  active_.erase(it);
  // The handle must leave the multi handle before it is reused or freed, and before the transfer
  // it points to is destroyed.
  curl_multi_remove_handle(multi_, t->easy);
  if (idle_easy_.size() < kMaxIdleEasy) {
    idle_easy_.push_back(t->easy);
  } else {
    curl_easy_cleanup(t->easy);
  }
  t->easy = nullptr;
  Release(*t);
  return t;
}

// Also used for a transfer whose Start failed, since TakeWork had already counted it. Takes mu_
// itself, so the caller must not hold it.
void Engine::Release(const Transfer& t) {
  if (t.req.long_poll) return;  // not counted
  std::lock_guard lock(mu_);
  if (auto s = servers_.find(t.server); s != servers_.end() && s->second.in_flight > 0) {
    --s->second.in_flight;
    if (s->second.in_flight == 0 && s->second.queue.empty()) servers_.erase(s);
  }
}

void Engine::Finish(std::unique_ptr<Transfer> t, Result<HttpResponse> outcome) {
  HttpCompletion done = std::move(t->done);
  t.reset();  // drops the cancel registration before the caller hears of the outcome
  try {
    // An exception escaping from here would leave the thread's function and terminate the process.
    done(std::move(outcome));
  } catch (...) {  // NOLINT(bugprone-empty-catch): a completion's failure is its own affair
  }
}

// Each pass takes work under the lock, completes what has ended, starts what may run, collects
// what curl has finished and then sleeps. When something finished, it goes round again without
// sleeping.
void Engine::Loop() {
  for (;;) {
    std::vector<std::unique_ptr<Transfer>> start, ended;
    bool stop = false;
    bool scan = false;
    std::uint64_t below = 0;
    {
      std::lock_guard lock(mu_);
      scan = recheck_.load();
      below = cancel_all_below_;
      TakeWork(start, ended);
      stop = stopping_;
    }
    const auto now = SteadyClock::now();
    for (auto& t : ended) {
      // The clock is read after TakeWork, so whatever counted as expired there still does. A
      // request both expired and cancelled reports the deadline, except when the engine is
      // stopping.
      Error err = t->Fail(stop || !t->Expired(now) ? kCancelled : "deadline exceeded");
      Finish(std::move(t), std::move(err));
    }
    if (stop || scan) {
      // Ids are gathered first because Remove erases from active_, which would invalidate the
      // iteration.
      std::vector<std::uint64_t> cancelled;
      for (const auto& [id, t] : active_) {
        if (stop || t->ctx.Cancelled() || id < below) cancelled.push_back(id);
      }
      for (std::uint64_t id : cancelled) {
        auto t = Remove(id);
        Error err = t->Fail(kCancelled);
        Finish(std::move(t), std::move(err));
      }
    }
    if (stop) return;
    if (active_.empty() && start.empty() && close_idle_.exchange(false)) {
      // A new multi handle: the old one closes every pooled connection as it goes.
      curl_multi_cleanup(multi_);
      // Takes out the sockets curl did not unregister itself. The pending timer belonged to the
      // old multi handle and is dropped with them.
      for (int fd : watched_) (void)epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
      watched_.clear();
      curl_due_.reset();
      NewMulti();
    }
    for (auto& t : start) {
      if (Start(*t)) {
        const std::uint64_t id = t->id;
        active_.emplace(id, std::move(t));
        continue;
      }
      Release(*t);
      Error err = t->Fail(t->Expired(SteadyClock::now()) ? "deadline exceeded"
                                                         : "cannot start HTTP transfer");
      Finish(std::move(t), std::move(err));
    }
    int finished = 0;
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      // Remove takes the handle off the multi handle, after which the message may no longer be
      // read, so result and status are fetched before it.
      const CURLcode rc = m->data.result;
      Transfer* raw = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &raw);
      if (raw == nullptr) continue;
      long status = 0;
      curl_easy_getinfo(m->easy_handle, CURLINFO_RESPONSE_CODE, &status);
      auto t = Remove(raw->id);
      if (!t) continue;
      ++finished;
      // Covers curl's own timeouts too. The size limit is reported first, then curl's detailed
      // message, then the generic text for the code.
      if (rc != CURLE_OK) {
        Error err = t->Fail(t->too_large ? "response body larger than " +
                                               std::to_string(t->settings.max_body_bytes) + " bytes"
                            : t->errbuf[0] != 0 ? std::string(t->errbuf.data())
                                                : std::string(curl_easy_strerror(rc)));
        Finish(std::move(t), std::move(err));
        continue;
      }
      HttpResponse resp = std::move(t->resp);
      resp.status = status;
      // The text must begin with the final status; an empty or different one is replaced by the
      // bare number, such as "200".
      if (resp.status_text.empty() || !resp.status_text.starts_with(std::to_string(status))) {
        resp.status_text = std::to_string(status);
      }
      Finish(std::move(t), std::move(resp));
    }
    if (finished > 0) continue;  // places under the cap came free: start the next at once
    WaitAndDrive();
  }
}

void Engine::WaitAndDrive() {
  // The shortest of three limits wins: the 1000 ms ceiling, the nearest queued deadline and curl's
  // timer. With a queued deadline in 400 ms and curl due in 150 ms it sleeps 150 ms; an overdue
  // timer gives 0.
  int timeout = PollTimeoutMs();
  if (curl_due_) {
    const auto ms =
        std::chrono::ceil<std::chrono::milliseconds>(*curl_due_ - SteadyClock::now()).count();
    timeout = static_cast<int>(std::clamp<long long>(ms, 0, timeout));
  }
  std::array<epoll_event, 64> events{};
  // An interrupted wait returns -1, which skips the event loop but still reaches the timer check.
  // Sockets beyond the 64 slots stay ready and are reported on the next call.
  const int n = epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), timeout);
  int running = 0;
  for (int i = 0; i < n; ++i) {
    const int fd = events[i].data.fd;
    const std::uint32_t got = events[i].events;
    if (fd == wake_fd_) {
      // Reading sets the counter back to zero; left unread, it would make each later wait return
      // at once.
      std::uint64_t count = 0;
      (void)!read(wake_fd_, &count, sizeof count);
      continue;
    }
    int flags = 0;
    // A hang-up is passed on as readable, so curl reads the socket and finds the end of the stream
    // itself.
    if ((got & (EPOLLIN | EPOLLHUP)) != 0) flags |= CURL_CSELECT_IN;
    if ((got & EPOLLOUT) != 0) flags |= CURL_CSELECT_OUT;
    if ((got & EPOLLERR) != 0) flags |= CURL_CSELECT_ERR;
    curl_multi_socket_action(multi_, fd, flags, &running);
  }
  if (curl_due_ && SteadyClock::now() >= *curl_due_) {
    // Cleared before the call because curl may set a new timer from inside it through OnTimer;
    // clearing afterwards would lose that one.
    curl_due_.reset();
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  }
}

Engine& DefaultEngine() {
  // Stopped at exit, never freed: static objects destroyed later may still submit (and fail).
  struct Owner {
    Engine* engine = new Engine();
    ~Owner() { engine->Stop(); }
  };
  // The language runs this initialisation once even when several threads make the first call
  // together.
  static Owner owner;
  return *owner.engine;
}

}  // namespace vmwp::vsphere
