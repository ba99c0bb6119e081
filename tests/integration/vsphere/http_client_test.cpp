// The HTTP client against a local HTTP server on a real socket: connection reuse, concurrent
// calls, the body limit (plain and compressed) and the stall time-out.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "vsphere/http_client.h"

namespace vmwp::vsphere {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

std::string Gzip(const std::string& plain) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, plain.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Serves, one thread per connection:
//   /echo?ID    200 with body ID
//   /size?N     200 with N bytes
//   /gzip?N     200, N zero bytes gzip-encoded
//   /stall      200 with a declared body of which only the first bytes ever come
//   /drip       200 with 20 bytes, one every 100 ms
class LocalServer {
 public:
  LocalServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~LocalServer() {
    stop_ = true;
    // Wake the accept call with a connection of our own.
    boost::system::error_code ec;
    tcp::socket s(io_);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    accept_thread_.join();
    acceptor_.close(ec);
    for (auto& t : sessions_) t.join();
  }
  std::string URL(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + target;
  }
  int Connections() const { return connections_; }

 private:
  void AcceptLoop() {
    for (;;) {
      tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (stop_ || ec) return;
      ++connections_;
      sessions_.emplace_back([this, sock = std::move(s)]() mutable { Serve(std::move(sock)); });
    }
  }

  void Serve(tcp::socket sock) {
    boost::beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      http::read(sock, buf, req, ec);
      if (ec) return;
      const std::string target(req.target());
      const std::string path = target.substr(0, target.find('?'));
      const std::string arg = target.find('?') == std::string::npos
                                  ? std::string()
                                  : target.substr(target.find('?') + 1);
      if (path == "/stall" || path == "/drip") {
        const bool drip = path == "/drip";
        std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n";
        asio::write(sock, asio::buffer(head), ec);
        for (int i = 0; i < 20 && !ec && !stop_; ++i) {
          asio::write(sock, asio::buffer("x", 1), ec);
          if (!drip) {
            // Nothing more until the client gives up and closes.
            char c;
            sock.read_some(asio::buffer(&c, 1), ec);
            return;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        continue;
      }
      http::response<http::string_body> resp{http::status::ok, req.version()};
      if (path == "/echo") {
        resp.body() = arg;
      } else if (path == "/size") {
        resp.body() = std::string(std::stoul(arg), 'a');
      } else if (path == "/gzip") {
        resp.set(http::field::content_encoding, "gzip");
        resp.body() = Gzip(std::string(std::stoul(arg), '\0'));
      } else {
        resp.result(http::status::not_found);
      }
      resp.keep_alive(req.keep_alive());
      resp.prepare_payload();
      http::write(sock, resp, ec);
      if (ec) return;
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  unsigned short port_ = acceptor_.local_endpoint().port();
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::vector<std::thread> sessions_;  // touched by the accept thread only until it is joined
  std::thread accept_thread_;
};

TEST(HttpClient, SequentialCallsReuseOneConnection) {
  LocalServer server;
  HttpClient client(HttpSettings{});
  for (int i = 0; i < 20; ++i) {
    auto r = client.Do({"GET", server.URL("/echo?" + std::to_string(i)), {}, {}});
    ASSERT_TRUE(r.ok()) << ErrorText(r.error());
    EXPECT_EQ(r->body, std::to_string(i));
  }
  EXPECT_EQ(server.Connections(), 1);
}

// Many threads on a few clients at once: every call gets its own answer, none fails.
TEST(HttpClient, ConcurrentCallsEachGetTheirOwnAnswer) {
  LocalServer server;
  std::vector<std::unique_ptr<HttpClient>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(std::make_unique<HttpClient>(HttpSettings{}));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        auto r = clients[t % clients.size()]->Do({"GET", server.URL("/echo?" + id), {}, {}});
        if (!r.ok() || r->body != id) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  // Idle handles are kept, so the 480 calls do not each open a connection.
  EXPECT_LT(server.Connections(), 480 / 4);
}

TEST(HttpClient, BodyLimitCountsDecompressedBytes) {
  LocalServer server;
  HttpSettings s;
  s.max_body_bytes = 64 * 1024;
  HttpClient client(s);
  struct Case {
    std::string target;
    bool ok;
  };
  const Case cases[] = {
      {"/size?65536", true},
      {"/size?65537", false},
      {"/gzip?65536", true},
      {"/gzip?4194304", false},  // a few kilobytes on the wire
  };
  for (const auto& c : cases) {
    auto r = client.Do({"GET", server.URL(c.target), {}, {}});
    EXPECT_EQ(r.ok(), c.ok) << c.target << ": " << ErrorText(r.error());
    if (r.ok()) {
      EXPECT_EQ(r->body.size(), 65536U) << c.target;
    } else {
      EXPECT_NE(ErrorText(r.error()).find("response body larger than 65536 bytes"),
                std::string::npos)
          << ErrorText(r.error());
    }
  }
  // The client still works after refusing a body.
  auto r = client.Do({"GET", server.URL("/echo?after"), {}, {}});
  ASSERT_TRUE(r.ok()) << ErrorText(r.error());
  EXPECT_EQ(r->body, "after");
}

// Without a bound on the whole call, a transfer still fails once nothing arrives, while one
// that keeps receiving runs past the stall time.
TEST(HttpClient, StallTimeoutEndsOnlyTransfersThatStopReceiving) {
  LocalServer server;
  HttpSettings s;
  s.request_timeout = std::chrono::milliseconds::zero();
  s.stall_timeout = std::chrono::seconds(1);
  HttpClient client(s);
  auto drip = client.Do({"GET", server.URL("/drip"), {}, {}});
  ASSERT_TRUE(drip.ok()) << ErrorText(drip.error());
  EXPECT_EQ(drip->body, std::string(20, 'x'));
  auto stall = client.Do({"GET", server.URL("/stall"), {}, {}});
  ASSERT_FALSE(stall.ok());
  EXPECT_NE(ErrorText(stall.error()).find("Operation too slow"), std::string::npos)
      << ErrorText(stall.error());
}

}  // namespace
}  // namespace vmwp::vsphere
