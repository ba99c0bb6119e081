#pragma once
// A loopback HTTPS server with a certificate of its own (made at start, for 127.0.0.1), one thread
// per connection, for tests of the HTTP engine. Targets:
//   /echo?ID    200 with body ID
//   /size?N     200 with N bytes
//   /drip?N     200 with N bytes written one at a time
//   /hold       no answer until Release() (then 200 "held"), or until the client leaves
//   /hang       no answer ever; the server notes when the client leaves
// It counts requests being answered at once (read and not yet answered), so a test can check a
// cap on concurrency at the server itself.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vmwp::testsupport {

class HttpsServer {
 public:
  HttpsServer();
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // "https://127.0.0.1:PORT" + target.
  [[nodiscard]] std::string URL(const std::string& target) const;
  // A PEM file with the server's certificate, to trust as a CA bundle.
  [[nodiscard]] const std::string& CertificatePath() const { return cert_path_; }

  // Requests read and not yet answered; the most there ever were at once.
  [[nodiscard]] int Open() const;
  [[nodiscard]] int MaxOpen() const;
  // Clients that left while their request had no answer (/hang, /hold).
  [[nodiscard]] int Abandoned() const;
  // Waits (bounded) until `pred` holds over the counters; false when it never did.
  bool WaitFor(const std::function<bool(const HttpsServer&)>& pred,
               std::chrono::seconds limit = std::chrono::seconds(30));
  // Answers every held request, and every later /hold at once.
  void Release();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::string cert_path_;
  std::thread accept_thread_;
};

// A TCP listener on 127.0.0.1 that accepts connections and never reads or writes a byte.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  [[nodiscard]] std::string URL(const std::string& target) const;

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

}  // namespace vmwp::testsupport
