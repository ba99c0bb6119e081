#include "app/collect_command.h"

#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>
#include <CLI/CLI.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <mutex>

#include "agent/protocol.h"
#include "app/run.h"
#include "broadcast/sender.h"
#include "checksum/checksum_file.h"
#include "collectors/performance/counter_file.h"
#include "config/config.h"
#include "core/transaction_id.h"
#include "json/json_file.h"
#include "json/writer.h"
#include "log/log.h"
#include "log/shared_log.h"
#include "vsphere/metrics.h"

namespace vmwp::app {
namespace {

// An agent client that prints each message as one JSON line (target, kind, path, headers as the
// agent core receives them, body) and answers 200, so the broadcasters go on as after a
// successful send.
class PrintingClient final : public agent::Client {
 public:
  explicit PrintingClient(std::ostream& out) : out_(out) {}

  void Begin(std::string target, std::string kind) {
    std::lock_guard lock(mu_);
    target_ = std::move(target);
    kind_ = std::move(kind);
    count_ = 0;
  }
  [[nodiscard]] std::size_t Count() const {
    std::lock_guard lock(mu_);
    return count_;
  }

  Result<agent::Response> DataPersist(std::string_view tx, std::string_view path,
                                      bool flag) override {
    return SendJSON(tx, path, agent::JsonBody(flag));
  }
  Result<agent::Response> Send(std::string_view tx, std::string_view path,
                               std::string body) override {
    agent::Request req;
    req.Path = std::string(path);
    req.Body = std::move(body);
    return Print(tx, std::move(req));
  }
  Result<agent::Response> SendHeartBeatToAgentCore(std::string_view tx, std::string_view path,
                                                   const agent::JsonBody& body,
                                                   const agent::ExtraHeaders& headers) override {
    return SendJSONWithExtraHeader(tx, path, body, headers);
  }
  Result<agent::Response> SendJSON(std::string_view tx, std::string_view path,
                                   const agent::JsonBody& body) override {
    return SendJSONWithExtraHeader(tx, path, body, {});
  }
  Result<agent::Response> SendJSONWithExtraHeader(std::string_view tx, std::string_view path,
                                                  const agent::JsonBody& body,
                                                  const agent::ExtraHeaders& headers) override {
    if (body.error()) return Wrap(body.error(), "encoding the request body");
    agent::Request req;
    req.Path = std::string(path);
    req.Body = body.text();
    for (const auto& [k, v] : headers) req.Headers.SetKeyValue(k, v);
    return Print(tx, std::move(req));
  }
  Result<agent::Response> SendRequest(std::string_view tx, std::string_view path,
                                      agent::Request request) override {
    if (!path.empty()) request.Path = std::string(path);
    return Print(tx, std::move(request));
  }
  void SetUserAgent(std::string) override {}

 private:
  // The headers as the agent-core client sends them: the caller's, nothing added.
  Result<agent::Response> Print(std::string_view tx, agent::Request req) {
    std::lock_guard lock(mu_);
    std::string line;
    json::Writer w(line);
    w.BeginObject();
    w.Field("target", target_);
    w.Field("kind", kind_);
    w.Field("path", req.Path);
    w.Key("headers");
    json::WriteMap(w, req.Headers.map());
    w.Key("body");
    w.Raw(req.Body.empty() ? std::string_view("null") : std::string_view(req.Body));
    w.EndObject();
    out_ << line << '\n' << std::flush;
    ++count_;
    agent::Response resp;
    resp.Status = 200;
    resp.TransactionID = std::string(tx);
    return resp;
  }

  std::ostream& out_;
  mutable std::mutex mu_;
  std::string target_, kind_;
  std::size_t count_ = 0;
};

// Change detection and events windows kept in memory for the life of the command.
class MemoryChecksums final : public checksum::CfgService {
 public:
  Result<checksum::EsxiHostDetailsMap> GetCheckSumConfig() override {
    std::lock_guard lock(dataMu_);
    return hosts_;
  }
  Error SetChecksumConfig(const checksum::EsxiHostDetailsMap& hosts) override {
    std::lock_guard lock(dataMu_);
    hosts_ = hosts;
    return nullptr;
  }
  std::mutex& UpdateMutex() override { return updateMu_; }

