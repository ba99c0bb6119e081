/*
 * Turns Request and Response objects into HTTP/1.1 text and back. Outgoing messages are built as
 * one string and then written. Incoming ones go through ReadMessage, which feeds a Beast parser
 * from a byte buffer and asks a fill callback for more when the buffer runs dry. The socket
 * functions pass the connection's own buffer, so bytes after one message wait there for the next
 * call; the in-memory parsers pass a callback that reports end of stream at once.
 */
#include "agent/http.h"

#include <fmt/format.h>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

namespace vmwp::agent {
namespace http = boost::beast::http;

namespace {

constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

// A CR or LF inside a path or header value would end its line early and let the rest be read as
// further headers. The explicit length 3 keeps the NUL in the search set; without it the literal
// would stop there.
bool BreaksFraming(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool ValidHeaderName(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= ' ' || c == ':' || c >= 0x7f) return false;
  }
  return true;
}

// Feeds the parser from buf, pulling more bytes with fill() (0 = end of stream) until the
// message is complete. Consumed bytes are removed from buf; the rest stays for the next message.
template <class Parser, class Fill>
Error ReadMessage(Parser& p, std::string& buf, Fill&& fill, bool& saw_bytes) {
  // Leftover bytes count as seen and are parsed before the first fill(), which could otherwise
  // wait for data that has already arrived.
  saw_bytes = !buf.empty();
  bool need_more = buf.empty();
  while (!p.is_done()) {
    if (need_more) {
      Result<std::size_t> n = fill();
      if (!n) return n.error();
      if (*n == 0) {
        if (!p.got_some()) return MakeError("EOF");
        boost::system::error_code ec;
        // End of stream properly completes a body that runs to the close, such as that of a
        // response without a length. With Content-Length 10 and 4 body bytes it yields
        // partial_message instead.
        p.put_eof(ec);
        if (ec)
          return MakeError(ec == http::error::partial_message ? "unexpected EOF" : ec.message());
        break;
      }
      saw_bytes = true;
    }
    boost::system::error_code ec;
    std::size_t used = p.put(boost::asio::buffer(buf.data(), buf.size()), ec);
    // Consumed bytes are dropped before ec is examined, because the parser can take some input and
    // still ask for more.
    buf.erase(0, used);
    if (ec == http::error::need_more) {
      need_more = true;
      continue;
    }
    if (ec) return MakeError(fmt::format("malformed HTTP message: {}", ec.message()));
    // The parser can return success before the message is done, for example after the header, so
    // the loop goes on with the remaining bytes and fills only when there are none.
    need_more = buf.empty();
  }
  return nullptr;
}

template <class Fields>
Headers CanonicalHeaders(const Fields& fields) {
  Headers out;
  for (const auto& f : fields) {
    out.AddKeyValue(CanonicalHeaderKey(f.name_string()), std::string(f.value()));
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in one pass, so "%2B" gives '+' and not a space. "%41" becomes 4 * 16 + 1 = 65, 'A'. A
// '%' without two hex digits after it is copied as it stands.
std::string QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 &&
               HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits before decoding, so an escaped '&' or '=' stays inside its key or value. "a=1&&b&a=2=3"
// gives a the values "1" and "2=3" and b one empty value: empty pairs are skipped and the first
// '=' divides.
Parameters ParseQuery(std::string_view q) {
  Parameters out;
  while (!q.empty()) {
    std::size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string key = QueryUnescape(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : QueryUnescape(pair.substr(eq + 1));
    out[key].push_back(std::move(value));
  }
  return out;
}

template <class Fill>
Result<Response> ReadResponse(std::string& buf, Fill&& fill, std::size_t max_body) {
  http::response_parser<http::string_body> p;
  p.header_limit(kMaxHeaderBytes);
  p.body_limit(max_body);
  bool saw = false;
  if (Error err = ReadMessage(p, buf, fill, saw)) return err;
  auto msg = p.release();
  Response resp;
  resp.Status = static_cast<int>(msg.result_int());
  resp.Headers = CanonicalHeaders(msg);
  resp.Body = std::move(msg.body());
  resp.TransactionID = resp.Headers.GetKeyValue(header::kRequestID);
  return resp;
}

template <class Fill>
Result<std::optional<ReceivedRequest>> ReadRequest(std::string& buf, Fill&& fill,
                                                   std::size_t max_body) {
  http::request_parser<http::string_body> p;
  p.header_limit(kMaxHeaderBytes);
  p.body_limit(max_body);
  bool saw = false;
  Error err = ReadMessage(p, buf, fill, saw);
  // Any failure before the first byte becomes nullopt, so an idle connection can end without an
  // error; after a byte has been seen the same failure is returned.
  if (err && !saw) return std::optional<ReceivedRequest>{};
  if (err) return err;
  auto msg = p.release();
  ReceivedRequest out;
  out.method = std::string(msg.method_string());
  out.keep_alive = msg.keep_alive();
  std::string_view target = msg.target();
  // "/a?x=1" gives Path "/a" and x = "1" in Params. Unlike the query, the path is not unescaped.
  std::size_t q = target.find('?');
  out.request.Path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) out.request.Params = ParseQuery(target.substr(q + 1));
  out.request.Headers = CanonicalHeaders(msg);
  out.request.Body = std::move(msg.body());
  out.request.TransactionID = out.request.Headers.GetKeyValue(header::kRequestID);
  return std::optional<ReceivedRequest>(std::move(out));
}

}  // namespace

// A space would split the request line, so the path may not contain one. The text is completed
// before SendRequest writes it, so a bad header fails the call with nothing sent.
Result<std::string> CreateHTTPRequest(const Request& request) {
  if (request.Path.empty() || BreaksFraming(request.Path) ||
      request.Path.find(' ') != std::string::npos) {
    return MakeError(fmt::format("invalid request path \"{}\"", request.Path));
  }
  std::string out;
  out.reserve(128 + request.Body.size());
  out += "POST ";
  out += request.Path;
  out += " HTTP/1.1\r\nHost: \r\n";
  if (request.Body.empty()) {
    out += "Transfer-Encoding: chunked\r\n";
  } else {
    out += fmt::format("Content-Length: {}\r\n", request.Body.size());
  }
  for (const auto& [key, values] : request.Headers.map()) {
    if (!ValidHeaderName(key)) return MakeError(fmt::format("invalid header name \"{}\"", key));
    for (const auto& v : values) {
      if (BreaksFraming(v)) return MakeError(fmt::format("invalid value of header {}", key));
      out += key;
      out += ": ";
      out += v;
      out += "\r\n";
    }
  }
  out += "\r\n";
  if (request.Body.empty()) {
    out += "0\r\n\r\n";
  } else {
    out += request.Body;
  }
  return out;
}

// Has no error result: bad header names are skipped and line breaks in values become spaces, where
// CreateHTTPRequest would fail. Error texts that Response::SetError puts into a header may span
// lines.
std::string CreateHTTPResponse(const Response& response, bool keep_alive) {
  const int status = response.Status == 0 ? 200 : response.Status;
  std::string reason(http::obsolete_reason(static_cast<http::status>(status)));
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, reason);
  for (const auto& [key, values] : response.Headers.map()) {
    // These are written below from the body size and keep_alive; a handler's copy could contradict
    // them.
    if (!ValidHeaderName(key) || key == "Content-Length" || key == "Transfer-Encoding" ||
        key == "Connection") {
      continue;
    }
    for (std::string v : values) {
      for (char& c : v) {
        if (c == '\r' || c == '\n' || c == '\0') c = ' ';  // keep the framing intact
      }
      out += key;
      out += ": ";
      out += v;
      out += "\r\n";
    }
  }
  out += fmt::format("Content-Length: {}\r\n", response.Body.size());
  if (!keep_alive) out += "Connection: close\r\n";
  out += "\r\n";
  out += response.Body;
  return out;
}

Error SendRequest(Connection& conn, const Request& request, std::chrono::milliseconds timeout) {
  Result<std::string> text = CreateHTTPRequest(request);
  if (!text) return text.error();
  return conn.WriteAll(*text, timeout);
}

Result<Response> ReceiveResponse(Connection& conn, std::chrono::milliseconds timeout,
                                 std::size_t max_body) {
  // Fixed once, so each fill gets only the time left: of 30 s, a first fill taking 20 s leaves 10
  // s.
  const Deadline deadline = DeadlineAfter(timeout);
  return ReadResponse(
      conn.buffer(), [&] { return conn.Fill(TimeLeft(deadline)); }, max_body);
}

Result<std::optional<ReceivedRequest>> ReceiveRequest(Connection& conn,
                                                      std::chrono::milliseconds timeout,
                                                      std::size_t max_body) {
  const Deadline deadline = DeadlineAfter(timeout);
  return ReadRequest(
      conn.buffer(), [&] { return conn.Fill(TimeLeft(deadline)); }, max_body);
}

// Works on a copy because parsing erases from the buffer. A truncated message fails, while a
// response without a length takes the rest of the data as its body.
Result<Response> ParseResponse(std::string_view data) {
  std::string buf(data);
  return ReadResponse(
      buf, [] { return Result<std::size_t>(std::size_t{0}); }, kMaxResponseBody);
}

Result<ReceivedRequest> ParseRequest(std::string_view data) {
  std::string buf(data);
  auto r = ReadRequest(
      buf, [] { return Result<std::size_t>(std::size_t{0}); }, kDefaultMaxRequestBody);
  if (!r) return r.error();
  // Empty input ends before a byte is seen, which ReadRequest reports as nullopt.
  if (!*r) return MakeError("empty request");
  return std::move(**r);
}

}  // namespace vmwp::agent
