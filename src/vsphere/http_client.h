#pragma once
// HTTPS client for the vSphere endpoints: a set of transfer settings over the HTTP engine
// (vsphere/engine.h), which owns every connection; calls to one server reuse its connections.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace vmwp::vsphere {

inline constexpr std::size_t kDefaultMaxBodyBytes = std::size_t{256} << 20;

struct TlsSettings {
  // Accept any server certificate (configuration key insecureSkipVerify).
  bool insecure_skip_verify = false;
  // PEM bundle of trusted CAs; empty uses the system store.
  std::string ca_bundle_path;

  friend bool operator==(const TlsSettings&, const TlsSettings&) = default;
};

struct HttpSettings {
  TlsSettings tls;
  std::chrono::milliseconds connect_timeout{30000};
  // Longest whole transfer; zero sets no bound (large retrievals run as long as data flows).
  std::chrono::milliseconds request_timeout{30000};
  // A transfer that receives nothing for this long fails; zero disables the check.
  std::chrono::seconds stall_timeout{0};
  // Longest response body, counted after decompression.
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
  std::chrono::milliseconds expect_continue_timeout{1000};
  std::chrono::seconds keep_alive{30};
  std::chrono::seconds idle_connection_timeout{90};
  long max_idle_connections = 100;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Ends the request (queued or in flight) when reached; the default sets none. The settings'
  // time-outs hold as well.
  std::chrono::steady_clock::time_point deadline{};
  // A long poll (WaitForUpdatesEx): the server holds it, idle, until something changes. It does
  // not count against the cap on transfers in flight per server, which long polls would
  // otherwise fill (a listener per host), starving every other request of that server.
  bool long_poll = false;
};

struct HttpResponse {
  long status = 0;
  // Status code and reason phrase, as in "404 Not Found".
  std::string status_text;
  std::string content_type;
  std::vector<std::string> set_cookies;  // every Set-Cookie header value, verbatim
  std::string body;
};

// A transport failure (no HTTP response): connection refused, TLS failure, time-out, cancelled.
class TransportError : public ErrorBase {
 public:
  explicit TransportError(std::string text) : text_(std::move(text)) {}
  [[nodiscard]] std::string What() const override { return text_; }

 private:
  std::string text_;
};

class Engine;

// Safe for concurrent calls: every call is a transfer of the engine, which runs them side by side
// (within its cap per server) and reuses connections.
class HttpClient {
 public:
  using Completion = std::function<void(Result<HttpResponse>)>;

  // `engine` (borrowed, outlives the client) runs the transfers; null: the process's engine.
  explicit HttpClient(HttpSettings settings, Engine* engine = nullptr);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  // Sends one request and reads the whole response. User information in the URL is never sent
  // as credentials. A cancelled context ends the transfer and the wait at once.
  [[nodiscard]] Result<HttpResponse> Do(const HttpRequest& req,
                                        const Context& ctx = Context::Background()) const;
  // Starts one request and returns at once; `done` gets the outcome, on the engine's thread
  // (it must not block) or on this one when the request cannot start.
  void Start(HttpRequest req, const Context& ctx, Completion done) const;
  [[nodiscard]] const HttpSettings& Settings() const { return settings_; }

 private:
  HttpSettings settings_;
  Engine* engine_;
};

// The process-wide HTTP client for the plain GETs (service versions, health probe) with the
// given certificate-verification settings: one client per distinct setting, kept for the process.
const HttpClient& SharedHttpClient(const TlsSettings& tls);

// "scheme://host[:port]/path" of a URL with its user information removed, for error texts.
std::string RedactURL(std::string_view url);

}  // namespace vmwp::vsphere
