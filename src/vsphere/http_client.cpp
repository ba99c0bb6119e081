#include "vsphere/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

namespace vmwp::vsphere {
namespace {

// Idle transfer handles a client keeps for its next calls.
constexpr std::size_t kMaxIdleHandles = 4;

// One share handle for the process, for DNS results only. libcurl's shared connection cache is
// not thread-safe, so connections stay with the transfer handle that opened them; shared TLS
// sessions are not shared either: with OpenSSL 3 one thread resuming a cached session reads its
// certificate chain while another frees it. curl calls the lock functions around every shared
// datum.
class CurlShare {
 public:
  CurlShare() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlShare::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlShare::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  CurlShare(const CurlShare&) = delete;
  CurlShare& operator=(const CurlShare&) = delete;
  // Lives for the whole process: easy handles of other static objects may still use it at exit.
  CURLSH* get() const { return share_; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlShare*>(user)->locks_[Index(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<CurlShare*>(user)->locks_[Index(data)].unlock();
  }
  static std::size_t Index(curl_lock_data d) {
    auto i = static_cast<std::size_t>(d);
    return i < kLocks ? i : 0;
  }
  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> locks_;
};

CURLSH* Share() {
  static CurlShare* share = new CurlShare();  // never destroyed: see CurlShare
  return share->get();
}

struct Transfer {
  HttpResponse* resp;
  const Context* ctx;
  std::size_t max_body;
  bool too_large = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  if (len > t->max_body - std::min(t->max_body, t->resp->body.size())) {
    t->too_large = true;
    return 0;  // curl ends the transfer with a write error
  }
  t->resp->body.append(data, len);
  return len;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\r' || s.back() == '\n' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

bool HeaderIs(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  }
  return true;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new status line (redirect or 100 Continue): start the header set afresh.
    t->resp->set_cookies.clear();
    t->resp->content_type.clear();
    auto sp = line.find(' ');
    t->resp->status_text =
        sp == std::string_view::npos ? "" : std::string(Trim(line.substr(sp + 1)));
  } else if (HeaderIs(line, "set-cookie")) {
    t->resp->set_cookies.emplace_back(Trim(line.substr(11)));
  } else if (HeaderIs(line, "content-type")) {
    t->resp->content_type = std::string(Trim(line.substr(13)));
  }
  return size * n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Cancelled() ? 1 : 0;
}

}  // namespace

std::string RedactURL(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  auto start = scheme + 3;
  auto end = url.find_first_of("/?#", start);
  auto authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += authority.substr(at + 1);
  if (end != std::string_view::npos) out += url.substr(end);
  return out;
}

struct HttpClient::Handle {
  explicit Handle(CURL* c) : curl(c) {}
  ~Handle() { curl_easy_cleanup(curl); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  CURL* curl;
};

HttpClient::HttpClient(HttpSettings settings) : settings_(std::move(settings)) { (void)Share(); }

HttpClient::~HttpClient() = default;

std::unique_ptr<HttpClient::Handle> HttpClient::Take() const {
  {
    std::lock_guard l(mu_);
    if (!idle_.empty()) {
      auto h = std::move(idle_.back());
      idle_.pop_back();
      // Options back to their defaults; the handle keeps its open connections.
      curl_easy_reset(h->curl);
      return h;
    }
  }
  CURL* c = curl_easy_init();
  return c == nullptr ? nullptr : std::make_unique<Handle>(c);
}

void HttpClient::Give(std::unique_ptr<Handle> h) const {
  std::lock_guard l(mu_);
  if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(h));
}

Result<HttpResponse> HttpClient::Do(const HttpRequest& req, const Context& ctx) const {
  auto h = Take();
  if (!h) return Error(std::make_shared<TransportError>("cannot create HTTP transfer"));
  struct giveBack {
    const HttpClient* client;
    std::unique_ptr<Handle>& h;
    ~giveBack() { client->Give(std::move(h)); }
  } give_back{this, h};
  CURL* c = h->curl;
  HttpResponse resp;
  Transfer t{&resp, &ctx, settings_.max_body_bytes};
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  // User information stays out of the request: curl would otherwise send it as Basic auth.
  std::string url = RedactURL(req.url);
  curl_easy_setopt(c, CURLOPT_SHARE, Share());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf.data());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(settings_.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.request_timeout.count()));
  if (settings_.stall_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings_.stall_timeout.count()));
  }
  curl_easy_setopt(c, CURLOPT_EXPECT_100_TIMEOUT_MS,
                   static_cast<long>(settings_.expect_continue_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, static_cast<long>(settings_.keep_alive.count()));
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, static_cast<long>(settings_.keep_alive.count()));
  curl_easy_setopt(c, CURLOPT_MAXCONNECTS, settings_.max_idle_connections);
  curl_easy_setopt(c, CURLOPT_MAXAGE_CONN,
                   static_cast<long>(settings_.idle_connection_timeout.count()));
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  // Proxy: curl reads http_proxy / https_proxy / no_proxy from the environment by default.
  if (settings_.tls.insecure_skip_verify) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings_.tls.ca_bundle_path.empty()) {
      curl_easy_setopt(c, CURLOPT_CAINFO, settings_.tls.ca_bundle_path.c_str());
    }
  }

  curl_slist* headers = nullptr;
  std::vector<std::string> lines;
  lines.reserve(req.headers.size() + 1);
  for (const auto& [k, v] : req.headers) lines.push_back(k + ": " + v);
  lines.emplace_back("Expect:");  // small SOAP bodies: no 100-continue round trip
  for (const auto& l : lines) headers = curl_slist_append(headers, l.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hguard(headers, &curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (req.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (req.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    std::string text = rc == CURLE_ABORTED_BY_CALLBACK ? "context canceled"
                       : t.too_large                   ? "response body larger than " +
                                           std::to_string(settings_.max_body_bytes) + " bytes"
                       : errbuf[0] != 0 ? std::string(errbuf.data())
                                        : curl_easy_strerror(rc);
    return Error(std::make_shared<TransportError>(
        std::string(req.method == "POST" ? "Post" : "Get") + " \"" + url + "\": " + text));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  if (resp.status_text.empty() || !resp.status_text.starts_with(std::to_string(resp.status))) {
    resp.status_text = std::to_string(resp.status);
  }
  return resp;
}

const HttpClient& SharedHttpClient(const TlsSettings& tls) {
  static std::mutex mu;
  // Process-wide, never destroyed: callers hold references. A reload that changes the settings
  // adds one client; there are only ever a handful of distinct settings.
  static auto* clients = new std::vector<std::pair<TlsSettings, const HttpClient*>>();
  std::lock_guard l(mu);
  for (const auto& [settings, client] : *clients) {
    if (settings == tls) return *client;
  }
  HttpSettings s;
  s.tls = tls;
  clients->emplace_back(tls, new HttpClient(s));
  return *clients->back().second;
}

}  // namespace vmwp::vsphere