 private:
  std::mutex dataMu_, updateMu_;
  checksum::EsxiHostDetailsMap hosts_;
};

// The hosts service of one target: its client, made once, and its identity.
class OneTarget final : public hosts::Manager {
 public:
  OneTarget(const model::Host& host, vsphere::ClientPtr client)
      : info_(model::HostInformation::FromHost(host)), client_(std::move(client)) {
    status_.Close();
  }
  hosts::StatusChannel Disconnected() override { return status_; }
  hosts::HostDataMap GetAllHosts() override {
    return {{info_.UUID, vsphere::HostData{info_, client_}}};
  }
  Result<std::vector<model::Server>> GetHostsInformation(std::string_view tx) override {
    auto s = client_->BuildHostGuestMapping();
    if (!s.ok()) {
      log::SharedLog().Error(tx, "", "Host guest mapping building error: %q", s.error());
      return std::vector<model::Server>{};
    }
    return std::vector<model::Server>{std::move(*s)};
  }
  hosts::HostListChannel Hosts(std::string_view) override { return hosts::HostListChannel(0); }

 private:
  model::HostInformation info_;
  vsphere::ClientPtr client_;
  hosts::StatusChannel status_{0};
};

// Keeps the text of every error record logged while a kind runs: the running plug-in reports
// per-host failures only in its log, so they are read from there.
class ErrorRecords final : public log::Writer {
 public:
  Error Write(std::string_view data) override {
    for (std::string_view level : {": ERROR", ": FATAL"}) {
      if (const auto at = data.find(level); at != std::string_view::npos) {
        std::string_view text = data.substr(at + level.size());
        while (!text.empty() && (text.front() == ' ')) text.remove_prefix(1);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
        std::lock_guard lock(mu_);
        texts_.emplace_back(text);
        break;
      }
    }
    return nullptr;
  }
  Error Close() override { return nullptr; }
  // The records since the last call.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(texts_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> texts_;
};

std::string Seconds(std::chrono::steady_clock::duration d) {
  return fmt::format("{:.3f}s", std::chrono::duration<double>(d).count());
}

// JSON text of a string, for error texts in the summary.
std::string Quote(std::string_view s) {
  std::string out;
  json::Writer w(out);
  w.String(s);
  return out;
}

// One line per target and step: "target=ADDRESS kind=KIND messages=N time=1.234s error=none",
// the error quoted as a JSON string when there is one.
void Summary(std::ostream& err, const std::string& target, std::string_view kind,
             std::size_t messages, std::chrono::steady_clock::duration took,
             const std::string& error, std::string_view outcome = "error") {
  err << "target=" << target << " kind=" << kind << " messages=" << messages
      << " time=" << Seconds(took) << " " << outcome << "="
      << (error.empty() ? "none" : Quote(error)) << std::endl;
}

// The first line of standard input, without echo when it is a terminal.
std::string ReadPassword(std::istream& in, std::ostream& err) {
  const bool tty = &in == &std::cin && isatty(STDIN_FILENO) == 1;
  termios saved{};
  if (tty && tcgetattr(STDIN_FILENO, &saved) == 0) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    err << "Password: " << std::flush;
  }
  std::string line;
  std::getline(in, line);
  if (tty) {
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    err << std::endl;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The URL as it may be echoed: without the user and password of "scheme://user:pass@host". A
// password may hold any character, so everything up to the last "@" goes.
std::string WithoutUserInfo(std::string_view url) {
  const auto scheme = url.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const auto at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  return std::string(url.substr(0, start)) + "***@" + std::string(url.substr(at + 1));
}

// "https://HOST[:PORT][/sdk]" -> "HOST[:PORT]".
Result<std::string> AddressOf(const std::string& url) {
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u || u->scheme() != "https" || u->host().empty() || u->has_userinfo() ||
      (u->path() != "/sdk" && u->path() != "/sdk/" && !u->path().empty() && u->path() != "/")) {
    return MakeError("--url must be https://HOST/sdk, got \"" + WithoutUserInfo(url) + "\"");
  }
  std::string address = u->host();
  if (u->has_port()) address += ":" + std::string(u->port());
  return address;
}

struct Parsed {
  std::string url, user, hostsFile, configFile;
  std::vector<std::string> kinds;
  bool vcenter = false;
};

// The command's own options; a usage error is printed and gives nullopt.
std::optional<Parsed> ParseArgs(const std::vector<std::string>& args, std::ostream& out,
                                std::ostream& err, int& status) {
  Parsed p;
  CLI::App cli("One collection of the chosen kinds per target, printed instead of sent",
               "platform-vmware-plugin Collect");
  cli.add_option("--url", p.url, "the target: https://HOST/sdk");
  cli.add_option("--user", p.user, "user name for --url (password: VMWP_PASSWORD or stdin)");
  cli.add_flag("--vcenter", p.vcenter, "the --url target is a vCenter");
  cli.add_option("--hosts", p.hostsFile,
                 "host list file in the clear JSON form of the web function");
  std::string kinds_help = "kind to collect (repeatable; default every kind):";
  for (auto k : config::kBroadcasterNames) kinds_help += " " + std::string(k);
  cli.add_option("--kind", p.kinds, kinds_help);
  cli.add_option("--config", p.configFile, "configuration file for paths and TLS settings");
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    cli.parse(reversed);
  } catch (const CLI::ParseError& e) {
    status = cli.exit(e, out, err) == 0 ? kCollectOk : kCollectUsage;
    return std::nullopt;
  }
  auto usage = [&](const std::string& text) {
    err << "Collect: " << text << "\n" << cli.help() << std::flush;
    status = kCollectUsage;
    return std::nullopt;
  };
  if (p.url.empty() == p.hostsFile.empty()) return usage("give either --url or --hosts");
  if (!p.url.empty() && p.user.empty()) return usage("--url needs --user");
  if (!p.hostsFile.empty() && (!p.user.empty() || p.vcenter)) {
    return usage("--user and --vcenter go with --url, not --hosts");
  }
  for (const auto& k : p.kinds) {
    bool known = false;
    for (auto name : config::kBroadcasterNames) known = known || name == k;
    if (!known) return usage("unknown kind \"" + k + "\"");
  }
  return p;
}

}  // namespace

