#pragma once
// The plug-in's calls to the agent core: every call dials the plug-in-to-core socket, writes one
// HTTP/1.1 request, reads one response and closes the connection.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/protocol.h"
#include "core/error.h"
#include "json/writer.h"

namespace vmwp::agent {

// A body encoded as JSON with the project's writer; default-constructed it is JSON null.
class JsonBody {
 public:
  JsonBody() = default;
  template <class T>
  explicit JsonBody(const T& v) {
    auto text = json::TryMarshal(v);
    if (text) {
      text_ = std::move(*text);
    } else {
      error_ = text.error();
    }
  }
  // An already encoded JSON text.
  static JsonBody Raw(std::string json_text) {
    JsonBody b;
    b.text_ = std::move(json_text);
    return b;
  }
  [[nodiscard]] const std::string& text() const { return text_; }
  [[nodiscard]] const Error& error() const { return error_; }

 private:
  std::string text_ = "null";
  Error error_;
};

// Header name -> one value.
using ExtraHeaders = std::map<std::string, std::string, std::less<>>;

// An error means the message was not delivered; otherwise the response is the agent core's.
class Client {
 public:
  virtual ~Client() = default;
  virtual Result<Response> DataPersist(std::string_view transactionID, std::string_view path,
                                       bool flag) = 0;
  virtual Result<Response> Send(std::string_view transactionID, std::string_view path,
                                std::string body) = 0;
  virtual Result<Response> SendHeartBeatToAgentCore(std::string_view transactionID,
                                                    std::string_view path, const JsonBody& body,
                                                    const ExtraHeaders& headers) = 0;
  virtual Result<Response> SendJSON(std::string_view transactionID, std::string_view path,
                                    const JsonBody& body) = 0;
  virtual Result<Response> SendJSONWithExtraHeader(std::string_view transactionID,
                                                   std::string_view path, const JsonBody& body,
                                                   const ExtraHeaders& headers) = 0;
  virtual Result<Response> SendRequest(std::string_view transactionID, std::string_view path,
                                       Request request) = 0;
  virtual void SetUserAgent(std::string userAgent) = 0;
};
using ClientPtr = std::unique_ptr<Client>;

struct ClientOptions {
  std::chrono::milliseconds dial_timeout{60'000};
  // Bounds writing the request and waiting for the response.
  std::chrono::milliseconds io_timeout{120'000};
};

// pipe_name: the plug-in-to-core pipe of the command line (see PipePath).
class ClientImpl final : public Client {
 public:
  explicit ClientImpl(std::string pipe_name, ClientOptions options = {})
      : pipe_name_(std::move(pipe_name)), options_(options) {}

  Result<Response> DataPersist(std::string_view transactionID, std::string_view path,
                               bool flag) override;
  Result<Response> Send(std::string_view transactionID, std::string_view path,
                        std::string body) override;
  Result<Response> SendHeartBeatToAgentCore(std::string_view transactionID, std::string_view path,
                                            const JsonBody& body,
                                            const ExtraHeaders& headers) override;
  Result<Response> SendJSON(std::string_view transactionID, std::string_view path,
                            const JsonBody& body) override;
  Result<Response> SendJSONWithExtraHeader(std::string_view transactionID, std::string_view path,
                                           const JsonBody& body,
                                           const ExtraHeaders& headers) override;
  Result<Response> SendRequest(std::string_view transactionID, std::string_view path,
                               Request request) override;
  void SetUserAgent(std::string userAgent) override;

 private:
  Result<Response> Exchange(std::string_view transactionID, Request request);

  const std::string pipe_name_;
  const ClientOptions options_;
  mutable std::mutex mu_;
  std::string user_agent_;
};

// One request/response exchange over a fresh connection to the socket of `pipe_name`.
Result<Response> ExchangeOnce(std::string_view pipe_name, const Request& request,
                              std::chrono::milliseconds dial_timeout,
                              std::chrono::milliseconds io_timeout);

}  // namespace vmwp::agent
