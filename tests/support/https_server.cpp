/*
 * Runs a TLS server on a loopback port, plus a plain listener that never answers. The constructor
 * makes a certificate, loads it into the TLS context, writes it to a temporary file for clients to
 * trust, and then starts the accept thread, which gives each connection its own thread running
 * Serve. These threads share one State: its mutex guards the counters, the release flag and the
 * lists of descriptors and threads, while the stop flag is atomic. Teardown depends on order: set
 * stop, wake the waiters, end the accept thread, cut the connections, then join the sessions.
 */
#include "support/https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace vmwp::testsupport {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

struct Pem {
  std::string cert;
  std::string key;
};

// The pointer leads into the BIO's own buffer, which has no terminating null, so the text is
// copied by length here, before the caller frees the BIO.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// A self-signed P-256 certificate for 127.0.0.1, valid for a day.
Pem MakeCertificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Validity begins an hour back (-3600 s), so a slightly late clock still accepts the
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer and subject are the same name, which makes the certificate its own issuer.
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  // Clients that check an IP address look for it among the subject alternative names, and CA:TRUE
  // lets this same certificate serve as the trust anchor in a CA bundle.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers every field and extension, so it has to come after all of them are set.
  X509_sign(x, key, EVP_sha256());
  Pem out;
  BIO* cb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, x);
  out.cert = BioText(cb);
  BIO_free(cb);
  BIO* kb = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.key = BioText(kb);
  BIO_free(kb);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace

// Shared by the server object and by each thread through a shared_ptr. Member order matters: the
// acceptor is built from io, and port is read from the bound acceptor.
struct HttpsServer::State {
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  // Port 0 lets the kernel pick a free port. The constructor also starts listening, so clients can
  // connect before the accept thread runs.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  unsigned short port = acceptor.local_endpoint().port();
  std::atomic<bool> stop{false};

  mutable std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int open = 0;
  int max_open = 0;
  int abandoned = 0;
  std::vector<int> fds;  // of accepted connections, to cut them at the end
  std::vector<std::thread> sessions;

  void Opened() {
    std::lock_guard lock(mu);
    // The peak is updated under the same lock as the count: with open 2 and max_open 2, one more
    // request makes both 3.
    max_open = std::max(max_open, ++open);
    cv.notify_all();
  }
  // Called before an answer is written, so a client that has its answer is no longer counted as
  // open.
  void Closed(bool abandoned_by_client) {
    std::lock_guard lock(mu);
    --open;
    if (abandoned_by_client) ++abandoned;
    cv.notify_all();
  }

  void Serve(const std::shared_ptr<tcp::socket>& sock) {
    ssl::stream<tcp::socket&> stream(*sock, tls);
    boost::system::error_code ec;
    stream.handshake(ssl::stream_base::server, ec);
    if (ec) return;
    // Lives outside the loop because a read may already take in bytes of the next request on the
    // connection.
    boost::beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      http::read(stream, buf, req, ec);
      if (ec) return;
      const std::string target(req.target());
      // For "/size?5", q is 5, path is "/size" and arg is "5". Without a '?', substr(0, npos)
      // keeps the whole target and arg is empty.
      const auto q = target.find('?');
      const std::string path = target.substr(0, q);
      const std::string arg = q == std::string::npos ? std::string() : target.substr(q + 1);
      Opened();
      if (path == "/hang") {
        char c;
        stream.read_some(asio::buffer(&c, 1), ec);  // returns once the client leaves
        // Once the destructor has set stop, the read ends because of the server, so that is not
        // counted as a client leaving.
        Closed(!stop);
        return;
      }
      if (path == "/hold") {
        std::unique_lock lock(mu);
        // The condition is tested before sleeping, so a /hold that comes after Release() passes
        // straight through.
        cv.wait(lock, [&] { return released || stop; });
        if (stop) {
          // Decrements directly because mu is already held here; Closed() would lock it a second
          // time and deadlock.
          --open;
          return;
        }
      }
      if (path == "/drip") {
        const std::size_t n = std::stoul(arg);
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n";
        // Counted as answered before the first byte goes out, so a slow body does not add to the
        // open count.
        Closed(false);
        asio::write(stream, asio::buffer(head), ec);
        for (std::size_t i = 0; i < n && !ec; ++i) {
          // The explicit length of 1 leaves out the literal's terminating null, so n rounds send
          // exactly the n bytes announced in Content-Length.
          asio::write(stream, asio::buffer("d", 1), ec);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (ec) return;
        continue;
      }
      http::response<http::string_body> resp{http::status::ok, req.version()};
      if (path == "/echo") {
        resp.body() = arg;
      } else if (path == "/size") {
        resp.body() = std::string(std::stoul(arg), 's');
      } else if (path == "/hold") {
        resp.body() = "held";
      } else {
        resp.result(http::status::not_found);
      }
      resp.keep_alive(req.keep_alive());
      // Sets Content-Length from the body, so it must follow the branches that fill it.
      resp.prepare_payload();
      Closed(false);
      http::write(stream, resp, ec);
      if (ec) return;
    }
  }
};

