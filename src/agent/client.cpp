/*
 * Sends requests to the agent over a named pipe, with a new connection for each exchange. The
 * public send methods build a Request from a path and a raw or JSON body and pass it to Exchange,
 * which adds the stored user agent and the transaction ID. ExchangeOnce then dials, sends and
 * reads the answer. The user agent can change between calls and is guarded by a mutex.
 */
#include "agent/client.h"

#include "agent/http.h"
#include "agent/socket.h"

namespace vmwp::agent {

Result<Response> ExchangeOnce(std::string_view pipe_name, const Request& request,
                              std::chrono::milliseconds dial_timeout,
                              std::chrono::milliseconds io_timeout) {
  auto fd = DialPipe(pipe_name, dial_timeout);
  if (!fd) return fd.error();
  Connection conn(std::move(*fd));
  // The I/O timeout is passed to the send and to the receive separately, after the dial has had
  // its own, so it does not bound the whole exchange.
  if (Error err = agent::SendRequest(conn, request, io_timeout)) return err;
  auto resp = ReceiveResponse(conn, io_timeout);
  (void)conn.Close();  // the response is complete in memory
  return resp;
}

Result<Response> ClientImpl::Exchange(std::string_view transactionID, Request request) {
  // The caller's headers go out as given: the messages that carry the transaction ID set their
  // X-Request-Id themselves; registration, hosts and vCenter information carry none.
  {
    // The lock covers only the header and is released before the pipe is used, so a slow exchange
    // does not hold up SetUserAgent or other senders.
    std::lock_guard lock(mu_);
    // A User-Agent set by the caller takes precedence over the stored one.
    if (!user_agent_.empty() && !request.Headers.Has("User-Agent")) {
      request.Headers.SetKeyValue("User-Agent", user_agent_);
    }
  }
  request.TransactionID = std::string(transactionID);
  return ExchangeOnce(pipe_name_, request, options_.dial_timeout, options_.io_timeout);
}

Result<Response> ClientImpl::DataPersist(std::string_view transactionID, std::string_view path,
                                         bool flag) {
  return SendJSON(transactionID, path, JsonBody(flag));
}

Result<Response> ClientImpl::Send(std::string_view transactionID, std::string_view path,
                                  std::string body) {
  Request req;
  req.Path = std::string(path);
  req.Body = std::move(body);
  return Exchange(transactionID, std::move(req));
}

Result<Response> ClientImpl::SendHeartBeatToAgentCore(std::string_view transactionID,
                                                      std::string_view path, const JsonBody& body,
                                                      const ExtraHeaders& headers) {
  return SendJSONWithExtraHeader(transactionID, path, body, headers);
}

Result<Response> ClientImpl::SendJSON(std::string_view transactionID, std::string_view path,
                                      const JsonBody& body) {
  return SendJSONWithExtraHeader(transactionID, path, body, {});
}

Result<Response> ClientImpl::SendJSONWithExtraHeader(std::string_view transactionID,
                                                     std::string_view path, const JsonBody& body,
                                                     const ExtraHeaders& headers) {
  // A body that could not be encoded is reported here, before any connection is made.
  if (body.error()) return Wrap(body.error(), "encoding the request body");
  Request req;
  req.Path = std::string(path);
  req.Body = body.text();
  for (const auto& [k, v] : headers) req.Headers.SetKeyValue(k, v);
  return Exchange(transactionID, std::move(req));
}

Result<Response> ClientImpl::SendRequest(std::string_view transactionID, std::string_view path,
                                         Request request) {
  // A non-empty path replaces the one in the request; an empty path keeps it.
  if (!path.empty()) request.Path = std::string(path);
  return Exchange(transactionID, std::move(request));
}

void ClientImpl::SetUserAgent(std::string userAgent) {
  std::lock_guard lock(mu_);
  user_agent_ = std::move(userAgent);
}

}  // namespace vmwp::agent
