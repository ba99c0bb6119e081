#pragma once
// SOAP transport of the vSphere Web Services API: envelopes, faults, the session cookie.
#include <pugixml.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/thread_scope.h"
#include "vsphere/http_client.h"

namespace vmwp::vsphere {

// A managed-object reference: type and opaque id (any characters).
struct ManagedObjectReference {
  std::string type;
  std::string value;
  [[nodiscard]] bool empty() const { return value.empty(); }
  friend bool operator==(const ManagedObjectReference&, const ManagedObjectReference&) = default;
};

// A SOAP fault answered by the server. `fault_type` is the vSphere fault (NotAuthenticated,
// InvalidLogin, ...) taken from the detail element; `fault_string` is the server's text, which
// some servers leave empty.
class SoapFault : public ErrorBase {
 public:
  SoapFault(std::string code, std::string text, std::string type, long http_status)
      : code_(std::move(code)),
        text_(std::move(text)),
        type_(std::move(type)),
        http_status_(http_status) {}
  // "ServerFaultCode: <text>"; an empty text is replaced by the standard sentence of the fault
  // type so that callers matching on text (for example "The session is not authenticated") work
  // with every server.
  [[nodiscard]] std::string What() const override;
  [[nodiscard]] const std::string& FaultCode() const { return code_; }
  [[nodiscard]] const std::string& FaultString() const { return text_; }
  [[nodiscard]] const std::string& FaultType() const { return type_; }
  [[nodiscard]] long HttpStatus() const { return http_status_; }

 private:
  std::string code_, text_, type_;
  long http_status_;
};

// Whether the error chain holds a NotAuthenticated fault or the server's text for it.
[[nodiscard]] bool IsNotAuthenticated(const Error& err);

// A decoded SOAP response: owns the body text (parsed in place) and points at the method's
// response element (e.g. <RetrievePropertiesExResponse>).
class Document {
 public:
  Document() = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  [[nodiscard]] pugi::xml_node Response() const { return response_; }
  // The first <returnval> of the response, empty when there is none.
  [[nodiscard]] pugi::xml_node ReturnVal() const;

  // Parses a response body; a SOAP fault becomes a SoapFault error, any other body without
  // "<method>Response" a decoding error.
  static Result<std::unique_ptr<Document>> Parse(std::string body, std::string_view method,
                                                 long http_status);

 private:
  std::string buffer_;
  pugi::xml_document doc_;
  pugi::xml_node response_;
};

// Writes "<Envelope ...><Body><METHOD xmlns="urn:vim25"><_this type=T>V</_this>" + inner +
// "</METHOD></Body></Envelope>".
std::string BuildEnvelope(std::string_view method, const ManagedObjectReference& self,
                          std::string_view inner);

// Answers to read-only calls kept for one scope (a pass of a kind), so that the targets of a
// vCenter that read the same objects alike (their cluster, networks, licences) ask the server
// once: a call whose envelope equals one already answered in the same session takes that answer
// instead of a request. Only what reads alike whoever asks is kept: property retrievals and the
// licence-assignment query, over no view (a view is its caller's own), answered whole in one
// page (a continuation token is used up by its first reader), without a fault, up to a size
// bound per answer and in all; and only once a second caller asks for it, so that what one
// target alone reads is not held. Callers asking for the same envelope at once wait in turn.
// A thread's calls use the answers of the `Use` it is in.
class SharedAnswers {
 public:
  static constexpr std::size_t kMaxAnswerBytes = 256 * 1024;
  static constexpr std::size_t kDefaultMaxBytes = 16 * 1024 * 1024;

  explicit SharedAnswers(std::size_t maxBytes = kDefaultMaxBytes) : maxBytes_(maxBytes) {}
  SharedAnswers(const SharedAnswers&) = delete;
  SharedAnswers& operator=(const SharedAnswers&) = delete;

  // While alive, the calls of this thread share `answers` (null: none); the previous ones apply
  // again after.
  using Use = ThreadScope<SharedAnswers>;
  // The answers the calls of this thread share; null outside a Use.
  static SharedAnswers* Current() { return Use::Current(); }

  // Whether an envelope reads alike whoever sends it (see the class comment).
  static bool Shareable(std::string_view envelope);

  // The kept answer to `envelope` in `session`, else `send()`'s, kept when it qualifies.
  Result<HttpResponse> Get(const std::string& session, const std::string& envelope,
                           const std::function<Result<HttpResponse>()>& send);

  // Answers taken from the kept ones instead of the server.
  [[nodiscard]] std::size_t Hits() const;

 private:
  struct Slot {
    std::mutex mu;  // held while the envelope is asked for
    int asked = 0;  // answers taken from the server
    bool kept = false;
    HttpResponse answer;
  };
  const std::size_t maxBytes_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Slot>> slots_;  // by session and envelope
  std::size_t bytes_ = 0;
  std::size_t hits_ = 0;
};

// One SOAP connection to a server's /sdk endpoint. It keeps the session cookie the server sets
// and echoes it verbatim. Safe for concurrent calls.
class Connection {
 public:
  // `url` is "https://host[:port]/sdk" (user information is ignored); `version` is the API
  // version for the SOAPAction header ("urn:vim25/<version>").
  Connection(std::string url, std::string version, HttpSettings settings);

  // POSTs one call and decodes the response; runs under `ctx`.
  Result<std::unique_ptr<Document>> Call(const Context& ctx, std::string_view method,
                                         const ManagedObjectReference& self,
                                         std::string_view inner) const;
  // POSTs a prepared envelope (no decoding).
  Result<HttpResponse> Post(const Context& ctx, std::string body) const;
  // The same without waiting: `done` gets the response on the HTTP engine's thread (it must not
  // block; decode elsewhere) or on this one when the request cannot start. The session cookie
  // is taken from the response before `done` runs; the connection must stay until then.
  void Start(const Context& ctx, std::string body, HttpClient::Completion done) const;

  [[nodiscard]] const std::string& URL() const { return url_; }
  [[nodiscard]] std::string Version() const;
  // Fails, leaving the version unchanged, for a text that is not a plain version ("8.0.2.0"):
  // it goes into a request header.
  [[nodiscard]] Error SetVersion(std::string version);
  [[nodiscard]] std::string Cookie() const;

 private:
  HttpRequest Request(std::string body) const;
  // Counts, sends and keeps the session cookie of the answer.
  Result<HttpResponse> Send(const Context& ctx, const HttpRequest& req) const;
  void KeepCookie(const HttpResponse& resp) const;

  std::string url_;
  HttpClient http_;
  mutable std::mutex mu_;
  std::string version_;
  mutable std::string cookie_;  // "name=value" of the session cookie
};

}  // namespace vmwp::vsphere
