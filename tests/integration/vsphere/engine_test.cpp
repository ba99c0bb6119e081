// The HTTP engine against a local HTTPS server on a real socket: many requests at once, deadlines,
// cancellation, peers that never answer or answer slowly, the body cap, the cap per server.
#include "vsphere/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "support/https_server.h"

namespace vmwp::vsphere {
namespace {

using testsupport::HttpsServer;
using testsupport::SilentServer;

HttpSettings Insecure() {
  HttpSettings s;
  s.tls.insecure_skip_verify = true;
  return s;
}

HttpRequest Get(const std::string& url) { return HttpRequest{"GET", url, {}, {}, {}}; }

// Outcomes of asynchronous requests, by index.
class Outcomes {
 public:
  explicit Outcomes(std::size_t n) : results_(n) {}
  HttpCompletion For(std::size_t i) {
    return [this, i](Result<HttpResponse> r) {
      std::lock_guard lock(mu_);
      results_[i].emplace(std::move(r));
      ++done_;
      cv_.notify_all();
    };
  }
  // Waits until every request has its outcome (bounded, so a lost completion fails the test).
  bool WaitAll() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return done_ == results_.size(); });
  }
  std::optional<Result<HttpResponse>>& operator[](std::size_t i) { return results_[i]; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t done_ = 0;
  std::vector<std::optional<Result<HttpResponse>>> results_;
};

TEST(Engine, HundredsOfConcurrentRequestsEachGetTheirOwnAnswer) {
  HttpsServer server;
  Engine engine(512);
  constexpr std::size_t kRequests = 300;
  Outcomes out(kRequests);
  for (std::size_t i = 0; i < kRequests; ++i) {
    engine.Submit(Get(server.URL("/echo?" + std::to_string(i))), Insecure(), Context::Background(),
                  out.For(i));
  }
  ASSERT_TRUE(out.WaitAll());
  for (std::size_t i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(out[i]->ok()) << i << ": " << ErrorText(out[i]->error());
    EXPECT_EQ((*out[i])->status, 200);
    EXPECT_EQ((*out[i])->body, std::to_string(i));
  }
  EXPECT_TRUE(engine.Loads().empty());
}

// Certificate verification: refused without a trusted CA, accepted with the server's own
// certificate as the bundle.
TEST(Engine, VerifiesCertificatesUnlessTold) {
  HttpsServer server;
  Engine engine;
  HttpSettings strict;
  auto refused = engine.Do(Get(server.URL("/echo?x")), strict);
  ASSERT_FALSE(refused.ok());
  strict.tls.ca_bundle_path = server.CertificatePath();
  auto trusted = engine.Do(Get(server.URL("/echo?x")), strict);
  ASSERT_TRUE(trusted.ok()) << ErrorText(trusted.error());
  EXPECT_EQ(trusted->body, "x");
}

// A request that never gets an answer ends at its own deadline or time-out and holds nothing
// else: requests to the same server and to others complete meanwhile.
TEST(Engine, UnansweredRequestsEndAtTheirDeadlineAndHoldOnlyThemselves) {
  HttpsServer server;
  SilentServer silent;
  Engine engine;
  HttpSettings short_timeout = Insecure();
  short_timeout.request_timeout = std::chrono::milliseconds(500);
  short_timeout.connect_timeout = std::chrono::milliseconds(500);

  Outcomes out(3);
  HttpRequest hang = Get(server.URL("/hang"));
  hang.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  engine.Submit(hang, Insecure(), Context::Background(), out.For(0));
  engine.Submit(Get(silent.URL("/sdk")), short_timeout, Context::Background(), out.For(1));
  engine.Submit(Get(server.URL("/hang")), short_timeout, Context::Background(), out.For(2));
  // While all three wait, other requests run.
  for (int i = 0; i < 5; ++i) {
    auto r = engine.Do(Get(server.URL("/echo?" + std::to_string(i))), Insecure());
    ASSERT_TRUE(r.ok()) << ErrorText(r.error());
    EXPECT_EQ(r->body, std::to_string(i));
  }
  ASSERT_TRUE(out.WaitAll());
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_FALSE(out[i]->ok()) << i;
    const std::string text = ErrorText(out[i]->error());
    EXPECT_TRUE(text.find("timed out") != std::string::npos ||
                text.find("timeout") != std::string::npos)
        << text;
  }
  // The server saw the two hung requests' clients leave.
  EXPECT_TRUE(server.WaitFor([](const HttpsServer& s) { return s.Abandoned() == 2; }));
}

