/*
 * Passes HTTP requests, together with one client's settings, to an engine that runs them, either
 * waiting for the response or handing the outcome to a completion. Callers that differ in nothing
 * but TLS settings can share clients kept for the process. A separate helper strips user
 * information from URLs.
 */
#include "vsphere/http_client.h"

#include <mutex>

#include "vsphere/engine.h"

namespace vmwp::vsphere {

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

HttpClient::HttpClient(HttpSettings settings, Engine* engine)
    : settings_(std::move(settings)), engine_(engine != nullptr ? engine : &DefaultEngine()) {}

HttpClient::~HttpClient() { engine_->CloseIdleConnections(); }

Result<HttpResponse> HttpClient::Do(const HttpRequest& req, const Context& ctx) const {
  return engine_->Do(req, settings_, ctx);
}

void HttpClient::Start(HttpRequest req, const Context& ctx, Completion done) const {
  engine_->Submit(std::move(req), settings_, ctx, std::move(done));
}

const HttpClient& SharedHttpClient(const TlsSettings& tls) {
  static std::mutex mu;
  // Process-wide, never destroyed: callers hold references. A reload that changes the settings
  // adds one client; there are only ever a handful of distinct settings.
  static auto* clients = new std::vector<std::pair<TlsSettings, const HttpClient*>>();
  // Held across search and insertion, so two first callers with equal settings get the same
  // client. Growth of the vector moves only pointers; references handed out stay valid.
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
