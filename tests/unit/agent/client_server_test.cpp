/*
 * Tests the plug-in server and the agent client against each other over a real Unix socket. The
 * fixture creates a server in SetUp but leaves it idle, so a test can change the options, build
 * the server anew and register routes before Start() runs Process on another thread. Requests go
 * through Call, through a Connection the test holds open, or as raw bytes. The tests cover
 * routing, keep-alive, shutdown and cancellation, limits on size, time and connections, running
 * out of descriptors, and the headers the client sends.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "agent/client.h"
#include "agent/http.h"
#include "agent/plugin_server.h"
#include "agent/socket.h"
#include "core/context.h"
#include "log/log.h"
#include "log/shared_log.h"
#include "log/writer.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace vmwp::agent {
namespace {

// A plug-in server on a socket in a fresh directory, served on its own thread.
class PluginServerFixture : public ::testing::Test {
 protected:
  // Only creates the server. Options are handed over at construction, so a test that changes
  // options_ has to create server_ again.
  void SetUp() override {
    char tmpl[] = "/tmp/vmwp-agent-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    socket_ = dir_ + "/core-to-plugin";
    server_ = NewPluginServer(config::PluginPath{}, options_);
  }
  void TearDown() override {
    cancel_();
    // done_ is no longer valid once a test has called get() on it, and waiting on it then would be
    // an error.
    if (done_.valid()) done_.wait();
    std::filesystem::remove_all(dir_);
  }
  void Start() {
    // The socket listens before the thread starts, so a client can connect as soon as Start()
    // returns, even if Process is not accepting yet.
    auto listener = ListenPipe(socket_);
    ASSERT_TRUE(listener) << ErrorText(listener.error());
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    // The lambda is mutable because the listening descriptor is moved out of its capture into
    // Process.
    done_ = std::async(std::launch::async, [this, ctx, fd = std::move(*listener)]() mutable {
      return server_->Process(ctx, std::move(fd), "tx-server");
    });
  }
  Result<Response> Call(const std::string& path, std::string body = {}) {
    Request req;
    req.Path = path;
    req.Body = std::move(body);
    // A fixed id, which the routing test expects to find both in the handler's headers and in the
    // response's TransactionID.
    req.Headers.SetKeyValue(header::kRequestID, "tx-call");
    return ExchangeOnce(socket_, req, std::chrono::seconds(5), std::chrono::seconds(5));
  }

  PluginServerOptions options_;
  std::string dir_, socket_;
  PluginServerPtr server_;
  CancelFunc cancel_;
  std::future<Error> done_;
};

TEST_F(PluginServerFixture, DispatchesRegisteredRoutesAndAnswers404Otherwise) {
  server_->RegisterRoute(RouteKey::Hosts, [](const Request& r) -> Result<Response> {
    EXPECT_NE(r.Route, nullptr);
    Response resp;
    resp.Status = 200;
    // Joins body and request id, so one comparison shows that both reached the handler: "hosts:" +
    // "{}" + ":" + "tx-call".
    resp.Body = "hosts:" + r.Body + ":" + r.Headers.GetKeyValue(header::kRequestID);
    return resp;
  });
  // An error returned by a handler should reach the client as a 500, with its text in the plug-in
  // error header.
  server_->RegisterRoute(RouteKey::Events, [](const Request&) -> Result<Response> {
    return MakeError("collection failed");
  });
  server_->RegisterRoute(RouteKey::Asset, [](const Request&) -> Result<Response> {
    ADD_FAILURE() << "a route with an empty path is not served";
    return Response{};
  });
  Start();
  auto ok = Call("/vmware/hosts", "{}");
  ASSERT_TRUE(ok) << ErrorText(ok.error());
  EXPECT_EQ(ok->Status, 200);
  EXPECT_EQ(ok->Body, "hosts:{}:tx-call");
  EXPECT_EQ(ok->TransactionID, "tx-call");

  auto failed = Call("/vmware/metrics/events");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Status, 500);
  EXPECT_EQ(failed->Headers.GetKeyValue(header::kPluginErrorCode), "collection failed");

  for (const char* path : {"/vmware/metrics/sensors", "/nowhere", ""}) {
    // The empty entry is sent as "/", the nearest request to an empty path; it must not reach the
    // Asset handler.
    auto r = Call(*path ? path : "/");
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->Status, 404) << path;
  }
  struct stat st {};
  ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
  // Only the owner may connect: the permission bits are exactly 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PluginServerFixture, KeepAliveServesSeveralRequestsOnOneConnection) {
  int calls = 0;
  server_->RegisterRoute(RouteKey::HostsUpdate, [&calls](const Request&) -> Result<Response> {
    ++calls;
    return Response{{}, "ok", 200, {}};
  });
  Start();
  auto fd = DialPipe(socket_, std::chrono::seconds(5));
  ASSERT_TRUE(fd);
  Connection conn(std::move(*fd));
  Request req;
  req.Path = "/vmware/hostsUpdate";
  // Each response is read before the next request goes out on the same connection, so three
  // answers show that the server kept it open.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(SendRequest(conn, req, std::chrono::seconds(5)), nullptr);
    auto r = ReceiveResponse(conn, std::chrono::seconds(5));
    ASSERT_TRUE(r) << ErrorText(r.error());
    EXPECT_EQ(r->Body, "ok");
  }
  EXPECT_EQ(calls, 3);
}

TEST_F(PluginServerFixture, ShutdownRouteEndsProcess) {
  bool handler_ran = false;
  server_->RegisterRoute(RouteKey::Shutdown, [&](const Request&) -> Result<Response> {
    handler_ran = true;
    return Response{};
  });
  Start();
  auto r = Call("/vmware/shutdown");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 200);
  // The answer tells the client that the connection ends with it.
  EXPECT_EQ(r->Headers.GetKeyValue("Connection"), "close");
  // The bounded wait comes before get(), which would otherwise block for as long as Process runs.
  // Nothing has called cancel_ here, so the route alone ended it.
  ASSERT_EQ(done_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(done_.get(), nullptr);
  EXPECT_TRUE(handler_ran);
}

TEST_F(PluginServerFixture, CancellationEndsProcessWithIdleConnectionsOpen) {
  Start();
  // Connects and sends nothing, leaving the server with a connection that has no request to
  // finish.
  auto idle = DialPipe(socket_, std::chrono::seconds(5));
  ASSERT_TRUE(idle);
  // An answer here shows that the server is already serving before it is cancelled.
  ASSERT_TRUE(Call("/nowhere"));
  cancel_();
  ASSERT_EQ(done_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(done_.get(), nullptr);
}

TEST_F(PluginServerFixture, StoppingCancelsTheRequestsInProgressBeforeWaitingForThem) {
  for (const bool by_route : {false, true}) {
    SCOPED_TRACE(by_route ? "shutdown route" : "cancelled context");
    // Each round needs a new server, as the previous one has finished its Process; Start() then
    // replaces cancel_ and done_ too.
    server_ = NewPluginServer(config::PluginPath{}, options_);
    // A promise can be set only once, which fits the single /vmware/hosts request made in each
    // round.
    std::promise<void> entered;
    std::atomic<bool> saw_cancel{false};
    // Waits on its request's context; 30 s at most, so that a fault fails the test.
    server_->RegisterRoute(RouteKey::Hosts, [&](const Request& r) -> Result<Response> {
      entered.set_value();
      // Blocks until the request's own context is cancelled, and notes whether that happened
      // within the limit.
      saw_cancel = r.Ctx.Done().WaitFor(std::chrono::seconds(30));
      return Response{};
    });
    Start();
    // Sent from another thread, because the call does not return while the handler is waiting.
    auto held = std::async(std::launch::async, [this] { return Call("/vmware/hosts"); });
    // Makes sure the handler is running before the stop, so that the stop really meets a request
    // in progress.
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    if (by_route) {
      ASSERT_TRUE(Call("/vmware/shutdown"));
    } else {
      cancel_();
    }
    ASSERT_EQ(done_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(done_.get(), nullptr);
    EXPECT_TRUE(saw_cancel);
    // Only waits for the client call to end; the test does not say what answer it gets.
    held.wait();
  }
}

TEST_F(PluginServerFixture, OversizedBodyIsRejected) {
  // A 16-byte limit against a body of 1000 bytes. The client must still get a 400 and not just a
  // broken connection.
  options_.max_request_body = 16;
  server_ = NewPluginServer(config::PluginPath{}, options_);
  server_->RegisterRoute(RouteKey::Hosts, [](const Request&) -> Result<Response> {
    ADD_FAILURE() << "handler must not see an oversized request";
    return Response{};
  });
  Start();
  auto r = Call("/vmware/hosts", std::string(1000, 'x'));
  ASSERT_TRUE(r) << ErrorText(r.error());
  EXPECT_EQ(r->Status, 400);
}

// Writes `head`, then one byte of `drip` every 20 ms until the server closes the connection;
// returns what the server wrote, or nullopt when the connection is still open after 10 s.
std::optional<std::string> DripUntilClosed(const std::string& socket, std::string_view head,
                                           char drip) {
  auto fd = DialPipe(socket, std::chrono::seconds(5));
  if (!fd) return std::nullopt;
  // MSG_NOSIGNAL turns a write to a closed connection into an error; the default SIGPIPE would end
  // the test program.
  if (::send(fd->get(), head.data(), head.size(), MSG_NOSIGNAL) != ssize_t(head.size())) {
    return std::nullopt;
  }
  std::string answer;
  char buf[4096];
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < guard) {
    pollfd p{fd->get(), POLLIN, 0};
    // The poll also sets the pace: with nothing to read for 20 ms, it times out and one more byte
    // is sent.
    if (::poll(&p, 1, 20) > 0) {
      ssize_t n = ::recv(fd->get(), buf, sizeof buf, 0);
      // Zero means that the server closed and a negative value that the read failed; either way,
      // what has arrived so far is the answer.
      if (n <= 0) return answer;
      answer.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (::send(fd->get(), &drip, 1, MSG_NOSIGNAL) != 1) {
      // Closed since the poll: what the server wrote before closing is still to be read.
      for (ssize_t n; (n = ::recv(fd->get(), buf, sizeof buf, MSG_DONTWAIT)) > 0;) {
        answer.append(buf, static_cast<std::size_t>(n));
      }
      return answer;
    }
  }
  return std::nullopt;
}

TEST_F(PluginServerFixture, RequestArrivingByteByByteIsCutOffAtItsDeadline) {
  // Bytes arrive about 20 ms apart, so no single gap comes near 300 ms. Only a deadline for the
  // whole request can end it, after roughly 15 bytes.
  options_.request_timeout = std::chrono::milliseconds(300);
  server_ = NewPluginServer(config::PluginPath{}, options_);
  server_->RegisterRoute(RouteKey::Hosts, [](const Request&) -> Result<Response> {
    ADD_FAILURE() << "the request never completes";
    return Response{};
  });
  Start();
  // The first head stops inside a header value, so the blank line never comes. The second has
  // complete headers but promises 100000 bytes, far more than the drip delivers.
  const struct {
    const char* name;
    std::string_view head;
    char drip;
  } cases[] = {
      {"headers", "POST /vmware/hosts HTTP/1.1\r\nHost: \r\nX-Pad: ", 'a'},
      {"body", "POST /vmware/hosts HTTP/1.1\r\nHost: \r\nContent-Length: 100000\r\n\r\n", 'x'},
  };
  for (const auto& c : cases) {
    std::optional<std::string> answer = DripUntilClosed(socket_, c.head, c.drip);
    if (!answer) {
      ADD_FAILURE() << c.name << ": the connection is held open while bytes keep coming";
      continue;
    }
    EXPECT_THAT(*answer, ::testing::StartsWith("HTTP/1.1 400 ")) << c.name;
  }
}

TEST_F(PluginServerFixture, ConnectionCapRefusesUntilASessionEnds) {
  options_.max_connections = 1;
  server_ = NewPluginServer(config::PluginPath{}, options_);
  Start();
  auto fd = DialPipe(socket_, std::chrono::seconds(5));
  ASSERT_TRUE(fd);
  // Held by pointer so that the test can close the connection at a chosen moment with reset().
  auto held = std::make_unique<Connection>(std::move(*fd));
  Request req;
  req.Path = "/nowhere";
  ASSERT_EQ(SendRequest(*held, req, std::chrono::seconds(5)), nullptr);
  // Having an answer proves that this connection holds the only slot, and is not merely waiting in
  // the listen queue.
  ASSERT_TRUE(ReceiveResponse(*held, std::chrono::seconds(5)));  // its session is running

  EXPECT_FALSE(Call("/nowhere"));  // refused: the one session is taken
  held.reset();                    // the session ends once it sees the peer close
  Result<Response> served = Call("/nowhere");
  // The slot becomes free only after the server notices the close, so early calls may still be
  // refused and are repeated.
  while (!served) {
    std::this_thread::yield();
    served = Call("/nowhere");
  }
  EXPECT_EQ(served->Status, 404);
}

// Lowers the soft descriptor limit and opens descriptors until the process has none left;
// closes them and restores the limit when destroyed.
class DescriptorExhaustion {
 public:
  // The limit applies to the whole process, so the server's thread runs out of descriptors as
  // well.
  DescriptorExhaustion() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    // Capped at 256 so that the loop below stays short; a lower existing limit is kept.
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.emplace_back(fd);
    // errno still comes from the open that ended the loop. EMFILE means the process limit was
    // reached, and not some other failure.
    exhausted_ = errno == EMFILE;
  }
  ~DescriptorExhaustion() {
    // Closes the held descriptors first, then puts the earlier limit back.
    held_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  [[nodiscard]] bool exhausted() const { return exhausted_; }

 private:
  rlimit saved_{};
  std::vector<UniqueFd> held_;
  bool exhausted_ = false;
};

std::size_t Count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  // Moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(PluginServerFixture, OutOfDescriptorsBacksOffAndServesOnceSomeAreFree) {
#ifdef VMWP_SANITIZED
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own while the test holds all";
#endif
  // Atomic because the accept hook runs on the server's side while the test reads the count.
  std::atomic<int> attempts{0};
  options_.accept = [&attempts](int listener) {
    ++attempts;
    // The hook counts and then makes the real call, so the failure the server sees is the kernel's
    // own.
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  };
  server_ = NewPluginServer(config::PluginPath{}, options_);
  ::testsupport::LogCapture log("agent-test");
  Start();
  // Serving (every descriptor of its own open) before the descriptors run out.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return Count(log.Text(), "Plugin server serving") == 1; }, std::chrono::seconds(10)));
  // The client's socket is made while descriptors are left; connecting needs none.
  UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(client.valid());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Leaves the last byte of the zeroed array alone, so the path stays null-terminated.
  socket_.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
  {
    DescriptorExhaustion exhaustion;
    ASSERT_TRUE(exhaustion.exhausted());
    // Succeeds although the server cannot accept: the kernel queues the connection on the
    // listening socket.
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Waits for the first failed accept, so the pause that follows measures retries only.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return attempts > 0; }, std::chrono::seconds(10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Retrying at once would make thousands of attempts in that time.
    EXPECT_LT(attempts, 20) << "accept is retried without a pause";
  }
  // This is the connection made during the shortage. Its answer shows that the server picked it up
  // from the queue once the block above had released the descriptors.
  Connection conn(std::move(client));
  Request req;
  req.Path = "/nowhere";
  ASSERT_EQ(SendRequest(conn, req, std::chrono::seconds(10)), nullptr);
  auto r = ReceiveResponse(conn, std::chrono::seconds(10));
  ASSERT_TRUE(r) << ErrorText(r.error());
  EXPECT_EQ(r->Status, 404);
  // One line when the episode starts, one when it ends.
  EXPECT_EQ(Count(log.Text(), "Too many open files"), 1u) << log.Text();
  EXPECT_EQ(Count(log.Text(), "Accepting connections on the agent core socket again"), 1u);
}

// The client sends the caller's headers as given: registration, hosts and vCenter information
// carry no X-Request-Id, the other messages set their own.
TEST_F(PluginServerFixture, ClientSendsJsonWithTheCallersHeadersOnly) {
  // The handler fills seen on the server's side, so handler and test both use this lock.
  std::mutex mu;
  std::vector<Request> seen;
  server_->RegisterRoute(RouteKey::Hosts, [&](const Request& r) -> Result<Response> {
    std::lock_guard lock(mu);
    seen.push_back(r);
    return Response{{}, "", 201, {}};
  });
  Start();
  ClientImpl client(socket_);
  client.SetUserAgent("probe/1");
  // The transaction id "tx-1" is an argument only; the checks below expect no X-Request-Id from
  // it.
  auto r1 = client.SendJSONWithExtraHeader("tx-1", "/vmware/hosts",
                                           JsonBody(std::vector<std::string>{"a"}),
                                           {{std::string(header::kRegID), "0"}});
  ASSERT_TRUE(r1) << ErrorText(r1.error());
  EXPECT_EQ(r1->Status, 201);
  auto r2 = client.SendJSONWithExtraHeader("tx-2", "/vmware/hosts", JsonBody(),
                                           {{std::string(header::kRequestID), "mine"}});
  ASSERT_TRUE(r2);
  auto r3 = client.SendHeartBeatToAgentCore("tx-3", "/vmware/hosts", JsonBody(std::string()), {});
  ASSERT_TRUE(r3);
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].Body, R"(["a"])");
  EXPECT_FALSE(seen[0].Headers.Has("X-Request-Id"));
  EXPECT_EQ(seen[0].Headers.GetKeyValue("Tallowmir-Regid"), "0");
  EXPECT_EQ(seen[0].Headers.GetKeyValue("User-Agent"), "probe/1");
  EXPECT_EQ(seen[1].Body, "null");
  // Compares the full list of values, so a second id added by the client next to "mine" would fail
  // the test.
  EXPECT_EQ(seen[1].Headers.GetKeyValues("X-Request-Id"), std::vector<std::string>{"mine"});
  // An empty string becomes the JSON text of two quotes, whereas JsonBody() without a value is
  // sent as null.
  EXPECT_EQ(seen[2].Body, R"("")");
  EXPECT_FALSE(seen[2].Headers.Has("X-Request-Id"));
}

TEST(ClientTest, DialFailsWithoutListener) {
  ClientImpl client("/tmp/vmwp-no-such-socket-for-test");
  auto r = client.SendJSON("tx", "/vmware/data", JsonBody());
  ASSERT_FALSE(r);
  // The error has to name both the operation and the socket path.
  EXPECT_NE(ErrorText(r.error()).find("dial unix /tmp/vmwp-no-such-socket-for-test"),
            std::string::npos);
}

}  // namespace
}  // namespace vmwp::agent
