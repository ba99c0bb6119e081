/*
 * Turns vSphere calls into SOAP requests over HTTP, and the answers into parsed trees or errors.
 * BuildEnvelope wraps a call, Connection::Request adds the headers, Send posts it, and
 * Document::Parse decodes the answer or turns a fault into a SoapFault. An answer from the server
 * may renew the session cookie, which the next request then carries; threads share cookie and
 * version under one mutex. Send may take a repeated read from SharedAnswers instead of the server.
 * Post and Start stop before decoding and hand back the raw answer.
 */
#include "vsphere/soap.h"

#include <algorithm>
#include <cctype>

#include "core/pass_tally.h"
#include "vsphere/xml.h"

namespace vmwp::vsphere {

namespace {
std::string StandardFaultText(std::string_view type) {
  if (type == "NotAuthenticated") return "The session is not authenticated.";
  if (type == "InvalidLogin")
    return "Cannot complete login due to an incorrect user name or password.";
  if (type.empty()) return "unknown fault";
  return std::string(type);
}
}  // namespace

std::string SoapFault::What() const {
  // With neither code nor text, a fault of type NotAuthenticated reads "ServerFaultCode: The
  // session is not authenticated.", which holds the sentence IsNotAuthenticated searches for.
  std::string code = code_.empty() ? "ServerFaultCode" : code_;
  return code + ": " + (text_.empty() ? StandardFaultText(type_) : text_);
}

bool IsNotAuthenticated(const Error& err) {
  if (const auto* f = ErrorAs<SoapFault>(err); f && f->FaultType() == "NotAuthenticated") {
    return true;
  }
  return err && ErrorText(err).find("The session is not authenticated") != std::string::npos;
}

pugi::xml_node Document::ReturnVal() const { return xml::Child(response_, "returnval"); }

Result<std::unique_ptr<Document>> Document::Parse(std::string body, std::string_view method,
                                                  long http_status) {
  // Built on the heap before parsing because the tree keeps pointers into buffer_: moving a short
  // string later would move its characters and leave the nodes dangling.
  auto doc = std::make_unique<Document>();
  doc->buffer_ = std::move(body);
  pugi::xml_parse_result r = doc->doc_.load_buffer_inplace(
      doc->buffer_.data(), doc->buffer_.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!r) {
    return MakeError("cannot decode SOAP response to " + std::string(method) + ": " +
                     r.description() + " at offset " + std::to_string(r.offset));
  }
  pugi::xml_node env = doc->doc_.document_element();
  pugi::xml_node body_node = xml::Child(env, "Body");
  if (xml::LocalName(env.name()) != "Envelope" || !body_node) {
    return MakeError("cannot decode SOAP response to " + std::string(method) +
                     ": no SOAP envelope (HTTP status " + std::to_string(http_status) + ")");
  }
  // The HTTP status does not decide here: SOAP faults usually come with status 500, and their body
  // still has to be read for the fault type.
  if (pugi::xml_node fault = xml::Child(body_node, "Fault")) {
    std::string type;
    if (pugi::xml_node detail = xml::Child(fault, "detail")) {
      pugi::xml_node d = detail.first_child();
      while (d && d.type() != pugi::node_element) d = d.next_sibling();
      // The xsi:type names the fault. Without it the element name serves, less its suffix:
      // NotAuthenticatedFault gives NotAuthenticated. A detail with no element inside leaves the
      // type empty.
      if (d) {
        type = std::string(xml::XsiType(d));
        if (type.empty()) {
          std::string_view n = xml::LocalName(d.name());
          if (n.ends_with("Fault")) n.remove_suffix(5);
          type = std::string(n);
        }
      }
    }
    return Error(std::make_shared<SoapFault>(
        std::string(xml::Text(xml::Child(fault, "faultcode"))),
        std::string(xml::Text(xml::Child(fault, "faultstring"))), std::move(type), http_status));
  }
  std::string want(method);
  want += "Response";
  // Methods that return nothing still answer with this element, so a Logout succeeds on a bare
  // LogoutResponse, and ReturnVal() is then an empty node.
  doc->response_ = xml::Child(body_node, want);
  if (!doc->response_) {
    return MakeError("cannot decode SOAP response to " + std::string(method) + ": no <" + want +
                     "> element (HTTP status " + std::to_string(http_status) + ")");
  }
  return doc;
}

std::string BuildEnvelope(std::string_view method, const ManagedObjectReference& self,
                          std::string_view inner) {
  // Only the target reference goes through the writer; method and inner are copied as they are, so
  // inner must already be well-formed XML.
  std::string out;
  out.reserve(160 + method.size() * 2 + self.value.size() + inner.size());
  out += R"(<?xml version="1.0" encoding="UTF-8"?>)";
  out += R"(<Envelope xmlns="http://schemas.xmlsoap.org/soap/envelope/"><Body><)";
  out += method;
  out += R"( xmlns="urn:vim25">)";
  xml::Writer(out).Ref("_this", self.type, self.value);
  out += inner;
  out += "</";
  out += method;
  out += "></Body></Envelope>";
  return out;
}

Connection::Connection(std::string url, std::string version, HttpSettings settings)
    : url_(RedactURL(url)), http_(std::move(settings)), version_(std::move(version)) {}

std::string Connection::Version() const {
  std::lock_guard l(mu_);
  return version_;
}

Error Connection::SetVersion(std::string version) {
  // An empty version passes, since all_of is true for no characters, and Request then leaves out
  // the SOAPAction header. A line break is refused, so the text cannot end the header early. The
  // unsigned char parameter keeps isalnum defined for bytes above 127.
  const bool plain = std::all_of(version.begin(), version.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '.' || c == '-' || c == '_';
  });
  if (!plain || version.size() > 64) {
    return MakeError("invalid API version in the server's answer");
  }
  std::lock_guard l(mu_);
  version_ = std::move(version);
  return nullptr;
}

