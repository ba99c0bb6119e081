// One SendJSONWithExtraHeader round trip over the local socket against a minimal server.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <future>

#include "agent/client.h"
#include "agent/plugin_server.h"
#include "core/context.h"

namespace {

struct Record {
  std::string uuid = "0f3c2a4e-1111-4a4a-9c9c-123456789abc";
  std::vector<std::string> ips = {"10.0.0.1", "10.0.0.2"};
};
void WriteJson(vmwp::json::Writer& w, const Record& r) {
  w.BeginObject();
  w.Field("uuid", r.uuid);
  w.Field("ips", r.ips);
  w.EndObject();
}

void BM_SendJSONWithExtraHeader(benchmark::State& state) {
  using namespace vmwp::agent;
  // mkdtemp replaces the trailing X characters in place, so the template has to be a writable
  // array and not a string literal.
  char tmpl[] = "/tmp/vmwp-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string dir = tmpl, sock = dir + "/core.sock";
  auto listener = ListenPipe(sock);
  if (!listener) {
    state.SkipWithError("listen failed");
    return;
  }
  auto server = NewPluginServer(vmwp::config::PluginPath{});
  // The handler answers with status 200 and an empty JSON object, which is what the status check
  // in the timed loop expects.
  server->RegisterRoute(RouteKey::Hosts, [](const Request&) -> vmwp::Result<Response> {
    return Response{{}, "{}", 200, {}};
  });
  auto [ctx, cancel] = vmwp::WithCancel(vmwp::Context::Background());
  // The server runs on its own thread because the client call below blocks for its answer. The
  // descriptor is moved into the lambda, hence mutable; server and ctx are captured by reference
  // and must stay alive until done.get() returns.
  auto done = std::async(std::launch::async, [&, fd = std::move(*listener)]() mutable {
    return server->Process(ctx, std::move(fd), "bench");
  });
  ClientImpl client(sock);
  const ExtraHeaders headers{{std::string(header::kEsxiHostID), "h-1"},
                             {std::string(header::kRegID), "0"}};
  const Record record;
  for (auto _ : state) {
    auto r = client.SendJSONWithExtraHeader("tx", "/vmware/hosts", JsonBody(record), headers);
    if (!r || r->Status != 200) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  // Cancel before get(): get() waits for Process to return, and the socket's directory is removed
  // only after that.
  cancel();
  (void)done.get();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SendJSONWithExtraHeader)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
