#pragma once
// HTTPS client for the vSphere endpoints on libcurl. Every client keeps its own transfer handles,
// so its calls reuse their TCP/TLS connections; DNS results are shared by all.
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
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

// Safe for concurrent calls: each call takes an idle transfer handle of this client (or a new
// one) and gives it back afterwards, so one handle, and the connection it holds, never serves two
// calls at once.
class HttpClient {
 public:
  explicit HttpClient(HttpSettings settings);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  // Sends one request and reads the whole response. User information in the URL is never sent
  // as credentials. A cancelled context aborts the transfer.
  [[nodiscard]] Result<HttpResponse> Do(const HttpRequest& req,
                                        const Context& ctx = Context::Background()) const;
  [[nodiscard]] const HttpSettings& Settings() const { return settings_; }

 private:
  struct Handle;
  std::unique_ptr<Handle> Take() const;
  void Give(std::unique_ptr<Handle> h) const;

  HttpSettings settings_;
  mutable std::mutex mu_;
  mutable std::vector<std::unique_ptr<Handle>> idle_;
};

// The process-wide HTTP client for the plain GETs (service versions, health probe) with the
// given certificate-verification settings: one client per distinct setting, kept for the process.
const HttpClient& SharedHttpClient(const TlsSettings& tls);

// "scheme://host[:port]/path" of a URL with its user information removed, for error texts.
std::string RedactURL(std::string_view url);

}  // namespace vmwp::vsphere