std::string Connection::Cookie() const {
  std::lock_guard l(mu_);
  return cookie_;
}

HttpRequest Connection::Request(std::string body) const {
  HttpRequest req;
  req.method = "POST";
  req.url = url_;
  req.body = std::move(body);
  req.headers.emplace_back("Content-Type", R"(text/xml; charset="utf-8")");
  std::lock_guard l(mu_);
  if (!version_.empty()) req.headers.emplace_back("SOAPAction", "urn:vim25/" + version_);
  if (!cookie_.empty()) req.headers.emplace_back("Cookie", cookie_);
  return req;
}

void Connection::KeepCookie(const HttpResponse& resp) const {
  for (const std::string& sc : resp.set_cookies) {
    // Keep "name=value" exactly as sent (real servers quote the value); drop the attributes.
    std::string_view v(sc);
    // For example vmware_soap_session="abc"; Path=/ is cut to vmware_soap_session="abc". Without a
    // semicolon find gives npos and the whole text stays.
    v = v.substr(0, v.find(';'));
    if (v.starts_with("vmware_soap_session=")) {
      std::lock_guard l(mu_);
      cookie_ = std::string(v);
    }
  }
}

Result<HttpResponse> Connection::Send(const Context& ctx, const HttpRequest& req) const {
  auto send = [&]() -> Result<HttpResponse> {
    CountSoapRequest();  // on the caller's thread, which holds the pass's tally
    auto resp = http_.Do(req, ctx);
    if (resp) KeepCookie(*resp);
    return resp;
  };
  SharedAnswers* shared = SharedAnswers::Current();
  // On a hit the lambda never runs, so no request is counted and no cookie is read. As the cookie
  // is part of the key, a new session starts with no kept answers.
  if (shared == nullptr || !SharedAnswers::Shareable(req.body)) return send();
  // One session's answers: the server's URL and the session cookie.
  return shared->Get(url_ + '\n' + Cookie(), req.body, send);
}

Result<HttpResponse> Connection::Post(const Context& ctx, std::string body) const {
  return Send(ctx, Request(std::move(body)));
}

