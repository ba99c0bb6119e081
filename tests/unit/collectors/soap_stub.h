/*
 * Runs a small HTTP server on its own threads: one accepts connections, and each connection gets a
 * session thread that loops over its requests. A test queues bodies under method names and makes a
 * client for the port; a session then extracts the method from the request, records the call and
 * sends the front of that method's queue. One mutex guards the queues and the call log, which the
 * test and the sessions share. A session ends when reading or writing fails, normally because the
 * client closed its connection, and the destructor waits for that, so clients must be released
 * before the stub.
 */
#pragma once
// A SOAP endpoint on loopback that answers each call from canned response bodies queued per
// method name, and records the method and body of every call. For collectors whose retrievals
// are checked request by request.
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vsphere/client.h"

namespace vmwp::testing {

// The envelope of a successful answer of `method` with `returnval` as its inner XML.
inline std::string SoapAnswer(const std::string& method, const std::string& inner) {
  // The inner XML is inserted unescaped, so it must already be well formed. The method names the
  // response element: DestroyView gives DestroyViewResponse.
  return R"(<?xml version="1.0" encoding="UTF-8"?>)"
         R"(<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" )"
         R"(xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><soapenv:Body><)" +
         method + R"(Response xmlns="urn:vim25">)" + inner + "</" + method +
         "Response></soapenv:Body></soapenv:Envelope>";
}

// A RetrievePropertiesEx or ContinueRetrievePropertiesEx answer: `objects` (each an <objects>
// element) and a continuation token when `token` is not empty.
inline std::string PropertiesPage(const std::string& method, const std::string& objects,
                                  const std::string& token = "") {
  std::string inner = "<returnval>";
  // The token precedes the objects, as in the vim25 RetrieveResult type.
  if (!token.empty()) inner += "<token>" + token + "</token>";
  return SoapAnswer(method, inner + objects + "</returnval>");
}

namespace asio = boost::asio;

class SoapStub {
  using tcp = asio::ip::tcp;

 public:
  struct Call {
    std::string method, body;
  };

  // Port 0 lets the system pick a free port, which is read back before the accept thread starts.
  // The acceptor already listens by then, so a client can connect at once.
  SoapStub() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~SoapStub() {
    // The flag is set before the throwaway connection that wakes the blocking accept; the other
    // way round, the loop could take that connection for a client and block again. The accept
    // thread is joined first because it appends to sessions_ without a lock.
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket s(io_);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    accept_thread_.join();
    for (auto& t : sessions_) t.join();
  }
  SoapStub(const SoapStub&) = delete;
  SoapStub& operator=(const SoapStub&) = delete;

  // Queues the next answer to `method`; a method with nothing queued answers a fault.
  void Answer(const std::string& method, std::string body) {
    std::lock_guard lock(mu_);
    answers_[method].push_back(std::move(body));
  }
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> Methods() const {
    std::vector<std::string> out;
    // Goes through Calls() and takes no lock itself, as mu_ is not recursive.
    for (const Call& c : Calls()) out.push_back(c.method);
    return out;
  }
  // A logged-in client of this endpoint (no login exchange: the stub keeps no session).
  vsphere::GovClient Client(const std::string& apiType = "HostAgent") const {
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/sdk";
    vsphere::ServiceContent sc;
    sc.about.api_type = apiType;
    sc.property_collector = {"PropertyCollector", "propertyCollector"};
    sc.view_manager = {"ViewManager", "ViewManager"};
    auto conn = std::make_shared<vsphere::Connection>(url, "8.0", vsphere::HttpSettings{});
    return vsphere::GovClient(vsphere::Vim(conn), sc, boost::urls::url(url));
  }

 private:
  static constexpr const char* kFault =
      R"(<?xml version="1.0" encoding="UTF-8"?><soapenv:Envelope )"
      R"(xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/"><soapenv:Body><soapenv:Fault>)"
      R"(<faultcode>ServerFaultCode</faultcode><faultstring>no canned answer</faultstring>)"
      R"(</soapenv:Fault></soapenv:Body></soapenv:Envelope>)";

  static std::string MethodOf(const std::string& body) {
    // Takes the first element after the opening Body tag and strips its namespace prefix, so
    // urn:DestroyView gives DestroyView. A request without a body gives an empty name, which is
    // recorded too.
    auto at = body.find("Body>");
    if (at == std::string::npos) return "";
    at = body.find('<', at);
    if (at == std::string::npos) return "";
    auto end = body.find_first_of(" />", at + 1);
    std::string name = body.substr(at + 1, end - at - 1);
    if (auto colon = name.find(':'); colon != std::string::npos) name = name.substr(colon + 1);
    return name;
  }

  void AcceptLoop() {
    for (;;) {
      tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (stop_ || ec) return;
      sessions_.emplace_back([this, sock = std::move(s)]() mutable { Serve(std::move(sock)); });
    }
  }

  void Serve(tcp::socket sock) {
    namespace http = boost::beast::http;
    // The buffer outlives a single request because a read may already hold bytes of the next one
    // on the same connection.
    boost::beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      http::read(sock, buf, req, ec);
      if (ec) return;
      const std::string method = MethodOf(req.body());
      std::string answer;
      {
        // Recording the call and taking its answer happen under one lock, so concurrent sessions
        // see the queue in the order of the call log.
        std::lock_guard lock(mu_);
        calls_.push_back({method, req.body()});
        auto& queue = answers_[method];
        if (!queue.empty()) {
          answer = std::move(queue.front());
          queue.pop_front();
        }
      }
      // An empty answer means nothing was queued, so an empty queued body also ends as the fault.
      // SOAP 1.1 sends faults with status 500.
      http::response<http::string_body> resp{
          answer.empty() ? http::status::internal_server_error : http::status::ok, req.version()};
      resp.set(http::field::content_type, "text/xml; charset=utf-8");
      resp.body() = answer.empty() ? kFault : answer;
      resp.keep_alive(req.keep_alive());
      // Sets the content length from the body, so it has to follow the assignment above.
      resp.prepare_payload();
      http::write(sock, resp, ec);
      if (ec) return;
    }
  }

  // Declared first because the acceptor is built from it and must be destroyed before it. It is
  // never run, as the socket calls here are synchronous.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::map<std::string, std::deque<std::string>> answers_;
  std::vector<Call> calls_;
  std::vector<std::thread> sessions_;
  std::thread accept_thread_;
};

}  // namespace vmwp::testing
