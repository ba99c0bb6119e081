/*
 * Plays a SOAP endpoint over plain HTTP on a loopback port. An accept thread gives each connection
 * its own session thread, which reads a request, takes the method name from the envelope, records
 * the call and returns whatever the test's handler answers. Threads share one State, whose mutex
 * guards the calls, sessions and sockets. SoapResult and SoapFaultAnswer build the envelopes a
 * handler can return, and Client gives a GovClient aimed at this server.
 */
#include "support/soap_server.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fstream>
#include <sstream>

namespace vmwp::testsupport {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Held by shared_ptr in the server and in each thread. The acceptor needs io, and port needs the
// acceptor, so their order must stay.
struct CannedSoapServer::State {
  Handler handler;
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  unsigned short port = acceptor.local_endpoint().port();
  std::atomic<bool> stop{false};
  mutable std::mutex mu;
  std::vector<Call> calls;
  std::vector<std::thread> sessions;
  std::vector<std::shared_ptr<tcp::socket>> sockets;
};

namespace {

// The element name after <Body> (any prefix dropped).
std::string MethodOf(const std::string& body) {
  // Matching only the end of the tag accepts any prefix, as in "<soapenv:Body>".
  auto b = body.find("Body>");
  if (b == std::string::npos) return {};
  auto lt = body.find('<', b);
  if (lt == std::string::npos) return {};
  // The name ends at a space, '/' or '>': "<vim:Login xmlns=..." gives "vim:Login", and the prefix
  // is then cut to leave "Login".
  auto end = body.find_first_of(" >/", lt + 1);
  std::string name = body.substr(lt + 1, end - lt - 1);
  auto colon = name.find(':');
  return colon == std::string::npos ? name : name.substr(colon + 1);
}

// Declares the xsi prefix that SoapFaultAnswer uses for its type attribute.
constexpr const char* kEnvelopeStart =
    R"(<?xml version="1.0" encoding="UTF-8"?>)"
    R"(<soapenv:Envelope xmlns:soapenc="http://schemas.xmlsoap.org/soap/encoding/" )"
    R"(xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" )"
    R"(xmlns:xsd="http://www.w3.org/2001/XMLSchema" )"
    R"(xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><soapenv:Body>)";
constexpr const char* kEnvelopeEnd = "</soapenv:Body></soapenv:Envelope>";

}  // namespace

CannedSoapServer::CannedSoapServer(Handler handler) : state_(std::make_shared<State>()) {
  // Set before the accept thread starts, so sessions can read it without a lock.
  state_->handler = std::move(handler);
  accept_thread_ = std::thread([s = state_] {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(s->io);
      boost::system::error_code ec;
      s->acceptor.accept(*sock, ec);
      // The destructor's wake-up connection ends here and gets no session.
      if (s->stop || ec) return;
      std::lock_guard lock(s->mu);
      // Kept so that the destructor can shut down connections whose sessions are blocked in a
      // read.
      s->sockets.push_back(sock);
      s->sessions.emplace_back([s, sock] {
        boost::beast::flat_buffer buf;
        for (;;) {
          http::request<http::string_body> req;
          boost::system::error_code rec;
          http::read(*sock, buf, req, rec);
          if (rec || s->stop) return;
          Call call{MethodOf(req.body()), req.body()};
          {
            std::lock_guard l(s->mu);
            // Recorded before the handler runs, so a handler that looks at Calls() finds its own
            // call there.
            s->calls.push_back(call);
          }
          // Runs without mu, so the handler may call Calls(). Several connections can be in it at
          // once, so any state it shares needs its own lock.
          Answer a = s->handler(call);
          http::response<http::string_body> resp{static_cast<http::status>(a.status),
                                                 req.version()};
          resp.set(http::field::content_type, "text/xml; charset=utf-8");
          resp.body() = std::move(a.body);
          resp.keep_alive(req.keep_alive());
          // Computes Content-Length, so the body must be in place by now.
          resp.prepare_payload();
          http::write(*sock, resp, rec);
          if (rec) return;
        }
      });
    }
  });
}

CannedSoapServer::~CannedSoapServer() {
  state_->stop = true;
  boost::system::error_code ec;
  tcp::socket wake(state_->io);
  // Makes the blocking accept return, so that the thread sees stop.
  wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), state_->port), ec);
  accept_thread_.join();
  state_->acceptor.close(ec);
  std::vector<std::thread> sessions;
  {
    std::lock_guard lock(state_->mu);
    // Makes reads that wait for a next request return with an error, which ends their sessions.
    for (auto& s : state_->sockets) s->shutdown(tcp::socket::shutdown_both, ec);
    // The threads are moved out so that they can be joined without mu, which a session may still
    // need to record a call.
    sessions.swap(state_->sessions);
  }
  for (auto& t : sessions) t.join();
}

std::string CannedSoapServer::URL() const {
  return "http://127.0.0.1:" + std::to_string(state_->port) + "/sdk";
}

// Fills in the service content by hand. The ids set here are the ones a handler can expect in
// requests that use these objects.
vsphere::GovClient CannedSoapServer::Client(const std::string& api_type) const {
  vsphere::ServiceContent sc;
  sc.about.api_type = api_type;
  sc.property_collector = {"PropertyCollector", "propertyCollector"};
  sc.view_manager = {"ViewManager", "ViewManager"};
  sc.root_folder = {"Folder", "group-d1"};
  auto conn = std::make_shared<vsphere::Connection>(URL(), "8.0", vsphere::HttpSettings{});
  return vsphere::GovClient(vsphere::Vim(conn), sc, boost::urls::url(URL()));
}

std::vector<CannedSoapServer::Call> CannedSoapServer::Calls() const {
  std::lock_guard lock(state_->mu);
  return state_->calls;
}

std::vector<std::string> CannedSoapServer::Methods() const {
  std::vector<std::string> out;
  // Calls() returns a copy, so the loop runs without the lock; names come in the order the calls
  // were recorded.
  for (const Call& c : Calls()) out.push_back(c.method);
  return out;
}

// The inner text goes in as it is, so it must already be well-formed, escaped XML. With
// "CreateListView" the element becomes CreateListViewResponse.
CannedSoapServer::Answer SoapResult(std::string_view method, std::string_view inner) {
  std::string body = kEnvelopeStart;
  body += "<";
  body += method;
  body += R"(Response xmlns="urn:vim25">)";
  body += inner;
  body += "</";
  body += method;
  body += "Response>";
  body += kEnvelopeEnd;
  return {200, std::move(body)};
}

// For "NotAuthenticated" the detail element is NotAuthenticatedFault with xsi:type
// "NotAuthenticated". The text is not escaped. SOAP 1.1 over HTTP sends faults with status 500.
CannedSoapServer::Answer SoapFaultAnswer(std::string_view fault_type, std::string_view text) {
  std::string body = kEnvelopeStart;
  body += "<soapenv:Fault><faultcode>ServerFaultCode</faultcode><faultstring>";
  body += text;
  body += "</faultstring><detail><";
  body += fault_type;
  body += R"(Fault xmlns="urn:vim25" xsi:type=")";
  body += fault_type;
  body += R"("></)";
  body += fault_type;
  body += "Fault></detail></soapenv:Fault>";
  body += kEnvelopeEnd;
  return {500, std::move(body)};
}

// The path is relative to the fixtures directory; a file that cannot be opened gives an empty
// string.
std::string ReadFixture(const std::string& rel) {
  std::ifstream in(std::string(VMWP_FIXTURES_DIR) + "/" + rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace vmwp::testsupport