TEST(Engine, CancellingTheContextEndsTheTransferAtOnce) {
  HttpsServer server;
  Engine engine;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::promise<Result<HttpResponse>> done;
  engine.Submit(Get(server.URL("/hang")), Insecure(), ctx,
                [&done](Result<HttpResponse> r) { done.set_value(std::move(r)); });
  ASSERT_TRUE(server.WaitFor([](const HttpsServer& s) { return s.Open() == 1; }));
  ASSERT_EQ(engine.Loads(), (std::vector<ServerLoad>{{Engine::ServerOf(server.URL("/")), 1, 0}}));
  cancel();
  auto r = done.get_future().get();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(ErrorText(r.error()).find("context canceled"), std::string::npos)
      << ErrorText(r.error());
  EXPECT_TRUE(server.WaitFor([](const HttpsServer& s) { return s.Abandoned() == 1; }));
  EXPECT_TRUE(engine.Loads().empty());

  // A blocking call ends the same way, and one under an ended context does not start.
  auto [ctx2, cancel2] = WithCancel(Context::Background());
  std::thread canceller([&server, cancel2 = cancel2] {
    server.WaitFor([](const HttpsServer& s) { return s.Open() == 1; });
    cancel2();
  });
  auto blocked = engine.Do(Get(server.URL("/hang")), Insecure(), ctx2);
  canceller.join();
  ASSERT_FALSE(blocked.ok());
  auto late = engine.Do(Get(server.URL("/echo?late")), Insecure(), ctx2);
  ASSERT_FALSE(late.ok());
  EXPECT_NE(ErrorText(late.error()).find("context canceled"), std::string::npos);
}

// CancelAll (shutdown) ends what is queued or in flight, and later requests still run.
TEST(Engine, CancelAllEndsEverythingUnderWay) {
  HttpsServer server;
  Engine engine(2);
  Outcomes out(5);
  for (std::size_t i = 0; i < 5; ++i) {
    engine.Submit(Get(server.URL("/hang")), Insecure(), Context::Background(), out.For(i));
  }
  ASSERT_TRUE(server.WaitFor([](const HttpsServer& s) { return s.Open() == 2; }));
  engine.CancelAll();
  ASSERT_TRUE(out.WaitAll());
  for (std::size_t i = 0; i < 5; ++i) EXPECT_FALSE(out[i]->ok());
  auto r = engine.Do(Get(server.URL("/echo?after")), Insecure());
  ASSERT_TRUE(r.ok()) << ErrorText(r.error());
  EXPECT_EQ(r->body, "after");
}

TEST(Engine, ReadsAnswersThatComeOneByteAtATime) {
  HttpsServer server;
  Engine engine;
  auto r = engine.Do(Get(server.URL("/drip?300")), Insecure());
  ASSERT_TRUE(r.ok()) << ErrorText(r.error());
  EXPECT_EQ(r->body, std::string(300, 'd'));
}

TEST(Engine, RefusesBodiesOverTheCap) {
  HttpsServer server;
  Engine engine;
  HttpSettings s = Insecure();
  s.max_body_bytes = 1000;
  auto ok = engine.Do(Get(server.URL("/size?1000")), s);
  ASSERT_TRUE(ok.ok()) << ErrorText(ok.error());
  auto big = engine.Do(Get(server.URL("/size?100000")), s);
  ASSERT_FALSE(big.ok());
  EXPECT_NE(ErrorText(big.error()).find("response body larger than 1000 bytes"), std::string::npos)
      << ErrorText(big.error());
}

