/*
 * Pins the agent's HTTP layer to exact bytes and values, from header storage and error bodies to
 * request writing, request and response parsing and pipe path mapping. Results that can fail are
 * checked before they are dereferenced. One test feeds CreateHTTPRequest's output back into
 * ParseRequest, so writer and reader must agree on framing and header keys. Nothing here opens a
 * socket: the tests work on strings in memory and share no state.
 */
#include <gtest/gtest.h>

#include "agent/http.h"
#include "agent/protocol.h"
#include "agent/socket.h"

namespace vmwp::agent {
namespace {

TEST(HeadersTest, SetAndGetValues) {
  Headers h;
  EXPECT_EQ(h.GetKeyValue("X-A"), "");
  EXPECT_TRUE(h.GetKeyValues("X-A").empty());
  h.SetKeyValues("X-A", {"1", "2"});
  // With several values stored, the single-value getter returns the first one.
  EXPECT_EQ(h.GetKeyValue("X-A"), "1");
  EXPECT_EQ(h.GetKeyValues("X-A"), (std::vector<std::string>{"1", "2"}));
  // Setting a single value replaces the whole list, so both "1" and "2" are gone.
  h.SetKeyValue("X-A", "3");
  EXPECT_EQ(h.GetKeyValues("X-A"), (std::vector<std::string>{"3"}));
  // An empty list keeps the key: Has is true, while GetKeyValue gives "" just as it does for a key
  // that was never set.
  h.SetKeyValues("X-A", {});
  EXPECT_EQ(h.GetKeyValue("X-A"), "");
  EXPECT_TRUE(h.Has("X-A"));
  // Keys are exact: no case folding on lookup.
  EXPECT_EQ(h.GetKeyValue("x-a"), "");
}

// The error text replaces the body and the old body is kept behind it in Base64: "abc" becomes
// "YWJj" after the marker line.
TEST(SetErrorTest, AppendsOldBodyInBase64) {
  Response r;
  r.Body = "abc";
  r.SetError(500, MakeError("boom"));
  EXPECT_EQ(r.Status, 500);
  EXPECT_EQ(r.Headers.GetKeyValue(header::kPluginErrorCode), "boom");
  EXPECT_EQ(r.Headers.GetKeyValue(header::kContentType), "text/plain");
  EXPECT_EQ(r.Body, "boom\nContent (Base64 Encoded):\nYWJj");
}

// With no earlier body the marker line is left out, and the wrapped error reads outermost first.
TEST(SetErrorTest, WithoutOldBodyAndWithoutError) {
  Response r;
  r.SetError(400, Wrap(MakeError("cause"), "outer"));
  EXPECT_EQ(r.Body, "outer: cause");
  Response n;
  // A null error is accepted: the status is still set, and the error code header carries its own
  // name as value.
  n.SetError(503, nullptr);
  EXPECT_EQ(n.Status, 503);
  EXPECT_EQ(n.Headers.GetKeyValue(header::kPluginErrorCode), header::kPluginErrorCode);
}

// One leftover byte gives two padding signs, two give one and three give none. The last input
// passes its length because it holds a zero byte, where a plain literal would be cut short.
TEST(Base64Test, Padding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"a", "YQ=="},
      {"ab", "YWI="},
      {"abc", "YWJj"},
      {std::string("\xff\xfe\x00\x01", 4), "//4AAQ=="}};
  for (const auto& [in, want] : cases) EXPECT_EQ(Base64Encode(in), want) << in;
}