HttpsServer::HttpsServer() : state_(std::make_shared<State>()) {
  const Pem pem = MakeCertificate();
  state_->tls.use_certificate_chain(asio::buffer(pem.cert));
  state_->tls.use_private_key(asio::buffer(pem.key), ssl::context::pem);
  char path[] = "/tmp/vmwp-https-cert-XXXXXX";
  // Replaces the X's in place, which is why path is a writable array.
  const int fd = mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp");
  if (write(fd, pem.cert.data(), pem.cert.size()) != static_cast<ssize_t>(pem.cert.size())) {
    close(fd);
    throw std::runtime_error("write certificate");
  }
  close(fd);
  cert_path_ = path;
  // Started last, so a throw above leaves no running thread behind.
  accept_thread_ = std::thread([s = state_] {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(s->io);
      boost::system::error_code ec;
      s->acceptor.accept(*sock, ec);
      // Tested after accept returns, so the connection the destructor makes to wake this thread is
      // dropped instead of served.
      if (s->stop || ec) return;
      std::lock_guard lock(s->mu);
      s->fds.push_back(sock->native_handle());
      s->sessions.emplace_back([s, sock] { s->Serve(sock); });
    }
  });
}

HttpsServer::~HttpsServer() {
  state_->stop = true;
  {
    // Taking the lock ensures that a /hold thread is either already asleep or has yet to test
    // stop; notifying without it could fall between its test and its sleep.
    std::lock_guard lock(state_->mu);
    state_->cv.notify_all();
  }
  boost::system::error_code ec;
  tcp::socket wake(state_->io);
  // The accept call blocks, and this connection makes it return.
  wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), state_->port), ec);
  // After this join no new descriptor or session can be added, so both lists are final.
  accept_thread_.join();
  {
    std::lock_guard lock(state_->mu);
    for (int fd : state_->fds) ::shutdown(fd, SHUT_RDWR);
  }
  // Joins without mu, since sessions may still need it to update the counters before they end.
  for (auto& t : state_->sessions) t.join();
  std::remove(cert_path_.c_str());
}

std::string HttpsServer::URL(const std::string& target) const {
  return "https://127.0.0.1:" + std::to_string(state_->port) + target;
}

int HttpsServer::Open() const {
  std::lock_guard lock(state_->mu);
  return state_->open;
}

int HttpsServer::MaxOpen() const {
  std::lock_guard lock(state_->mu);
  return state_->max_open;
}

int HttpsServer::Abandoned() const {
  std::lock_guard lock(state_->mu);
  return state_->abandoned;
}

// The predicate calls getters such as Open(), which lock mu themselves, so the lock is dropped
// around it. When the limit passes, the result is the predicate's value at that moment.
bool HttpsServer::WaitFor(const std::function<bool(const HttpsServer&)>& pred,
                          std::chrono::seconds limit) {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, limit, [&] {
    lock.unlock();  // the counters lock on their own
    const bool ok = pred(*this);
    lock.lock();
    return ok;
  });
}

void HttpsServer::Release() {
  std::lock_guard lock(state_->mu);
  state_->released = true;
  state_->cv.notify_all();
}

// The kernel completes connections into the listen queue and nothing calls accept, so a client
// connects and then waits for a TLS handshake that never starts.
SilentServer::SilentServer() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The steps run in this order and stop at the first failure. The zeroed port asks for a free
  // one, and getsockname then writes the chosen port back into addr.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(fd_, 64) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("silent listener");
  }
  port_ = ntohs(addr.sin_port);
}

SilentServer::~SilentServer() {
  if (fd_ >= 0) ::close(fd_);
}

std::string SilentServer::URL(const std::string& target) const {
  return "https://127.0.0.1:" + std::to_string(port_) + target;
}

}  // namespace vmwp::testsupport
