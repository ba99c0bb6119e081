/*
 * Tests the web function service in its two halves: fetching the encrypted host list through a
 * client, and having a decipher service decrypt it over a Unix socket. The fetch runs against a
 * mock client; decryption runs against a fake server on its own thread, which records the requests
 * it gets. DecryptData first sends a handshake and then the data, and its JSON result goes to
 * UnmarshalHostsData. Several tests fix which refusals count as errors and which merely give an
 * empty result.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "agent/http.h"
#include "agent/web_function.h"

namespace vmwp::agent {
namespace {

using ::testing::_;
using ::testing::Return;

// The tests set expectations on SendJSONWithExtraHeader only, the call through which
// GetHostsDetails reaches the agent.
class MockClient : public Client {
 public:
  MOCK_METHOD(Result<Response>, DataPersist, (std::string_view, std::string_view, bool),
              (override));
  MOCK_METHOD(Result<Response>, Send, (std::string_view, std::string_view, std::string),
              (override));
  MOCK_METHOD(Result<Response>, SendHeartBeatToAgentCore,
              (std::string_view, std::string_view, const JsonBody&, const ExtraHeaders&),
              (override));
  MOCK_METHOD(Result<Response>, SendJSON, (std::string_view, std::string_view, const JsonBody&),
              (override));
  MOCK_METHOD(Result<Response>, SendJSONWithExtraHeader,
              (std::string_view, std::string_view, const JsonBody&, const ExtraHeaders&),
              (override));
  MOCK_METHOD(Result<Response>, SendRequest, (std::string_view, std::string_view, Request),
              (override));
  MOCK_METHOD(void, SetUserAgent, (std::string), (override));
};

// The opening quote is dropped by itself, but the closing one only together with a line feed. The
// text between them is not parsed as JSON, so a backslash before a quote survives.
TEST(UnwrapWebFunctionBodyTest, Cases) {
  const std::pair<std::string, std::string> cases[] = {
      {"\"abc\"\n", "abc"},        // JSON text string with a line feed
      {"\"abc\"", "abc\""},        // no line feed: the closing quote stays
      {"", ""},                    // empty
      {"\"", ""},                  // only the opening quote
      {"plain", "plain"},          // not a string
      {"\"a\\\"b\"\n", "a\\\"b"},  // escapes are not decoded
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(UnwrapWebFunctionBody(in), want) << in;
}

TEST(GetHostsDetailsTest, SendsTheWebFunctionHeadersAndUnwrapsTheBody) {
  MockClient client;
  config::Config cfg;
  ExtraHeaders sent;
  // The lambda copies the headers into a local variable, so they can be checked after the call has
  // returned.
  EXPECT_CALL(client, SendJSONWithExtraHeader("tx", "/vmware/webfunction", _, _))
      .WillOnce([&](auto, auto, const JsonBody& body, const ExtraHeaders& h) {
        EXPECT_EQ(body.text(), "null");
        sent = h;
        return Result<Response>(Response{{}, "\"ENC\"\n", 200, {}});
      });
  auto svc = NewWebFunctionService();
  auto r = svc->GetHostsDetails("tx", client, cfg);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "ENC");
  EXPECT_EQ(sent.at("X-Request-Id"), "tx");
  EXPECT_EQ(sent.at("Tallowmir-Plugin-Web-Function-Name"), "GetVmwareHosts");
  EXPECT_EQ(sent.at("Tallowmir-Plugin-Provider-Name"), "VmwareHostsDetails");
}

// A 403 is not an error for the caller: its body is discarded and the text is empty. A failed send
// keeps its error text unchanged. The two prepared answers are used in call order.
TEST(GetHostsDetailsTest, StatusNot200GivesEmptyTextAndErrorsPassThrough) {
  MockClient client;
  config::Config cfg;
  EXPECT_CALL(client, SendJSONWithExtraHeader(_, _, _, _))
      .WillOnce(Return(Result<Response>(Response{{}, "\"x\"\n", 403, {}})))
      .WillOnce(Return(Result<Response>(MakeError("dial unix /x: refused"))));
  auto svc = NewWebFunctionService();
  auto declined = svc->GetHostsDetails("tx", client, cfg);
  ASSERT_TRUE(declined);
  EXPECT_EQ(*declined, "");
  auto failed = svc->GetHostsDetails("tx", client, cfg);
  ASSERT_FALSE(failed);
  EXPECT_EQ(ErrorText(failed.error()), "dial unix /x: refused");
}

// A decipher service that answers a fixed number of connections, one exchange each.
class FakeDecipher {
 public:
  using Handler = std::function<Response(const Request&)>;
  // Listening starts in the constructor, before the thread, so a test can dial as soon as the
  // object exists. The thread holds a pointer to this object, which therefore must stay in place
  // while it runs.
  FakeDecipher(const std::string& dir, int connections, Handler handler) {
    auto l = ListenPipe(dir + "/decipher-service-channel");
    EXPECT_TRUE(l);
    thread_ = std::jthread([this, fd = std::move(*l), connections, handler]() mutable {
      for (int i = 0; i < connections; ++i) {
        // The wait is limited to 10 seconds, so if fewer connections arrive than expected, the
        // thread ends and Join does not hang.
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 10'000) != 1) return;
        Connection conn(UniqueFd(::accept(fd.get(), nullptr, nullptr)));
        auto req = ReceiveRequest(conn, std::chrono::seconds(10));
        // A failed or empty read uses up one of the expected connections and gets no answer.
        if (!req || !*req) continue;
        paths.push_back((*req)->request.Path);
        bodies.push_back((*req)->request.Body);
        (void)conn.WriteAll(CreateHTTPResponse(handler((*req)->request), false));
      }
    });
  }
  // Call this before reading paths or bodies: the thread fills them without a lock.
  void Join() { thread_.join(); }
  std::vector<std::string> paths, bodies;

 private:
  // Declared last so that it is destroyed first: its destructor joins the thread while the vectors
  // it writes to still exist.
  std::jthread thread_;
};

class DecryptDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vmwp-decipher-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    webfunctionService settings;
    // The directory is given with a trailing slash and has to lead to the same socket the fake
    // listens on.
    settings.Dir = dir_ + "/";
    svc_ = NewWebFunctionService(settings);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
  WebFunctionServicePtr svc_;
};

// The fake closes a connection after one exchange, so the handshake and the data need a connection
// each. The handshake has an empty body, and the encrypted text goes out unchanged with "/data".
TEST_F(DecryptDataTest, HandshakeThenDataOnSeparateConnections) {
  FakeDecipher fake(dir_, 2, [](const Request& r) {
    if (r.Path == "/handshake") return Response{{}, "", 200, {}};
    return Response{{}, R"([{"address":"10.0.0.1","PASSWORD":"pw","uuid":"u1"}])", 200, {}};
  });
  auto v = svc_->DecryptData("tx", "ENC");
  fake.Join();
  ASSERT_TRUE(v) << ErrorText(v.error());
  EXPECT_EQ(fake.paths, (std::vector<std::string>{"/handshake", "/data"}));
  EXPECT_EQ(fake.bodies, (std::vector<std::string>{"", "ENC"}));
  auto hosts = svc_->UnmarshalHostsData(*v);
  ASSERT_TRUE(hosts);
  ASSERT_EQ(hosts->size(), 1u);
  // The JSON key is written in capitals, "PASSWORD", and still fills the Password field.
  EXPECT_EQ((*hosts)[0].Password, "pw");
}

// One connection is enough because a 403 to the handshake stops the exchange before "/data". The
// null value then unmarshals to an empty list, so callers see no hosts instead of a failure.
TEST_F(DecryptDataTest, DeclinedHandshakeGivesNoHostsAndNoError) {
  FakeDecipher fake(dir_, 1, [](const Request&) { return Response{{}, "", 403, {}}; });
  auto v = svc_->DecryptData("tx", "ENC");
  fake.Join();
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->is_null());
  auto hosts = svc_->UnmarshalHostsData(*v);
  ASSERT_TRUE(hosts);
  EXPECT_TRUE(hosts->empty());
}

// Once the handshake is accepted, a 500 for the data is an error. Its text is fixed and does not
// include the service's own message.
TEST_F(DecryptDataTest, DataStatus500IsDecryptionFailed) {
  FakeDecipher fake(dir_, 2, [](const Request& r) {
    return r.Path == "/handshake" ? Response{{}, "", 200, {}}
                                  : Response{{}, R"({"error":"bad"})", 500, {}};
  });
  auto v = svc_->DecryptData("tx", "ENC");
  fake.Join();
  ASSERT_FALSE(v);
  EXPECT_EQ(ErrorText(v.error()), "decryption failed");
}

// Both requests get the same answer, which shows that the handshake is judged by its status and
// not by its body. Data that does not parse becomes null without an error.
TEST_F(DecryptDataTest, NonJsonDataGivesEmptyValue) {
  FakeDecipher fake(dir_, 2, [](const Request&) { return Response{{}, "not json", 200, {}}; });
  auto v = svc_->DecryptData("tx", "ENC");
  fake.Join();
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->is_null());
}

// No fake is started, so the first dial fails and its error, including the socket path, reaches
// the caller.
TEST_F(DecryptDataTest, NoListenerFailsWithTheDialError) {
  auto v = svc_->DecryptData("tx", "ENC");
  ASSERT_FALSE(v);
  EXPECT_NE(ErrorText(v.error()).find("dial unix " + dir_), std::string::npos);
}

// A null value counts as no hosts, but a value that is not a list of host objects is an error.
TEST(UnmarshalHostsDataTest, WrongShapeFails) {
  auto svc = NewWebFunctionService();
  auto r = svc->UnmarshalHostsData(boost::json::value{{"address", "x"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(ErrorText(r.error()), "Error in Unmarshaling data");
}

}  // namespace
}  // namespace vmwp::agent