// No more than the cap in flight to one server, counted at the server; the rest queue in order
// and all complete.
TEST(Engine, CapsTransfersInFlightPerServer) {
  HttpsServer server;
  constexpr std::size_t kCap = 4;
  constexpr std::size_t kRequests = 24;
  Engine engine(kCap);
  Outcomes out(kRequests);
  for (std::size_t i = 0; i < kRequests; ++i) {
    engine.Submit(Get(server.URL("/hold")), Insecure(), Context::Background(), out.For(i));
  }
  ASSERT_TRUE(server.WaitFor([](const HttpsServer& s) { return s.Open() == 4; }));
  const std::string name = Engine::ServerOf(server.URL("/"));
  // Queued requests stay queued while the held ones are held.
  EXPECT_EQ(engine.Loads(), (std::vector<ServerLoad>{{name, kCap, kRequests - kCap}}));
  server.Release();
  ASSERT_TRUE(out.WaitAll());
  for (std::size_t i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(out[i]->ok()) << ErrorText(out[i]->error());
    EXPECT_EQ((*out[i])->body, "held");
  }
  EXPECT_EQ(server.MaxOpen(), static_cast<int>(kCap));
  EXPECT_TRUE(engine.Loads().empty());
}

// Long polls (a waiting WaitForUpdatesEx per listener) are held by the server until something
// changes: they take no place under the cap, so the other requests of that server still run.
TEST(Engine, LongPollsTakeNoPlaceUnderTheCap) {
  HttpsServer server;
  constexpr std::size_t kCap = 2;
  constexpr std::size_t kPolls = 6;
  Engine engine(kCap);
  Outcomes polls(kPolls);
  for (std::size_t i = 0; i < kPolls; ++i) {
    HttpRequest poll = Get(server.URL("/hold"));
    poll.long_poll = true;
    engine.Submit(poll, Insecure(), Context::Background(), polls.For(i));
  }
  ASSERT_TRUE(server.WaitFor([](const HttpsServer& s) { return s.Open() == 6; }));
  EXPECT_TRUE(engine.Loads().empty());
  for (int i = 0; i < 3; ++i) {
    auto r = engine.Do(Get(server.URL("/echo?" + std::to_string(i))), Insecure());
    ASSERT_TRUE(r.ok()) << ErrorText(r.error());
    EXPECT_EQ(r->body, std::to_string(i));
  }
  server.Release();
  ASSERT_TRUE(polls.WaitAll());
  for (std::size_t i = 0; i < kPolls; ++i) {
    ASSERT_TRUE(polls[i]->ok()) << ErrorText(polls[i]->error());
    EXPECT_EQ((*polls[i])->body, "held");
  }
  EXPECT_TRUE(engine.Loads().empty());
}

TEST(Engine, ServerOfNamesHostAndPort) {
  struct Case {
    const char* url;
    const char* server;
  };
  const Case cases[] = {
      {"https://user:pw@VC.example:8443/sdk", "vc.example:8443"},
      {"https://10.0.0.1/sdk", "10.0.0.1:443"},
      {"http://h/x", "h:80"},
      {"https://[::1]:9443/sdk", "[::1]:9443"},
      {"https://[::1]/sdk", "[::1]:443"},
  };
  for (const auto& c : cases) EXPECT_EQ(Engine::ServerOf(c.url), c.server) << c.url;
}

TEST(Engine, StoppedEngineFailsRequestsAtOnce) {
  Engine engine;
  engine.Stop();
  auto r = engine.Do(Get("https://127.0.0.1:1/sdk"), Insecure());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(ErrorText(r.error()).find("stopped"), std::string::npos);
}

}  // namespace
}  // namespace vmwp::vsphere