void Connection::Start(const Context& ctx, std::string body, HttpClient::Completion done) const {
  CountSoapRequest();
  http_.Start(Request(std::move(body)), ctx,
              [this, done = std::move(done)](Result<HttpResponse> resp) {
                if (resp) KeepCookie(*resp);
                done(std::move(resp));
              });
}

namespace {

// The method of an envelope written by BuildEnvelope or EncodePropertyQuery.
std::string_view EnvelopeMethod(std::string_view envelope) {
  constexpr std::string_view kBody = "<Body><";
  const std::size_t at = envelope.find(kBody);
  if (at == std::string_view::npos) return {};
  std::string_view rest = envelope.substr(at + kBody.size());
  return rest.substr(0, rest.find_first_of(" >"));
}

// An answer that any caller of the same envelope would get alike: whole, and neither a fault
// nor a property the session lost ("NotAuthenticated" in a missing property's fault).
bool Keepable(const HttpResponse& answer) {
  const std::string_view body = answer.body;
  return answer.status == 200 && body.size() <= SharedAnswers::kMaxAnswerBytes &&
         body.find("<token>") == std::string_view::npos &&
         body.find("Fault>") == std::string_view::npos &&
         body.find("NotAuthenticated") == std::string_view::npos;
}

}  // namespace

bool SharedAnswers::Shareable(std::string_view envelope) {
  const std::string_view method = EnvelopeMethod(envelope);
  if (method != "RetrievePropertiesEx" && method != "RetrieveProperties" &&
      method != "QueryAssignedLicenses") {
    return false;
  }
  // A list, container or inventory view is the object of a retrieval over it.
  return envelope.find(R"(View">)") == std::string_view::npos;
}

Result<HttpResponse> SharedAnswers::Get(const std::string& session, const std::string& envelope,
                                        const std::function<Result<HttpResponse>()>& send) {
  std::string key = session;
  key += '\n';
  key += envelope;
  std::shared_ptr<Slot> slot;
  {
    // mu_ guards the map and the totals, and is let go before waiting on the slot, so a slow
    // request holds up only callers of the same envelope. Below, mu_ is taken while slot->mu is
    // held; waiting for a slot while holding mu_ would reverse that order and could deadlock.
    std::lock_guard lock(mu_);
    auto& s = slots_[key];
    if (!s) s = std::make_shared<Slot>();
    slot = s;
  }
  std::lock_guard asking(slot->mu);
  if (slot->kept) {
    std::lock_guard lock(mu_);
    ++hits_;
    return slot->answer;
  }
  // Kept from the second asker on: what one host alone reads (its machines) is never held.
  const bool again = slot->asked++ > 0;
  // The first ask finds asked at 0 and is not kept, the second finds 1 and may be, and the third
  // is then a hit. A failed send counts as an ask too.
  Result<HttpResponse> answer = send();
  if (!again || !answer || !Keepable(*answer)) return answer;
  std::lock_guard lock(mu_);
  // With the default bound of 16 MiB and at most 256 KiB an answer, at least 64 answers fit. Past
  // the bound the caller still gets its answer; nothing is evicted to make room.
  if (bytes_ + answer->body.size() <= maxBytes_) {
    bytes_ += answer->body.size();
    slot->answer = *answer;
    slot->kept = true;
  }
  return answer;
}

std::size_t SharedAnswers::Hits() const {
  std::lock_guard lock(mu_);
  return hits_;
}

Result<std::unique_ptr<Document>> Connection::Call(const Context& ctx, std::string_view method,
                                                   const ManagedObjectReference& self,
                                                   std::string_view inner) const {
  HttpRequest req = Request(BuildEnvelope(method, self, inner));
  req.long_poll = method == "WaitForUpdatesEx";
  auto resp = Send(ctx, req);
  if (!resp) return resp.error();
  return Document::Parse(std::move(resp->body), method, resp->status);
}

}  // namespace vmwp::vsphere