int RunCollect(const std::vector<std::string>& args, const std::string& programDir, CollectIO io,
               const Factories& factories) {
  int status = kCollectOk;
  auto parsed = ParseArgs(args, io.out, io.err, status);
  if (!parsed) return status;
  const Parsed& p = *parsed;

  // Targets.
  std::vector<model::Host> targets;
  if (!p.url.empty()) {
    auto address = AddressOf(p.url);
    if (!address) {
      io.err << "Collect: " << ErrorText(address.error()) << std::endl;
      return kCollectUsage;
    }
    model::Host h;
    h.Address = *address;
    h.Username = p.user;
    h.Password = io.password ? *io.password : ReadPassword(io.in, io.err);
    if (h.Password.empty()) {
      io.err << "Collect: no password: set VMWP_PASSWORD or give it on standard input" << std::endl;
      return kCollectUsage;
    }
    targets.push_back(std::move(h));
  } else {
    auto text = json::ReadWholeFile(p.hostsFile);
    auto list = text ? model::ParseHostList(*text) : Result<std::vector<model::Host>>(text.error());
    if (!list || list->empty()) {
      io.err << "Collect: cannot read a host list from " << p.hostsFile << ": "
             << (list ? "the list is empty" : ErrorText(list.error())) << std::endl;
      return kCollectFailed;
    }
    targets = std::move(*list);
  }

  // Configuration: the file when given, else the built-in values; the environment on top.
  Result<config::Config> cfg = config::Parse("{}", config::ProcessEnvironment());
  if (!p.configFile.empty()) {
    auto text = json::ReadWholeFile(config::CleanPath(p.configFile));
    cfg = text ? config::Parse(*text, config::ProcessEnvironment())
               : Result<config::Config>(text.error());
  }
  if (!cfg) {
    io.err << "Collect: cannot read the configuration: " << ErrorText(cfg.error()) << std::endl;
    return kCollectFailed;
  }
  ApplyTransportSettings(*cfg);

  // Error records only, kept in memory for the summary.
  auto errors = std::make_shared<ErrorRecords>();
  {
    log::Config lc;
    lc.Name = "collect";
    lc.ServiceName = kServiceName;
    lc.LogLevel = log::kLevelError;
    lc.Destination = log::kDestMemory;
    auto [logger, lerr] = log::Create(lc);
    if (lerr || !logger) {
      io.err << "Collect: no logger: " << (lerr ? ErrorText(lerr) : "none") << std::endl;
      return kCollectFailed;
    }
    logger->SetWriter(errors);
    log::SetSharedLog(logger);
  }

  std::vector<std::string> kinds = p.kinds;
  const bool every = kinds.empty();
  if (every)
    kinds.assign(std::begin(config::kBroadcasterNames), std::end(config::kBroadcasterNames));

  PrintingClient printer(io.out);
  const Context ctx = Context::Background();
  const std::shared_ptr<Clock> clock = NewRealClock();
  const auto memory = std::make_shared<MemoryChecksums>();
  const auto sender = std::make_shared<broadcast::Sender>(
      checksum::NewChecksumHandler({memory, std::make_shared<const config::Config>(*cfg), clock}),
      printer, clock);
  const auto vsphereLayer = std::make_shared<vsphere::metrics>();
  bool failed = false;
  const std::string counterFile = collectors::performance::CounterFilePath(programDir);
  std::error_code existsErr;
  const bool counterFileExists = std::filesystem::exists(counterFile, existsErr);

  for (const model::Host& target : targets) {
    const std::string tx = GetTransactionID();
    const std::string name = target.Address;
    printer.Begin(name, "connect");
    (void)errors->Take();

    // Version detection and login, as the hosts service does for a target.
    auto start = std::chrono::steady_clock::now();
    auto client =
        vsphere::Newclient().NewClient(ctx, target, std::make_shared<vsphere::ResetSignal>());
    std::string connectError;
    if (!client.ok() || !*client) {
      connectError = client.ok() ? "no client" : ErrorText(client.error());
    } else if (p.vcenter && !(*client)->IsVC()) {
      connectError = target.Address + " is not a vCenter";
    }
    Summary(io.err, name, "connect", 0, std::chrono::steady_clock::now() - start, connectError);
    if (!connectError.empty()) {
      failed = true;
      if (client.ok() && *client) (void)(*client)->Logout(ctx);
      continue;
    }
    const vsphere::ClientPtr c = *client;

    // The heartbeat's health probe.
    start = std::chrono::steady_clock::now();
    const vsphere::HealthCheck health =
        c->IsVC() ? c->VCManagedHostHealth(target.Address) : c->Health();
    const std::string healthError = health.Err ? ErrorText(health.Err) : "";
    Summary(io.err, name, "health", 0, std::chrono::steady_clock::now() - start, healthError);
    failed = failed || !healthError.empty();

    // The broadcaster table of the running plug-in, over this target alone.
    const std::vector<model::Host> one{target};
    const TableDeps deps{printer,
                         std::make_shared<OneTarget>(target, c),
                         sender,
                         vsphereLayer,
                         [one] { return std::make_shared<const std::vector<model::Host>>(one); },
                         clock,
                         "",
                         factories.Collectors,
                         CounterFileReader(programDir),
                         memory};
    const broadcast::BroadcasterTable table = BuildBroadcasterTable(*cfg, deps);

    for (const std::string& kind : kinds) {
      const auto it = table.find(kind);
      if (it == table.end()) {
        // Not built in this tree: skipped when every kind was asked for, a failure when named.
        Summary(io.err, name, kind, 0, {}, "not available in this build",
                every ? "skipped" : "error");
        failed = failed || !every;
        continue;
      }
      if (every && kind == "genericperformancecounterinfo" && !counterFileExists) {
        // The generic counters are optional: without a counter file there is nothing to collect.
        Summary(io.err, name, kind, 0, {}, "no counter file " + counterFile, "skipped");
        continue;
      }
      printer.Begin(name, kind);
      (void)errors->Take();
      start = std::chrono::steady_clock::now();
      Error err = RecoverFatal([&] { return it->second->Broadcast(tx, ctx, printer); });
      const auto took = std::chrono::steady_clock::now() - start;
      std::string text = err ? ErrorText(err) : "";
      if (const auto logged = errors->Take(); text.empty() && !logged.empty())
        text = logged.front();
      Summary(io.err, name, kind, printer.Count(), took, text);
      failed = failed || !text.empty();
    }
    (void)c->Logout(ctx);
  }
  log::SetSharedLog(nullptr);
  return failed ? kCollectFailed : kCollectOk;
}

}  // namespace vmwp::app