// The first letter and those after a hyphen become upper case, the rest lower. A key with a space
// is not a valid header name and comes back unchanged.
TEST(CanonicalHeaderKeyTest, Cases) {
  EXPECT_EQ(CanonicalHeaderKey("x-request-id"), "X-Request-Id");
  EXPECT_EQ(CanonicalHeaderKey("CONTENT-TYPE"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("tallowmir-regid"), "Tallowmir-Regid");
  EXPECT_EQ(CanonicalHeaderKey("bad key"), "bad key");
}

// An empty body is sent chunked, so the text ends with the zero-size chunk instead of carrying a
// Content-Length.
TEST(CreateHTTPRequestTest, EmptyBodyIsChunkedWithOnlyTheFinalChunk) {
  Request req;
  req.Path = "/handshake";
  req.Headers.SetKeyValue("X-Request-Id", "tx-1");
  auto text = CreateHTTPRequest(req);
  ASSERT_TRUE(text) << ErrorText(text.error());
  EXPECT_EQ(*text,
            "POST /handshake HTTP/1.1\r\nHost: \r\nTransfer-Encoding: chunked\r\n"
            "X-Request-Id: tx-1\r\n\r\n0\r\n\r\n");
}

// The writer keeps the key's spelling, "x-Multi", but the reader stores it as "X-Multi". As lookup
// is exact, the parsed request must be asked for the canonical form.
TEST(CreateHTTPRequestTest, BodyHasContentLengthAndEveryValueOnItsOwnLine) {
  Request req;
  req.Path = "/data";
  req.Body = "0123456789";
  req.Headers.SetKeyValues("x-Multi", {"a", "b"});
  auto text = CreateHTTPRequest(req);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "POST /data HTTP/1.1\r\nHost: \r\nContent-Length: 10\r\n"
            "x-Multi: a\r\nx-Multi: b\r\n\r\n0123456789");
  // The framing round-trips through the request reader.
  auto parsed = ParseRequest(*text);
  ASSERT_TRUE(parsed) << ErrorText(parsed.error());
  EXPECT_EQ(parsed->request.Body, "0123456789");
  EXPECT_EQ(parsed->request.Headers.GetKeyValues("X-Multi"), (std::vector<std::string>{"a", "b"}));
}

// A line break inside a value would start a header of its own, so the whole request is refused
// rather than cleaned up.
TEST(CreateHTTPRequestTest, RejectsHeaderInjection) {
  Request req;
  req.Path = "/data";
  req.Headers.SetKeyValue("X-A", "v\r\nX-Evil: 1");
  EXPECT_FALSE(CreateHTTPRequest(req));
  // Clearing the headers makes sure the second refusal comes from the space in the key alone.
  req.Headers = {};
  req.Headers.SetKeyValue("X A", "v");
  EXPECT_FALSE(CreateHTTPRequest(req));
}

// The same body "abc" must result from a length, from chunks of 2 and 1 bytes, and from reading to
// the end of the input.
TEST(ParseResponseTest, BodyFramingsAndTransactionID) {
  struct Case {
    const char* name;
    std::string text;
    std::string body;
  };
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", "abc"},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n1\r\nc\r\n0\r\n\r\n",
       "abc"},
      {"eof", "HTTP/1.1 200 OK\r\n\r\nabc", "abc"},
  };
  for (const auto& c : cases) {
    auto r = ParseResponse(c.text);
    ASSERT_TRUE(r) << c.name << ": " << ErrorText(r.error());
    EXPECT_EQ(r->Body, c.body) << c.name;
    EXPECT_EQ(r->Status, 200);
    EXPECT_EQ(r->TransactionID, "") << c.name;
  }
  // Lower-case names are canonicalised while parsing, which is why the transaction ID is found and
  // "Content-Length" can be looked up.
  auto r =
      ParseResponse("HTTP/1.1 401 Unauthorized\r\nx-request-id: t-9\r\ncontent-length: 0\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 401);
  EXPECT_EQ(r->TransactionID, "t-9");
  EXPECT_EQ(r->Headers.GetKeyValue("Content-Length"), "0");
}

// Declared sizes are binding: 10 bytes announced with 3 present, or a chunk of 5 with 2 present,
// is an error and not a short body.
TEST(ParseResponseTest, MalformedOrTruncated) {
  const char* bad[] = {"", "garbage\r\n\r\n", "HTTP/1.1 abc OK\r\n\r\n",
                       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
                       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"};
  for (const char* t : bad) EXPECT_FALSE(ParseResponse(t)) << t;
}

// Repeated names collect their values in order, "%20" is decoded to a space, and a name without
// "=" gets one empty value. The path excludes the query.
TEST(ParseRequestTest, QueryParameters) {
  auto r = ParseRequest("POST /vmware/hosts?a=1&a=x%20y&b HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->request.Path, "/vmware/hosts");
  EXPECT_EQ(r->request.Params.at("a"), (std::vector<std::string>{"1", "x y"}));
  EXPECT_EQ(r->request.Params.at("b"), (std::vector<std::string>{""}));
}

// Only the pipe prefix is exchanged for /tmp/; an ordinary path passes through untouched.
TEST(PipePathTest, WindowsNamesMapToTmp) {
  EXPECT_EQ(PipePath("\\\\.\\pipe\\core-to-plugin"), "/tmp/core-to-plugin");
  EXPECT_EQ(PipePath("/run/x.sock"), "/run/x.sock");
}

}  // namespace
}  // namespace vmwp::agent
