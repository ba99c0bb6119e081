#pragma once
// HTTPS client for the vSphere endpoints on libcurl. All clients share one curl share handle, so
// connections, DNS results and TLS sessions are reused across requests and threads.
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace vmwp::vsphere {

struct TlsSettings {
  // Accept any server certificate (configuration key insecureSkipVerify).
  bool insecure_skip_verify = false;
  // PEM bundle of trusted CAs; empty uses the system store.
  std::string ca_bundle_path;
};

struct HttpSettings {
  TlsSettings tls;
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds request_timeout{30000};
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

class HttpClient {
 public:
  explicit HttpClient(HttpSettings settings);
  // Sends one request and reads the whole response. User information in the URL is never sent
  // as credentials. A cancelled context aborts the transfer.
  [[nodiscard]] Result<HttpResponse> Do(const HttpRequest& req,
                                        const Context& ctx = Context::Background()) const;
  [[nodiscard]] const HttpSettings& Settings() const { return settings_; }

 private:
  HttpSettings settings_;
};

// The process-wide HTTP client for the plain GETs (service versions, health probe), created on
// first use with the given certificate-verification settings; later calls return the same client.
const HttpClient& SharedHttpClient(const TlsSettings& tls);

// "scheme://host[:port]/path" of a URL with its user information removed, for error texts.
std::string RedactURL(std::string_view url);

}  // namespace vmwp::vsphere
