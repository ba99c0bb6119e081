#pragma once
// HTTP/1.1 framing of protocol messages on a local stream.
//
// Requests: method POST, target = the path, an empty Host line, Content-Length for a body or
// "Transfer-Encoding: chunked" with only the final chunk for an empty body, one header line per
// value under the name as stored, written in one piece.
// Responses are read completely (the body is buffered) so the connection can be closed at once.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "agent/protocol.h"
#include "agent/socket.h"
#include "core/error.h"

namespace vmwp::agent {

inline constexpr std::size_t kMaxResponseBody = 64 * 1024 * 1024;
inline constexpr std::size_t kDefaultMaxRequestBody = 4 * 1024 * 1024;

// The HTTP/1.1 text of a request. Fails when a header name or value would break the framing.
Result<std::string> CreateHTTPRequest(const Request& request);

// The HTTP/1.1 text of a response; "Connection: close" when keep_alive is false.
std::string CreateHTTPResponse(const Response& response, bool keep_alive);

// Writes the request in one piece, all of it within timeout.
Error SendRequest(Connection& conn, const Request& request,
                  std::chrono::milliseconds timeout = kNoTimeout);

// Reads one response with its whole body, which must arrive within timeout (one deadline for
// the status line, headers and body, however the bytes trickle in). Header names are canonical;
// TransactionID is the "X-Request-Id" header.
Result<Response> ReceiveResponse(Connection& conn, std::chrono::milliseconds timeout = kNoTimeout,
                                 std::size_t max_body = kMaxResponseBody);

struct ReceivedRequest {
  Request request;
  std::string method;
  bool keep_alive = true;
};

// Reads one request with its whole body, which must arrive within timeout (one deadline for
// headers and body); nullopt when the peer closed the stream, or the time ran out, before it
// sent a byte. Path is the target without the query, which fills Params.
Result<std::optional<ReceivedRequest>> ReceiveRequest(
    Connection& conn, std::chrono::milliseconds timeout = kNoTimeout,
    std::size_t max_body = kDefaultMaxRequestBody);

// Parsing of a complete message held in memory (used by fuzzing and tests).
Result<Response> ParseResponse(std::string_view data);
Result<ReceivedRequest> ParseRequest(std::string_view data);

}  // namespace vmwp::agent
